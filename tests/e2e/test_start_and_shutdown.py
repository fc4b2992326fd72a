"""Start values no session can use, stopping playback, and a stop while a
session plays (by "daemon.shutdown", SIGINT, SIGTERM or SIGHUP, with requests
still running or a host app that no longer reads), against the real
mirel-daemon program."""

import asyncio
import fcntl
import json
import mmap
import os
import signal
import struct
import subprocess
import time

import pytest

from conftest import ATTACHED_AT, CLOCK_BYTES, EXIT_FRAMES_AT, SLOW, Daemon, call, connect, make_clock_segment, run
from test_lan import wait_identity


def test_start_values_no_session_can_use_are_refused(tmp_path):
    d = Daemon(["--port", "0", "--quiet"], home=str(tmp_path))
    try:
        d.wait_url()

        async def go():
            async with connect(d.url) as ws:
                cases = [
                    ({"partition": 4294967295}, "partition が大きすぎる（上限 65536）: 4294967295"),
                    ({"partition": 16777216}, "partition が大きすぎる（上限 65536）: 16777216"),
                    ({"ring_ms": 1e9}, "ring_ms が範囲外（0 〜 1000 ms）: 1000000000"),
                    ({"ring_ms": 600000}, "ring_ms が範囲外（0 〜 1000 ms）: 600000"),
                    ({"ring_ms": -5}, "ring_ms が範囲外（0 〜 1000 ms）: -5"),
                    ({"ring_ms": 1e39}, "ring_ms が範囲外（0 〜 1000 ms）: inf"),
                ]
                for params, detail in cases:
                    reply = await call(ws, "engine.start", params)
                    assert reply["error"]["code"] == -32602, (params, reply)
                    assert reply["error"]["data"] == detail
                assert (await call(ws, "status"))["result"]["state"] != "running"

                # The same bound holds for playback started from stored settings.
                stored = await call(ws, "playback.set", {"settings": {"partition": 4294967295}})
                assert stored["result"]["settings"] == {"partition": 4294967295}
                refused = await call(ws, "playback.start")
                assert refused["error"]["code"] == -32602
                assert refused["error"]["data"] == (
                    "保存した接続設定を開始の引数にできない: partition が大きすぎる（上限 65536）: 4294967295")
                assert (await call(ws, "status"))["result"]["state"] != "running"
        run(go())
        async def bye():
            async with connect(d.url) as ws:
                assert (await call(ws, "daemon.shutdown"))["result"] == {}
        run(bye())
        assert d.wait_exit() == 0
    finally:
        d.cleanup()


def clock_fields(path):
    with open(path, "rb") as f:
        m = mmap.mmap(f.fileno(), CLOCK_BYTES, prot=mmap.PROT_READ)
        try:
            attached = struct.unpack_from("<I", m, ATTACHED_AT)[0]
            frames = struct.unpack_from("<Q", m, EXIT_FRAMES_AT)[0]
        finally:
            m.close()
    return attached, frames


def wav_left(path):
    """The left channel of a two-channel float32 WAV file."""
    with open(path, "rb") as f:
        data = f.read()
    at = 12
    while at + 8 <= len(data):
        chunk, size = struct.unpack_from("<4sI", data, at)
        if chunk == b"data":
            body = data[at + 8:at + 8 + size]
            samples = struct.unpack("<%df" % (len(body) // 4), body)
            return samples[0::2]
        at += 8 + size
    raise AssertionError("no data chunk")


def start_playing(tmp_path, args=("--quiet",), env=None, popen_kw=None):
    """A daemon playing a 1 kHz sine from "E2E In" to a WAV file on "E2E Out"
    for at least one second of exit frames, with its exit-clock segment."""
    wav = str(tmp_path / "exit.wav")
    devices = {"devices": [
        {"name": "E2E In", "input": [2], "rates": [48000], "rate": 48000, "buffer": 512,
         "source": {"kind": "sine", "hz": 1000, "amplitude": 0.25}, "default_input": True},
        {"name": "E2E Out", "output": [2], "rates": [48000], "rate": 48000, "buffer": 512,
         "sink": {"kind": "wav", "path": wav}, "default_output": True},
    ]}
    (tmp_path / "devices.json").write_text(json.dumps(devices))
    d = Daemon(["--port", "0", *args], home=str(tmp_path),
               env={"MIREL_SIM_DEVICES": str(tmp_path / "devices.json"), **(env or {})}, popen_kw=popen_kw)
    d.wait_url()
    segment = make_clock_segment(d.clock)

    async def go():
        async with connect(d.url) as ws:
            stored = await call(ws, "playback.set", {"settings": {"input": "E2E In", "output": "E2E Out"}})
            assert "result" in stored, stored
            started = await call(ws, "playback.start", rid=2)
            assert started["result"]["session"]["output_device"] == "E2E Out", started
    run(go())
    # Let the program play for a while.
    deadline = time.monotonic() + 10 * SLOW
    while clock_fields(segment)[1] < 48000 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert clock_fields(segment) >= (1, 48000)
    return d, segment, wav


def assert_faded_out(wav):
    """The program played up to a 10 ms fade whose last millisecond is nearly
    silent, and the device stopped on silence."""
    left = wav_left(wav)
    end = len(left)
    while end > 0 and left[end - 1] == 0.0:
        end -= 1
    assert end > 4800
    assert len(left) - end >= 512
    assert max(abs(x) for x in left[end - 4800:end - 480]) > 0.2
    assert max(abs(x) for x in left[end - 48:end]) < 0.01


def test_shutdown_while_playing_fades_out_and_detaches_the_exit_clock(tmp_path):
    d, segment, wav = start_playing(tmp_path)
    try:
        playback = os.path.join(d.home, "OrvekMirel", "playback.json")
        with open(playback, "rb") as f:
            before = f.read()

        async def go():
            async with connect(d.url) as ws:
                assert (await call(ws, "daemon.shutdown", rid=3))["result"] == {}
        run(go())
        assert d.wait_exit() == 0

        assert clock_fields(segment)[0] == 0
        # Nothing stored changed.
        with open(playback, "rb") as f:
            assert f.read() == before
        assert_faded_out(wav)
    finally:
        d.cleanup()


def test_stopping_playback_fades_the_exit_out(tmp_path):
    # "playback.stop", then "engine.stop" on a second session: each ends on a
    # fade and silence, not on a cut at full level.
    d, segment, wav = start_playing(tmp_path)
    try:
        async def go():
            async with connect(d.url) as ws:
                assert (await call(ws, "playback.stop", rid=3))["result"] == {}
                assert_faded_out(wav)
                before = clock_fields(segment)[1]
                assert "result" in await call(ws, "playback.start", rid=4)
                # The new session counts its exit frames from 0 again.
                deadline = time.monotonic() + 10 * SLOW
                while time.monotonic() < deadline:
                    attached, frames = clock_fields(segment)
                    if attached == 1 and 9600 <= frames < before:
                        break
                    await asyncio.sleep(0.02)
                else:
                    raise AssertionError("the second session did not play")
                assert (await call(ws, "engine.stop", rid=5))["result"] == {}
                assert_faded_out(wav)
                assert (await call(ws, "daemon.shutdown", rid=6))["result"] == {}
        run(go())
        assert d.wait_exit() == 0
    finally:
        d.cleanup()


def default_stop_signals():
    """In the child: the stop signals with their default action, even when
    the test runs where they are ignored (a background job, nohup)."""
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_DFL)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_a_stop_signal_while_playing_stops_as_shutdown_does(tmp_path, signum):
    # An announcement tool that says when it was told to stop.
    record = tmp_path / "advert.log"
    tool = tmp_path / "dns-sd"
    tool.write_text("#!/bin/sh\n"
                    f"trap 'echo withdrawn >> \"{record}\"; exit 0' TERM\n"
                    f"echo \"announced $$\" >> \"{record}\"\n"
                    "while :; do sleep 0.05; done\n")
    tool.chmod(0o755)
    d, segment, wav = start_playing(tmp_path, args=(), env={"MIREL_TOOL_DNS_SD": str(tool)},
                                    popen_kw={"preexec_fn": default_stop_signals})
    try:
        deadline = time.monotonic() + 10 * SLOW
        while "announced" not in (record.read_text() if record.exists() else "") and time.monotonic() < deadline:
            time.sleep(0.05)
        assert "announced" in record.read_text()

        d.proc.send_signal(signum)
        # Stopped in order, the process still ends by the signal.
        assert d.wait_exit() == -signum
        name = signal.Signals(signum).name
        assert d.err_text().endswith(f"{name} を受けて停止した\n"), d.err_text()
        assert clock_fields(segment)[0] == 0
        assert_faded_out(wav)
        deadline = time.monotonic() + 5 * SLOW
        while "withdrawn" not in record.read_text() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert "withdrawn" in record.read_text()
    finally:
        d.cleanup()
        for line in (record.read_text() if record.exists() else "").splitlines():
            if line.startswith("announced "):
                try:
                    os.kill(int(line.split()[1]), signal.SIGKILL)
                except OSError:
                    pass


def hangup_ignored():
    """In the child: started as under nohup, SIGHUP ignored."""
    default_stop_signals()
    signal.signal(signal.SIGHUP, signal.SIG_IGN)


def test_a_daemon_started_with_sighup_ignored_keeps_ignoring_it(tmp_path):
    d = Daemon(["--port", "0"], home=str(tmp_path), popen_kw={"preexec_fn": hangup_ignored})
    try:
        d.wait_url()
        d.proc.send_signal(signal.SIGHUP)
        time.sleep(0.3 * SLOW)
        assert d.proc.poll() is None, d.err_text()

        async def go():
            async with connect(d.url) as ws:
                assert "result" in await call(ws, "status")
        run(go())
        d.proc.send_signal(signal.SIGTERM)
        assert d.wait_exit() == -signal.SIGTERM
        assert d.err_text().endswith("SIGTERM を受けて停止した\n"), d.err_text()
        assert "SIGHUP" not in d.err_text()
    finally:
        d.cleanup()


# A dry run that keeps a connection thread busy for well over the 5 s a stop
# may take (a fifth of a second a node here).
HEAVY_GRAPH = {"spec_version": "0.1.0", "nodes": [{"type": "hysteresis", "drive_db": 12.0, "width": 0.5}] * 64}


async def busy_connections(d):
    """A connection on each listener with a long "graph.validate" under way;
    the caller closes them."""
    stored = wait_identity(d.home)
    busy = [await connect(d.url), await connect(f"ws://127.0.0.1:{stored['port']}/?mirel={stored['mirel_id']}")]
    for ws in busy:
        await ws.send(json.dumps({"jsonrpc": "2.0", "method": "graph.validate", "id": 1,
                                  "params": {"graph": HEAVY_GRAPH, "internal_hz": 705600}}))
    # Let their threads take the requests up.
    await asyncio.sleep(0.3 * SLOW)
    return busy


@pytest.mark.parametrize("first", ["SIGTERM", "daemon.shutdown"])
def test_a_stop_with_requests_still_running_stops_in_order(tmp_path, first):
    # A signal stops in order although requests keep connections of both
    # listeners busy; one that follows "daemon.shutdown" keeps the shutdown's
    # outcome.
    d, segment, wav = start_playing(tmp_path, args=(), popen_kw={"preexec_fn": default_stop_signals})
    try:
        async def go():
            busy = await busy_connections(d)
            try:
                if first == "daemon.shutdown":
                    async with connect(d.url) as ws:
                        assert (await call(ws, "daemon.shutdown", rid=3))["result"] == {}
                d.proc.send_signal(signal.SIGTERM)
                await asyncio.get_running_loop().run_in_executor(None, d.proc.wait)
            finally:
                for ws in busy:
                    await ws.close()
        run(go())
        status = d.wait_exit()
        line = "SIGTERM を受けて停止した\n" if first == "SIGTERM" else "daemon.shutdown を受けて停止した\n"
        assert status == (-signal.SIGTERM if first == "SIGTERM" else 0), d.err_text()
        assert d.err_text().endswith(line), d.err_text()
        assert clock_fields(segment)[0] == 0
        assert_faded_out(wav)
    finally:
        d.cleanup()


@pytest.mark.parametrize("ending", ["daemon.shutdown", "stdin closed"])
def test_a_host_app_that_stops_reading_holds_no_stop_up(tmp_path, ending):
    d = Daemon(["--port", "0", "--no-workspace", "--exit-on-stdin-eof"], home=str(tmp_path),
               stdin=subprocess.PIPE)
    try:
        d.wait_url()
        # From here on nobody reads standard output, and its pipe is small.
        fcntl.fcntl(d.proc.stdout.fileno(), fcntl.F_SETPIPE_SZ, 4096)
        count = 1200  # lines of 30 bytes: far more than the pipe holds

        async def go():
            async with connect(d.url) as ws:
                for i in range(count):
                    await ws.send(json.dumps({"jsonrpc": "2.0", "method": "update.check", "id": i}))
                answers = {}
                while len(answers) < count:
                    reply = json.loads(await asyncio.wait_for(ws.recv(), 10 * SLOW))
                    answers[reply["id"]] = reply["result"]["requested"]
                # None was dropped: once the pipe was full, one check line waited
                # and the later ones were the same request.
                assert all(answers.values())
                if ending == "daemon.shutdown":
                    assert (await call(ws, "daemon.shutdown", rid="bye"))["result"] == {}
        run(go())
        if ending == "stdin closed":
            d.proc.stdin.close()
        started = time.monotonic()
        try:
            d.proc.wait(timeout=10 * SLOW)
        except subprocess.TimeoutExpired:
            raise AssertionError("the daemon did not end in time")
        assert time.monotonic() - started < 10 * SLOW
        assert d.wait_exit() == 0
        err = d.err_text()
        if ending == "stdin closed":
            assert "親プロセスが消えた（標準入力が EOF）。停止する" in err
        assert err.endswith("daemon.shutdown を受けて停止した\n"), err
    finally:
        if d.proc.stdin and not d.proc.stdin.closed:
            d.proc.stdin.close()
        d.cleanup()
