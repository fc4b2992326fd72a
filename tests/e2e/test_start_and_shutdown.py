"""Start values no session can use, and a shutdown while a session plays,
against the real mirel-daemon program."""

import json
import mmap
import os
import struct
import time

from conftest import SLOW, Daemon, call, connect, run

# The exit-clock header as the driver lays it out.
CLOCK_MAGIC = 0x4F4D434C
CLOCK_BYTES = 4096
ATTACHED_AT = 68
EXIT_FRAMES_AT = 40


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


def make_clock_segment(name):
    """The segment as the driver makes it (the daemon only opens one)."""
    path = "/dev/shm" + name
    with open(path, "wb") as f:
        header = struct.pack("<IIII QQ", CLOCK_MAGIC, 1, 112, 0, 1, 1)
        f.write(header + bytes(CLOCK_BYTES - len(header)))
    return path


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


def test_shutdown_while_playing_fades_out_and_detaches_the_exit_clock(tmp_path):
    wav = str(tmp_path / "exit.wav")
    devices = {"devices": [
        {"name": "E2E In", "input": [2], "rates": [48000], "rate": 48000, "buffer": 512,
         "source": {"kind": "sine", "hz": 1000, "amplitude": 0.25}, "default_input": True},
        {"name": "E2E Out", "output": [2], "rates": [48000], "rate": 48000, "buffer": 512,
         "sink": {"kind": "wav", "path": wav}, "default_output": True},
    ]}
    (tmp_path / "devices.json").write_text(json.dumps(devices))
    d = Daemon(["--port", "0", "--quiet"], home=str(tmp_path),
               env={"MIREL_SIM_DEVICES": str(tmp_path / "devices.json")})
    try:
        d.wait_url()
        segment = make_clock_segment(d.clock)
        playback = os.path.join(d.home, "OrvekMirel", "playback.json")

        async def go():
            async with connect(d.url) as ws:
                stored = await call(ws, "playback.set", {"settings": {"input": "E2E In", "output": "E2E Out"}})
                assert "result" in stored, stored
                started = await call(ws, "playback.start", rid=2)
                assert started["result"]["session"]["output_device"] == "E2E Out", started
                # Let the program play for a while.
                deadline = time.monotonic() + 10 * SLOW
                while clock_fields(segment)[1] < 48000 and time.monotonic() < deadline:
                    time.sleep(0.05)
                assert clock_fields(segment) >= (1, 48000)
                with open(playback, "rb") as f:
                    before = f.read()
                assert (await call(ws, "daemon.shutdown", rid=3))["result"] == {}
                return before
        before = run(go())
        assert d.wait_exit() == 0

        assert clock_fields(segment)[0] == 0
        # Nothing stored changed.
        with open(playback, "rb") as f:
            assert f.read() == before
        # The program played up to a 10 ms fade whose last millisecond is
        # nearly silent, and the device stopped on silence.
        left = wav_left(wav)
        end = len(left)
        while end > 0 and left[end - 1] == 0.0:
            end -= 1
        assert end > 4800
        assert len(left) - end >= 512
        assert max(abs(x) for x in left[end - 4800:end - 480]) > 0.2
        assert max(abs(x) for x in left[end - 48:end]) < 0.01
    finally:
        d.cleanup()
