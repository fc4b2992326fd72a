"""LAN requests that wait, against the real daemon: behind a host app that
keeps the chain's turn busy, a LAN chain request is answered within the
daemon's minute, served or refused, on a connection whose keep-alive pings
go on being answered; a large LAN chain request parked behind the host holds
no share of what large messages may be read, so another peer's large dry run
is served at once; a parked request is answered before a bad next frame ends
its connection, and a client that keeps polling while it waits keeps its
keep-alive; and a request queued behind moving work on a busy core keeps its
connection alive until it is answered."""

import asyncio
import contextlib
import json
import socket
import time

import websockets

from conftest import SLOW, call, closed, connect, daemon_on_a_busy_core, opened, run, shut_down
from test_engine_contention import host_and_peer_playing, save
from test_hostile_peers import CLOSE_TOO_BIG, frame_header, lan_target, server_frames, text_frame, upgraded
from test_lan_fairness import BIQUAD, daemon  # noqa: F401 (a fresh, quiet daemon for each test)
from test_lan_protections import HYSTERESIS, SIMULATED, MovingWork, padded_dry_run, request

# How long a LAN request may wait in all, from when its message was read. A
# fixed time of the daemon's: a slower build does not stretch it.
MINUTE = 60.0
BEHIND_HOST = "ホストアプリがチェーンを変更中で、LAN からの要求は1分待っても順番が来なかった（少し待って送り直す）"
# Host connections changing the chain at once, and the changes each keeps
# sent ahead, so that one is read the moment the one before is answered.
HOST_LOOPS = 4
IN_FLIGHT = 2
# An answer that should come at once; processing only, so a slower build
# stretches it.
AT_ONCE = 3.0 * SLOW
# What a LAN peer's close for a message above the LAN's limit says on
# standard error.
LAN_TOO_BIG = "接続を切る: メッセージが上限（1 MiB）を超えている"
# A chain change refused because the one before it has not yet been taken in
# by the audio thread.
SWAP_PENDING = "前の差し替えがまだ取り込まれていない"
# What ends a host's long chain of hysteresis nodes: what makes it simulate,
# then a low-pass, as past about 60 of them the energy left above 25 kHz is
# more than a graph may play.
HEAVY_TAIL = SIMULATED + [BIQUAD]


class Outcome:
    """What became of one request: its reply, or the close code of a
    connection that ended without one (None for both when neither came in
    time), and the seconds from sending until then."""

    def __init__(self, reply, code, seconds, detail=""):
        self.reply, self.code, self.seconds, self.detail = reply, code, seconds, detail

    def refused_with(self):
        return (self.reply or {}).get("error", {}).get("data")

    def __str__(self):
        if self.reply is not None:
            what = "result" if "result" in self.reply else f"error {self.reply['error']}"
            return f"answered after {self.seconds:.1f} s: {what}"[:400]
        if self.code is not None:
            return f"connection closed ({self.code}; {self.detail}) after {self.seconds:.1f} s with no answer"
        return f"no answer in {self.seconds:.1f} s"


async def outcome_of(ws, text, limit, delay=0.0):
    """Sends `text` `delay` seconds from now and waits up to `limit` seconds
    for its reply (passing over telemetry), or for the connection to end."""
    await asyncio.sleep(delay)
    loop = asyncio.get_running_loop()
    sent = loop.time()
    try:
        await ws.send(text)
        while True:
            left = sent + limit - loop.time()
            msg = await asyncio.wait_for(ws.recv(), max(left, 0.001))
            if isinstance(msg, str):
                return Outcome(json.loads(msg), None, loop.time() - sent)
    except websockets.ConnectionClosed as e:
        return Outcome(None, e.code, loop.time() - sent, str(e))
    except asyncio.TimeoutError:
        return Outcome(None, None, loop.time() - sent)


def padded_chain(size, gid, rid):
    """A LAN "playback.set" of the one-graph chain `gid`, padded with
    whitespace to exactly `size` bytes: a message of that size that costs
    nothing to build."""
    text = json.dumps({"jsonrpc": "2.0", "method": "playback.set", "params": {"chain": [{"graph": gid}]},
                       "id": rid})
    text = text[:-1] + " " * (size - len(text)) + "}"
    assert len(text.encode()) == size
    return text


async def timed_change(host, gid):
    """Seconds the host's "playback.set" of the chain `gid` takes."""
    begun = time.monotonic()
    reply = await call(host, "playback.set", {"chain": [{"graph": gid}]})
    assert "result" in reply, reply
    return time.monotonic() - begun


async def change_lasting(host, seconds):
    """A saved graph whose chain change takes the host about `seconds` on this
    machine and build."""
    probe = await save(host, "probe", [HYSTERESIS] * 4 + HEAVY_TAIL)
    took = min([await timed_change(host, probe) for _ in range(2)])
    count = max(1, round(4 * seconds / took))
    if count > 16:
        # A change's fixed part weighs less the more nodes there are: a long
        # change is judged again from one of about a quarter of its length.
        size = count // 4
        probe = await save(host, "longer probe", [HYSTERESIS] * size + HEAVY_TAIL)
        count = round(size * seconds / await timed_change(host, probe))
    return await save(host, f"{count} hysteresis", [HYSTERESIS] * count + HEAVY_TAIL)


async def behind_a_host_change(host, gid, *waiting):
    """Runs the coroutines `waiting` beside the host's "playback.set" of the
    chain `gid`: the host's outcome, when its change ended (the event loop's
    clock) and what each of `waiting` came to."""
    begun = asyncio.get_running_loop().time()
    host_done, *outs = await asyncio.gather(
        outcome_of(host, request("playback.set", {"chain": [{"graph": gid}]}, "host"), 120 * SLOW), *waiting)
    assert host_done.reply is not None and "result" in host_done.reply, f"host: {host_done}"
    return host_done, begun + host_done.seconds, outs


class RawPeer:
    """What a LAN peer on a bare socket got for a request followed by `tail`:
    the frames the daemon sent until the connection ended, when the first of
    them and the end came (the monotonic clock), and how it ended."""

    def __init__(self, frames, first_at, ended_at, ending):
        self.frames, self.first_at, self.ended_at, self.ending = frames, first_at, ended_at, ending

    def reply(self):
        op, payload = self.frames[0] if self.frames else (None, b"")
        return json.loads(payload) if op == 1 else None

    def __str__(self):
        said = [f"text {json.loads(p).get('id')!r}" if op == 1 else
                f"close {int.from_bytes(p[:2], 'big') if len(p) >= 2 else None}" if op == 8 else f"opcode {op}"
                for op, p in self.frames]
        return f"[{', '.join(said)}], connection {self.ending}"


def raw_request_then(port, target, text, tail, cut, wait=0.5, limit=None):
    """Sends the request `text` on a bare LAN socket, then `wait` seconds
    later the bytes `tail`, ending the stream there when `cut`; reads until
    the daemon ends the connection or `limit` seconds pass. Blocks: run it in
    a thread."""
    s = upgraded(port, target)
    with s:
        s.settimeout(limit or 120 * SLOW)
        s.sendall(text_frame(text))
        time.sleep(wait)
        s.sendall(tail)
        if cut:
            s.shutdown(socket.SHUT_WR)
        data, first_at, ending = b"", None, "closed"
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                ending = "reset"
                break
            except socket.timeout:
                ending = "still open"
                break
            if not chunk:
                break
            first_at = first_at or time.monotonic()
            data += chunk
        return RawPeer(server_frames(data), first_at, time.monotonic(), ending)


class Polled:
    """A request, then a "status" poll every few seconds until it is
    answered and one more after: the replies in the order they came, with
    the seconds from sending the request, and how the connection ended (the
    close code, None while open)."""

    def __init__(self, replies, sent, code, seconds):
        self.replies, self.sent, self.code, self.seconds = replies, sent, code, seconds

    def ids(self):
        return [r.get("id") for r, _ in self.replies]

    def __str__(self):
        got = ", ".join(f"{r.get('id')} at {t:.1f} s" + ("" if "result" in r else f" ({r.get('error')})")
                        for r, t in self.replies)
        end = "open" if self.code is None else f"closed {self.code}"
        return f"{len(self.replies)} of {self.sent} answered [{got}]; connection {end} at {self.seconds:.1f} s"


async def polled(ws, text, every, limit):
    """Sends the request `text`, then a "status" every `every` seconds until
    its reply has come and one poll has been sent after it; waits for every
    reply, up to `limit` seconds in all."""
    loop = asyncio.get_running_loop()
    begun = loop.time()
    replies, sent, polled_at = [], 1, None
    next_poll = begun + every
    try:
        await ws.send(text)
        while not (replies and polled_at and polled_at > begun + replies[0][1] and len(replies) == sent):
            if loop.time() > begun + limit:
                break
            if loop.time() >= next_poll:
                await ws.send(json.dumps({"jsonrpc": "2.0", "method": "status", "id": f"poll {sent}"}))
                sent, polled_at, next_poll = sent + 1, loop.time(), next_poll + every
            try:
                msg = await asyncio.wait_for(ws.recv(), max(next_poll - loop.time(), 0.001))
            except asyncio.TimeoutError:
                continue
            if isinstance(msg, str):
                replies.append((json.loads(msg), loop.time() - begun))
    except websockets.ConnectionClosed as e:
        return Polled(replies, sent, e.code, loop.time() - begun)
    return Polled(replies, sent, None, loop.time() - begun)


class HostChanges:
    """Loop-back connections that change the chain back to back, each
    with `IN_FLIGHT` changes sent ahead, until told to stop: some host
    change always holds or waits for the chain's turn."""

    def __init__(self, url, gid):
        self.url, self.text = url, request("playback.set", {"chain": [{"graph": gid}]}, "host")
        self.going = True
        self.answered = []  # (loop time, served)

    async def _keep_changing(self, ws):
        for _ in range(IN_FLIGHT):
            await ws.send(self.text)
        in_flight = IN_FLIGHT
        while in_flight:
            msg = await asyncio.wait_for(ws.recv(), 120 * SLOW)
            if not isinstance(msg, str):
                continue
            in_flight -= 1
            self.answered.append((asyncio.get_running_loop().time(), "result" in json.loads(msg)))
            if self.going:
                await ws.send(self.text)
                in_flight += 1

    @contextlib.asynccontextmanager
    async def running(self):
        # No keep-alive: the host's connections are not what is watched,
        # and one may wait out several of the others' changes.
        conns = [await connect(self.url, ping_interval=None).__aenter__() for _ in range(HOST_LOOPS)]
        loops = [asyncio.ensure_future(self._keep_changing(ws)) for ws in conns]
        self.begun = asyncio.get_running_loop().time()
        try:
            yield self
        finally:
            self.going = False
            self.ended = asyncio.get_running_loop().time()
            await asyncio.gather(*loops)
            await closed(conns)

    def busy(self, each):
        """The part of the time it ran that the host's served changes, one
        at a time, kept the chain's turn."""
        served = sum(1 for t, ok in self.answered if ok and t <= self.ended)
        return served * each / (self.ended - self.begun)


def answered_in_time(name, out, bound):
    """A LAN request behind the host: served, or refused once its minute is
    spent, on a connection still open."""
    assert out.reply is not None, f"{name}: {out}"
    assert out.seconds < bound, f"{name}: {out}"
    if "error" in out.reply:
        assert out.reply["error"]["code"] == 1023 and out.refused_with() == BEHIND_HOST, f"{name}: {out}"
        # Refused only once the whole minute is spent: the host's work moves.
        assert out.seconds > MINUTE - 1.0, f"{name}: {out}"


def test_lan_requests_behind_a_host_that_keeps_changing_the_chain(daemon):
    """While the host keeps the chain's turn busy, a LAN chain request sent
    by a client with the usual 20 s keep-alive is answered within the minute
    on an open connection, and so is a "playback.set" of settings only or
    with empty params, which takes its turn after the host's changes all the
    same; a 1 MB chain request parked there leaves another peer's 100 kB dry
    run to be read and served at once."""
    port, target = lan_target(daemon.home)
    lan = f"ws://127.0.0.1:{port}{target}"

    async def go():
        async with host_and_peer_playing(daemon) as (host, peer), connect(lan) as loader, \
                connect(lan) as parker, connect(lan) as checker, connect(lan) as setter, connect(lan) as empty:
            small = await save(host, "phone", [{"type": "gain", "gain_db": -2}])
            # The settings in force: served, the request changes nothing.
            settings = (await call(host, "playback.get"))["result"]["settings"]
            heavy = await change_lasting(host, 0.6)
            each = await timed_change(host, heavy)
            changes = HostChanges(daemon.url, heavy)
            limit = MINUTE + 5 * SLOW
            async with changes.running():
                # The host's first changes are in before any LAN request.
                out = await asyncio.gather(
                    outcome_of(peer, request("playback.set", {"chain": [{"graph": small}]}, "set"), limit, 0.5),
                    outcome_of(loader, request("graph.load", {"slot": "a", "sources": [{"graph": small}]}, "load"),
                               limit, 0.5),
                    outcome_of(parker, padded_chain(1_000_000, small, "parked"), limit, 0.5),
                    outcome_of(setter, request("playback.set", {"settings": settings}, "settings"), limit, 0.5),
                    outcome_of(empty, request("playback.set", {}, "empty"), limit, 0.5),
                    # Once the large chain request is read and parked.
                    outcome_of(checker, padded_dry_run(100_000, "dry run"), limit, 1.5))
            busy = changes.busy(each)
            served = sum(ok for _, ok in changes.answered)
            assert (await call(host, "playback.stop"))["result"] == {}
            names = ("LAN playback.set", "LAN graph.load", "parked 1 MB playback.set",
                     "LAN playback.set of settings only", "LAN playback.set with empty params", "100 kB dry run")
            return dict(zip(names, out)), each, served, busy

    out, each, served, busy = run(go())
    print(f"host: {served} chain changes of {each:.2f} s served, the turn busy {busy:.0%} of the time")
    for name, o in out.items():
        print(f"  {name}: {o}")
    # Otherwise nothing here waited behind the host.
    assert busy > 0.7, busy
    dry = out.pop("100 kB dry run")
    assert dry.reply is not None and "result" in dry.reply, f"100 kB dry run: {dry}"
    assert dry.reply["result"]["accepted"] is True, dry.reply
    assert dry.seconds < AT_ONCE, f"100 kB dry run: {dry}"
    for name, o in out.items():
        answered_in_time(name, o, MINUTE + 2 * SLOW)


def test_a_dry_run_is_read_while_a_large_lan_chain_request_waits_for_the_hosts_long_change(daemon):
    """One long host chain change: a 1 MB LAN "playback.set" parked behind it
    holds no read share, so another peer's 100 kB dry run is served long
    before the change ends; a message its own client sends meanwhile is
    answered after it, in order."""
    port, target = lan_target(daemon.home)
    lan = f"ws://127.0.0.1:{port}{target}"

    async def go():
        async with host_and_peer_playing(daemon) as (host, parker), connect(lan) as checker:
            small = await save(host, "phone", [{"type": "gain", "gain_db": -2}])
            heavy = await change_lasting(host, 8 + 2 * SLOW)
            loop = asyncio.get_running_loop()
            parked_sent = {}

            async def parked_then_status():
                await asyncio.sleep(0.5)
                parked_sent["at"] = loop.time()
                await parker.send(padded_chain(1_000_000, small, "parked"))
                await asyncio.sleep(0.5)
                await parker.send(json.dumps({"jsonrpc": "2.0", "method": "status", "id": "held"}))
                replies = []
                while len(replies) < 2:
                    msg = await asyncio.wait_for(parker.recv(), MINUTE + 5 * SLOW)
                    if isinstance(msg, str):
                        replies.append((json.loads(msg), loop.time()))
                return replies

            begun = loop.time()
            host_done, parked, dry = await asyncio.gather(
                outcome_of(host, request("playback.set", {"chain": [{"graph": heavy}]}, "host"), 120 * SLOW),
                parked_then_status(),
                outcome_of(checker, padded_dry_run(100_000, "dry run"), MINUTE + 5 * SLOW, 1.5))
            host_end = begun + host_done.seconds
            chain = (await call(host, "playback.get"))["result"]["chain"]
            assert (await call(host, "playback.stop"))["result"] == {}
            return host_done, parked, parked_sent["at"], dry, begun + 1.5, host_end, chain, small

    host_done, parked, parked_at, dry, dry_at, host_end, chain, small = run(go())
    print(f"host chain change {host_done.seconds:.1f} s; 100 kB dry run {dry}; "
          f"parked 1 MB playback.set answered {parked[0][1] - parked_at:.1f} s after it was sent, "
          f"{parked[0][1] - host_end:+.2f} s from the host's change's end")
    assert host_done.reply is not None and "result" in host_done.reply, f"host: {host_done}"
    assert dry.reply is not None and "result" in dry.reply, f"100 kB dry run: {dry}"
    assert dry.reply["result"]["accepted"] is True, dry.reply
    assert dry.seconds < AT_ONCE and dry_at + dry.seconds < host_end, \
        f"100 kB dry run {dry}; the host's change ended {host_end - dry_at:.1f} s after it was sent"
    # The parked change waited its turn, then took effect; the message sent
    # behind it was held and answered after it.
    (set_reply, set_at), (status_reply, status_at) = parked
    assert set_reply["id"] == "parked" and set_reply["result"]["chain"] == [{"graph": small}], set_reply
    assert set_at >= host_end - 0.1, (set_at, host_end)
    assert status_reply["id"] == "held" and "result" in status_reply, status_reply
    assert chain == [{"graph": small}], chain


def test_a_parked_chain_request_is_answered_before_a_bad_next_frame_ends_its_connection(daemon):
    """Behind one long host chain change, a LAN peer's "playback.set" waits
    while the peer's next frame goes wrong: a header announcing 2 MiB, above
    the LAN's message limit, or a stream that ends in the middle of a 900 kB
    frame. The request is answered first either way; then the connection
    ends as it would have, with a Close 1009 and its line on standard error
    for the frame too big."""
    port, target = lan_target(daemon.home)
    # The frame's header and the start of its payload: the header alone
    # decides, and a frame cut short is never completed.
    tails = {"2 MiB header": (frame_header(2 << 20) + b'{"jsonrpc"', False),
             "stream cut in a 900 kB frame": (frame_header(900_000) + b" " * 100_000, True)}

    async def go():
        async with host_and_peer_playing(daemon) as (host, _):
            small = await save(host, "phone", [{"type": "gain", "gain_db": -2}])
            heavy = await change_lasting(host, 4 + 2 * SLOW)
            text = request("playback.set", {"chain": [{"graph": small}]}, "parked")

            async def peer(tail, cut):
                await asyncio.sleep(0.5)
                return await asyncio.to_thread(raw_request_then, port, target, text, tail, cut)

            host_done, host_end, peers = await behind_a_host_change(host, heavy,
                                                                      *(peer(*t) for t in tails.values()))
            assert (await call(host, "playback.stop"))["result"] == {}
            return host_done, host_end, dict(zip(tails, peers)), small

    host_done, host_end, peers, small = run(go())
    print(f"host chain change {host_done.seconds:.1f} s; " +
          "; ".join(f"{name}: {p}, first frame {p.first_at - host_end:+.2f} s from the change's end"
                    if p.first_at else f"{name}: {p}" for name, p in peers.items()))
    for name, p in peers.items():
        reply = p.reply()
        assert reply is not None and reply["id"] == "parked", f"{name}: {p}"
        # Served; the two changes run back to back once the host is done, so
        # the later one may find the earlier one's swap still pending.
        assert (reply.get("result", {}).get("chain") == [{"graph": small}] or
                reply.get("error", {}).get("data") == SWAP_PENDING), f"{name}: {reply}"
        # It waited its turn: the next frame came while it was parked.
        assert p.first_at >= host_end - 0.1, f"{name}: {p}"
        assert p.ending != "still open", f"{name}: {p}"
    too_big = peers["2 MiB header"]
    assert too_big.frames[1:] == [(8, CLOSE_TOO_BIG[2:])], str(too_big)
    assert daemon.wait_err(LAN_TOO_BIG) == 1
    assert all(op == 8 for op, _ in peers["stream cut in a 900 kB frame"].frames[1:])


def test_a_client_polling_while_its_chain_request_waits_keeps_its_keep_alive(daemon):
    """A LAN client with a 5 s / 5 s keep-alive parks a "playback.set" behind
    host chain changes that keep the turn for longer than that keep-alive's
    time-out, then sends a "status" every 2 s: the polls held behind the
    request leave its pings answered, so the request and every poll are
    answered, in the order they were sent, on a connection that stays open."""
    ping_interval, ping_timeout, every = 5.0, 5.0, 2.0
    # The host keeps the turn for as long as it takes a held poll's
    # unanswered pings to drop the connection, and more.
    hold = 0.5 + every + ping_interval + ping_timeout + 2.0
    port, target = lan_target(daemon.home)

    async def go():
        async with host_and_peer_playing(daemon) as (host, _), \
                connect(f"ws://127.0.0.1:{port}{target}", ping_interval=ping_interval,
                        ping_timeout=ping_timeout) as client:
            small = await save(host, "phone", [{"type": "gain", "gain_db": -2}])
            heavy = await change_lasting(host, 0.6)
            text = request("playback.set", {"chain": [{"graph": small}]}, "parked")
            # Timed by the wall clock, not by how long one change takes on
            # a machine that may be busier by the time it runs.
            changes = HostChanges(daemon.url, heavy)
            async with changes.running():
                await asyncio.sleep(0.5)
                polling = asyncio.ensure_future(polled(client, text, every, 120 * SLOW))
                await asyncio.sleep(hold)
            out = await polling
            after = (await call(client, "status", rid="after"))["result"]["state"] if out.code is None else None
            assert (await call(host, "playback.stop"))["result"] == {}
            return out, after, small

    out, after, small = run(go())
    print(f"the host kept the turn {hold:.1f} s; with a {ping_interval:.0f} s / {ping_timeout:.0f} s keep-alive "
          f"and a poll every {every:.0f} s: {out}")
    assert out.code is None and after == "running", str(out)
    assert out.ids() == ["parked"] + [f"poll {i}" for i in range(1, out.sent)], str(out)
    # It waited behind the host all along, polls held behind it.
    assert out.replies[0][1] > hold - 1.0, str(out)
    parked = out.replies[0][0]
    assert (parked.get("result", {}).get("chain") == [{"graph": small}] or
            parked.get("error", {}).get("data") == SWAP_PENDING), str(out)
    assert all("result" in r for r, _ in out.replies[1:]), str(out)


def test_clients_with_a_keep_alive_stay_connected_while_their_requests_are_queued():
    """On a busy core, a 1 MB dry run waiting for the work gate behind moving
    work, a second one waiting to be read behind it and a 100 kB one behind
    both wait far longer than their clients' keep-alive allows an unanswered
    ping: each is answered on the connection it came on."""
    ping_interval, ping_timeout = 2.0, 5.0
    with daemon_on_a_busy_core() as d:
        port, target = lan_target(d.home)
        url = f"ws://127.0.0.1:{port}{target}"
        queued = [("first 1 MB", 1_000_000), ("second 1 MB", 1_000_000), ("100 kB", 100_000)]

        async def go():
            # The LAN takes 16 connections at most.
            busy = await opened(url, 16 - len(queued))
            watched = [await connect(url, ping_interval=ping_interval, ping_timeout=ping_timeout).__aenter__()
                       for _ in queued]
            try:
                async with MovingWork(busy) as work:
                    waiting = [asyncio.ensure_future(outcome_of(ws, padded_dry_run(size, name), 120 * SLOW, 0.1 * i))
                               for i, (ws, (name, size)) in enumerate(zip(watched, queued))]
                    await asyncio.sleep(0.6)
                    work.stop()
                    outs = await asyncio.gather(*waiting)
                return work.each, len(work.peers), outs
            finally:
                await closed(busy + watched)

        each, peers, outs = run(go())
        print(f"{peers} peers looping dry runs of {each:.2f} s on a busy core; with a {ping_interval:.0f} s / "
              f"{ping_timeout:.0f} s keep-alive: " + "; ".join(f"{name}: {o}" for (name, _), o in zip(queued, outs)))
        for (name, _), o in zip(queued, outs):
            assert o.reply is not None and "result" in o.reply, f"{name}: {o}"
            assert o.reply["result"]["accepted"] is True, f"{name}: {o}"
            # Long enough that a ping went unanswered for its whole time-out,
            # had the connection not been read while the request waited.
            assert o.seconds > ping_interval + ping_timeout + 1.0, f"{name}: {o}"
        assert shut_down(d) == 0
