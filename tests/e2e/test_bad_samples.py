"""An application that writes NaN and infinite samples into the entry: the
daemon keeps playing finite, sound output and keeps publishing finite
soundstage blobs."""

import array
import asyncio
import json
import math
import os
import tempfile

import pytest

from conftest import SLOW, Daemon, call, connect, run
from omt1 import BLOB_FIELDS, decode

RATE = 48000
BURST_AT = RATE // 2  # once a second, half-way through
BURST_FRAMES = 128


def write_input(path):
    """One looping second of a 1 kHz tone panned left, with a burst of NaN and
    infinities in both channels."""
    samples = array.array("f")
    for n in range(RATE):
        s = math.sin(2 * math.pi * 1000 * n / RATE)
        left, right = 0.3 * s, 0.15 * s
        if BURST_AT <= n < BURST_AT + BURST_FRAMES:
            left, right = (math.nan, math.inf) if n % 2 else (-math.inf, math.nan)
        samples.extend((left, right))
    data = samples.tobytes()
    header = b"RIFF" + (36 + len(data)).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little")
    header += (3).to_bytes(2, "little") + (2).to_bytes(2, "little") + RATE.to_bytes(4, "little")
    header += (RATE * 8).to_bytes(4, "little") + (8).to_bytes(2, "little") + (32).to_bytes(2, "little")
    header += b"data" + len(data).to_bytes(4, "little")
    with open(path, "wb") as f:
        f.write(header + data)


def read_output(path):
    """The interleaved stereo samples of the exit's float WAV file."""
    with open(path, "rb") as f:
        raw = f.read()
    at = raw.index(b"data") + 8
    body = raw[at:]
    out = array.array("f")
    out.frombytes(body[: len(body) // 8 * 8])
    return out


def dop_ones_share(samples, channel):
    """The share of ones among the DSD bits of one channel's DoP words; None
    when a word lacks its marker."""
    ones = words = 0
    for x in samples[channel::2]:
        word = round(x * 8388608) & 0xFFFFFF
        if word >> 16 not in (0x05, 0xFA):
            return None
        ones += bin(word & 0xFFFF).count("1")
        words += 1
    return ones / (16 * words)


@pytest.mark.parametrize("mode", ["pcm", "dop"])
def test_non_finite_entry_samples_leave_output_and_soundstage_sound(mode):
    folder = tempfile.mkdtemp(prefix="mirel-e2e-bad-")
    wav_in, wav_out = os.path.join(folder, "in.wav"), os.path.join(folder, "out.wav")
    write_input(wav_in)
    devices = {"devices": [
        {"name": "Burst In", "input": [2], "rates": [44100, 48000], "rate": 48000, "buffer": 512,
         "source": {"kind": "wav", "path": wav_in, "loop": True}, "default_input": True},
        {"name": "Burst Out", "output": [2], "rates": [44100, 48000, 176400], "rate": 48000, "buffer": 512,
         "sink": {"kind": "wav", "path": wav_out}, "default_output": True},
    ]}
    devices_file = os.path.join(folder, "devices.json")
    with open(devices_file, "w") as f:
        json.dump(devices, f)
    start = {"input": "Burst In", "output": "Burst Out", "follow_input_rate": False}
    start.update({"rate_hz": 48000} if mode == "pcm" else {"rate_hz": 44100, "sdm": {"order": 5, "rate": "dsd64"}})

    d = Daemon(["--port", "0", "--no-workspace"], env={"MIREL_SIM_DEVICES": devices_file})
    try:
        d.wait_url()

        async def go():
            async with connect(d.url) as ws:
                started = await call(ws, "engine.start", start)
                assert "result" in started, started
                sub = await call(ws, "telemetry.subscribe", {"hz": 20, "soundstage": True}, rid=2)
                assert sub["result"]["soundstage"] is True
                # Three seconds of frames: at least two bursts pass.
                loop = asyncio.get_running_loop()
                until = loop.time() + 3.0 * min(SLOW, 2)
                sets = []
                while loop.time() < until:
                    msg = await asyncio.wait_for(ws.recv(), 5 * SLOW)
                    if isinstance(msg, bytes):
                        sets.append(decode(msg)["soundstage"]["set1"])
                assert (await call(ws, "engine.stop", rid=3))["result"] == {}
                reply = await call(ws, "daemon.shutdown", rid=4)
                assert reply["result"] == {}
                return sets

        sets = run(go())
        assert d.wait_exit() == 0
        for blobs in sets:
            for blob in blobs:
                assert all(math.isfinite(blob[k]) for k in BLOB_FIELDS), blob
        # After the first second, every second of frames shows the source.
        per_second = 20
        for at in range(per_second, len(sets) - per_second + 1, per_second):
            assert any(sets[at:at + per_second]), f"no blob in frames {at}..{at + per_second}"

        out = read_output(wav_out)
        assert len(out) > 2 * 48000
        assert all(math.isfinite(x) for x in out)
        if mode == "dop":
            # The last half second: markers everywhere, about as many ones as zeros.
            tail = out[-2 * 88200:]
            for channel in (0, 1):
                share = dop_ones_share(tail, channel)
                assert share is not None and abs(share - 0.5) < 0.05, (channel, share)
        else:
            tail = out[-2 * 24000:]
            left = math.sqrt(sum(x * x for x in tail[0::2]) / 24000)
            assert 0.15 < left < 0.3, left
    finally:
        d.cleanup()
