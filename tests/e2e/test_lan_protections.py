"""What LAN peers cost the real daemon, and what they are kept from: a
message just over the size that is read freely costs what one just under it
does, and so does a dry run from many LAN peers at once against the same from
loop-back clients; a LAN reload is costed as it will run, after the host's
chain change it waited for; a large message waiting behind moving work is
served; and a LAN chain request waiting for the host's long chain change
holds no other peer's dry run."""

import asyncio
import glob
import json
import math

from conftest import (SLOW, answer, call, closed, connect, cpu_seconds, daemon_on_a_busy_core, graph_of, opened, run,
                      shut_down)
from test_engine_contention import host_and_peer_playing
from test_hostile_peers import lan_target
from test_lan_fairness import BIQUAD, daemon  # noqa: F401 (a fresh, quiet daemon for each test)
from test_request_costs import graph as padded_graph

LAN_PEERS = 15
HYSTERESIS = {"type": "hysteresis", "drive_db": 0.0, "width": 0.2}
# What makes a chain of hysteresis nodes simulate: a shaper and a DC blocker.
SIMULATED = [{"type": "harmonic_shaper", "h3_pct": 1}, {"type": "dc_blocker", "cutoff_hz": 10}]
ONE_NODE = {"graph": graph_of([{"type": "gain", "gain_db": -1}]), "internal_hz": 705600}
COSTLY_LOAD = "LAN から読み込みできるグラフは見積もりでメモリ 64 MiB・計算 1.0 秒（1コア）まで（このグラフは "
# How long a LAN request waits for a gate that does not change hands.
HAND_OVER = 10.0


def ctx_switches(pid):
    """Voluntary and involuntary context switches of the process's live threads."""
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(path, encoding="ascii") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except OSError:  # a thread that ended meanwhile
            pass
    return total


def padded_status(size, rid):
    """A "status" request of exactly `size` bytes."""
    head = f'{{"jsonrpc":"2.0","method":"status","id":{json.dumps(rid)},"pad":"'
    text = head + "x" * (size - len(head) - 2) + '"}'
    assert len(text.encode()) == size
    return text


def padded_dry_run(size, rid):
    """A one-node "graph.validate" of about `size` bytes."""
    req = {"jsonrpc": "2.0", "method": "graph.validate", "id": rid,
           "params": {"graph": padded_graph(0), "internal_hz": 705600}}
    req["params"]["graph"] = padded_graph(size - len(json.dumps(req)))
    return json.dumps(req)


def request(method, params, rid):
    return json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": rid})


def ask(ws, method, params, rid, limit):
    return answer(ws, request(method, params, rid), limit)


async def sent_after(delay, ws, text):
    """The reply to `text` sent `delay` seconds from now, when it was sent and
    when it was answered (the event loop's clock)."""
    await asyncio.sleep(delay)
    loop = asyncio.get_running_loop()
    sent = loop.time()
    reply = await answer(ws, text, 120 * SLOW)
    return reply, sent, loop.time()


async def cost_per_request(pid, conns, requests, each):
    """Daemon CPU seconds and context switches a request while every
    connection of `conns` sends `requests(i)` for i in range(each), one after
    the other, all connections at once."""
    async def loop(ws):
        for i in range(each):
            reply = await answer(ws, requests(i), 10 * SLOW)
            assert "result" in reply, str(reply)[:300]
    cpu, ctx = cpu_seconds(pid), ctx_switches(pid)
    await asyncio.gather(*(loop(ws) for ws in conns))
    n = len(conns) * each
    return (cpu_seconds(pid) - cpu) / n, (ctx_switches(pid) - ctx) / n


class MovingWork:
    """LAN peers of `conns` looping admitted dry runs of one to two seconds of
    a busy core, as many as it takes for the work queued ahead of a request
    sent once it is entered to last past the hand-over time, however far
    along the one running then is."""

    LOOPED = {"graph": graph_of([HYSTERESIS] * 3 + SIMULATED), "internal_hz": 705600}

    def __init__(self, conns):
        self.conns, self.sending = conns, True

    async def __aenter__(self):
        loop = asyncio.get_running_loop()
        begun = loop.time()
        first = await ask(self.conns[0], "graph.validate", self.LOOPED, "timed", 60 * SLOW)
        assert first["result"]["accepted"] is True, first
        self.each = loop.time() - begun  # seconds a dry run takes
        self.peers = self.conns[:min(len(self.conns), math.ceil((HAND_OVER + 1.5) / self.each) + 1)]
        self.loops = [asyncio.ensure_future(self._looping(ws)) for ws in self.peers]
        await asyncio.sleep(0.3)  # every peer has a dry run waiting or running
        return self

    async def _looping(self, ws):
        while self.sending:
            r = await ask(ws, "graph.validate", self.LOOPED, "loop", 120 * SLOW)
            assert "result" in r, r

    def stop(self):
        """The work queued goes on; none comes after it."""
        self.sending = False

    async def __aexit__(self, *exc):
        self.sending = False
        await asyncio.gather(*self.loops)


def test_a_message_just_over_the_free_read_size_costs_what_one_just_under_does(daemon):
    """A message over 64 KiB takes a share of the LAN's read budget: giving
    it back must not cost the whole process more than the message does, as
    it would if each hand-back returned every free page to the system (each
    page range returned interrupts every core the daemon runs on, the audio
    threads' too, and the next message faults the pages in again)."""
    port, target = lan_target(daemon.home)
    pid = daemon.proc.pid

    async def go():
        async with host_and_peer_playing(daemon) as (_, peer):
            conns = [peer] + await opened(f"ws://127.0.0.1:{port}{target}", LAN_PEERS - 1)
            try:
                # Ordinary work on every connection first: a daemon in use
                # holds freed memory in many of its threads' arenas.
                for ws in conns:
                    r = await call(ws, "graph.validate", {"graph": graph_of([BIQUAD] * 300), "internal_hz": 705600})
                    assert r["result"]["accepted"] is True, r
                under, _ = await cost_per_request(pid, conns, lambda i: padded_status(64 << 10, i), 100)
                over, _ = await cost_per_request(pid, conns, lambda i: padded_status((64 << 10) + 1, i), 100)
                return under, over
            finally:
                await closed(conns[1:])

    under, over = run(go())
    print(f"daemon CPU a padded status from {LAN_PEERS} LAN peers: 65,536 B {under * 1000:.3f} ms, "
          f"65,537 B {over * 1000:.3f} ms")
    # (A sanitizer build's allocator keeps its free pages to itself: there
    # the two cost the same whichever way the share is given back.)
    assert over < 3 * under, (under, over)


def test_a_small_dry_run_from_many_lan_peers_costs_what_it_costs_from_loop_back(daemon):
    """Fifteen peers each asking one-node dry runs back to back take turns at
    the LAN gate: a turn handed over wakes the next in line, not all of them."""
    port, target = lan_target(daemon.home)
    pid = daemon.proc.pid

    async def measured(url):
        conns = await opened(url, LAN_PEERS)
        try:
            for ws in conns:  # every connection's thread has served a dry run
                assert (await call(ws, "graph.validate", ONE_NODE))["result"]["accepted"] is True
            return await cost_per_request(pid, conns, lambda i: request("graph.validate", ONE_NODE, i), 200)
        finally:
            await closed(conns)

    lan_cpu, lan_ctx = run(measured(f"ws://127.0.0.1:{port}{target}"))
    local_cpu, local_ctx = run(measured(daemon.url))
    print(f"one-node dry run from {LAN_PEERS} peers at once, LAN / loop-back: CPU {lan_cpu * 1000:.3f} / "
          f"{local_cpu * 1000:.3f} ms, context switches {lan_ctx:.1f} / {local_ctx:.1f} a request")
    assert lan_cpu < 2.5 * local_cpu, (lan_cpu, local_cpu)
    # Waiting for a turn may add a sleep and a wake-up, not one per waiter.
    assert lan_ctx < 3 * local_ctx + 3, (lan_ctx, local_ctx)


def test_a_lan_load_behind_the_hosts_heavy_chain_change_is_costed_as_it_will_run(daemon):
    """The LAN load reloads the slots holding remote graphs as it finds them
    once its turn comes, so it is costed against the chain the host set
    while it waited, not the one there when it was sent."""
    pid = daemon.proc.pid
    # Past the LAN budget (about 2.3 s of one core once reloaded), yet
    # a change of one to two seconds for the host.
    heavy_nodes = [HYSTERESIS] * 8 + SIMULATED

    async def go():
        async with host_and_peer_playing(daemon) as (host, peer):
            first, other = [(await call(peer, "graph.save", {"name": f"phone {i}", "graph": graph_of(
                [{"type": "gain", "gain_db": -1 - i}])}))["result"]["graph_id"] for i in range(2)]
            heavy = (await call(host, "graph.save", {"name": "heavy", "graph": graph_of(heavy_nodes)}))
            heavy = heavy["result"]["graph_id"]
            assert "result" in await call(host, "playback.set", {"chain": [{"graph": first}]})
            chain = [{"graph": heavy}, {"graph": first}]
            loop = asyncio.get_running_loop()
            ended = {}

            async def host_change():
                reply = await ask(host, "playback.set", {"chain": chain}, "host", 60 * SLOW)
                ended["host"], ended["cpu"] = loop.time(), cpu_seconds(pid)
                return reply

            async def lan_load():
                await asyncio.sleep(0.3)
                ended["sent"] = loop.time()
                reply = await ask(peer, "graph.load", {"slot": "a", "sources": [{"graph": other}]}, "lan",
                                  60 * SLOW)
                ended["lan"], ended["lan_cpu"] = loop.time(), cpu_seconds(pid)
                return reply

            changed, loaded = await asyncio.gather(host_change(), lan_load())
            # What playing the heavy chain costs by itself, a second's worth.
            playing = cpu_seconds(pid)
            await asyncio.sleep(1.0)
            playing = cpu_seconds(pid) - playing
            assert "result" in changed, changed
            # The load was sent while the host's change was under way.
            assert ended["host"] > ended["sent"], ended
            # The load's own CPU once the host's change was done, less what
            # playing cost meanwhile.
            tail = max(0.0, ended["lan"] - ended["host"])
            after = ended["lan_cpu"] - ended["cpu"] - playing * tail if tail else 0.0
            print(f"host chain change {ended['host'] - ended['sent'] + 0.3:.2f} s; LAN load answered "
                  f"{ended['lan'] - ended['sent']:.2f} s after it was sent, {after:.2f} s of CPU after the host's "
                  f"change besides playing ({playing:.2f} s a second)")
            assert loaded.get("error", {}).get("code") == 1023, loaded
            assert loaded["error"]["data"].startswith(COSTLY_LOAD), loaded
            # Refused before anything of the heavy chain was loaded again.
            assert after < 0.3 * SLOW
            assert (await call(host, "playback.get"))["result"]["chain"] == chain
            assert (await call(host, "playback.stop"))["result"] == {}

    run(go())


def test_a_large_message_waiting_behind_moving_work_is_served():
    """A large LAN message waiting for the work gate holds up a second one
    no longer than the work ahead of it stops moving: on a busy core, with
    more than the hand-over time of admitted dry runs ahead of a 1 MB
    request, a 100 kB request sent just after it is answered, not refused."""
    # The daemon shares one core with two busy loops: a third of it.
    with daemon_on_a_busy_core() as d:
        port, target = lan_target(d.home)
        url = f"ws://127.0.0.1:{port}{target}"

        async def go():
            conns = await opened(url, 16)
            big_ws, small_ws = conns[0], conns[1]
            try:
                async with MovingWork(conns[2:]) as work:
                    big = asyncio.ensure_future(sent_after(0.0, big_ws, padded_dry_run(1_000_000, "big")))
                    small = asyncio.ensure_future(sent_after(0.2, small_ws, padded_dry_run(100_000, "small")))
                    await asyncio.sleep(0.5)
                    work.stop()
                    (big_reply, b0, b1), (small_reply, s0, s1) = await asyncio.gather(big, small)
                return work.each, len(work.peers), big_reply, b1 - b0, small_reply, s1 - s0
            finally:
                await closed(conns)

        each, peers, big, big_wait, small, small_wait = run(go())
        print(f"{peers} peers looping dry runs of {each:.2f} s; 1 MB answered after {big_wait:.2f} s, "
              f"100 kB after {small_wait:.2f} s")
        assert big["result"]["accepted"] is True, big
        assert big_wait > HAND_OVER + 0.5, "the large request did not wait past the hand-over time"
        assert "error" not in small, small["error"]
        assert small["result"]["accepted"] is True
        assert shut_down(d) == 0


def test_a_small_dry_run_is_answered_while_a_lan_chain_change_waits_for_the_hosts(daemon):
    """The host's chain changes are unbounded and go first; a LAN chain
    request waiting behind one must not keep the LAN gate from other peers'
    work meanwhile."""
    # A host change of about three seconds.
    heavy_nodes = [HYSTERESIS] * 16 + SIMULATED
    port, target = lan_target(daemon.home)

    async def go():
        async with host_and_peer_playing(daemon) as (host, peer), \
                connect(f"ws://127.0.0.1:{port}{target}") as other:
            small = (await call(peer, "graph.save", {"name": "phone", "graph": graph_of(
                [{"type": "gain", "gain_db": -2}])}))["result"]["graph_id"]
            heavy = (await call(host, "graph.save", {"name": "heavy", "graph": graph_of(heavy_nodes)}))
            heavy = heavy["result"]["graph_id"]
            (changed, begun, host_end), (chained, _, _), (checked, sent, answered) = await asyncio.gather(
                sent_after(0.0, host, request("playback.set", {"chain": [{"graph": heavy}]}, "host")),
                sent_after(0.3, peer, request("playback.set", {"chain": [{"graph": small}]}, "lan")),
                sent_after(0.6, other, request("graph.validate", ONE_NODE, "other")))
            print(f"host chain change {host_end - begun:.2f} s; the other peer's dry run answered after "
                  f"{answered - sent:.3f} s")
            assert "result" in changed, changed
            assert "error" not in checked, checked["error"]
            assert checked["result"]["accepted"] is True
            # Answered at once, while the host's change was still running.
            assert answered - sent < 1.0 * SLOW
            assert answered < host_end, (answered, host_end)
            # The LAN chain change waited its turn and then took effect.
            assert chained["result"]["chain"] == [{"graph": small}], chained
            assert (await call(host, "playback.get"))["result"]["chain"] == [{"graph": small}]
            assert (await call(host, "playback.stop"))["result"] == {}

    run(go())
