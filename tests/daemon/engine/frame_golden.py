#!/usr/bin/env python3
"""Writes the golden telemetry frames straight from the frame layout table,
independently of the daemon's encoder: frame_stopped.bin,
frame_stopped_spectrum.bin and frame_running_soundstage.bin. The C++ test
builds the same three frames and compares its bytes with these files."""
import struct
import sys
from pathlib import Path

INF = float("inf")


def base(state, fault, sections, length, fields):
    b = bytearray(240)
    b[0:4] = b"OMT1"
    struct.pack_into("<HHIBB", b, 4, 1, sections, length, state, fault)
    layout = [
        (16, "Q", "seq"), (24, "Q", "uptime"), (32, "Q", "entry_frames"), (40, "Q", "exit_frames"),
        (48, "Q", "starved"), (56, "Q", "overflows"), (64, "Q", "recoveries"), (72, "Q", "reopens"),
        (80, "Q", "silent"), (88, "Q", "over"), (96, "f", "sample_peak"), (100, "f", "true_peak"),
        (104, "f", "limiter_gain"), (108, "I", "entry_rate"), (112, "Q", "swaps"), (120, "I", "xfade_left"),
        (124, "I", "refused"), (128, "B", "probe_kind"), (129, "B", "probe_depth"), (132, "f", "probe_peak"),
        (136, "f", "probe_rms"), (140, "f", "off_grid"), (144, "Q", "probe_windows"), (152, "Q", "float_windows"),
        (160, "B", "live_slot"), (161, "B", "level_match"), (164, "f", "match_gain"), (168, "B", "verdict"),
        (172, "f", "band_edge"), (176, "f", "oob"), (180, "f", "expected"), (184, "f", "in_band"),
        (188, "I", "verdict5"), (192, "Q", "measurements"), (200, "Q", "verdict3"), (208, "f", "wall"),
        (212, "f", "wall_peak"), (216, "f", "cpu"), (220, "f", "cpu_peak"), (224, "Q", "dropped"),
        (232, "Q", "overloaded"),
    ]
    for off, fmt, key in layout:
        struct.pack_into("<" + fmt, b, off, fields.get(key, 0))
    return b


def stopped_fields():
    # A frame without a session: counters 0, levels at minus infinity.
    return {"seq": 7, "uptime": 123456789, "sample_peak": -INF, "true_peak": -INF, "probe_peak": -INF,
            "probe_rms": -INF, "oob": -INF, "expected": -INF, "in_band": -INF}


def spectrum(entry, exit_, entry_frames, exit_frames):
    s = bytearray(2072)
    struct.pack_into("<QQQ", s, 0, 256, entry_frames, exit_frames)
    struct.pack_into("<256f", s, 24, *entry)
    struct.pack_into("<256f", s, 1048, *exit_)
    return s


def blob(track, i):
    return struct.pack("<I10f", track, (i - 8) / 8, i / 16, 100.0 * (i + 1), 50.0 * (i + 1), 200.0 * (i + 1),
                       0.0625 * i, 0.5, -10.0 - i, 1.0, 0.25)


def soundstage(mode, set1, set2, analyses):
    s = bytearray(1424)
    n1, n2 = min(len(set1), 16), min(len(set2), 16)
    struct.pack_into("<QHHB", s, 0, analyses, n1, n2, mode)
    for i in range(n1):
        s[16 + 44 * i:16 + 44 * (i + 1)] = set1[i]
    for i in range(n2):
        s[720 + 44 * i:720 + 44 * (i + 1)] = set2[i]
    return s


def main(out):
    out = Path(out)
    (out / "frame_stopped.bin").write_bytes(bytes(base(0, 0, 0, 240, stopped_fields())))
    (out / "frame_stopped_spectrum.bin").write_bytes(
        bytes(base(0, 0, 1, 240 + 2072, stopped_fields()) + spectrum([-INF] * 256, [-INF] * 256, 0, 0)))
    running = {
        "seq": 42, "uptime": 5000000000, "entry_frames": 101, "exit_frames": 102, "starved": 103, "overflows": 104,
        "recoveries": 105, "reopens": 106, "silent": 107, "over": 108, "sample_peak": -1.5, "true_peak": -0.75,
        "limiter_gain": -2.25, "entry_rate": 44100, "swaps": 109, "xfade_left": 0xFFFFFFFF, "refused": 3,
        "probe_kind": 1, "probe_depth": 255, "probe_peak": -6.0, "probe_rms": -20.5, "off_grid": 0.125,
        "probe_windows": 110, "float_windows": 111, "live_slot": 1, "level_match": 1, "match_gain": 3.5,
        "verdict": 4, "band_edge": 22050.0, "oob": -90.5, "expected": -100.25, "in_band": -30.0, "verdict5": 7,
        "measurements": 112, "verdict3": 113, "wall": 0.5, "wall_peak": 0.75, "cpu": 0.25, "cpu_peak": 0.375,
        "dropped": 114, "overloaded": 115,
    }
    set1 = [blob(i + 1, i) for i in range(17)]
    set2 = [blob(100 + i, i) for i in range(3)]
    (out / "frame_running_soundstage.bin").write_bytes(
        bytes(base(1, 0, 2, 240 + 1424, running) + soundstage(1, set1, set2, 77)))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent)
