"""Saved graphs and resample designs through the real program, with the
workspace folder under a temporary home."""

import os

from conftest import Daemon, call, connect, run

GRAPH = {"spec_version": "0.1.0", "nodes": [{"type": "gain", "gain_db": -3}]}


def stems(folder):
    return sorted(os.listdir(folder))


def test_graph_save_list_rename_forget_follow_the_folder_and_the_revision(daemon):
    graphs = os.path.join(daemon.home, "OrvekMirel", "graphs")

    async def go():
        async with connect(daemon.url) as ws:
            async def revision():
                return (await call(ws, "status"))["result"]["revision"]

            rev = await revision()
            saved = await call(ws, "graph.save", {"name": " Bass Boost ", "graph": GRAPH})
            assert saved["result"] == {"graph_id": 1, "name": "Bass Boost"}
            assert stems(graphs) == ["bass-boost.json"]
            assert await revision() == rev + 1

            entries = (await call(ws, "graph.list"))["result"]["entries"]
            assert [(e["name"], e["logical"], e["source"]) for e in entries] == [
                ("Bass Boost", "bass-boost", {"graph": 1})]
            assert entries[0]["graph"] == GRAPH
            assert await revision() == rev + 1

            renamed = await call(ws, "graph.rename", {"target": {"graph": 1}, "name": "Warm"})
            assert renamed["result"] == {"name": "Warm"}
            assert stems(graphs) == ["warm.json"]
            assert await revision() == rev + 2

            unknown = await call(ws, "graph.forget_saved", {"graph_id": 7})
            assert unknown["error"]["code"] == 1016
            assert await revision() == rev + 2

            assert (await call(ws, "graph.forget_saved", {"graph_id": 1}))["result"] == {}
            assert stems(graphs) == []
            assert await revision() == rev + 3
            assert (await call(ws, "graph.list"))["result"] == {"entries": []}
    run(go())


def test_resample_designs_and_the_catalogue_without_a_workspace():
    d = Daemon(["--port", "0", "--no-workspace"])
    try:
        d.wait_url()

        async def go():
            async with connect(d.url) as ws:
                listed = (await call(ws, "resample.list"))["result"]
                assert listed["designs"] == []
                assert [r["hz"] for r in listed["rates"]] == [44100, 88200, 176400, 48000, 96000, 192000]
                forget = await call(ws, "resample.forget", {"logical": "x"})
                assert forget["error"] == {"code": 1017, "message":
                                           "No workspace folder configured. Changes will not be saved across restarts"}
                drafts = await call(ws, "graph.set_draft", {"key": "k", "value": 1})
                assert drafts["result"] == {"persisted": False}
                assert (await call(ws, "graph.drafts"))["result"] == {"drafts": {}, "persisted": False}
                assert (await call(ws, "daemon.shutdown"))["result"] == {}
        run(go())
        assert d.wait_exit() == 0
    finally:
        d.cleanup()


def test_resample_save_and_forget_in_the_folder(daemon):
    folder = os.path.join(daemon.home, "OrvekMirel", "resample")

    async def go():
        async with connect(daemon.url) as ws:
            saved = await call(ws, "resample.save", {"name": "Steep 44k", "resample": {"stopband_db": 130},
                                                     "targets": [44100]})
            assert saved["result"]["design"]["logical"] == "steep-44k", saved
            assert stems(folder) == ["steep-44k.json"]
            run_ = (await call(ws, "resample.validate", {"rate_hz": 44100, "resample": "steep-44k"}))["result"]
            assert run_["accepted"] is True and run_["is_default"] is False
            assert [s["kind"] for s in run_["stages"]] == ["entry", "exit_decimate"]
            assert (await call(ws, "resample.forget", {"logical": "steep-44k"}))["result"] == {}
            assert stems(folder) == []
    run(go())


def test_long_names_and_an_unreadable_drafts_file_survive_a_restart(tmp_path):
    """A display name too long for a file name still saves under a cut file
    name; a drafts file with a syntax error is reported at start-up and kept
    beside the new one."""
    home = str(tmp_path)
    drafts = os.path.join(home, "OrvekMirel", "drafts")
    os.makedirs(drafts)
    broken = b'{\n  "a": 1,\n}'
    with open(os.path.join(drafts, "graph-drafts.json"), "wb") as f:
        f.write(broken)
    name = "Long " + "x" * 300

    d = Daemon(["--port", "0"], home=home)
    try:
        d.wait_url()
        assert "graph-drafts.json: trailing comma at line 3 column 1" in d.err_text()

        async def first():
            async with connect(d.url) as ws:
                saved = await call(ws, "graph.save", {"name": name, "graph": GRAPH})
                assert saved["result"] == {"graph_id": 1, "name": name}
                assert (await call(ws, "graph.set_draft", {"key": "b", "value": 2}))["result"] == {"persisted": True}
                assert (await call(ws, "daemon.shutdown"))["result"] == {}
        run(first())
        assert d.wait_exit() == 0
    finally:
        d.cleanup()
    stem = "long-" + "x" * 245
    assert stems(os.path.join(home, "OrvekMirel", "graphs")) == [stem + ".json"]
    with open(os.path.join(drafts, "graph-drafts.unreadable.json"), "rb") as f:
        assert f.read() == broken

    d = Daemon(["--port", "0", "--quiet"], home=home)
    try:
        d.wait_url()

        async def second():
            async with connect(d.url) as ws:
                entries = (await call(ws, "graph.list"))["result"]["entries"]
                assert [(e["name"], e["logical"]) for e in entries] == [(name, stem)]
                assert (await call(ws, "graph.drafts"))["result"] == {"drafts": {"b": 2}, "persisted": True}
                assert (await call(ws, "daemon.shutdown"))["result"] == {}
        run(second())
        assert d.wait_exit() == 0
    finally:
        d.cleanup()
