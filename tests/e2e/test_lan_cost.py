"""Graphs from the LAN cost what the daemon's budget allows, one at a time:
many LAN connections asking costly dry runs at once raise the daemon's peak
memory by what one allowed dry run holds, and every request is answered."""

import asyncio
import os

import pytest

from conftest import SLOW, Daemon, call, closed, connect, opened, run, shut_down
from test_hostile_peers import lan_target, status_field

MIB = 1 << 20
COSTLY = "LAN から検証できるグラフは見積もりでメモリ 64 MiB・計算 1.0 秒（1コア）まで（このグラフは "


@pytest.fixture(scope="module")
def daemon():
    # A sanitizer build would keep up to 256 MiB of freed blocks aside, which
    # is no cost of the requests; a small quarantine keeps the figure theirs.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=16"]))
    d = Daemon(["--port", "0"], env={"ASAN_OPTIONS": asan})
    try:
        d.wait_url()
        yield d
        assert shut_down(d) == 0
    finally:
        d.cleanup()


def graph(node, n, simulate=False):
    nodes = [node] * n
    if simulate:
        nodes += [{"type": "harmonic_shaper", "h3_pct": 1}, {"type": "dc_blocker", "cutoff_hz": 10}]
    return {"spec_version": "0.1.0", "nodes": nodes}


async def at_once(url, params, count=16):
    """`count` LAN connections each asking one dry run at the same moment."""
    conns = await opened(url, count)
    try:
        return await asyncio.gather(*(call(ws, "graph.validate", params, rid=i) for i, ws in enumerate(conns)))
    finally:
        await closed(conns)


def test_sixteen_costly_lan_dry_runs_at_once_are_refused_before_they_cost(daemon):
    port, target = lan_target(daemon.home)
    pid = daemon.proc.pid
    before = status_field(pid, "VmHWM")
    # The costliest graph of the old node limit: 256 soundstage extenders,
    # about 2 MiB each once armed.
    params = {"graph": graph({"type": "soundstage_extender"}, 256), "internal_hz": 768000}
    replies = run(at_once(f"ws://127.0.0.1:{port}{target}", params))
    rise = status_field(pid, "VmHWM") - before
    print(f"peak rise of 16 LAN dry runs of 256 soundstage extenders at once: {rise / MIB:.1f} MiB")
    for r in replies:
        assert r["error"]["code"] == 1023, r
        assert r["error"]["data"].startswith(COSTLY), r
    assert rise < 64 * MIB


def test_allowed_lan_dry_runs_run_one_at_a_time(daemon):
    port, target = lan_target(daemon.home)
    pid = daemon.proc.pid
    before = status_field(pid, "VmHWM")
    # About 26 MiB armed, well within the budget.
    params = {"graph": graph({"type": "soundstage_extender"}, 12, simulate=True), "internal_hz": 705600}
    replies = run(at_once(f"ws://127.0.0.1:{port}{target}", params))
    rise = status_field(pid, "VmHWM") - before
    print(f"peak rise of 16 allowed LAN dry runs at once: {rise / MIB:.1f} MiB")
    # Each waits its turn; none is turned away while the turns go round.
    assert all(r["result"]["accepted"] for r in replies), replies
    # Sixteen at once would hold sixteen times one (about 400 MiB); one at a
    # time holds one (about 40 MiB).
    assert rise < 128 * MIB

    # The host app is not held by the LAN's turn, and the gate is free again.
    async def after():
        async with connect(daemon.url) as ws:
            host = await call(ws, "graph.validate", params)
            assert host["result"]["accepted"] is True, host
        async with connect(f"ws://127.0.0.1:{port}{target}") as ws:
            again = await call(ws, "graph.validate", params)
            assert again["result"]["accepted"] is True, again
    run(after())
