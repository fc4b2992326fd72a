"""The exit-clock segment against the real mirel-daemon: one daemon writes it
while another plays beside it, a segment cut short by another process ends
no daemon, and after a cut both ends take the segment up again."""

import json
import mmap
import os
import struct
import threading
import time

from conftest import (ATTACHED_AT, CLOCK_BYTES, CLOCK_MAGIC, EXIT_FRAMES_AT, PID_AT, SEQUENCE_AT, SLOW, Daemon, call,
                      connect, make_clock_segment, run)

READ_COUNT_AT = 72
FOLLOW_STATUS_AT = 92
CUT_LINE = "⚠️ 出口クロック: 共有メモリが外から切り詰められた（SIGBUS を受けた）"
CLAIM_LINE = "⚠️ 出口クロック: 共有メモリの持ち主の印（pid "

def holder(path):
    """(daemon pid, attached, exit frames) of a consistent publication."""
    with open(path, "rb") as f:
        m = mmap.mmap(f.fileno(), CLOCK_BYTES, prot=mmap.PROT_READ)
        try:
            for _ in range(10000):
                seq = struct.unpack_from("<Q", m, SEQUENCE_AT)[0]
                frames = struct.unpack_from("<Q", m, EXIT_FRAMES_AT)[0]
                if seq % 2 == 0 and struct.unpack_from("<Q", m, SEQUENCE_AT)[0] == seq:
                    break
            else:
                raise AssertionError("no consistent publication")
            pid, attached = struct.unpack_from("<II", m, PID_AT)
        finally:
            m.close()
    return pid, attached, frames


def player(tmp_path, tag, clock=None):
    """A daemon with a home of its own playing a sine from "E2E In" to
    "E2E Out" (a WAV file of its own); `clock` names the segment to share."""
    home = tmp_path / tag
    home.mkdir()
    devices = {"devices": [
        {"name": "E2E In", "input": [2], "rates": [48000], "rate": 48000, "buffer": 512,
         "source": {"kind": "sine", "hz": 1000, "amplitude": 0.25}, "default_input": True},
        {"name": "E2E Out", "output": [2], "rates": [48000], "rate": 48000, "buffer": 512,
         "sink": {"kind": "discard"}, "default_output": True},
    ]}
    (home / "devices.json").write_text(json.dumps(devices))
    env = {"MIREL_SIM_DEVICES": str(home / "devices.json"), "ORVEK_MIREL_HOME": str(home / "work")}
    if clock:
        env["ORVEK_MIREL_CLOCK_NAME"] = clock
    d = Daemon(["--port", "0", "--quiet"], home=str(home), env=env)
    d.wait_url()
    return d


START = {"input": "E2E In", "output": "E2E Out", "follow_input_rate": False, "rate_hz": 48000}


async def rpc(d, method, params=None):
    async with connect(d.url) as ws:
        return await call(ws, method, params)


def wait_for(cond, limit):
    deadline = time.monotonic() + limit * SLOW
    while not cond() and time.monotonic() < deadline:
        time.sleep(0.02)
    return cond()


def test_a_second_daemon_plays_without_writing_the_first_ones_clock(tmp_path):
    first = player(tmp_path, "a")
    second = None
    try:
        segment = make_clock_segment(first.clock)
        assert "result" in run(rpc(first, "engine.start", START))
        assert wait_for(lambda: holder(segment)[2] > 0, 5)
        assert holder(segment)[:2] == (first.proc.pid, 1)

        second = player(tmp_path, "b", clock=first.clock)
        started = run(rpc(second, "engine.start", START))
        assert started["result"]["output_device"] == "E2E Out", started
        # Both play; only the first publishes: its frame count only grows,
        # and its claim stands.
        seen = []
        deadline = time.monotonic() + 0.6
        while time.monotonic() < deadline:
            seen.append(holder(segment))
            time.sleep(0.02)
        assert all(s[:2] == (first.proc.pid, 1) for s in seen), seen
        frames = [s[2] for s in seen]
        assert frames == sorted(frames) and frames[-1] > frames[0], frames
        assert run(rpc(second, "status"))["result"]["state"] == "running"

        # The second stopping leaves the first's claim alone.
        assert run(rpc(second, "engine.stop"))["result"] == {}
        assert holder(segment)[:2] == (first.proc.pid, 1)
        before = holder(segment)[2]
        assert wait_for(lambda: holder(segment)[2] > before, 2)

        # The first ending releases it.
        assert run(rpc(first, "daemon.shutdown"))["result"] == {}
        assert first.wait_exit() == 0
        assert holder(segment)[:2] == (first.proc.pid, 0)
    finally:
        for d in (second, first):
            if d is not None:
                d.cleanup()


def test_a_segment_cut_short_ends_no_daemon(tmp_path):
    d = player(tmp_path, "a")
    try:
        path = make_clock_segment(d.clock)
        # Cut while playing: the next publication faults on it.
        assert "result" in run(rpc(d, "engine.start", START))
        assert wait_for(lambda: holder(path)[2] > 0, 5)
        os.truncate(path, 0)
        time.sleep(2.0)
        assert d.proc.poll() is None, d.err_text()
        assert run(rpc(d, "status"))["result"]["state"] == "running"
        assert run(rpc(d, "engine.stop"))["result"] == {}

        # Made again, then cut between "devices.list" and "engine.start".
        path = make_clock_segment(d.clock)
        assert "result" in run(rpc(d, "devices.list"))
        os.truncate(path, 0)
        assert "result" in run(rpc(d, "engine.start", START))
        time.sleep(2.0)
        assert d.proc.poll() is None, d.err_text()
        assert run(rpc(d, "status"))["result"]["state"] == "running"
    finally:
        d.cleanup()


def driver_fields(path):
    """(driver read count, follow status) as the plug-in wrote them."""
    with open(path, "rb") as f:
        m = mmap.mmap(f.fileno(), CLOCK_BYTES, prot=mmap.PROT_READ)
        try:
            return struct.unpack_from("<Q", m, READ_COUNT_AT)[0], struct.unpack_from("<I", m, FOLLOW_STATUS_AT)[0]
        finally:
            m.close()


def test_after_a_cut_the_plug_in_and_the_daemon_take_the_segment_up_again(tmp_path):
    # The built-in devices: the plug-in, loaded into the daemon, makes the
    # segment, and the daemon plays from its device.
    d = Daemon(["--port", "0", "--quiet"], home=str(tmp_path))
    try:
        d.wait_url()
        path = "/dev/shm" + d.clock
        started = run(rpc(d, "engine.start", {}))
        assert started["result"]["input_device"] == "Orvek Mirel", started
        assert wait_for(lambda: driver_fields(path)[0] > 0 and driver_fields(path)[1] >= 1, 5)
        assert holder(path)[:2] == (d.proc.pid, 1)

        # Cut to nothing: both ends fault on it, and both live on.
        os.truncate(path, 0)
        assert d.wait_err(CUT_LINE) == 1, d.err_text()
        assert run(rpc(d, "engine.stop"))["result"] == {}
        # Made again while the device is idle; the next session takes it up:
        # the daemon attaches and publishes, the plug-in (at its StartIO)
        # reads and follows again.
        path = make_clock_segment(d.clock)
        assert "result" in run(rpc(d, "engine.start", {}))
        assert wait_for(lambda: driver_fields(path)[0] > 0 and driver_fields(path)[1] >= 1, 5), driver_fields(path)
        assert holder(path)[:2] == (d.proc.pid, 1)
        before = holder(path)[2]
        assert wait_for(lambda: holder(path)[2] > before, 2)
        assert d.wait_err("出口クロックの帰り道を用意した: " + d.clock + "（再利用）") == 1, d.err_text()
        # The daemon said it once, however often its supervisor looked.
        assert d.err_text().count(CUT_LINE) == 1, d.err_text()
        assert run(rpc(d, "status"))["result"]["state"] == "running"
    finally:
        d.cleanup()


def regrow(path):
    """Cuts the segment to nothing and makes it again at once, as the driver
    makes it (no access can fall in between but by bad luck)."""
    header = struct.pack("<IIII QQ", CLOCK_MAGIC, 1, 112, 0, 1, 1)
    fd = os.open(path, os.O_RDWR)
    try:
        os.ftruncate(fd, 0)
        os.pwrite(fd, header + bytes(CLOCK_BYTES - len(header)), 0)
    finally:
        os.close(fd)


def test_after_a_cut_and_regrow_two_daemons_never_both_publish(tmp_path):
    first = player(tmp_path, "a")
    second = None
    try:
        segment = make_clock_segment(first.clock)
        second = player(tmp_path, "b", clock=first.clock)
        assert "result" in run(rpc(first, "engine.start", START))
        assert wait_for(lambda: holder(segment)[2] > 0, 5)
        assert holder(segment)[:2] == (first.proc.pid, 1)

        # The claim is wiped while the first plays on, and the second starts
        # playing at once: from here on the frame count never steps back.
        regrow(segment)
        seen, stop = [], threading.Event()

        def sample():
            while not stop.is_set():
                seen.append(holder(segment))
                time.sleep(0.002)
        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            assert "result" in run(rpc(second, "engine.start", START))
            assert wait_for(lambda: seen and seen[-1][2] > 0, 3)
            time.sleep(0.5)
        finally:
            stop.set()
            sampler.join()
        frames = [s[2] for s in seen]
        assert frames == sorted(frames) and frames[-1] > 0, frames
        assert seen[-1][:2] == (second.proc.pid, 1)

        # The first stopped writing, said why once, and still plays. (Had one
        # of its accesses fallen between the cut and the regrow, by bad luck,
        # it would have lost its mapping instead, and said that.)
        said = first.wait_err(CLAIM_LINE) + first.err_text().count(CUT_LINE)
        assert said == 1, first.err_text()
        assert run(rpc(first, "status"))["result"]["state"] == "running"
        assert run(rpc(second, "status"))["result"]["state"] == "running"
        before = holder(segment)
        time.sleep(0.1)
        after = holder(segment)
        assert after[:2] == (second.proc.pid, 1) and after[2] > before[2]
    finally:
        for d in (second, first):
            if d is not None:
                d.cleanup()
