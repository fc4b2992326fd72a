"""Reads telemetry frames ("OMT1") from their bytes, field by field, without
any help from the daemon's own code."""

import struct

BASE_LEN = 240
SPECTRUM_LEN = 2072
SOUNDSTAGE_LEN = 1424
BLOB_LEN = 44
BANDS = 256

# (name, offset, struct format) of the base block.
BASE_FIELDS = [
    ("seq", 16, "<Q"),
    ("uptime_ns", 24, "<Q"),
    ("entry_frames", 32, "<Q"),
    ("exit_frames", 40, "<Q"),
    ("starved_blocks", 48, "<Q"),
    ("fifo_overflows", 56, "<Q"),
    ("recoveries", 64, "<Q"),
    ("reopens", 72, "<Q"),
    ("silent_blocks", 80, "<Q"),
    ("over_blocks", 88, "<Q"),
    ("sample_peak_dbfs", 96, "<f"),
    ("true_peak_dbtp", 100, "<f"),
    ("limiter_gain_db", 104, "<f"),
    ("entry_rate", 108, "<I"),
    ("swaps_completed", 112, "<Q"),
    ("crossfade_frames_left", 120, "<I"),
    ("refused_handovers", 124, "<I"),
    ("probe_kind", 128, "<B"),
    ("probe_depth", 129, "<B"),
    ("probe_peak_dbfs", 132, "<f"),
    ("probe_rms_dbfs", 136, "<f"),
    ("probe_off_grid", 140, "<f"),
    ("probe_windows", 144, "<Q"),
    ("float_windows", 152, "<Q"),
    ("live_slot", 160, "<B"),
    ("level_match", 161, "<B"),
    ("match_gain_db", 164, "<f"),
    ("monitor_verdict", 168, "<B"),
    ("band_edge_hz", 172, "<f"),
    ("out_of_band_db", 176, "<f"),
    ("expected_db", 180, "<f"),
    ("in_band_db", 184, "<f"),
    ("verdict5", 188, "<I"),
    ("monitor_measurements", 192, "<Q"),
    ("verdict3", 200, "<Q"),
    ("wall_load", 208, "<f"),
    ("wall_load_peak", 212, "<f"),
    ("cpu_load", 216, "<f"),
    ("cpu_load_peak", 220, "<f"),
    ("entry_dropped_frames", 224, "<Q"),
    ("overloaded_blocks", 232, "<Q"),
]

# Bytes that are always zero, as (offset, width).
PADDING = [(14, 2), (130, 2), (162, 2), (169, 3)]

BLOB_FIELDS = ["pan", "outside", "freq_centroid_hz", "freq_lo_hz", "freq_hi_hz", "pan_width", "diffuse",
               "energy_db", "presence", "elevation_tendency"]


class FrameError(ValueError):
    pass


def _blobs(data, at, count):
    out = []
    for i in range(count):
        rec = data[at + i * BLOB_LEN: at + (i + 1) * BLOB_LEN]
        track_id = struct.unpack_from("<I", rec, 0)[0]
        values = struct.unpack_from("<10f", rec, 4)
        blob = {"track_id": track_id}
        blob.update(zip(BLOB_FIELDS, values))
        out.append(blob)
    # Records past the count are sent as zeros.
    rest = data[at + count * BLOB_LEN: at + 16 * BLOB_LEN]
    if any(rest):
        raise FrameError("bytes after the last blob record are not zero")
    return out


def decode(data: bytes) -> dict:
    if len(data) < BASE_LEN:
        raise FrameError(f"frame of {len(data)} bytes is shorter than the base block")
    if data[0:4] != b"OMT1":
        raise FrameError(f"magic {data[0:4]!r}")
    version, sections, total = struct.unpack_from("<HHI", data, 4)
    state, fault = data[12], data[13]
    expected = BASE_LEN + (SPECTRUM_LEN if sections & 1 else 0) + (SOUNDSTAGE_LEN if sections & 2 else 0)
    if sections & ~3:
        raise FrameError(f"unknown section bits {sections:#x}")
    if total != len(data) or total != expected:
        raise FrameError(f"length field {total}, message {len(data)}, sections give {expected}")
    for at, width in PADDING:
        if any(data[at:at + width]):
            raise FrameError(f"padding at {at} is not zero")
    frame = {"version": version, "state": state, "fault": fault}
    for name, at, fmt in BASE_FIELDS:
        frame[name] = struct.unpack_from(fmt, data, at)[0]
    at = BASE_LEN
    if sections & 1:
        bands, entry_frames, exit_frames = struct.unpack_from("<QQQ", data, at)
        if bands != BANDS:
            raise FrameError(f"{bands} spectrum bands")
        frame["spectrum"] = {
            "entry_frames": entry_frames,
            "exit_frames": exit_frames,
            "entry": list(struct.unpack_from(f"<{BANDS}f", data, at + 24)),
            "exit": list(struct.unpack_from(f"<{BANDS}f", data, at + 1048)),
        }
        at += SPECTRUM_LEN
    if sections & 2:
        analyses, count1, count2, mode = struct.unpack_from("<QHHB", data, at)
        if count1 > 16 or count2 > 16 or any(data[at + 13: at + 16]):
            raise FrameError("soundstage header out of range")
        frame["soundstage"] = {
            "analyses": analyses,
            "mode": mode,
            "set1": _blobs(data, at + 16, count1),
            "set2": _blobs(data, at + 720, count2),
        }
    return frame
