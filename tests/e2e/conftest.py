"""Starts the real mirel-daemon on the simulated devices and talks to it as an
outside client would."""

import asyncio
import contextlib
import json
import os
import selectors
import signal
import struct
import subprocess
import sys
import tempfile
import time
import uuid

import pytest
import websockets  # Debian's python3-websockets; a missing package is a failure

DAEMON = os.environ.get("MIREL_DAEMON", "")
# Sanitizer builds start and answer more slowly.
SLOW = float(os.environ.get("MIREL_E2E_SLOW", "1"))


class Daemon:
    def __init__(self, args=(), env=None, home=None, stdin=subprocess.DEVNULL, popen_kw=None):
        if not DAEMON or not os.access(DAEMON, os.X_OK):
            raise RuntimeError(f"MIREL_DAEMON does not name the built program: {DAEMON!r}")
        self.home = home or tempfile.mkdtemp(prefix="mirel-e2e-")
        self.clock = f"/mirel-e2e-{uuid.uuid4().hex[:12]}"
        full_env = {k: v for k, v in os.environ.items() if k not in ("ORVEK_MIREL_TOKEN", "ORVEK_MIREL_HOME")}
        full_env.update({"HOME": self.home, "ORVEK_MIREL_CLOCK_NAME": self.clock})
        full_env.update(env or {})
        self.started = time.monotonic()
        self.proc = subprocess.Popen([DAEMON, *args], stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env, **(popen_kw or {}))
        self.url = None
        self.stdout = b""
        self.stderr = b""

    def _pump(self, until, limit):
        """Reads both streams until `until()` holds, the process ends or the limit passes."""
        sel = selectors.DefaultSelector()
        for stream in (self.proc.stdout, self.proc.stderr):
            os.set_blocking(stream.fileno(), False)
            sel.register(stream, selectors.EVENT_READ)
        deadline = time.monotonic() + limit
        open_streams = 2
        while not until() and open_streams and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=0.05):
                chunk = key.fileobj.read()
                if not chunk:
                    sel.unregister(key.fileobj)
                    open_streams -= 1
                elif key.fileobj is self.proc.stdout:
                    self.stdout += chunk
                else:
                    self.stderr += chunk
        sel.close()

    def wait_url(self, limit=20.0):
        self._pump(lambda: b"\n" in self.stdout, limit * SLOW)
        line = self.stdout.split(b"\n", 1)[0].decode()
        if not line.startswith("ws://"):
            raise AssertionError(f"no URL line; stdout {self.stdout!r}, stderr {self.stderr.decode(errors='replace')}")
        self.url = line
        return line

    def wait_exit(self, limit=10.0):
        """The exit status; kills only this process when it does not end in time."""
        self._pump(lambda: False, 0.0)
        try:
            self.proc.wait(timeout=limit * SLOW)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the daemon did not end in time")
        self._pump(lambda: False, 1.0)
        return self.proc.returncode

    def wait_err(self, text, count=1, limit=5.0):
        """Collects standard error until `text` shows `count` times or the limit passes; how often it shows."""
        needle = text.encode()
        self._pump(lambda: self.stderr.count(needle) >= count, limit * SLOW)
        return self.stderr.count(needle)

    def err_text(self):
        return self.stderr.decode()

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        try:
            os.unlink("/dev/shm" + self.clock)
        except OSError:
            pass


@contextlib.contextmanager
def daemon_on_a_busy_core(args=("--port", "0", "--quiet")):
    """A started daemon pinned to one core that two busy loops share with it,
    so it gets about a third of that core; the loops and the daemon are ended
    on the way out."""
    core = max(os.sched_getaffinity(0))
    on_core = {"preexec_fn": lambda: os.sched_setaffinity(0, {core})}
    busy_loops = [subprocess.Popen([sys.executable, "-c", "while True: pass"], **on_core) for _ in range(2)]
    d = None
    try:
        d = Daemon(list(args), popen_kw=on_core)
        d.wait_url()
        yield d
    finally:
        for p in busy_loops:
            p.kill()
            p.wait()
        if d is not None:
            d.cleanup()


def connect(url, **kw):
    return websockets.connect(url, max_size=None, **kw)


async def answer(ws, text, limit=None):
    """Sends the request `text`; its reply, waited for up to `limit` seconds
    (binary telemetry frames meanwhile are passed over)."""
    await ws.send(text)
    while True:
        msg = await asyncio.wait_for(ws.recv(), 10 * SLOW if limit is None else limit)
        if isinstance(msg, str):
            return json.loads(msg)


async def call(ws, method, params=None, rid=1):
    req = {"jsonrpc": "2.0", "method": method, "id": rid}
    if params is not None:
        req["params"] = params
    return await answer(ws, json.dumps(req))


async def opened(url, n):
    """`n` connections to `url`, open until `closed`."""
    return [await connect(url).__aenter__() for _ in range(n)]


async def closed(conns):
    for ws in conns:
        await ws.close()


def run(coro):
    return asyncio.run(coro)


def graph_of(nodes):
    """A graph document of `nodes`."""
    return {"spec_version": "0.1.0", "nodes": nodes}


def cpu_seconds(pid):
    """User and system CPU time the process has used so far."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# The exit-clock segment's layout, as the driver makes it.
CLOCK_MAGIC = 0x4F4D434C
CLOCK_BYTES = 4096
SEQUENCE_AT = 32
EXIT_FRAMES_AT = 40
PID_AT = 64
ATTACHED_AT = 68


def make_clock_segment(name):
    """The segment as the driver makes it (the daemon only opens one); made
    again over one that was cut short."""
    path = "/dev/shm" + name
    with open(path, "wb") as f:
        header = struct.pack("<IIII QQ", CLOCK_MAGIC, 1, 112, 0, 1, 1)
        f.write(header + bytes(CLOCK_BYTES - len(header)))
    return path


def shut_down(d):
    """Asks the daemon for "daemon.shutdown"; its exit status."""
    async def go():
        async with connect(d.url) as ws:
            assert (await call(ws, "daemon.shutdown"))["result"] == {}
    run(go())
    return d.wait_exit()


@pytest.fixture
def daemon():
    """A daemon with a fresh home, ended by "daemon.shutdown" and expected to exit with 0."""
    d = Daemon(["--port", "0"])
    d.wait_url()
    yield d
    try:
        if d.proc.poll() is None:
            async def stop():
                async with connect(d.url) as ws:
                    reply = await call(ws, "daemon.shutdown", rid="bye")
                    assert reply == {"jsonrpc": "2.0", "result": {}, "id": "bye"}
            run(stop())
            assert d.wait_exit() == 0
    finally:
        d.cleanup()
