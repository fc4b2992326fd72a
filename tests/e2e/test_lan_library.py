"""What a peer on the LAN may keep in the real daemon's graph library: graphs
of a bounded size, and a bounded number of them, however they got there."""

import json
import os
import tempfile

from conftest import Daemon, call, connect, run
from test_lan import wait_identity

NODE_LIMIT = 256
REMOTE_LIMIT = 128
TOO_LARGE = f"LAN から保存できるグラフは {NODE_LIMIT} ノードまで（送られたのは {NODE_LIMIT + 1} ノード）"
FULL = f"LAN から保存したグラフが上限の {REMOTE_LIMIT} 本に達した。ホストのアプリで要らないものを消してから保存する"


def gains(n):
    return {"spec_version": "0.1.0", "nodes": [{"type": "gain", "gain_db": -1}] * n}


def seed_remote_graphs(home, count):
    """Graphs a LAN peer saved in an earlier run, as the workspace keeps them."""
    folder = os.path.join(home, "OrvekMirel", "graphs")
    os.makedirs(folder)
    for i in range(count):
        bundle = {"spec_version": "0.1.0", "kind": "graph-bundle", "name": f"Phone {i}", "requires": [],
                  "graph": gains(1), "origin": "remote"}
        with open(os.path.join(folder, f"phone-{i}.json"), "w", encoding="utf-8") as f:
            json.dump(bundle, f)


def with_peer_and_host(home, body):
    """Starts the daemon on `home`, runs `body(peer, host)` with a LAN peer and
    the host app connected, then shuts the daemon down."""
    d = Daemon(["--port", "0"], home=home)
    try:
        d.wait_url()
        stored = wait_identity(home)
        lan = f"ws://127.0.0.1:{stored['port']}/?mirel={stored['mirel_id']}"

        async def go():
            async with connect(lan) as peer, connect(d.url) as host:
                await body(peer, host)
                assert (await call(host, "daemon.shutdown", rid="bye"))["result"] == {}
        run(go())
        assert d.wait_exit() == 0
    finally:
        d.cleanup()


def test_lan_saves_beyond_the_limits_are_refused():
    home = tempfile.mkdtemp(prefix="mirel-e2e-")
    seed_remote_graphs(home, REMOTE_LIMIT - 1)

    async def body(peer, host):
        big = await call(peer, "graph.save", {"name": "Big", "graph": gains(NODE_LIMIT + 1)}, rid=1)
        assert big["error"]["code"] == 1023
        assert big["error"]["data"] == TOO_LARGE

        # The last free place, then the limit, merged entries counted.
        last = await call(peer, "graph.save", {"name": "Last", "graph": gains(NODE_LIMIT)}, rid=2)
        assert last["result"]["name"] == "Last"
        full = await call(peer, "graph.save", {"name": "More", "graph": gains(1)}, rid=3)
        assert full["error"]["code"] == 1023
        assert full["error"]["data"] == FULL

        entries = (await call(host, "graph.list", rid=4))["result"]["entries"]
        assert len(entries) == REMOTE_LIMIT
        assert all(e["origin"] == "remote" for e in entries)
        assert [e["name"] for e in entries if e["name"] in ("Big", "More")] == []

        # The host app is not bounded, and its forget makes room.
        mine = await call(host, "graph.save", {"name": "Host", "graph": gains(NODE_LIMIT + 1)}, rid=5)
        assert "result" in mine
        gone = await call(host, "graph.forget_saved", {"graph_id": entries[0]["source"]["graph"]}, rid=6)
        assert gone["result"] == {}
        again = await call(peer, "graph.save", {"name": "More", "graph": gains(1)}, rid=7)
        assert again["result"]["name"] == "More"

    with_peer_and_host(home, body)


def test_lan_chains_beyond_their_cost_are_refused():
    """Listing one saved graph many times would have the daemon compose, resolve
    and simulate it that many times over: a LAN chain is held to what it would
    cost in all."""
    home = tempfile.mkdtemp(prefix="mirel-e2e-")

    async def body(peer, host):
        gid = (await call(host, "graph.save", {"name": "Room", "graph": gains(16)}, rid=1))["result"]["graph_id"]
        many = await call(peer, "playback.set", {"chain": [{"graph": gid}] * 5000}, rid=2)
        assert many["error"]["code"] == 1023
        assert many["error"]["data"].startswith(
            "LAN から再生できるグラフは見積もりでメモリ 64 MiB・計算 1.0 秒（1コア）まで（このグラフは "), many
        view = (await call(peer, "playback.get", rid=3))["result"]
        assert view["chain"] == []
        # Within the budget, and the host app, are answered as before.
        few = await call(peer, "playback.set", {"chain": [{"graph": gid}] * 16}, rid=4)
        assert len(few["result"]["chain"]) == 16
        mine = await call(host, "playback.set", {"chain": [{"graph": gid}] * 17}, rid=5)
        assert len(mine["result"]["chain"]) == 17

    with_peer_and_host(home, body)
