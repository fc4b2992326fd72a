"""The real mirel-daemon, started as a program and driven over its socket."""

import asyncio
import json
import re
import socket

import pytest
import websockets

from conftest import SLOW, Daemon, call, connect, run, shut_down
from omt1 import decode


def port_of(url):
    return int(re.match(r"ws://127\.0\.0\.1:(\d+)/\?token=", url).group(1))


def token_of(url):
    return url.split("?token=", 1)[1]


def test_quiet_clean_start_writes_only_the_url_line():
    d = Daemon(["--port", "0", "--quiet"])
    try:
        url = d.wait_url()
        assert shut_down(d) == 0
        assert d.stdout.decode() == url + "\n"
        assert d.stderr == b""
    finally:
        d.cleanup()


def test_status_lines_show_the_chosen_port(daemon):
    daemon._pump(lambda: "止めるには" in daemon.err_text(), 5 * SLOW)
    port = port_of(daemon.url)
    assert port != 0
    text = daemon.err_text()
    assert f"待ち受け中: 127.0.0.1:{port}\n" in text
    assert "プロトコル v1 / テレメトリ v1（20 Hz 既定・上限 60 Hz）\n" in text
    assert re.search(r"^CPU の較正: ", text, re.M)


def test_port_in_use_ends_the_start():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        d = Daemon(["--port", str(port)])
        try:
            assert d.wait_exit() == 1
            assert d.stdout == b""
            assert d.err_text().splitlines()[-1].startswith(f'Error: Bind {{ addr: "127.0.0.1:{port}", reason: "')
        finally:
            d.cleanup()


@pytest.mark.parametrize("value,line", [
    ("", 'Error: Entropy("空のトークンは受け付けない")\n'),
    ("a&b", 'Error: Entropy("ORVEK_MIREL_TOKEN に URL の問い合わせで送れない文字がある")\n'),
    ("with space", 'Error: Entropy("ORVEK_MIREL_TOKEN に URL の問い合わせで送れない文字がある")\n'),
    ("caf\u00e9", 'Error: Entropy("ORVEK_MIREL_TOKEN に URL の問い合わせで送れない文字がある")\n'),
])
def test_unusable_tokens_end_the_start(value, line):
    d = Daemon(["--port", "0", "--quiet"], env={"ORVEK_MIREL_TOKEN": value})
    try:
        assert d.wait_exit() == 1
        assert d.stdout == b""
        assert d.err_text().endswith(line)
    finally:
        d.cleanup()


def test_fixed_token_is_used_unchanged():
    token = "Fixed-token_1.2~!$'()*+,;=:@/?"
    d = Daemon(["--port", "0", "--quiet"], env={"ORVEK_MIREL_TOKEN": token})
    try:
        assert token_of(d.wait_url()) == token
        assert shut_down(d) == 0
    finally:
        d.cleanup()


def raw_handshake(port, target, origin=None):
    """The daemon's whole answer to one upgrade request: the status line and the body."""
    req = (f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")
    if origin is not None:
        req += f"Origin: {origin}\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=5 * SLOW) as s:
        s.sendall((req + "\r\n").encode())
        data = b""
        # A refusal ends with the connection; an upgrade stays open after its head.
        while not (data.startswith(b"HTTP/1.1 101") and b"\r\n\r\n" in data):
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), body.decode()


def test_handshake_matrix(daemon):
    port, token = port_of(daemon.url), token_of(daemon.url)
    cases = [
        (f"/?token={token}", None, "HTTP/1.1 101", None),
        (f"/?token={token}", "orvek-mirel://app", "HTTP/1.1 101", None),
        (f"/?token={token}", "http://localhost:5173", "HTTP/1.1 101", None),
        (f"/?token={token}", "https://example.com", "HTTP/1.1 403 Forbidden", "許可していない Origin"),
        ("/", None, "HTTP/1.1 401 Unauthorized", "?token= が無い"),
        ("/?token=wrong", None, "HTTP/1.1 401 Unauthorized", "トークンが一致しない"),
        (f"/?token={token.upper()}x", None, "HTTP/1.1 401 Unauthorized", "トークンが一致しない"),
    ]
    for target, origin, status, body in cases:
        got_status, got_body = raw_handshake(port, target, origin)
        assert got_status.startswith(status), (target, origin, got_status)
        if body is not None:
            assert got_body == body


def test_json_rpc_error_matrix(daemon):
    async def go():
        async with connect(daemon.url) as ws:
            for text, code in [("", -32700), ("\u3000", -32700), ("{", -32600), ("[1,2]", -32600),
                               ("nonsense", -32700), ('{"method":"status","method":"status"}', -32600)]:
                await ws.send(text)
                reply = json.loads(await asyncio.wait_for(ws.recv(), 5 * SLOW))
                assert reply["id"] is None and reply["error"]["code"] == code, (text, reply)
                assert " at line " in reply["error"]["data"]
            reply = await call(ws, "Status", rid={"k": [1]})
            assert reply == {"jsonrpc": "2.0", "id": {"k": [1]}, "error": {
                "code": -32601, "message": "Method not found", "data": "Status（一覧は proto モジュールの表）"}}
            await ws.send(b"\x00\x01")
            reply = json.loads(await asyncio.wait_for(ws.recv(), 5 * SLOW))
            assert reply["error"]["code"] == -32600 and reply["id"] is None
            # A notification is run but never answered: the next answer is the next request's.
            await ws.send(json.dumps({"jsonrpc": "2.0", "method": "no.such.method"}))
            assert (await call(ws, "status", [1, 2], rid="s"))["id"] == "s"
    run(go())


def test_status_of_a_fresh_daemon(daemon):
    async def go():
        async with connect(daemon.url) as ws:
            return (await call(ws, "status"))["result"]
    s = run(go())
    assert s["name"] == "orvek-mirel-daemon" and s["version"] == "0.1.62"
    assert s["protocol"] == 1 and s["telemetry_version"] == 1
    assert s["internal_rates"] == [705600, 768000]
    assert s["state"] == "idle" and "session" not in s and "detail" not in s
    assert s["microphone"] == "unknown"
    assert s["workspace"]["root"].endswith("/OrvekMirel")
    assert list(s) == sorted(s)


def test_engine_start_then_status_and_frames_at_60_hz(daemon):
    async def go():
        async with connect(daemon.url) as ws:
            devices = (await call(ws, "devices.list"))["result"]
            assert "Orvek Mirel" in [d["name"] for d in devices["inputs"]]
            started = await call(ws, "engine.start", {})
            assert "result" in started, started
            session = started["result"]
            status = (await call(ws, "status", rid=2))["result"]
            assert status["state"] == "running"
            assert status["session"] == session and session["input_device"] == "Orvek Mirel"
            sub = await call(ws, "telemetry.subscribe", {"hz": 1000, "spectrum": True}, rid=3)
            assert sub["result"] == {"bands": 256, "hz": 60.0, "soundstage": False, "soundstage_slots": False,
                                     "spectrum": True}
            frames, times = [], []
            loop = asyncio.get_running_loop()
            while len(frames) < 30:
                msg = await asyncio.wait_for(ws.recv(), 5 * SLOW)
                assert isinstance(msg, bytes)
                frames.append(decode(msg))
                times.append(loop.time())
            assert [f["seq"] for f in frames] == list(range(30))
            assert all(f["version"] == 1 and f["state"] == 1 and "spectrum" in f for f in frames)
            assert frames[-1]["entry_rate"] == session["rate_hz"]
            assert frames[-1]["exit_frames"] > frames[0]["exit_frames"]
            if SLOW == 1:
                mean = (times[-1] - times[0]) / (len(times) - 1)
                assert 0.010 < mean < 0.030, mean
            assert (await call(ws, "telemetry.unsubscribe", rid=4))["result"] == {}
            assert (await call(ws, "engine.stop", rid=5))["result"] == {}
    run(go())


def test_shutdown_closes_without_status_code():
    d = Daemon(["--port", "0"])
    try:
        d.wait_url()

        async def go():
            async with connect(d.url) as idle, connect(d.url) as ws:
                assert (await call(ws, "daemon.shutdown", rid=9)) == {"jsonrpc": "2.0", "result": {}, "id": 9}
                with pytest.raises(websockets.ConnectionClosed) as closed:
                    await asyncio.wait_for(idle.recv(), 5 * SLOW)
                assert closed.value.code == 1005
        run(go())
        assert d.wait_exit() == 0
        assert d.err_text().endswith("daemon.shutdown を受けて停止した\n")
    finally:
        d.cleanup()
