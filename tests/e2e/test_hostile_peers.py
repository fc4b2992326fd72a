"""The real daemon against hostile peers on its two listeners: oversize
messages and frames, sockets that never speak, malformed upgrade requests,
and a start with few descriptors."""

import asyncio
import json
import resource
import socket
import time

import pytest
import websockets

from conftest import SLOW, Daemon, call, connect, run
from test_lan import wait_identity

UPGRADE = ("GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: {upgrade}\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def port_of(url):
    return int(url.split(":")[2].split("/")[0])


def token_of(url):
    return url.split("token=", 1)[1]


def status_field(pid, name):
    """A "kB" line of /proc/{pid}/status, in bytes."""
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {name} for {pid}")


def read_all(s):
    """Everything the daemon sends until it closes the connection."""
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        data += chunk
    return data


def upgraded(port, target):
    s = socket.create_connection(("127.0.0.1", port), timeout=5 * SLOW)
    s.sendall(UPGRADE.format(target=target, upgrade="websocket").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        assert chunk, head
        head += chunk
    assert head.startswith(b"HTTP/1.1 101"), head
    return s


def frame_header(length):
    """A final Text frame's header, masked with a zero key."""
    return bytes([0x81, 0x80 | 127]) + length.to_bytes(8, "big") + bytes(4)


def text_frame(text):
    """A short final Text frame, masked with a zero key so the payload goes as is."""
    payload = text.encode()
    assert len(payload) < 126
    return bytes([0x81, 0x80 | len(payload)]) + bytes(4) + payload


def server_frames(data):
    """(opcode, payload) of each unmasked frame the daemon sent."""
    frames = []
    while len(data) >= 2:
        length, head = data[1] & 0x7F, 2
        if length == 126:
            length, head = int.from_bytes(data[2:4], "big"), 4
        elif length == 127:
            length, head = int.from_bytes(data[2:10], "big"), 10
        frames.append((data[0] & 0x0F, data[head:head + length]))
        data = data[head + length:]
    return frames


CLOSE_TOO_BIG = b"\x88\x02\x03\xf1"  # Close with 1009


def lan_target(home):
    stored = wait_identity(home)
    return stored["port"], f"/?mirel={stored['mirel_id']}"


def test_oversize_lan_messages_cost_no_more_than_their_bytes(daemon):
    port, target = lan_target(daemon.home)
    pid = daemon.proc.pid
    url = f"ws://127.0.0.1:{port}{target}"

    big = '{"method":"engine.start","params":[' + "0," * (16 << 20) + '0],"id":1}'

    async def oversize():
        # 32 MiB, refused from the first frame header: the connection ends
        # with 1009, which reaches the client ahead of the reset that ends
        # its sending.
        async with connect(url) as ws:
            with pytest.raises(websockets.ConnectionClosed) as closed:
                await ws.send(big)
                await asyncio.wait_for(ws.recv(), 10 * SLOW)
            assert closed.value.rcvd is not None, closed.value
            assert closed.value.rcvd.code == 1009

    async def refused_by_the_allow_list():
        # Just below 1 MiB of zeros for a method the LAN may not call.
        zeros = "0," * ((1 << 20) // 2 - 64) + "0"
        async with connect(url) as ws:
            for i in range(8):
                await ws.send(f'{{"jsonrpc":"2.0","method":"engine.start","params":[{zeros}],"id":{i}}}')
                reply = json.loads(await asyncio.wait_for(ws.recv(), 10 * SLOW))
                assert reply == {"jsonrpc": "2.0", "id": i, "error": {
                    "code": 1023, "data": "engine.start",
                    "message": "This operation cannot be performed over remote network connection"}}
            assert (await call(ws, "status", rid="s"))["result"]["state"] == "idle"

    run(refused_by_the_allow_list())  # warms what every connection uses
    rss, peak = status_field(pid, "VmRSS"), status_field(pid, "VmHWM")
    for _ in range(4):
        run(oversize())
    run(refused_by_the_allow_list())
    # Each 32 MiB message would have needed hundreds of MiB read in full;
    # the refused ones are only ever held as their own bytes.
    assert status_field(pid, "VmHWM") - peak < 24 << 20
    assert status_field(pid, "VmRSS") - rss < 16 << 20
    # Each oversize message ended its own connection, said so, and no more.
    assert daemon.wait_err("接続を切る: フレームが上限（16 MiB）を超えている", count=4) == 4
    assert daemon.proc.poll() is None


def test_a_frame_above_16_mib_is_refused_at_its_header(daemon):
    s = upgraded(port_of(daemon.url), f"/?token={token_of(daemon.url)}")
    with s:
        s.sendall(frame_header((17 << 20)) + b'{"method":"status","pad":"')
        assert read_all(s) == CLOSE_TOO_BIG


def test_a_request_before_an_oversize_frame_is_answered_before_the_close(daemon):
    s = upgraded(port_of(daemon.url), f"/?token={token_of(daemon.url)}")
    with s:
        # One write: how TCP cuts it must not decide what is answered.
        s.sendall(text_frame('{"method":"status","id":7}') + frame_header(17 << 20) + b'{"method":"status"')
        frames = server_frames(read_all(s))
    assert [op for op, _ in frames] == [1, 8]
    reply = json.loads(frames[0][1])
    assert reply["id"] == 7 and reply["result"]["state"] == "idle"
    assert frames[1][1] == CLOSE_TOO_BIG[2:]
    assert daemon.wait_err("接続を切る: フレームが上限（16 MiB）を超えている") == 1


def soundstage(n):
    return {"spec_version": "0.1.0", "nodes": [{"type": "soundstage_extender"}] * n}


def test_lan_dry_runs_are_refused_before_they_cost(daemon):
    port, target = lan_target(daemon.home)
    pid = daemon.proc.pid

    async def go():
        async with connect(f"ws://127.0.0.1:{port}{target}") as ws:
            small = await call(ws, "graph.validate", {"graph": soundstage(2), "internal_hz": 705600}, rid=1)
            assert small["result"]["accepted"] is True, small
            assert len(small["result"]["graph"]) == 2
            # About 2 MiB of state a node at this rate, were it resolved.
            peak = status_field(pid, "VmHWM")
            started = time.monotonic()
            big = await call(ws, "graph.validate", {"graph": soundstage(300), "internal_hz": 705600}, rid=2)
            elapsed = time.monotonic() - started
            assert big["error"]["code"] == 1023, big
            assert big["error"]["data"].startswith(
                "LAN から検証できるグラフは見積もりでメモリ 64 MiB・計算 1.0 秒（1コア）まで（このグラフは "), big
            assert elapsed < 1.0 * SLOW
            assert status_field(pid, "VmHWM") - peak < 32 << 20

    run(go())


def test_an_upgrade_request_a_second_late_is_admitted_while_silent_sockets_crowd(daemon):
    port, target = lan_target(daemon.home)
    silent = [socket.create_connection(("127.0.0.1", port)) for _ in range(16)]
    try:
        time.sleep(0.3)
        # The companion connects, but its request comes only after a lost
        # segment's retransmission, while more silent sockets keep coming.
        late = socket.create_connection(("127.0.0.1", port), timeout=5 * SLOW)
        with late:
            for _ in range(20):
                time.sleep(0.05)
                silent.append(socket.create_connection(("127.0.0.1", port)))
            late.sendall(UPGRADE.format(target=target, upgrade="websocket").encode())
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = late.recv(1024)
                assert chunk, f"cut without a reply after {head!r}"
                head += chunk
            assert head.startswith(b"HTTP/1.1 101"), head
            late.sendall(text_frame('{"method":"status","id":1}'))
            (op, payload), = server_frames(late.recv(65536))
            assert op == 1 and json.loads(payload)["result"]["state"] == "idle"
    finally:
        for s in silent:
            s.close()


def test_sixteen_silent_lan_sockets_leave_room_for_the_companion(daemon):
    port, target = lan_target(daemon.home)
    silent = [socket.create_connection(("127.0.0.1", port)) for _ in range(16)]
    try:
        time.sleep(0.4)

        async def companion():
            async with connect(f"ws://127.0.0.1:{port}{target}", open_timeout=5 * SLOW) as ws:
                return (await call(ws, "status"))["result"]["state"]

        started = time.monotonic()
        assert run(companion()) == "idle"
        assert time.monotonic() - started < 2 * SLOW  # no waiting for a handshake deadline
    finally:
        for s in silent:
            s.close()


def test_a_flood_of_silent_local_sockets_leaves_room_for_the_host_app():
    d = Daemon(["--port", "0", "--quiet"])
    silent = []
    try:
        url = d.wait_url()
        # As if started where the descriptor limit cannot be raised.
        resource.prlimit(d.proc.pid, resource.RLIMIT_NOFILE, (256, 256))
        for _ in range(300):
            silent.append(socket.create_connection(("127.0.0.1", port_of(url))))
        time.sleep(0.5)

        async def host_app():
            async with connect(url, open_timeout=5 * SLOW) as ws:
                status = (await call(ws, "status"))["result"]["state"]
                await call(ws, "daemon.shutdown")
                return status

        assert run(host_app()) == "idle"
        assert d.wait_exit() == 0
        err = d.err_text()
        assert "accept に失敗" not in err
        assert err.count("黙っている古いものから切る") <= 2
    finally:
        for s in silent:
            s.close()
        d.cleanup()


def test_start_up_raises_the_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard <= 256:
        pytest.skip("the hard limit leaves nothing to raise")
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
    try:
        d = Daemon(["--port", "0", "--quiet"])
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    try:
        d.wait_url()
        assert resource.prlimit(d.proc.pid, resource.RLIMIT_NOFILE) == (hard, hard)
    finally:
        d.cleanup()


@pytest.mark.parametrize("listener", ["loop-back", "lan"])
def test_upgrade_values_other_than_websocket_get_no_reply(daemon, listener):
    if listener == "lan":
        port, target = lan_target(daemon.home)
    else:
        port, target = port_of(daemon.url), f"/?token={token_of(daemon.url)}"
    cases = [("WebSocket", True), ('websocket"', False), ("websocket/13", False), ("websocket;x", False),
             ("websocket, h2c", False)]
    for upgrade, accepted in cases:
        with socket.create_connection(("127.0.0.1", port), timeout=5 * SLOW) as s:
            s.sendall(UPGRADE.format(target=target, upgrade=upgrade).encode())
            if accepted:
                assert s.recv(12) == b"HTTP/1.1 101", upgrade
            else:
                assert read_all(s) == b"", upgrade
