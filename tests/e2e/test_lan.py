"""The LAN listener of the real daemon, reached on the loop-back address: the
identity from the identity file admits a client to the LAN subset of the
methods, anything else is refused before the upgrade."""

import json
import os
import time

from conftest import SLOW, call, connect, run


def identity_file(home):
    return os.path.join(home, "Library", "Application Support", "Orvek Mirel", "remote-devices.json")


def wait_identity(home, limit=10.0):
    """The stored identity once the LAN listener has saved its bound port."""
    path = identity_file(home)
    deadline = time.monotonic() + limit * SLOW
    while time.monotonic() < deadline:
        try:
            with open(path, encoding="utf-8") as f:
                stored = json.load(f)
            if stored.get("port"):
                return stored
        except (OSError, ValueError):
            pass
        time.sleep(0.05)
    raise AssertionError(f"no identity with a port in {path}")


def refusal(url):
    """The handshake's refusal as text, or None when the upgrade succeeded."""
    async def attempt():
        try:
            async with connect(url):
                return None
        except Exception as e:  # the client library names the status in its message
            return str(e)
    return run(attempt())


def test_identity_admits_the_lan_methods_only(daemon):
    stored = wait_identity(daemon.home)
    assert stored["version"] == 1
    assert os.stat(identity_file(daemon.home)).st_mode & 0o777 == 0o600
    lan = f"ws://127.0.0.1:{stored['port']}/?mirel={stored['mirel_id']}"

    async def session():
        async with connect(lan) as ws:
            status = await call(ws, "status", rid=1)
            assert status["result"]["state"] == "idle"
            errors = await call(ws, "daemon.errors", rid=2)
            assert "rpc" in errors["result"]
            refused = await call(ws, "engine.start", {}, rid=3)
            assert refused["error"]["code"] == 1023
            shut = await call(ws, "daemon.shutdown", rid=4)
            assert shut["error"]["code"] == 1023
            # The refused start left the engine alone.
            again = await call(ws, "status", rid=5)
            assert again["result"]["state"] == "idle"
    run(session())

    assert "401" in (refusal(f"ws://127.0.0.1:{stored['port']}/?mirel=not-the-identity") or "")
    assert "401" in (refusal(f"ws://127.0.0.1:{stored['port']}/") or "")
    # The loop-back token means nothing to the LAN listener.
    token = daemon.url.split("token=", 1)[1]
    assert "401" in (refusal(f"ws://127.0.0.1:{stored['port']}/?token={token}") or "")
