"""The workspace of the real mirel-daemon when things go wrong around it: a
disk that takes no more bytes, a second daemon started on the same home, a
FIFO among the saved graphs."""

import asyncio
import json
import os
import resource
import signal
import stat

from conftest import Daemon, call, connect, run, shut_down
from test_lan import identity_file, wait_identity

GRAPH = {"spec_version": "0.1.0", "nodes": []}
LOUDER = {"spec_version": "0.1.0", "nodes": [{"type": "gain", "gain_db": 3.0}]}


def files_under(root):
    """Every file below `root` with its bytes, by relative path."""
    out = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = f.read()
    return out


def logical_names(listed):
    return {e["name"]: e["logical"] for e in listed["result"]["entries"]}


def test_a_full_disk_is_answered_as_it_is_and_loses_nothing_saved(tmp_path):
    # A file-size limit of 0 makes every write of a file fail, as a full disk
    # does; the daemon inherits SIGXFSZ ignored, so the write fails (EFBIG)
    # instead of ending the process.
    d = Daemon(["--port", "0", "--quiet"], home=str(tmp_path), popen_kw={"restore_signals": False})
    root = os.path.join(d.home, "OrvekMirel")
    try:
        d.wait_url()
        limits = resource.prlimit(d.proc.pid, resource.RLIMIT_FSIZE)

        async def go():
            async with connect(d.url) as ws:
                saved = await call(ws, "graph.save", {"name": "Before", "graph": GRAPH})
                before_id = saved["result"]["graph_id"]
                assert (await call(ws, "graph.set_draft", {"key": "d", "value": 1}))["result"] == {"persisted": True}
                kept = await call(ws, "playback.set", {"settings": {"output": "Kept"}})
                assert kept["result"]["persisted"] is True
                on_disk = files_under(root)

                resource.prlimit(d.proc.pid, resource.RLIMIT_FSIZE, (0, limits[1]))
                # The library stays the authority: the save is answered as before.
                after = await call(ws, "graph.save", {"name": "After Full", "graph": GRAPH})
                assert after["result"]["name"] == "After Full"
                # Saved again over a file that stays as it was.
                again = await call(ws, "graph.save", {"id": before_id, "name": "Before", "graph": LOUDER})
                assert again["result"]["graph_id"] == before_id
                # No file name for a graph whose file is not there.
                assert logical_names(await call(ws, "graph.list")) == {"Before": "before", "After Full": None}
                assert (await call(ws, "graph.set_draft", {"key": "e", "value": 2}))["result"] == {"persisted": False}
                drafts = await call(ws, "graph.drafts")
                assert drafts["result"] == {"drafts": {"d": 1, "e": 2}, "persisted": False}
                lost = await call(ws, "playback.set", {"settings": {"output": "Lost"}})
                assert lost["result"]["persisted"] is False
                assert lost["result"]["settings"] == {"output": "Lost"}
                status = (await call(ws, "status"))["result"]
                assert status["workspace"]["error"].startswith(os.path.join(root, "playback.json") + ": File too large")
                # Nothing on disk changed and no temporary stayed behind.
                assert files_under(root) == on_disk

                # Room again: the next draft writes all of them.
                resource.prlimit(d.proc.pid, resource.RLIMIT_FSIZE, limits)
                assert (await call(ws, "graph.set_draft", {"key": "f", "value": 3}))["result"] == {"persisted": True}
                assert (await call(ws, "graph.drafts"))["result"]["persisted"] is True
        run(go())
        assert shut_down(d) == 0
        assert "作業フォルダへ保存できない: " + os.path.join(root, "graphs", "after-full.json") in d.err_text()
    finally:
        d.cleanup()

    # The next start finds what reached the disk, and only that.
    d = Daemon(["--port", "0", "--quiet"], home=str(tmp_path))
    try:
        d.wait_url()

        async def next_start():
            async with connect(d.url) as ws:
                listed = await call(ws, "graph.list")
                assert logical_names(listed) == {"Before": "before"}
                assert listed["result"]["entries"][0]["graph"] == GRAPH
                drafts = await call(ws, "graph.drafts")
                assert drafts["result"] == {"drafts": {"d": 1, "e": 2, "f": 3}, "persisted": True}
                playback = await call(ws, "playback.get")
                assert playback["result"]["settings"] == {"output": "Kept"}
                assert playback["result"]["persisted"] is True
        run(next_start())
        assert shut_down(d) == 0
    finally:
        d.cleanup()


def test_a_second_daemon_on_the_same_home_leaves_the_workspace_to_the_first(tmp_path):
    home = str(tmp_path)
    identity = os.path.relpath(identity_file(home), home)
    first = Daemon(["--port", "0", "--quiet"], home=home)
    second = third = None
    try:
        first.wait_url()

        async def prepare():
            async with connect(first.url) as ws:
                assert "result" in await call(ws, "graph.save", {"name": "Mine", "graph": GRAPH})
                assert (await call(ws, "graph.set_draft", {"key": "k", "value": 1}))["result"] == {"persisted": True}
        run(prepare())
        # The first daemon's LAN listener has stored its identity and port.
        wait_identity(home)
        before = files_under(home)
        assert b'"port"' in before[identity]

        second = Daemon(["--port", "0", "--quiet"], home=home)
        second.wait_url()
        root = os.path.join(home, "OrvekMirel")
        assert (f"作業フォルダを開けない（保存されない状態で動く）: {root} は別の mirel-daemon"
                f"（pid {first.proc.pid}）が使っている\n") in second.err_text()

        async def use_second():
            async with connect(second.url) as ws:
                assert "workspace" not in (await call(ws, "status"))["result"]
                assert (await call(ws, "graph.set_draft", {"key": "k", "value": 2}))["result"] == {"persisted": False}
                assert (await call(ws, "graph.drafts"))["result"] == {"drafts": {}, "persisted": False}
                stored = await call(ws, "playback.set", {"settings": {"output": "Elsewhere"}})
                assert stored["result"]["persisted"] is False
                assert "result" in await call(ws, "graph.save", {"name": "Theirs", "graph": GRAPH})
                assert logical_names(await call(ws, "graph.list")) == {"Theirs": None}
                assert "result" in await call(ws, "mirel.set_name", {"name": "Second"})
        run(use_second())

        async def both_at_once(url, output):
            async with connect(url) as ws:
                for i in range(20):
                    await call(ws, "playback.set", {"settings": {"output": f"{output} {i}"}}, rid=i)

        async def race():
            await asyncio.gather(both_at_once(first.url, "First"), both_at_once(second.url, "Second"))
        run(race())
        # Only the owner wrote: its files hold its own last state, whole.
        after = files_under(home)
        playback = json.loads(after.pop(os.path.join("OrvekMirel", "playback.json")).decode())
        assert playback == {"settings": {"output": "First 19"}}
        assert after == before

        # A daemon that dies leaves the folder free at once.
        first.proc.send_signal(signal.SIGKILL)
        first.wait_exit()
        third = Daemon(["--port", "0", "--quiet"], home=home)
        third.wait_url()
        assert "作業フォルダを開けない" not in third.err_text()

        async def use_third():
            async with connect(third.url) as ws:
                assert logical_names(await call(ws, "graph.list")) == {"Mine": "mine"}
                assert (await call(ws, "graph.set_draft", {"key": "k", "value": 3}))["result"] == {"persisted": True}
        run(use_third())
        assert shut_down(third) == 0
        assert shut_down(second) == 0
    finally:
        for d in (first, second, third):
            if d:
                d.cleanup()


def test_a_fifo_among_the_graphs_is_reported_and_passed_over(tmp_path):
    graphs = tmp_path / "OrvekMirel" / "graphs"
    graphs.mkdir(parents=True)
    os.mkfifo(graphs / "x.json")
    (graphs / "y.json").write_text(json.dumps(
        {"spec_version": "0.1.0", "kind": "graph-bundle", "name": "Y", "requires": [], "graph": GRAPH}))
    d = Daemon(["--port", "0"], home=str(tmp_path))
    try:
        d.wait_url()
        problem = f"{graphs / 'x.json'}: 通常のファイルではないので読まない。**消さずに置いてある**"
        assert f"  ⚠️ {problem}\n" in d.err_text()

        async def go():
            async with connect(d.url) as ws:
                status = (await call(ws, "status"))["result"]
                assert status["workspace"]["restored"]["problems"] == [problem]
                assert logical_names(await call(ws, "graph.list")) == {"Y": "y"}
                # Its name stays taken: a graph saved as "x" never replaces it.
                assert "result" in await call(ws, "graph.save", {"name": "X", "graph": GRAPH})
                assert logical_names(await call(ws, "graph.list")) == {"Y": "y", "X": "x-2"}
        run(go())
        assert stat.S_ISFIFO(os.stat(graphs / "x.json").st_mode)
        assert shut_down(d) == 0
    finally:
        d.cleanup()
