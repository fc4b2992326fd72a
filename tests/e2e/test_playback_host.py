"""Playback settings, resume, the workspace methods and the host link, against
the real mirel-daemon program."""

import asyncio
import fcntl
import json
import os
import subprocess
import threading
import time

from conftest import SLOW, Daemon, call, connect, run, shut_down
from test_lan import wait_identity

AVAILABLE = b'{"update": {"state": "available", "current": "1.0", "version": "1.1"}}\n'
CHECK = '@@host {"op":"update_check"}'
INSTALL = '@@host {"op":"update_install"}'


def playback_file(d):
    return os.path.join(d.home, "OrvekMirel", "playback.json")


def write_playback(home, stored):
    folder = os.path.join(home, "OrvekMirel")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "playback.json"), "w") as f:
        json.dump(stored, f)


def read_playback(d):
    with open(playback_file(d)) as f:
        return json.load(f)


def own_lines(d):
    """Standard error without the simulated audio server's log of the driver."""
    return "".join(line for line in d.err_text().splitlines(keepends=True) if not line.startswith("[hal:"))


async def wait_for(ws, pred, limit=5.0):
    """Polls "status" until `pred(status)` holds."""
    deadline = time.monotonic() + limit * SLOW
    while True:
        status = (await call(ws, "status"))["result"]
        if pred(status) or time.monotonic() > deadline:
            return status
        await asyncio.sleep(0.02)


def test_resume_restarts_with_the_flag_already_cleared(tmp_path):
    write_playback(str(tmp_path), {"settings": {}, "resume": True})
    d = Daemon(["--port", "0", "--quiet"], home=str(tmp_path))
    try:
        url = d.wait_url()
        d._pump(lambda: "鳴らし直" in d.err_text(), 10 * SLOW)
        # Printed with --quiet too, and after the URL line.
        assert own_lines(d) == "更新の前に鳴っていたので、同じ設定で鳴らし直した\n"
        assert d.stdout.decode() == url + "\n"
        assert "resume" not in read_playback(d)

        async def go():
            async with connect(d.url) as ws:
                assert (await call(ws, "status"))["result"]["state"] == "running"
        run(go())
        assert shut_down(d) == 0
    finally:
        d.cleanup()


def test_failed_resume_is_not_tried_again(tmp_path):
    write_playback(str(tmp_path), {"settings": {"precision": "f16"}, "resume": True})
    for attempt in range(2):
        d = Daemon(["--port", "0", "--quiet"], home=str(tmp_path))
        try:
            d.wait_url()
            if attempt == 0:
                d._pump(lambda: "鳴らし直" in d.err_text(), 10 * SLOW)
                assert own_lines(d).startswith("更新の後に鳴らし直せなかった: RpcError(code=-32602")
                assert "保存した接続設定を開始の引数にできない" in d.err_text()
            assert read_playback(d) == {"settings": {"precision": "f16"}}
            assert shut_down(d) == 0
            if attempt == 1:
                assert own_lines(d) == ""
        finally:
            d.cleanup()


def test_playback_methods(tmp_path):
    d = Daemon(["--port", "0", "--quiet"], home=str(tmp_path))
    try:
        d.wait_url()

        async def go():
            async with connect(d.url) as ws:
                view = (await call(ws, "playback.get"))["result"]
                assert view == {"chain": [], "chain_missing": [], "muted": False, "persisted": True, "settings": {}}
                graph = {"spec_version": "0.1.0", "nodes": [{"type": "gain", "gain_db": -6.0}]}
                # A saved graph put into the folder and read by a rescan.
                folder = os.path.join(d.home, "OrvekMirel", "graphs")
                with open(os.path.join(folder, "warm.json"), "w") as f:
                    json.dump({"spec_version": "0.1.0", "kind": "graph-bundle", "name": "Warm",
                               "requires": [], "graph": graph}, f)
                rescan = (await call(ws, "workspace.rescan"))["result"]
                assert rescan["restored"]["added"] == 1
                gid = 1
                out = (await call(ws, "playback.set", {"settings": {"output": ""}, "chain": [{"graph": gid}]}))
                assert out["result"]["chain"] == [{"graph": gid}]
                assert out["result"]["settings"] == {}
                assert read_playback(d) == {"settings": {}, "chain": ["warm"]}

                missing = await call(ws, "playback.set", {"chain": [{"graph": 4242}]})
                assert missing["error"]["code"] == 1016

                started = (await call(ws, "playback.start", [44100]))["result"]
                assert started["chain_error"] is None
                assert started["session"]["rate_hz"] == 44100
                assert (await call(ws, "playback.mute", [True]))["result"] == {"muted": True}
                assert (await call(ws, "playback.get"))["result"]["muted"] is True
                assert (await call(ws, "playback.stop"))["result"] == {}
                assert (await call(ws, "playback.stop"))["error"]["code"] == 1002
        run(go())
        assert shut_down(d) == 0
    finally:
        d.cleanup()


def test_start_with_a_chain_error(tmp_path):
    write_playback(str(tmp_path), {"settings": {}, "chain": ["gone"]})
    d = Daemon(["--port", "0", "--quiet"], home=str(tmp_path))
    try:
        d.wait_url()

        async def go():
            async with connect(d.url) as ws:
                assert (await call(ws, "playback.get"))["result"]["chain_missing"] == ["gone"]
                started = (await call(ws, "playback.start"))["result"]
                assert started["chain_error"] == {
                    "code": 1016, "message": "Unknown graph ID. Check available graphs in the library",
                    "data": "掛けるものが見つからない: gone（素通しで鳴らしている）"}
                assert started["session"]["graph"] == []
                assert (await call(ws, "playback.stop"))["result"] == {}
        run(go())
        assert shut_down(d) == 0
    finally:
        d.cleanup()


def test_workspace_methods(tmp_path):
    d = Daemon(["--port", "0", "--quiet"], home=str(tmp_path), env={"MIREL_TOOL_OPEN": "/bin/true"})
    bare = Daemon(["--port", "0", "--quiet", "--no-workspace"], home=str(tmp_path / "bare"))
    try:
        d.wait_url()
        bare.wait_url()

        async def go():
            async with connect(d.url) as ws:
                root = os.path.join(d.home, "OrvekMirel")
                rescan = (await call(ws, "workspace.rescan"))["result"]
                assert rescan == {"root": root, "restored": {"added": 0, "broken": 0, "graphs": 0,
                                                            "problems": [], "resample": 0}}
                assert (await call(ws, "workspace.reveal"))["result"] == {"root": root}
            async with connect(bare.url) as ws:
                for method in ("workspace.rescan", "workspace.reveal"):
                    err = (await call(ws, method))["error"]
                    assert err["code"] == 1017 and "data" not in err
                assert (await call(ws, "playback.get"))["result"]["persisted"] is False
        run(go())
        assert shut_down(d) == 0
        assert shut_down(bare) == 0
        assert not os.path.exists(tmp_path / "bare" / "OrvekMirel")
    finally:
        d.cleanup()
        bare.cleanup()


def sidecar(home):
    d = Daemon(["--port", "0", "--quiet", "--exit-on-stdin-eof"], home=home, stdin=subprocess.PIPE)
    d.wait_url()
    return d


def send(d, data):
    d.proc.stdin.write(data)
    d.proc.stdin.flush()


def test_sidecar_host_lines_and_install_while_playing(tmp_path):
    d = sidecar(str(tmp_path))
    try:
        async def go():
            async with connect(d.url) as ws:
                status = (await call(ws, "status"))["result"]
                assert status["update"] == {"checking": False, "error": None, "installing": False, "status": None}
                rev = status["revision"]
                send(d, b"not json\n{\"update_checking\": true}\n")
                status = await wait_for(ws, lambda s: s["revision"] > rev)
                assert status["revision"] == rev + 1
                assert status["update"]["checking"] is True
                send(d, AVAILABLE)
                status = await wait_for(ws, lambda s: s["update"]["status"] is not None)
                assert status["update"]["status"] == {"current": "1.0", "notes": None, "state": "available",
                                                      "version": "1.1"}
                assert status["update"]["checking"] is False

                assert "result" in await call(ws, "playback.start")
                assert (await call(ws, "update.install"))["result"] == {"accepted": True}
                d._pump(lambda: b"@@host" in d.stdout, 5 * SLOW)
                # The flag is in the file by the time the host app reads the request.
                assert read_playback(d).get("resume") is True
                assert d.stdout.split(b"\n")[1] == b'@@host {"op":"update_install"}'
                again = (await call(ws, "update.install"))["result"]
                assert again == {"accepted": False, "reason": "installing"}
        run(go())
        d.proc.stdin.close()
        assert d.wait_exit() == 0
        assert own_lines(d).endswith("親プロセスが消えた（標準入力が EOF）。停止する\n")
    finally:
        d.cleanup()


def test_sidecar_stops_on_bytes_that_are_not_text(tmp_path):
    d = sidecar(str(tmp_path))
    try:
        send(d, b"{\"update_checking\": true}\n\xff\n")
        assert d.wait_exit() == 0
        assert own_lines(d) == "親プロセスが消えた（標準入力が EOF）。停止する\n"
    finally:
        d.cleanup()


def test_a_slow_host_app_gets_the_install_after_a_lan_flood_of_checks(tmp_path):
    # A host app that reads one line per 10 ms from a small pipe, and two LAN
    # peers asking "update.check" as fast as they can for 1.5 s: no request is
    # answered as unsent, and the install the host app then asks for over the
    # loop-back is accepted and reaches it behind at most one waiting check.
    d = Daemon(["--port", "0", "--quiet", "--exit-on-stdin-eof"], home=str(tmp_path), stdin=subprocess.PIPE)
    lines = []
    try:
        d.wait_url()
        stored = wait_identity(d.home)
        lan = f"ws://127.0.0.1:{stored['port']}/?mirel={stored['mirel_id']}"
        out = d.proc.stdout.fileno()
        fcntl.fcntl(out, fcntl.F_SETPIPE_SZ, 4096)
        os.set_blocking(out, True)

        def host_app():
            line = b""
            while True:
                byte = os.read(out, 1)
                if not byte:
                    return
                line += byte
                if byte == b"\n":
                    lines.append(line[:-1].decode())
                    line = b""
                    time.sleep(0.01)
        reader = threading.Thread(target=host_app, daemon=True)
        reader.start()

        async def flood(until):
            answers = []
            async with connect(lan) as ws:
                while time.monotonic() < until:
                    # Fifty at a time, without waiting for each answer.
                    for i in range(50):
                        await ws.send(json.dumps({"jsonrpc": "2.0", "method": "update.check", "id": i}))
                    for _ in range(50):
                        answers.append(json.loads(await asyncio.wait_for(ws.recv(), 10 * SLOW))["result"]["requested"])
            return answers

        async def go():
            async with connect(d.url) as ws:
                send(d, AVAILABLE)
                await wait_for(ws, lambda s: s["update"]["status"] is not None)
                until = time.monotonic() + 1.5
                answers = sum(await asyncio.gather(flood(until), flood(until)), [])
                assert len(answers) > 1000 and all(answers), (len(answers), answers.count(False))
                assert (await call(ws, "update.install"))["result"] == {"accepted": True}
                deadline = time.monotonic() + 10 * SLOW
                while INSTALL not in lines and time.monotonic() < deadline:
                    await asyncio.sleep(0.05)
                assert (await call(ws, "status"))["result"]["update"]["installing"] is True
        run(go())
        assert INSTALL in lines
        assert lines[-1] == INSTALL and lines.count(INSTALL) == 1
        assert set(lines[:-1]) == {CHECK}
        d.proc.stdin.close()
        reader.join(10 * SLOW)
        assert d.wait_exit() == 0
    finally:
        if d.proc.stdin and not d.proc.stdin.closed:
            d.proc.stdin.close()
        d.cleanup()
