"""Who may touch the workspace folder of the real mirel-daemon, and what: only
its own temporaries go at start-up, one daemon owns the folder whatever
happens to the files in it, a folder it cannot write is still read, a save
and a rescan never cross, and a large stored file costs about its size."""

import asyncio
import json
import os
import shutil
import subprocess
import tempfile
import time

import pytest

from conftest import SLOW, Daemon, call, connect, run, shut_down
from test_hostile_peers import status_field
from test_lan import identity_file, wait_identity

GRAPH = {"spec_version": "0.1.0", "nodes": []}
REFUSED = "は別の mirel-daemon"


def gain(db):
    return {"spec_version": "0.1.0", "nodes": [{"type": "gain", "gain_db": float(db)}]}


def bundle(name, graph=GRAPH):
    return json.dumps({"spec_version": "0.1.0", "kind": "graph-bundle", "name": name, "requires": [],
                       "graph": graph})


def entries(listed):
    return {e["name"]: e for e in listed["result"]["entries"]}


def test_start_up_removes_its_own_temporaries_and_no_file_of_the_user(tmp_path):
    root = tmp_path / "OrvekMirel"
    for sub in ("graphs", "resample", "drafts"):
        (root / sub).mkdir(parents=True)
    users = ["report.2024-06.tmp", "mix.1-2.tmp", "graphs/my.graph.123-4.tmp", "resample/a.1-1.tmp",
             "drafts/graph-drafts.9-9.tmp", "graphs/.hidden.1-2.tmp", "mirel-tmp.1-2.x.tmp"]
    for name in users:
        (root / name).write_text("the user's")
    # What a daemon that ended mid-write leaves behind: only these go.
    ours = ["graphs/.mirel-tmp.4242-7.room.tmp", ".mirel-tmp.4242-8.playback.tmp"]
    for name in ours:
        (root / name).write_text("{")
    d = Daemon(["--port", "0", "--quiet"], home=str(tmp_path))
    try:
        d.wait_url()

        async def go():
            async with connect(d.url) as ws:
                # The stale temporary beside the graphs is never read as one.
                assert (await call(ws, "graph.list"))["result"]["entries"] == []
                assert "result" in await call(ws, "graph.save", {"name": "Room", "graph": GRAPH})
        run(go())
        for name in users:
            assert (root / name).read_text() == "the user's", name
        for name in ours:
            assert not (root / name).exists(), name
        # A write leaves no temporary behind.
        assert sorted(os.listdir(root / "graphs")) == [".hidden.1-2.tmp", "my.graph.123-4.tmp", "room.json"]
        assert shut_down(d) == 0
    finally:
        d.cleanup()


def test_one_owner_whatever_happens_to_the_lock_file(tmp_path):
    home = tmp_path / "home"
    root = home / "OrvekMirel"
    root.mkdir(parents=True)
    precious = tmp_path / "precious.txt"
    precious.write_text("keep me")
    os.symlink(precious, root / "daemon.lock")
    owner = second = bare = None
    try:
        owner = Daemon(["--port", "0", "--quiet"], home=str(home))
        owner.wait_url()
        # A link in place of the note is never followed to write.
        assert precious.read_text() == "keep me"

        async def prepare():
            async with connect(owner.url) as ws:
                assert (await call(ws, "graph.set_draft", {"key": "k", "value": 1}))["result"] == {"persisted": True}
        run(prepare())
        stored = wait_identity(str(home))
        with open(identity_file(str(home)), "rb") as f:
            identity = f.read()

        # Deleting the note gives the folder no second owner.
        os.unlink(root / "daemon.lock")
        second = Daemon(["--port", "0", "--quiet"], home=str(home))
        second.wait_url()
        assert f"作業フォルダを開けない（保存されない状態で動く）: {root} {REFUSED}" in second.err_text()
        drafts_file = root / "drafts" / "graph-drafts.json"
        before = drafts_file.read_bytes()

        # Neither a refused daemon nor one without a workspace writes the
        # owner's identity file: each keeps an identity of its own in memory.
        bare = Daemon(["--port", "0", "--quiet", "--no-workspace"], home=str(home))
        bare.wait_url()

        async def others():
            for d, name in ((second, "Second"), (bare, "Bare")):
                async with connect(d.url) as ws:
                    assert (await call(ws, "graph.set_draft", {"key": "k", "value": 2}))["result"] == {
                        "persisted": False}
                    assert (await call(ws, "mirel.set_name", {"name": name}))["result"] == {"name": name}
                    deadline = time.monotonic() + 10 * SLOW
                    while not (status := (await call(ws, "remote.status"))["result"])["listening"]:
                        assert time.monotonic() < deadline
                        await asyncio.sleep(0.05)
                    assert status["port"] != stored["port"]
                    assert all(f"mirel={stored['mirel_id']}" not in url for url in status["urls"])
            async with connect(owner.url) as ws:
                assert (await call(ws, "graph.drafts"))["result"] == {"drafts": {"k": 1}, "persisted": True}
        run(others())
        assert drafts_file.read_bytes() == before
        with open(identity_file(str(home)), "rb") as f:
            assert f.read() == identity
        assert precious.read_text() == "keep me"
        for d in (owner, second, bare):
            assert shut_down(d) == 0
    finally:
        for d in (owner, second, bare):
            if d:
                d.cleanup()


def read_only_folder(tmp_path, fill):
    """A folder filled by `fill` that even root cannot write (a tmpfs
    remounted read-only), with its unmount; without mount rights as root,
    none."""
    mount_point = tmp_path / "ro"
    mount_point.mkdir()
    if os.geteuid() != 0:
        fill(mount_point)
        for folder, dirs, _ in os.walk(mount_point):
            os.chmod(folder, 0o555)
        return mount_point, lambda: [os.chmod(f, 0o755) for f, _, _ in os.walk(mount_point)]
    mount = shutil.which("mount") or "/bin/mount"
    umount = shutil.which("umount") or "/bin/umount"
    try:
        subprocess.run([mount, "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(mount_point)], check=True,
                       capture_output=True)
    except (OSError, subprocess.CalledProcessError) as e:
        pytest.skip(f"no read-only folder here: running as root without the right to mount a tmpfs ({e})")
    done = lambda: subprocess.run([umount, str(mount_point)], capture_output=True)
    try:
        fill(mount_point)
        subprocess.run([mount, "-o", "remount,ro", str(mount_point)], check=True, capture_output=True)
    except BaseException:
        done()
        raise
    return mount_point, done


def test_a_read_only_workspace_is_loaded_and_says_so(tmp_path):
    def fill(root):
        # No legacy folders: they cannot be created either.
        (root / "graphs").mkdir()
        (root / "graphs" / "mine.json").write_text(bundle("Mine", gain(2)))
        (root / "drafts").mkdir()
        (root / "drafts" / "graph-drafts.json").write_text('{"k": [1, 2]}')
        (root / "playback.json").write_text('{"settings": {"output": "Kept"}}')

    root, unmount = read_only_folder(tmp_path, fill)
    first = second = None
    try:
        env = {"ORVEK_MIREL_HOME": str(root)}
        first = Daemon(["--port", "0"], env=env)
        first.wait_url()
        assert first.wait_err("作業フォルダ: ") == 1
        err = first.err_text()
        assert f"作業フォルダは読み取り専用（読み込むが、保存されない状態で動く）: {root}" in err
        assert f"作業フォルダ: {root}（グラフ 1 / リサンプル設計 0）" in err

        async def go():
            async with connect(first.url) as ws:
                listed = entries(await call(ws, "graph.list"))
                assert listed["Mine"]["graph"] == gain(2) and listed["Mine"]["logical"] == "mine"
                assert (await call(ws, "graph.drafts"))["result"] == {"drafts": {"k": [1, 2]}, "persisted": True}
                playback = (await call(ws, "playback.get"))["result"]
                assert playback["settings"] == {"output": "Kept"}
                # Every write is answered as not kept.
                assert (await call(ws, "graph.set_draft", {"key": "k", "value": 3}))["result"] == {"persisted": False}
                assert (await call(ws, "graph.drafts"))["result"]["persisted"] is False
                assert (await call(ws, "playback.set", {"settings": {"output": "New"}}))["result"]["persisted"] is False
                assert "result" in await call(ws, "graph.save", {"name": "Other", "graph": GRAPH})
                assert entries(await call(ws, "graph.list"))["Other"]["logical"] is None
        run(go())

        # Read-only or not, the folder has its one owner.
        second = Daemon(["--port", "0", "--quiet"], env=env)
        second.wait_url()
        assert f"作業フォルダを開けない（保存されない状態で動く）: {root} {REFUSED}" in second.err_text()
        for d in (first, second):
            assert shut_down(d) == 0
    finally:
        for d in (first, second):
            if d:
                d.cleanup()
        unmount()


def test_a_save_and_a_rescan_never_cross(tmp_path):
    graphs = tmp_path / "OrvekMirel" / "graphs"
    graphs.mkdir(parents=True)
    # Others to read make each rescan long enough to meet the saves.
    for i in range(150):
        (graphs / f"other-{i}.json").write_text(bundle(f"Other {i}", gain(-(i % 50))))
    d = Daemon(["--port", "0", "--quiet"], home=str(tmp_path))
    try:
        d.wait_url()

        async def go():
            async with connect(d.url) as saver, connect(d.url) as rescanner:
                gid = (await call(saver, "graph.save", {"name": "Racer B", "graph": gain(0)}))["result"]["graph_id"]
                stop = asyncio.Event()

                async def rescans():
                    n = 0
                    while not stop.is_set():
                        assert "result" in await call(rescanner, "workspace.rescan", rid=n)
                        n += 1
                    return n

                task = asyncio.ensure_future(rescans())
                crossed = []
                for i in range(1, 61):
                    # Saves, renames (a new name moves the file) and a forget
                    # followed by a new save.
                    name = f"Racer {'AB'[i % 2]}"
                    graph = gain(i / 4)
                    if i % 10 == 0:
                        gone = await call(saver, "graph.forget_saved", {"graph_id": gid})
                        assert gone["result"] == {}
                        if any(n.startswith("Racer") for n in entries(await call(saver, "graph.list"))):
                            crossed.append((i, "forgotten"))
                        gid = (await call(saver, "graph.save", {"name": name, "graph": graph}))["result"]["graph_id"]
                    elif i % 3 == 0:
                        graph = gain((i - 1) / 4)
                        renamed = await call(saver, "graph.rename", {"target": {"graph": gid}, "name": name})
                        assert renamed["result"] == {"name": name}
                    else:
                        saved = await call(saver, "graph.save", {"id": gid, "name": name, "graph": graph})
                        assert saved["result"]["graph_id"] == gid
                    listed = entries(await call(saver, "graph.list"))
                    mine = listed.get(name)
                    if mine is None or mine["graph"] != graph or len(listed) != 151:
                        crossed.append((i, sorted(n for n in listed if n.startswith("Racer"))))
                stop.set()
                assert await task > 0
                assert crossed == []
        run(go())
        assert sorted(p.name for p in graphs.iterdir() if p.name.startswith("racer")) == ["racer-a.json"]
        assert shut_down(d) == 0
    finally:
        d.cleanup()


def test_a_large_drafts_file_costs_about_its_size_at_start_up(tmp_path):
    # 2,000,000 elements: a 4 MB request, stored as 14 MB of pretty text.
    count = 2_000_000
    # Positions for every value cost over fifteen times the text; the value
    # itself about twice it. The sanitizers' allocator keeps what is freed
    # for a while and pads every block.
    bound = 5 if SLOW <= 1 else 14
    home = str(tmp_path)
    d = Daemon(["--port", "0", "--quiet"], home=home)
    try:
        d.wait_url()
        idle = status_field(d.proc.pid, "VmHWM")
        assert shut_down(d) == 0
    finally:
        d.cleanup()
    drafts = tmp_path / "OrvekMirel" / "drafts" / "graph-drafts.json"
    with open(drafts, "w") as f:
        f.write('{\n  "big": [\n' + "    0,\n" * (count - 1) + "    0\n  ]\n}")
    size = os.path.getsize(drafts)
    d = Daemon(["--port", "0", "--quiet"], home=home)
    try:
        d.wait_url(60)
        assert status_field(d.proc.pid, "VmHWM") - idle < bound * size

        async def go():
            async with connect(d.url) as ws:
                # Another draft rewrites the whole file, copying no draft.
                assert (await call(ws, "graph.set_draft", {"key": "small", "value": 1}))["result"] == {
                    "persisted": True}
        run(go())
        assert status_field(d.proc.pid, "VmHWM") - idle < bound * size
        assert os.path.getsize(drafts) > size
        assert shut_down(d) == 0
    finally:
        d.cleanup()
