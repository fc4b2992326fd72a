"""LAN peers against the real daemon's limits on their work: a start of the
host's heavy remembered chain is costed before anything starts, reading many
large requests at once costs what a few do, and a peer that keeps the graph
gate busy cannot keep another peer's small requests out."""

import asyncio
import json
import os
import socket
import time

import pytest

from conftest import SLOW, Daemon, answer, call, closed, connect, cpu_seconds, graph_of, opened, run, shut_down
from test_hostile_peers import UPGRADE, frame_header, lan_target, status_field

MIB = 1 << 20
COSTLY_START = "LAN から再生できるグラフは見積もりでメモリ 64 MiB・計算 1.0 秒（1コア）まで（このグラフは "
COSTLY_CHECK = "LAN から検証できるグラフは見積もりでメモリ 64 MiB・計算 1.0 秒（1コア）まで（このグラフは "


def fresh_daemon():
    # A sanitizer build would keep freed blocks aside, which is no cost of
    # the requests; a small quarantine keeps the peak theirs.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "quarantine_size_mb=16"]))
    d = Daemon(["--port", "0", "--quiet"], env={"ASAN_OPTIONS": asan})
    d.wait_url()
    return d


@pytest.fixture
def daemon():
    d = fresh_daemon()
    try:
        yield d
        assert shut_down(d) == 0
    finally:
        d.cleanup()


BIQUAD = {"type": "biquad", "shape": "low_pass", "cutoff_hz": 1000.0, "q": 0.7071}


def test_a_lan_start_of_the_hosts_heavy_chain_is_refused_before_anything_starts(daemon):
    port, target = lan_target(daemon.home)
    pid = daemon.proc.pid

    async def go():
        async with connect(daemon.url) as host, connect(f"ws://127.0.0.1:{port}{target}") as lan:
            heavy = await call(host, "graph.save", {"name": "heavy", "graph": graph_of([BIQUAD] * 256)})
            light = await call(host, "graph.save", {"name": "light", "graph": graph_of([BIQUAD])})
            heavy, light = heavy["result"]["graph_id"], light["result"]["graph_id"]
            # The host remembers a chain a LAN "playback.set" could not ask for.
            chain = [{"graph": heavy}] * 60
            assert "result" in await call(host, "playback.set", {"chain": chain})
            refused = await call(lan, "playback.set", {"chain": chain})
            assert refused["error"]["data"].startswith(COSTLY_START), refused

            before = cpu_seconds(pid)
            started = await call(lan, "playback.start")
            spent = cpu_seconds(pid) - before
            print(f"daemon CPU of a LAN playback.start of 60 x 256 biquads: {spent:.2f} s")
            assert started["error"]["code"] == 1023, started
            assert started["error"]["data"] == refused["error"]["data"]
            assert spent < 0.5 * SLOW
            assert (await call(host, "status"))["result"]["state"] == "idle"

            # A chain the budget allows starts from the LAN as before.
            assert "result" in await call(host, "playback.set", {"chain": [{"graph": light}]})
            ok = await call(lan, "playback.start")
            assert ok["result"]["chain_error"] is None, ok
            assert (await call(lan, "playback.stop"))["result"] == {}

    run(go())


def tiny_nodes_request(rid):
    """Just under 1 MiB of "graph.validate": 95,000 one-gain nodes."""
    nodes = ",".join(['["gain",0]'] * 95000)
    text = f'{{"jsonrpc":"2.0","method":"graph.validate","params":{{"graph":["0.1.0",[{nodes}]],' \
           f'"internal_hz":705600}},"id":{rid}}}'
    assert len(text) < MIB
    return text


def test_sixteen_large_lan_requests_at_once_cost_what_a_few_do():
    d = fresh_daemon()
    try:
        port, target = lan_target(d.home)
        pid = d.proc.pid
        url = f"ws://127.0.0.1:{port}{target}"
        texts = [tiny_nodes_request(i) for i in range(16)]

        def one(ws, text):
            return answer(ws, text, 60 * SLOW)

        async def go():
            conns = await opened(url, 16)
            try:
                # Every connection is open and its thread has served a request.
                for ws in conns:
                    assert "result" in await call(ws, "status")
                before = status_field(pid, "VmHWM")
                resident = status_field(pid, "VmRSS")
                replies = await asyncio.gather(*(one(ws, t) for ws, t in zip(conns, texts)))
                rise = status_field(pid, "VmHWM") - before
                kept = status_field(pid, "VmRSS") - resident

                # Small requests do not queue behind large ones.
                large = [asyncio.ensure_future(one(ws, t)) for ws, t in zip(conns[:4], texts)]
                await asyncio.sleep(0.05)
                assert "result" in await call(conns[4], "status")
                assert not all(f.done() for f in large)
                await asyncio.gather(*large)
                return replies, rise, kept
            finally:
                await closed(conns)

        replies, rise, kept = run(go())
        print(f"peak rise of 16 LAN requests of 1 MiB of tiny nodes at once: {rise / MIB:.1f} MiB, "
              f"kept after them: {kept / MIB:.1f} MiB")
        for r in replies:
            assert r["error"]["code"] == 1023, r
            assert r["error"]["data"].startswith(COSTLY_CHECK), r
        assert rise < 128 * MIB
        # What they held goes back once they are answered (a sanitizer's
        # allocator keeps freed memory to itself).
        if SLOW == 1:
            assert kept < 48 * MIB
        assert shut_down(d) == 0
    finally:
        d.cleanup()


# An admitted dry run of about half a second (a quarter in a sanitizer
# build, which runs it several times slower).
LOOPED = graph_of([{"type": "hysteresis", "drive_db": 0.0, "width": 0.2}] * (2 if SLOW == 1 else 1) +
                  [{"type": "harmonic_shaper", "h3_pct": 1}, {"type": "dc_blocker", "cutoff_hz": 10}])
SMALL = graph_of([{"type": "gain", "gain_db": -1}])


def test_a_peer_looping_admitted_work_keeps_no_other_peer_out(daemon):
    port, target = lan_target(daemon.home)
    url = f"ws://127.0.0.1:{port}{target}"

    async def go():
        stop = asyncio.Event()
        served = []

        async def loop(ws, rid):
            while not stop.is_set():
                r = await call(ws, "graph.validate", {"graph": LOOPED, "internal_hz": 705600}, rid=rid)
                assert r.get("result", {}).get("accepted") or r["error"]["code"] == 1023, r
                served.append("result" in r)

        busy = await opened(url, 3)
        async with connect(url) as other:
            loops = [asyncio.ensure_future(loop(ws, i)) for i, ws in enumerate(busy)]
            try:
                await asyncio.sleep(0.3)
                replies = []
                for i in range(3):
                    replies.append(await call(other, "graph.validate", {"graph": SMALL, "internal_hz": 705600},
                                              rid=100 + i))
            finally:
                stop.set()
                await asyncio.gather(*loops)
                await closed(busy)
        refused = [r for r in replies if "error" in r]
        print(f"second peer's dry runs refused while three peers loop: {len(refused)} of {len(replies)}; "
              f"looping dry runs served {sum(served)} of {len(served)}")
        assert not refused, refused
        assert all(r["result"]["accepted"] for r in replies)

    run(go())


def test_a_peer_that_does_not_read_its_replies_holds_up_no_other_large_request(daemon):
    port, target = lan_target(daemon.home)
    # A peer that sends large requests whose replies are as large, and
    # reads none of them: the daemon ends up blocked sending to it.
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    with s:
        s.sendall(UPGRADE.format(target=target, upgrade="websocket").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += s.recv(1)
        assert head.startswith(b"HTTP/1.1 101"), head
        # Until the daemon, blocked on a reply, takes no more.
        s.settimeout(1.0 * SLOW)
        try:
            for i in range(64):
                text = json.dumps({"jsonrpc": "2.0", "method": "status", "id": f"{i:02d}" + "x" * 1040000})
                s.sendall(frame_header(len(text)) + text.encode())
        except socket.timeout:
            pass
        else:
            raise AssertionError("the daemon never stopped reading")

        async def other():
            async with connect(f"ws://127.0.0.1:{port}{target}") as ws:
                started = time.monotonic()
                r = await call(ws, "graph.validate", {"graph": graph_of([SMALL["nodes"][0]] * 3000),
                                                      "internal_hz": 705600})
                return r, time.monotonic() - started

        reply, waited = run(other())
    assert reply["result"]["accepted"] is True, reply
    assert waited < 5 * SLOW
