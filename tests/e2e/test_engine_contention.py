"""Clients that ask at the same time, against the real mirel-daemon: a start
racing a chain change ends with what is remembered being what is heard, and a
LAN peer loading a heavy graph holds back neither the host app's status nor
its telemetry."""

import asyncio
import contextlib
import time

import pytest

from conftest import SLOW, Daemon, call, connect, graph_of
from omt1 import decode
from test_lan import wait_identity

# The built-in entry is a 1 kHz sine of amplitude 0.1 (-20 dBFS).
SINE_DBFS = -20.0
GAINS = {"X": -6.0, "Y": -1.0}
# Enough non-linear nodes that their simulation takes a noticeable part of a
# second; few enough for a LAN peer's budget.
HEAVY_NODES = 2


def heavy_graph():
    nodes = [{"type": "gain", "gain_db": -12.0}]
    nodes += [{"type": "hysteresis", "drive_db": 0.0, "width": 0.2}] * HEAVY_NODES
    nodes += [{"type": "dc_blocker", "cutoff_hz": 5.0},
              {"type": "biquad", "shape": "low_pass", "cutoff_hz": 20000.0, "q": 0.7071}]
    return graph_of(nodes)


@pytest.fixture(scope="module")
def daemon():
    d = Daemon(["--port", "0", "--quiet"])
    d.wait_url()
    yield d
    try:
        if d.proc.poll() is None:
            async def stop():
                async with connect(d.url) as ws:
                    assert (await call(ws, "daemon.shutdown", rid="bye"))["result"] == {}
            asyncio.run(stop())
            assert d.wait_exit() == 0
    finally:
        d.cleanup()


@contextlib.asynccontextmanager
async def host_and_peer_playing(daemon):
    """The host app and a LAN peer connected, the host playing an empty chain."""
    stored = wait_identity(daemon.home)
    lan = f"ws://127.0.0.1:{stored['port']}/?mirel={stored['mirel_id']}"
    async with connect(daemon.url) as host, connect(lan) as peer:
        settings = {"settings": {"input": "Sim Input", "output": "Sim Output"}, "chain": []}
        assert "result" in await call(host, "playback.set", settings)
        assert "result" in await call(host, "playback.start")
        yield host, peer


class Telemetry:
    """Reads the frames of one subscribed connection in the background."""

    def __init__(self, ws):
        self.ws = ws
        self.frames = []  # (arrival time, frame)
        self.task = asyncio.get_running_loop().create_task(self._read())

    async def _read(self):
        loop = asyncio.get_running_loop()
        while True:
            msg = await self.ws.recv()
            if isinstance(msg, bytes):
                self.frames.append((loop.time(), decode(msg)))

    async def settled_peak(self, count=4):
        """The median exit sample peak of `count` frames of a running session,
        once a switch just made has reached the exit (the entry's first blocks
        are silent)."""
        await asyncio.sleep(0.1 + 0.05 * SLOW)
        start = len(self.frames)
        deadline = time.monotonic() + 5 * SLOW
        while time.monotonic() < deadline:
            fresh = [f for _, f in self.frames[start:]
                     if f["state"] == 1 and f["crossfade_frames_left"] == 0 and f["sample_peak_dbfs"] > -200]
            if len(fresh) >= count:
                peaks = sorted(f["sample_peak_dbfs"] for f in fresh[-count:])
                return peaks[count // 2]
            await asyncio.sleep(0.01)
        raise AssertionError("no frames of a running session")

    def stop(self):
        self.task.cancel()


async def subscribe(url):
    ws = await connect(url)
    sub = await call(ws, "telemetry.subscribe", {"hz": 60}, rid="sub")
    assert "result" in sub, sub
    return ws, Telemetry(ws)


async def save(ws, name, nodes):
    reply = await call(ws, "graph.save", {"name": name, "graph": graph_of(nodes)})
    assert "result" in reply, reply
    return reply["result"]["graph_id"]


async def set_chain(ws, gid, rid):
    """ "playback.set" of one graph, tried again while the previous switch is
    still being taken in, as a client does."""
    for _ in range(int(200 * SLOW)):
        reply = await call(ws, "playback.set", {"chain": [{"graph": gid}]}, rid=rid)
        if reply.get("error", {}).get("code") != 1011:
            return reply
        await asyncio.sleep(0.01)
    return reply


def test_start_racing_a_chain_change_plays_what_is_remembered(daemon):
    async def go():
        async with connect(daemon.url) as a, connect(daemon.url) as b:
            ids = {name: await save(a, f"race {name}", [{"type": "gain", "gain_db": g}])
                   for name, g in GAINS.items()}
            names = {gid: name for name, gid in ids.items()}
            settings = {"settings": {"input": "Sim Input", "output": "Sim Output"}}
            assert "result" in await call(a, "playback.set", settings)
            tws, telemetry = await subscribe(daemon.url)
            try:
                # The chain change lands at several points of the start.
                for round_, delay in enumerate((0.0, 0.0, 0.001, 0.002, 0.003, 0.005, 0.01, 0.02)):
                    first, second = ("X", "Y") if round_ % 2 == 0 else ("Y", "X")
                    assert "result" in await set_chain(a, ids[first], rid="before")

                    async def later():
                        await asyncio.sleep(delay * SLOW)
                        return await set_chain(b, ids[second], rid="set")
                    started, changed = await asyncio.gather(call(a, "playback.start", rid="start"), later())
                    assert "result" in started, started
                    assert "result" in changed or changed["error"]["code"] == 1011, changed

                    remembered = (await call(a, "playback.get"))["result"]["chain"]
                    assert len(remembered) == 1
                    expected = SINE_DBFS + GAINS[names[remembered[0]["graph"]]]
                    heard = await telemetry.settled_peak()
                    assert abs(heard - expected) < 1.5, (delay, names[remembered[0]["graph"]], heard)
                    if "result" in changed:
                        # The change was answered with success: in either order it is what stays.
                        assert remembered == [{"graph": ids[second]}], delay
                    assert (await call(a, "playback.stop"))["result"] == {}
            finally:
                telemetry.stop()
                await tws.close()
    asyncio.run(go())


def test_a_lan_load_holds_back_neither_status_nor_telemetry(daemon):
    async def go():
        async with host_and_peer_playing(daemon) as (host, peer):
            saved = await call(peer, "graph.save", {"name": "Heavy", "graph": heavy_graph()})
            assert "result" in saved, saved
            gid = saved["result"]["graph_id"]
            tws, telemetry = await subscribe(daemon.url)
            try:
                await telemetry.settled_peak(count=3)
                latencies = []
                loading = True

                async def poll():
                    loop = asyncio.get_running_loop()
                    while loading:
                        sent = loop.time()
                        assert "result" in await call(host, "status", rid="poll")
                        latencies.append(loop.time() - sent)
                        await asyncio.sleep(0.005)

                poller = asyncio.get_running_loop().create_task(poll())
                begun = time.monotonic()
                frames_before = len(telemetry.frames)
                played = await call(peer, "playback.set", {"chain": [{"graph": gid}]}, rid="heavy")
                took = time.monotonic() - begun
                loading = False
                await poller
                assert "result" in played, played
                assert played["result"]["chain"] == [{"graph": gid}]

                arrivals = [t for t, _ in telemetry.frames[frames_before:]]
                gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
                worst_status, worst_gap = max(latencies), max(gaps, default=took)
                print(f"LAN load {took:.3f} s; host status worst {worst_status * 1000:.1f} ms over "
                      f"{len(latencies)} polls; telemetry worst gap {worst_gap * 1000:.1f} ms")
                # Waiting for the simulation would cost about the whole load.
                bound = max(0.5 * took, 0.1 * SLOW)
                assert worst_status < bound, (worst_status, took)
                assert worst_gap < bound, (worst_gap, took)
            finally:
                telemetry.stop()
                await tws.close()
            assert (await call(host, "playback.stop"))["result"] == {}
    asyncio.run(go())


def test_the_host_changes_its_chain_while_a_lan_peer_loops_chain_changes(daemon):
    """A LAN peer alternating two admitted chains keeps none of the host's
    chain changes refused: each waits for at most the LAN change under way
    and the hand-over it left pending."""
    async def go():
        async with host_and_peer_playing(daemon) as (host, peer):
            heavy = [(await call(peer, "graph.save", {"name": f"LAN {i}", "graph": heavy_graph()}))
                     ["result"]["graph_id"] for i in range(2)]
            mine = [await save(host, f"host {name}", [{"type": "gain", "gain_db": g}]) for name, g in GAINS.items()]

            looping = True
            lan_changes = []

            async def lan_loop():
                loop = asyncio.get_running_loop()
                turn = 0
                while looping:
                    sent = loop.time()
                    reply = await call(peer, "playback.set", {"chain": [{"graph": heavy[turn % 2]}]}, rid="lan")
                    if "result" in reply:
                        lan_changes.append(loop.time() - sent)
                    turn += 1

            peer_task = asyncio.get_running_loop().create_task(lan_loop())
            try:
                while len(lan_changes) < 2:  # the peer is into its loop
                    await asyncio.sleep(0.01)
                waits = []
                loop = asyncio.get_running_loop()
                for round_ in range(3):
                    gid = mine[round_ % 2]
                    for method, params in (("playback.set", {"chain": [{"graph": gid}]}),
                                           ("graph.load", {"slot": "a", "sources": [{"graph": gid}]})):
                        sent = loop.time()
                        reply = await call(host, method, params, rid=method)
                        waits.append(loop.time() - sent)
                        assert "result" in reply, (method, reply)
                    await asyncio.sleep(0.05)
            finally:
                looping = False
                await peer_task
            lan_load = max(lan_changes)
            print(f"LAN chain change up to {lan_load:.3f} s over {len(lan_changes)}; "
                  f"host waits {', '.join(f'{w:.3f}' for w in waits)} s")
            # At most the LAN change under way, its own load and one pending
            # hand-over.
            assert max(waits) < max(1.0 * SLOW, lan_load + 0.5 * SLOW), waits
            assert "result" in await call(host, "playback.stop")
    asyncio.run(go())
