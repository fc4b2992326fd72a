"""What single requests may cost the real daemon: what a LAN peer keeps in the
graph library is bounded in bytes, designing resampling stages holds up no
other client, and a target rate listed again is not designed again."""

import asyncio
import json
import os
import tempfile
import time

import pytest

from conftest import SLOW, Daemon, call, connect, cpu_seconds, run
from test_lan import wait_identity

LAN_MESSAGE = 1 << 20
NAME_LIMIT = 256
BUDGET = 16 << 20
# Linear designs long enough that designing them takes a good part of a
# second (shorter where the sanitizers make designs many times slower).
APPLY_TAPS = (1 << 19) + 1 if SLOW <= 1 else (1 << 17) + 1
SAVE_TAPS = (1 << 18) + 1 if SLOW <= 1 else (1 << 16) + 1


def graph(padding=0):
    """A one-node graph; leading zeros in the version's last piece still read
    as "0.1.0", so the document grows to any size and still resolves."""
    return {"spec_version": "0.1." + "0" * padding + "0", "nodes": [{"type": "gain", "gain_db": -1}]}


def compact(v):
    return len(json.dumps(v, separators=(",", ":"), ensure_ascii=False).encode())


def long_design(taps):
    return {"pass_hz": 20000.0, "taps": {"type": "fixed", "taps": taps}}


@pytest.fixture(scope="module")
def daemon():
    """One daemon with a workspace, a LAN listener and simulated devices."""
    home = tempfile.mkdtemp(prefix="mirel-e2e-costs-")
    devices = os.path.join(home, "devices.json")
    rates = [44100, 48000]
    with open(devices, "w") as f:
        json.dump({"devices": [
            {"name": "Cost In", "input": [2], "rates": rates, "rate": 48000, "source": {"kind": "sine"},
             "default_input": True},
            {"name": "Cost Out", "output": [2], "rates": rates, "rate": 48000, "default_output": True},
        ]}, f)
    d = Daemon(["--port", "0"], home=home, env={"MIREL_SIM_DEVICES": devices})
    try:
        d.wait_url()
        stored = wait_identity(home)
        d.lan = f"ws://127.0.0.1:{stored['port']}/?mirel={stored['mirel_id']}"
        yield d
        async def stop():
            async with connect(d.url) as ws:
                assert (await call(ws, "daemon.shutdown", rid="bye"))["result"] == {}
        run(stop())
        assert d.wait_exit() == 0
    finally:
        d.cleanup()


def graph_files(d):
    folder = os.path.join(d.home, "OrvekMirel", "graphs")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def test_lan_names_and_stored_bytes_are_bounded(daemon):
    async def go():
        async with connect(daemon.lan) as peer, connect(daemon.url) as host:
            # Names up to the LAN message limit are refused and leave nothing behind.
            huge = "n" * (LAN_MESSAGE - 200)
            for rid in range(1, 4):
                r = await call(peer, "graph.save", {"name": huge, "graph": graph()}, rid=rid)
                assert r["error"]["code"] == 1023
                assert r["error"]["data"] == (f"LAN から保存するグラフの名前は UTF-8 で {NAME_LIMIT} バイトまで"
                                              f"（送られたのは {len(huge)} バイト）")
            await host.send(json.dumps({"jsonrpc": "2.0", "method": "graph.list", "id": 9}))
            text = await asyncio.wait_for(host.recv(), 10 * SLOW)
            assert json.loads(text)["result"] == {"entries": []} and len(text) < 100
            assert graph_files(daemon) == []

            # A name at the limit is stored; then documents of almost a message
            # each, until the budget of all a LAN peer keeps is reached.
            name = "n" * NAME_LIMIT
            held = compact(graph()) + NAME_LIMIT
            r = await call(peer, "graph.save", {"name": name, "graph": graph()}, rid=10)
            assert r["result"]["name"] == name
            big = graph(LAN_MESSAGE - 1000)
            each = compact(big) + 3
            stored = 1
            for i in range(40):
                r = await call(peer, "graph.save", {"name": f"b{i:02}", "graph": big}, rid=100 + i)
                if held + each > BUDGET:
                    assert r["error"]["code"] == 1023
                    assert r["error"]["data"] == (f"LAN から保存したグラフは合計 {BUDGET} バイトまで（保存済み {held} "
                                                  f"バイト、送られたのは {each} バイト）。ホストのアプリで要らないものを"
                                                  "消してから保存する")
                    break
                assert "result" in r, r
                held += each
                stored += 1
            assert stored == 1 + (BUDGET - compact(graph()) - NAME_LIMIT) // each
            assert len(graph_files(daemon)) == stored

            # The host app is not bounded, and its forget makes room again.
            mine = await call(host, "graph.save", {"name": "h" * 5000, "graph": big}, rid=200)
            assert mine["result"]["name"] == "h" * 5000
            gone = await call(host, "graph.forget_saved", {"graph_id": 2}, rid=201)
            assert gone["result"] == {}
            again = await call(peer, "graph.save", {"name": "b99", "graph": big}, rid=202)
            assert "result" in again, again
    run(go())


def test_a_target_listed_again_is_not_designed_again(daemon):
    async def save(ws, targets, rid):
        before = cpu_seconds(daemon.proc.pid)
        r = await call(ws, "resample.save", {"name": f"long {rid}", "resample": long_design(SAVE_TAPS), "targets": targets},
                       rid=rid)
        return r, cpu_seconds(daemon.proc.pid) - before

    async def go():
        async with connect(daemon.url) as ws:
            # The first design of a size also pays for what later ones reuse.
            await save(ws, [44100], 1)
            one, cpu_one = await save(ws, [44100], 2)
            many, cpu_many = await save(ws, [44100] * 20, 3)
            assert one["result"]["design"]["targets"] == [44100]
            assert many["result"]["design"]["targets"] == [44100] * 20
            print(f"resample.save CPU: one target {cpu_one:.2f} s, the same listed 20 times {cpu_many:.2f} s")
            # Designed once per request, not 20 times: about the cost of one.
            assert cpu_many < 3 * cpu_one + 0.2 * SLOW, (cpu_one, cpu_many)
            # Repeats before and after, the rate refused is the one listed first.
            bad = await call(ws, "resample.save", {"name": "bad", "resample": {"pass_hz": 23000.0},
                                                   "targets": [48000, 48000, 44100, 32000, 44100]}, rid=4)
            assert bad["error"]["code"] == 1020, bad
            assert "@ 44100 Hz" in bad["error"]["data"], bad
    run(go())


def test_status_is_answered_while_long_stages_are_designed(daemon):
    async def go():
        async with connect(daemon.url) as host, connect(daemon.url) as poller:
            started = await call(host, "engine.start", {"input": "Cost In", "output": "Cost Out", "rate_hz": 48000,
                                                         "follow_input_rate": False})
            assert "result" in started, started
            worst = 0.0
            polls = 0
            done = False

            async def poll():
                nonlocal worst, polls
                rid = 1000
                while not done:
                    t0 = time.monotonic()
                    r = await call(poller, "status", rid=rid)
                    assert "result" in r
                    worst = max(worst, time.monotonic() - t0)
                    polls += 1
                    rid += 1
                    await asyncio.sleep(0.01)

            task = asyncio.create_task(poll())
            await asyncio.sleep(0.05)
            t0 = time.monotonic()
            applied = await asyncio.wait_for(
                call(host, "resample.apply", {"resample": long_design(APPLY_TAPS)}, rid=2), 60 * SLOW)
            took = time.monotonic() - t0
            done = True
            await task
            assert applied["result"] == {}, applied
            session = (await call(host, "engine.session", rid=3))["result"]
            assert session["resample"]["taps"] == str(APPLY_TAPS)
            print(f"resample.apply took {took:.3f} s; worst status {worst * 1000:.1f} ms over {polls} polls")
            # The design took long; "status" never waited for it (a status
            # that waits for the design takes about as long as the design).
            assert polls >= 3 and worst < took / 2, (took, worst, polls)
            assert (await call(host, "engine.stop", rid=4))["result"] == {}
    run(go())
