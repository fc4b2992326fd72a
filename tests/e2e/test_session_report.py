"""The session description names what actually runs: the family converter of
a PCM session and the pass edge of the built-in design at 32 kHz."""

import json
import os
import tempfile

from conftest import Daemon, call, connect, run


def test_session_reports_the_conversion_and_pass_edge_that_run():
    folder = tempfile.mkdtemp(prefix="mirel-e2e-report-")
    devices_file = os.path.join(folder, "devices.json")
    rates = [32000, 44100, 48000]
    with open(devices_file, "w") as f:
        json.dump({"devices": [
            {"name": "Any In", "input": [2], "rates": rates, "rate": 48000, "source": {"kind": "sine"},
             "default_input": True},
            {"name": "Any Out", "output": [2], "rates": rates, "rate": 48000, "default_output": True},
        ]}, f)
    d = Daemon(["--port", "0", "--no-workspace"], env={"MIREL_SIM_DEVICES": devices_file})
    try:
        d.wait_url()

        async def go():
            async with connect(d.url) as ws:
                base = {"input": "Any In", "output": "Any Out", "follow_input_rate": False}
                # 44.1 kHz entry, 48 kHz exit: the family converter runs.
                s = (await call(ws, "engine.start", {**base, "rate_hz": 44100}))["result"]
                assert s["exit_rate_hz"] == 48000 and s["sdm"] is None
                fc = s["family_conversion"]
                assert fc is not None and fc["from_hz"] == 705600 and fc["to_hz"] == 48000
                assert fc["up"] * 705600 == fc["down"] * 48000
                assert s["resample"]["pass_hz"] == 20000.0 and s["resample"]["is_default"] is True
                assert (await call(ws, "engine.stop", rid=2))["result"] == {}
                # 32 kHz: the built-in design runs with its edge at 0.9 of Nyquist.
                s = (await call(ws, "engine.start", {**base, "rate_hz": 32000}, rid=3))["result"]
                assert s["exit_rate_hz"] == 32000 and s["family_conversion"] is None
                r = s["resample"]
                assert r["pass_hz"] == 14400.0, r
                assert r["pass_spec"] == {"of_nyquist": 0.9, "plus_hz": 0.0}, r
                assert r["matched"] is False
                assert (await call(ws, "daemon.shutdown", rid=4))["result"] == {}

        run(go())
        assert d.wait_exit() == 0
    finally:
        d.cleanup()
