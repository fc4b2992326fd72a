/*
 * Tests the graph library methods one step below the router. It covers the value equality used to
 * compare a sent graph with a saved one, slot names, the source check, and graph.list, save,
 * rename, forget_saved, drafts and set_draft. The GraphLibrary fixture runs each case twice, once
 * with only an in-memory Store and once with a workspace folder as well, and collects log lines
 * through the log sink. Later tests check that the kept descriptions always equal a fresh resolve,
 * that a held rescan delays changes, and the bounds on LAN saves: node count, remote entry count,
 * name bytes and total bytes.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/graph/resolve.hpp"
#include "daemon/graph/store.hpp"
#include "daemon/server/graph_methods.hpp"
#include "daemon/server/stderr_log.hpp"
#include "daemon/workspace/library.hpp"
#include "daemon/workspace/workspace.hpp"
#include "temp_files.hpp"

namespace mirel::daemon::server {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using proto::RpcError;

Json parse(const std::string& text) { return policy::Document::parse(text).value().take(); }
std::string compact(const Json& v) { return policy::write_compact(v).value(); }

// Rules the table fixes for same_json: numbers compare by value across signed, unsigned and
// floating forms without wrapping, object member order is ignored, array order counts, and
// strings, numbers, booleans and null never equal each other.
TEST(SameJson, TableOfPairs) {
  struct Case {
    Json a, b;
    bool same;
  };
  const Case cases[] = {
      {parse("440"), parse("440.0"), true},
      {Json(std::int64_t{1}), Json(std::uint64_t{1}), true},        // signed against unsigned
      {Json(std::int64_t{-1}), Json(UINT64_MAX), false},            // never equal by wrapping
      {Json(std::int64_t{-3}), parse("-3.0"), true},
      {parse("1.5"), parse("1"), false},
      {parse(R"({"a": 1, "b": [1, {"c": 2}]})"), parse(R"({"b": [1.0, {"c": 2}], "a": 1})"), true},
      {parse(R"({"a": 1})"), parse(R"({"a": 1, "b": 2})"), false},  // a member missing
      {parse(R"({"a": 1, "b": 2})"), parse(R"({"a": 1, "c": 2})"), false},
      {parse("[1, 2]"), parse("[2, 1]"), false},                    // arrays keep their order
      {parse("[[1]]"), parse("[[1], []]"), false},
      {parse(R"("1")"), parse("1"), false},
      {parse("0"), parse("false"), false},
      {parse("null"), parse("false"), false},
      {parse("null"), parse("null"), true},
      {parse("{}"), parse("[]"), false},
  };
  // Each pair is checked both ways round, so the comparison must be symmetric.
  for (const Case& c : cases) {
    EXPECT_EQ(same_json(c.a, c.b), c.same) << compact(c.a) << " vs " << compact(c.b);
    EXPECT_EQ(same_json(c.b, c.a), c.same) << compact(c.b) << " vs " << compact(c.a);
  }
}

// Single letters are accepted in either case, but "bypass" only in lower case; any other text is
// invalid_params, with the bad text appended to the detail.
TEST(ParseSlot, NamesAndRefusal) {
  EXPECT_EQ(parse_slot("a").value(), engine::Slot::a);
  EXPECT_EQ(parse_slot("A").value(), engine::Slot::a);
  EXPECT_EQ(parse_slot("B").value(), engine::Slot::b);
  EXPECT_EQ(parse_slot("bypass").value(), engine::Slot::bypass);
  for (const char* bad : {"BYPASS", "Bypass", " a", "", "c"}) {
    auto r = parse_slot(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), RpcError(proto::ErrorCode::invalid_params)
                             .with_detail(std::string("slot は a / b / bypass のいずれか: ") + bad));
  }
}

// One bell biquad at 440 Hz; stored first, it takes id 1 in the tests below.
const std::string kGraph = R"({"spec_version": "0.1.0", "nodes": [{"type": "biquad", "shape": "bell",)"
                           R"( "cutoff_hz": 440, "q": 1, "gain_db": 3}]})";

TEST(CheckSource, SavedDocumentAgainstTheSentOne) {
  graph::Store store;
  ASSERT_TRUE(store.save_graph(std::nullopt, "Peak", parse(kGraph), false).ok());
  // Written with 440.0 and the members in another order: the same graph.
  EXPECT_TRUE(check_source(store, 1,
                           parse(R"({"nodes": [{"gain_db": 3, "q": 1.0, "cutoff_hz": 440.0, "shape": "bell",)"
                                 R"( "type": "biquad"}], "spec_version": "0.1.0"})"))
                  .ok());
  // Leaving out gain_db makes the sent graph differ from stored id 1, so it is refused with
  // invalid_params and the fixed detail.
  auto lacking = check_source(store, 1,
                              parse(R"({"spec_version": "0.1.0", "nodes": [{"type": "biquad", "shape": "bell",)"
                                    R"( "cutoff_hz": 440, "q": 1}]})"));
  ASSERT_FALSE(lacking.ok());
  EXPECT_EQ(lacking.error(),
            RpcError(proto::ErrorCode::invalid_params)
                .with_detail("source が指すものと graph の中身が違う（source: {\"graph\":1}）。台帳のものを載せるなら "
                             "graph.list が返した graph をそのまま送る。別物を載せるなら source を省く"));
  // An id that was never stored fails with 1016, which is checked before any comparison.
  auto unknown = check_source(store, 7, parse(kGraph));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, 1016);
}

// The library methods in memory (no workspace) and with a real folder.
class GraphLibrary : public testing::TestWithParam<bool> {
 protected:
  // The sink is installed for both parameters; only the folder variant makes a directory, named
  // with the process id and cleared first.
  void SetUp() override {
    set_log_sink([this](std::string_view l) { logged_.emplace_back(l); });
    if (!GetParam()) return;
    dir_ = fs::temp_directory_path() / ("mirel-graph-methods-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    ws_ = workspace::Workspace::open(dir_).value();
  }
  void TearDown() override {
    set_log_sink(nullptr);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Null when no folder was opened; the methods then work on the store alone.
  workspace::Workspace* ws() { return ws_.get(); }

  // One call by method name, as the router would make it.
  MethodResult call(const std::string& method, const std::string& params, bool remote = false) {
    // An empty params string becomes default Params; only graph.save takes the remote flag.
    const Params p = params.empty() ? Params{} : Params{parse(params)};
    if (method == "graph.list") return graph_list(store_, ws());
    if (method == "graph.save") return graph_save(p, store_, ws(), remote);
    if (method == "graph.rename") return graph_rename(p, store_, ws());
    if (method == "graph.forget_saved") return graph_forget_saved(p, store_, ws());
    if (method == "graph.drafts") return graph_drafts(ws());
    if (method == "graph.set_draft") return graph_set_draft(p, ws());
    // An unknown method fails the test and returns an empty Json, so the caller's checks go on.
    ADD_FAILURE() << method;
    return Json();
  }

  fs::path dir_;
  std::shared_ptr<workspace::Workspace> ws_;
  graph::Store store_;
  std::vector<std::string> logged_;
};

TEST_P(GraphLibrary, EdgeCasesInOrder) {
  const bool persisted = GetParam();
  struct Step {
    std::string method, params;
    bool remote;
    std::string result;  // compact reply, or "" when an error is expected
    std::int32_t code;
    std::string data;
  };
  const std::string remote_ref = "This operation cannot be performed over remote network connection";
  // The steps depend on their order. Ids 1 and 2 come from the two accepted saves, and the rename
  // acts on 1 while both forgets act on 2. The name is trimmed, so "   " is empty and refused
  // while " Bass Boost " is stored as "Bass Boost". A remote save may not overwrite by id, but
  // "id": null counts as a new save. Drafts are kept only with a folder, and the single-element
  // array ["k"] clears key k.
  const Step steps[] = {
      {"graph.list", "", false, R"({"entries":[]})", 0, ""},
      {"graph.save", R"({"name": "   ", "graph": )" + kGraph + "}", false, "", -32602,
       "name が空。一覧から選ぶ単位なので名前が要る"},
      {"graph.save", R"({"name": "X", "graph": {"nodes": 3}})", false, "", -32602, ""},
      // A graph that does not resolve is not stored (q far out of range).
      {"graph.save", R"({"name": "X", "graph": {"spec_version": "0.1.0", "nodes": [{"type": "biquad",)"
                     R"( "shape": "low_pass", "cutoff_hz": 1000, "q": 5000}]}})",
       false, "", -32602, ""},
      {"graph.save", R"({"name": " Bass Boost ", "graph": )" + kGraph + "}", false,
       R"({"graph_id":1,"name":"Bass Boost"})", 0, ""},
      {"graph.save", R"({"name": "Remote", "graph": )" + kGraph + ", \"id\": 1}", true, "", 1023,
       "graph.save の上書き（id）は LAN からはできない"},
      {"graph.save", R"({"name": "Remote", "graph": )" + kGraph + ", \"id\": null}", true,
       R"({"graph_id":2,"name":"Remote"})", 0, ""},
      {"graph.rename", R"({"target": {"graph": 9}, "name": "Warm"})", false, "", 1016,
       "graph_id 9 は登録されていない"},
      {"graph.rename", R"({"target": {"graph": 1}, "name": "Warm"})", false, R"({"name":"Warm"})", 0, ""},
      {"graph.forget_saved", R"({"graph_id": 2})", false, "{}", 0, ""},
      {"graph.forget_saved", R"({"graph_id": 2})", false, "", 1016, "graph_id 2 は登録されていない"},
      {"graph.set_draft", R"({"key": "k", "value": {"x": 1}})", false,
       persisted ? R"({"persisted":true})" : R"({"persisted":false})", 0, ""},
      {"graph.drafts", "", false,
       persisted ? R"({"drafts":{"k":{"x":1}},"persisted":true})" : R"({"drafts":{},"persisted":false})", 0, ""},
      {"graph.set_draft", R"(["k"])", false, persisted ? R"({"persisted":true})" : R"({"persisted":false})", 0,
       ""},
      {"graph.drafts", "", false,
       persisted ? R"({"drafts":{},"persisted":true})" : R"({"drafts":{},"persisted":false})", 0, ""},
  };
  // An empty result expects an error; an empty data string leaves the error data unchecked.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.method + " " + s.params);
    const MethodResult r = call(s.method, s.params, s.remote);
    if (!s.result.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message << " " << (r.error().data ? compact(*r.error().data) : "");
      EXPECT_EQ(compact(r.value()), s.result);
      continue;
    }
    ASSERT_FALSE(r.ok()) << compact(r.value());
    EXPECT_EQ(r.error().code, s.code);
    if (!s.data.empty()) {
      EXPECT_EQ(*r.error().data, s.data);
    }
  }
  // One entry left, renamed; the refused saves stored nothing.
  const Json listed = call("graph.list", "").value()["entries"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "Warm");
  EXPECT_EQ(listed[0]["source"], parse(R"({"graph": 1})"));
  EXPECT_EQ(listed[0]["graph"], parse(kGraph));
  EXPECT_EQ(listed[0]["nonlinear"], false);
  EXPECT_EQ(listed[0]["nodes"].size(), 1u);
  EXPECT_FALSE(listed[0].contains("origin"));
  EXPECT_FALSE(listed[0].contains("broken"));
  // Without a folder an entry has no logical name, so it is null.
  if (!persisted) {
    EXPECT_TRUE(listed[0]["logical"].is_null());
    return;
  }
  // The folder follows the library: the rename moved the file, the forget removed one.
  EXPECT_EQ(listed[0]["logical"], "warm");
  EXPECT_TRUE(fs::exists(dir_ / "graphs" / "warm.json"));
  EXPECT_FALSE(fs::exists(dir_ / "graphs" / "bass-boost.json"));
  EXPECT_FALSE(fs::exists(dir_ / "graphs" / "remote.json"));
  EXPECT_EQ(parse(slurp(dir_ / "graphs" / "warm.json"))["name"], "Warm");
  // The whole sequence, including the refusals, wrote nothing to the log.
  EXPECT_TRUE(logged_.empty());
}

TEST_P(GraphLibrary, RemoteOriginAndBrokenEntriesInTheList) {
  ASSERT_TRUE(call("graph.save", R"({"name": "Phone", "graph": {"spec_version": "0.1.0", "nodes": [)"
                                 R"({"type": "waveshaper", "shape": "tanh", "drive_db": 0}]}})",
                   true)
                  .ok());
  // A document that no longer reads: kept and listed as stored, marked broken.
  const Json stale = parse(R"({"spec_version": "0.1.0", "nodes": [{"coefficients": "room"}]})");
  // Saving straight into the store skips the method's resolve check, which is how a document that
  // does not read gets in.
  ASSERT_TRUE(store_.save_graph(std::nullopt, "Room", stale, false).ok());
  const Json entries = call("graph.list", "").value()["entries"];
  ASSERT_EQ(entries.size(), 2u);
  // Entries come in id order; the LAN save is marked remote, and its waveshaper makes it
  // nonlinear.
  EXPECT_EQ(entries[0]["origin"], "remote");
  EXPECT_EQ(entries[0]["nonlinear"], true);
  // A broken entry keeps its stored graph as is, with a non-empty reason, no nodes and nonlinear
  // false.
  const Json& broken = entries[1];
  EXPECT_TRUE(broken["broken"].is_string());
  EXPECT_FALSE(broken["broken"].get<std::string>().empty());
  EXPECT_EQ(broken["nodes"], Json::array());
  EXPECT_EQ(broken["nonlinear"], false);
  EXPECT_EQ(broken["graph"], stale);

  // A broken library lock lists nothing, without an error.
  graph::Store poisoned;
  ASSERT_TRUE(poisoned.save_graph(std::nullopt, "X", parse(kGraph), false).ok());
  {
    // The guard is moved out of the result and destroyed while the exception unwinds. The test
    // then expects graph_list on this store to reply with no entries.
    auto held = poisoned.lock();
    try {
      auto inner = std::move(held).value();
      throw std::runtime_error("fails while holding the library");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_EQ(compact(graph_list(poisoned, ws()).value()), R"({"entries":[]})");
}

// The list as it would be written if every entry were read and resolved
// afresh, which is what the kept descriptions must always give.
std::string fresh_list(graph::Store& store, workspace::Workspace* ws) {
  // Recomputes everything from the stored documents. Each entry's base comes from
  // write_library_entry, with the logical name if a folder is open. Nodes and nonlinear come from
  // describe_document, and broken is set only when resolving failed and removed otherwise.
  const std::vector<graph::SavedGraph> saved = store.list_graphs().value();
  Json entries = Json::array();
  for (const auto& g : saved) {
    Json e = graph::write_library_entry(graph::LibraryEntry{g, ws ? ws->logical(g.id) : std::nullopt});
    const graph::Description d = graph::describe_document(g.graph, graph::describe_graph);
    if (d.broken) {
      e["broken"] = *d.broken;
    } else {
      e.erase("broken");
    }
    e["nodes"] = d.nodes;
    e["nonlinear"] = d.nonlinear;
    entries.push_back(std::move(e));
  }
  return compact(Json{{"entries", std::move(entries)}});
}

TEST_P(GraphLibrary, KeptDescriptionsFollowEveryChange) {
  const std::string linear = kGraph;
  const std::string shaped = R"({"spec_version": "0.1.0", "nodes": [{"type": "gain", "gain_db": -1},)"
                             R"( {"type": "waveshaper", "shape": "tanh", "drive_db": 6}]})";
  // Each step is a method, its params and its origin; "remote" is passed as the remote flag.
  const std::string steps[][3] = {
      {"graph.save", R"({"name": "Warm", "graph": )" + linear + "}", "local"},
      {"graph.save", R"({"name": "Phone", "graph": )" + shaped + "}", "remote"},
      {"graph.save", R"({"name": "Tube", "graph": )" + shaped + "}", "local"},
      // A new document under an old id: its description goes with it.
      {"graph.save", R"({"id": 1, "name": "Warm", "graph": )" + shaped + "}", "local"},
      {"graph.save", R"({"id": 2, "name": "Phone", "graph": )" + linear + "}", "local"},
      {"graph.rename", R"({"target": {"graph": 3}, "name": "Valve"})", "local"},
      {"graph.forget_saved", R"({"graph_id": 1})", "local"},
  };
  // After every change the list must equal a fresh resolve of the store, so no stale description
  // survives a save over an id, a rename or a forget.
  for (const auto& step : steps) {
    SCOPED_TRACE(step[0] + " " + step[1]);
    ASSERT_TRUE(call(step[0], step[1], step[2] == "remote").ok());
    const std::string listed = compact(call("graph.list", "").value());
    EXPECT_EQ(listed, fresh_list(store_, ws()));
    EXPECT_EQ(compact(call("graph.list", "").value()), listed);  // and the same on every call
  }
  // Id 1 is forgotten, which leaves Phone (id 2, saved over with the linear graph) and Valve (id
  // 3, renamed from Tube, still shaped).
  const Json entries = call("graph.list", "").value()["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["nonlinear"], false);  // "Phone", now linear
  EXPECT_EQ(entries[1]["nonlinear"], true);
  EXPECT_EQ(entries[1]["name"], "Valve");

  // A stored document that no longer reads, put in directly as a merge does.
  ASSERT_TRUE(store_.save_graph(std::nullopt, "Room", parse(R"(["0.1.0", [["fir", "hall"]]])"), false).ok());
  // The list stays equal to a fresh resolve even for a document that does not read.
  EXPECT_EQ(compact(call("graph.list", "").value()), fresh_list(store_, ws()));
  // Only the folder variant has files to edit and rescan.
  if (!GetParam()) return;

  // A rescan after the files were edited by hand replaces documents, and
  // their descriptions with them.
  std::ofstream(dir_ / "graphs" / "valve.json")
      << R"({"spec_version": "0.1.0", "kind": "graph-bundle", "name": "Valve", "requires": [],)"
         R"( "graph": )" << linear << "}";
  std::ofstream(dir_ / "graphs" / "added.json")
      << R"({"spec_version": "0.1.0", "kind": "graph-bundle", "name": "Added", "requires": [],)"
         R"( "graph": )" << shaped << "}";
  // The ingest rereads the folder: valve.json is now linear and added.json is new, so there are
  // four entries, with the new file last in id order.
  workspace::ingest(*ws_, store_);
  const std::string rescanned = compact(call("graph.list", "").value());
  EXPECT_EQ(rescanned, fresh_list(store_, ws()));
  const Json after = parse(rescanned)["entries"];
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[1]["name"], "Valve");
  EXPECT_EQ(after[1]["nonlinear"], false);
  EXPECT_EQ(after[3]["name"], "Added");
  EXPECT_EQ(after[3]["nonlinear"], true);
}

// A rescan holds the graph files while it reads them into the library: a
// save, a rename or a forget changes neither the library nor a file until
// the rescan is done, so the rescan cannot bring back what it replaced.
TEST_P(GraphLibrary, ChangesWaitForARescanInProgress) {
  if (!GetParam()) GTEST_SKIP() << "only a folder is rescanned";
  ASSERT_TRUE(call("graph.save", R"({"name": "Keep", "graph": )" + kGraph + "}").ok());
  const std::pair<std::string, std::string> changes[] = {
      {"graph.save", R"({"id": 1, "name": "Keep", "graph": {"spec_version": "0.1.0", "nodes": []}})"},
      {"graph.rename", R"({"target": {"graph": 1}, "name": "Moved"})"},
      {"graph.forget_saved", R"({"graph_id": 1})"},
  };
  for (const auto& [method, params] : changes) {
    SCOPED_TRACE(method);
    const std::string before = compact(call("graph.list", "").value());
    const auto files = test::folder_names(dir_ / "graphs");
    // While this guard is held, the change thread blocks. The 50 ms sleep gives it time to reach
    // the wait, and the list and the folder's file names must stay as before until unlock.
    auto rescan = ws_->hold_graph_files();
    std::optional<MethodResult> outcome;
    // Method and params are copied into the thread; outcome is written by the thread and read only
    // after join.
    std::thread change([&, m = method, p = params] { outcome.emplace(call(m, p)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(compact(call("graph.list", "").value()), before);
    EXPECT_EQ(test::folder_names(dir_ / "graphs"), files);
    rescan.unlock();
    change.join();
    ASSERT_TRUE(outcome && outcome->ok());
    EXPECT_NE(compact(call("graph.list", "").value()), before);
  }
  // The last change forgot id 1, so no graph file is left.
  EXPECT_TRUE(test::folder_names(dir_ / "graphs").empty());
}

// Names the two runs by whether a folder is opened.
INSTANTIATE_TEST_SUITE_P(InMemoryAndOnDisk, GraphLibrary, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Workspace" : "NoWorkspace"; });

TEST(GraphLibraryList, ResolvesEachDocumentOnceWhenStored) {
  int described = 0;
  // The store resolves each document through this callback, so described counts the resolves the
  // store makes.
  graph::Store store([&described](const graph::GraphSpec& g) {
    ++described;
    return graph::describe_graph(g);
  });
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(store.save_graph(std::nullopt, "g" + std::to_string(i), parse(kGraph), false).ok());
  ASSERT_TRUE(store.rename_graph(2, "renamed").ok());
  // Three saves resolved once each, and neither the rename nor the listing resolved again.
  EXPECT_EQ(described, 3);
  const std::string first = compact(graph_list(store, nullptr).value());
  EXPECT_EQ(compact(graph_list(store, nullptr).value()), first);
  EXPECT_EQ(described, 3);
  // A save through the method resolves once, for its check, and hands the
  // outcome on.
  ASSERT_TRUE(graph_save(Params{parse(R"({"name": "x", "graph": )" + kGraph + "}")}, store, nullptr, false).ok());
  EXPECT_EQ(described, 3);
  // fresh_list calls describe_graph directly, not through the store's callback, so it leaves the
  // count alone.
  EXPECT_EQ(compact(graph_list(store, nullptr).value()), fresh_list(store, nullptr));
}

// A graph of `n` gain nodes in the array form.
std::string gains(std::size_t n) {
  // For n = 2 the params are {"name": "g", "graph": ["0.1.0", [["gain", -1],["gain", -1]]]}.
  std::string nodes;
  for (std::size_t i = 0; i < n; ++i) nodes += (i ? "," : "") + std::string(R"(["gain", -1])");
  return R"({"name": "g", "graph": ["0.1.0", [)" + nodes + "]]}";
}

TEST(GraphLibraryLan, SavesFromTheLanAreBounded) {
  graph::Store store;
  auto save = [&store](const std::string& params, bool remote) {
    return graph_save(Params{parse(params)}, store, nullptr, remote);
  };
  const std::string too_large = "LAN から保存できるグラフは 256 ノードまで（送られたのは 257 ノード）";
  const std::string full = "LAN から保存したグラフが上限の 128 本に達した。ホストのアプリで要らないものを消してから保存する";
  auto expect_refused = [](const MethodResult& r, const std::string& data) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), RpcError(proto::ErrorCode::remote_not_allowed).with_detail(data));
  };

  // One node over the bound from the LAN is refused before anything is stored.
  expect_refused(save(gains(kLanGraphNodes + 1), true), too_large);
  EXPECT_EQ(store.list_graphs()->size(), 0u);
  ASSERT_TRUE(save(gains(kLanGraphNodes), true).ok());
  // The host app's own saves are not bounded.
  ASSERT_TRUE(save(gains(kLanGraphNodes + 1), false).ok());

  // Remote entries, whether saved now or merged from the folder, count
  // against the limit; local ones do not.
  for (std::size_t i = 1; i < kLanRemoteGraphs - 1; ++i)
    ASSERT_TRUE(store.save_graph(std::nullopt, "r", parse(R"(["0.1.0", []])"), true).ok());
  // Remote entries now number exactly kLanRemoteGraphs: the one saved at the node bound, the
  // kLanRemoteGraphs − 2 merged entries and this one.
  ASSERT_TRUE(save(gains(1), true).ok());
  const auto held = store.list_graphs()->size();
  expect_refused(save(gains(1), true), full);
  EXPECT_EQ(store.list_graphs()->size(), held);
  // A local save still goes through when the remote count is full.
  ASSERT_TRUE(save(gains(1), false).ok());
  // The refused save used no id: the next one follows the last stored.
  const std::uint32_t last = store.list_graphs()->back().id;
  ASSERT_TRUE(graph_forget_saved(Params{parse(R"({"graph_id": 1})")}, store, nullptr).ok());
  const auto again = save(gains(1), true);
  ASSERT_TRUE(again.ok());
  // The entry forgotten was a remote one, so its slot takes exactly one more LAN save before the
  // next refusal.
  EXPECT_EQ(again.value()["graph_id"], last + 1);
  expect_refused(save(gains(1), true), full);
}

TEST(GraphLibraryLan, NamesFromTheLanAreBoundedInBytes) {
  graph::Store store;
  auto save = [&store](const std::string& name, bool remote) {
    Json p = parse(gains(1));
    p["name"] = name;
    return graph_save(Params{p}, store, nullptr, remote);
  };
  // 86 characters of three bytes make 258 bytes, over kLanGraphName; the refusal reports bytes,
  // not characters.
  std::string kana;  // 86 characters of three bytes each
  for (int i = 0; i < 86; ++i) kana += "あ";
  const struct {
    std::string name;
    std::size_t refused_bytes;  // 0 when stored
  } cases[] = {
      {std::string(kLanGraphName, 'n'), 0},
      {" \u3000" + std::string(kLanGraphName, 'n') + " \n", 0},  // counted as stored, trimmed
      {std::string(kLanGraphName + 1, 'n'), kLanGraphName + 1},
      {kana, 258},
  };
  // Counts the stored entries; both accepted names store the same trimmed name, so duplicate names
  // are allowed.
  std::size_t held = 0;
  for (const auto& c : cases) {
    const auto r = save(c.name, true);
    if (c.refused_bytes == 0) {
      ASSERT_TRUE(r.ok()) << c.name.size();
      EXPECT_EQ(r.value()["name"], std::string(kLanGraphName, 'n'));
      ++held;
    } else {
      ASSERT_FALSE(r.ok()) << c.name.size();
      EXPECT_EQ(r.error(), RpcError(proto::ErrorCode::remote_not_allowed)
                               .with_detail("LAN から保存するグラフの名前は UTF-8 で 256 バイトまで（送られたのは " +
                                            std::to_string(c.refused_bytes) + " バイト）"));
    }
    EXPECT_EQ(store.list_graphs()->size(), held);
  }
  // The host app names graphs as it likes.
  const std::string long_name(100000, 'h');
  const auto mine = save(long_name, false);
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(mine.value()["name"], long_name);
}

TEST(GraphLibraryLan, BytesHeldFromTheLanHaveABudget) {
  graph::Store store;
  const Json doc = parse(R"(["0.1.0", []])");
  // A remote entry is charged its compact document plus its name, so with two-byte names each save
  // costs `each` bytes and the budget holds three.
  const std::size_t each = compact(doc).size() + 2;  // the document and a two-byte name
  graph::Store::SaveOptions lan;
  lan.remote = true;
  lan.remote_bytes_limit = 3 * each;
  auto lan_save = [&](const std::string& name) { return store.save_graph(std::nullopt, name, doc, lan); };

  ASSERT_TRUE(lan_save("r1").ok());
  // Entries of remote origin count however they came (here merged from the
  // folder, with no limit); the host app's own do not.
  ASSERT_TRUE(store.save_graph(std::nullopt, "r2", doc, true).ok());
  ASSERT_TRUE(store.save_graph(std::nullopt, std::string(5000, 'h'), doc, false).ok());
  // r1, r2 and r3 now fill the budget exactly, so r4 is refused with stored bytes equal to the
  // limit.
  ASSERT_TRUE(lan_save("r3").ok());
  const auto refused = lan_save("r4");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), RpcError(proto::ErrorCode::remote_not_allowed)
                                 .with_detail("LAN から保存したグラフは合計 " + std::to_string(3 * each) +
                                              " バイトまで（保存済み " + std::to_string(3 * each) +
                                              " バイト、送られたのは " + std::to_string(each) +
                                              " バイト）。ホストのアプリで要らないものを消してから保存する"));
  // Four entries: r1, r2, the local one and r3.
  EXPECT_EQ(store.list_graphs()->size(), 4u);
  // Forgetting one makes room for one of the same size, not a larger one.
  ASSERT_TRUE(store.forget_graph(1).ok());
  EXPECT_FALSE(lan_save("r44").ok());
  ASSERT_TRUE(lan_save("r4").ok());
}

TEST(GraphLibraryMerged, ACoefficientReferenceFromTheFolderListsAsBroken) {
  const fs::path dir = fs::temp_directory_path() / ("mirel-graph-merged-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // Discards the log lines the ingest writes about the broken file.
  set_log_sink([](std::string_view) {});
  auto ws = workspace::Workspace::open(dir).value();
  std::ofstream(dir / "graphs" / "room.json")
      << R"({"spec_version": "0.1.0", "kind": "graph-bundle", "name": "Room", "requires": [],)"
         R"( "graph": {"spec_version": "0.1.0", "nodes": [{"type": "gain", "gain_db": 1, "coefficients": "hall"}]}})";
  graph::Store store;
  // The merge keeps the file but counts it as broken, because its node carries a coefficients
  // reference.
  const auto report = workspace::ingest(*ws, store);
  EXPECT_EQ(report.broken, 1u);
  const Json entries = graph_list(store, ws.get()).value()["entries"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["logical"], "room");
  EXPECT_TRUE(entries[0].contains("broken"));
  EXPECT_EQ(entries[0]["nodes"], Json::array());
  set_log_sink(nullptr);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mirel::daemon::server
