// What a user's workspace files look like after the methods that write them,
// in situations where a careless writer loses data or answers the opposite
// of what happened: the files on disk afterwards (byte for byte), the
// replies, the lines printed, and what the next start-up finds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/engine/engine.hpp"
#include "daemon/engine/playback.hpp"
#include "daemon/server/router.hpp"
#include "daemon/server/stderr_log.hpp"
#include "daemon/workspace/library.hpp"
#include "daemon/workspace/workspace.hpp"
#include "temp_files.hpp"

namespace mirel::daemon::server {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

// Takes the parsed value without checking it, so every params text and expected reply given in
// this file must be valid JSON.
Json parse(const std::string& text) { return policy::Document::parse(text).value().take(); }
std::string compact(const Json& v) { return policy::write_compact(v).value(); }
// Joins `n` copies of `s`; for example times("gr-e-", 49) + "gr-e" is 49 × 5 + 4 = 249 characters,
// one short of the 250 the long ASCII name is cut to.
std::string times(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A graph with no nodes, so each saved file differs only in its name line.
const std::string kGraph = R"({"spec_version": "0.1.0", "nodes": []})";

// The saved form of kGraph under a display name.
std::string bundle(const std::string& name) {
  // Written out by hand because files on disk are compared byte for byte: two-space indent, no
  // final newline, and the graph's members in sorted order ("nodes" before "spec_version"), unlike
  // kGraph. The name goes in unescaped, so it must need no JSON escaping.
  return "{\n  \"spec_version\": \"0.1.0\",\n  \"kind\": \"graph-bundle\",\n  \"name\": \"" + name +
         "\",\n  \"requires\": [],\n  \"graph\": {\n    \"nodes\": [],\n    \"spec_version\": \"0.1.0\"\n  }\n}";
}

// Params for "graph.save" with no id; like `bundle`, the name is inserted as is.
std::string save(const std::string& name) { return R"({"name": ")" + name + R"(", "graph": )" + kGraph + "}"; }

// One method call and the reply expected from it. A "graph.list" reply is compared as its [[name,
// logical]] pairs.
struct Call {
  std::string method, params;
  std::string reply;  // compact result
};

// Fields are filled by position in the table below, so their order matters. The full-disk case
// passes SIZE_MAX for flush_fails_from and then 3 and 9 for full_from and full_until.
struct Situation {
  std::string what;
  std::map<std::string, std::string> before;  // files under the root
  std::vector<Call> calls;
  // An index into `calls`; SIZE_MAX means the folder flush never fails.
  std::size_t flush_fails_from = SIZE_MAX;  // calls from this one on find the folder flush failing
  std::map<std::string, std::string> after;  // every file under the root afterwards
  std::vector<std::string> lines;            // printed, the root shown as "$"
  std::string next;                          // what the next start-up finds (see `next_start`)
  // Calls in [full_from, full_until) find every file write failing, as on a full disk.
  std::size_t full_from = SIZE_MAX, full_until = SIZE_MAX;
};

class WorkspaceFiles : public testing::Test {
 protected:
  // Every line the daemon logs is collected in lines_, so each situation can check exactly what
  // was printed.
  void SetUp() override {
    base_ = test::fresh_test_dir("wsf");
    set_log_sink([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override {
    // The sink is reset before the folder is removed, so nothing logged later reaches this fixture
    // once it is gone.
    set_log_sink(nullptr);
    fs::remove_all(base_);
  }

  // The daemon's start-up: open, ingest with the summary, read the playback file.
  std::shared_ptr<engine::Engine> start(const fs::path& root, const workspace::FileOps& ops) {
    auto engine = std::make_shared<engine::Engine>();
    auto ws = workspace::Workspace::open(root, ops).value();
    // Order as at start-up: the library is filled from the folder first, then the playback file is
    // read, and only then does the engine own the workspace. The summary line (summary0) is
    // printed here, so it is first in every situation's lines.
    workspace::ingest_at_start_up(*ws, engine->store, false);
    *engine->playback.lock() = engine::playback::read_at_start_up(*ws);
    engine->workspace = std::move(ws);
    return engine;
  }
  MethodResult call(const std::shared_ptr<engine::Engine>& engine, const std::string& method,
                    const std::string& params) {
    // Empty params send a request with no params member at all, as "graph.list" and "graph.drafts"
    // are called.
    proto::Request r;
    r.method = method;
    if (!params.empty()) r.params = parse(params);
    return dispatch(r, engine, connection_, shutdown_);
  }
  // [[name, logical]] of a "graph.list" reply.
  static Json names_listed(const Json& listed) {
    // Keeps just the name and the file stem of each entry; a graph whose file never reached the
    // disk shows null as its logical name.
    Json graphs = Json::array();
    for (const auto& e : listed["entries"]) graphs.push_back(Json::array({e["name"], e["logical"]}));
    return graphs;
  }
  // {"drafts", "graphs": [[name, logical]], "problems", "settings"} as a
  // fresh start finds them.
  std::string next_start(const fs::path& root) {
    // A second engine on the same folder with the real file operations, so nothing injected
    // carries over; it shows what survived on disk, not what the first engine holds in memory.
    auto engine = start(root, workspace::FileOps::system());
    Json out = Json::object();
    out["graphs"] = names_listed(call(engine, "graph.list", "").value());
    out["drafts"] = call(engine, "graph.drafts", "").value()["drafts"];
    out["problems"] = engine->workspace->status_json()["restored"]["problems"];
    out["settings"] = call(engine, "playback.get", "").value()["settings"];
    return relative(compact(out), root);
  }
  static std::string relative(std::string s, const fs::path& root) {
    const std::string r = root.string();
    // Replaces each occurrence of the root path with "$": for example "<root>/graphs/warm.json"
    // becomes "$/graphs/warm.json", so expectations do not depend on the temporary folder.
    for (std::size_t at; (at = s.find(r)) != std::string::npos;) s.replace(at, r.size(), "$");
    return s;
  }
  static std::map<std::string, std::string> files(const fs::path& root) {
    // Only regular files are listed, keyed by their path relative to the root, so empty folders
    // such as the pre-made drafts folder never appear in `after`.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = slurp(e.path());
    return out;
  }

  fs::path base_;
  std::vector<std::string> lines_;
  ConnectionState connection_;
  ShutdownFlag shutdown_{false};
};

TEST_F(WorkspaceFiles, EachSituationKeepsTheDataAndTellsWhatHappened) {
  // The 300-character name is kept whole inside the file, while its file stem is cut to 250
  // characters.
  const std::string a300 = times("a", 300), a250 = times("a", 250);
  // Only ASCII letters and digits survive into a file name: the slug of a
  // long multi-byte name is cut like any other, the name in the file is not.
  const std::string grusse = times("grüße ", 59) + "grüße";
  // Each "grüße " becomes "gr-e-", since a run of characters that are not ASCII letters or digits
  // turns into one "-". Cut to 250 characters, the stem would end in "-"; the expected stem lacks
  // it and is 249 characters long.
  const std::string grusse_stem = times("gr-e-", 49) + "gr-e";
  // Both names share their first 300 characters, so their cut stems collide. The second gets "-2",
  // with its stem shortened to 248 characters so that the whole stem is still 250.
  const std::string c_one = times("c", 300) + " one", c_two = times("c", 300) + " two";
  const std::string bad_drafts = "{\n  \"a\": 1,\n}";
  const std::string summary0 = "作業フォルダ: $（グラフ 0 / リサンプル設計 0）";
  const std::string empty_next = R"({"drafts":{},"graphs":[],"problems":[],"settings":{}})";
  // Error 5 is the EIO that ops.fsync reports for a folder while `failing` is set.
  const std::string unflushed = "作業フォルダへ保存できない: $/graphs/warm.json: Input/output error (os error 5)";
  const std::string dac = R"({"chain":[],"chain_missing":[],"muted":false,"persisted":true,"settings":{"output":"DAC"}})";
  const std::string set_dac = R"({"settings": {"output": "DAC"}})";
  const std::string dac_file = "{\n  \"settings\": {\n    \"output\": \"DAC\"\n  }\n}";
  // Error 28 is the ENOSPC that ops.write reports while `full` is set.
  const std::string full = "No space left on device (os error 28)";

  const Situation situations[] = {
      {"a long ASCII name",
       {},
       {{"graph.save", save(a300), R"({"graph_id":1,"name":")" + a300 + "\"}"}},
       SIZE_MAX,
       {{"graphs/" + a250 + ".json", bundle(a300)}},
       {summary0},
       R"({"drafts":{},"graphs":[[")" + a300 + "\",\"" + a250 + R"("]],"problems":[],"settings":{}})"},
      {"a long multi-byte name",
       {},
       {{"graph.save", save(grusse), R"({"graph_id":1,"name":")" + grusse + "\"}"}},
       SIZE_MAX,
       {{"graphs/" + grusse_stem + ".json", bundle(grusse)}},
       {summary0},
       R"({"drafts":{},"graphs":[[")" + grusse + "\",\"" + grusse_stem + R"("]],"problems":[],"settings":{}})"},
      {"long names that are the same once cut",
       {},
       {{"graph.save", save(c_one), R"({"graph_id":1,"name":")" + c_one + "\"}"},
        {"graph.save", save(c_two), R"({"graph_id":2,"name":")" + c_two + "\"}"},
        // Saved again under the same name: the file keeps its name.
        {"graph.save", R"({"id": 1, "name": ")" + c_one + R"(", "graph": )" + kGraph + "}",
         R"({"graph_id":1,"name":")" + c_one + "\"}"}},
       SIZE_MAX,
       {{"graphs/" + times("c", 250) + ".json", bundle(c_one)},
        {"graphs/" + times("c", 248) + "-2.json", bundle(c_two)}},
       {summary0},
       // Read back in file-name order: "-" sorts before ".".
       R"({"drafts":{},"graphs":[[")" + c_two + "\",\"" + times("c", 248) + R"(-2"],[")" + c_one + "\",\"" +
           times("c", 250) + R"("]],"problems":[],"settings":{}})"},
      {"the folder flush fails after a rename",
       {},
       {{"graph.save", save("Bass Boost"), R"({"graph_id":1,"name":"Bass Boost"})"},
        {"graph.rename", R"({"target": {"graph": 1}, "name": "Warm"})", R"({"name":"Warm"})"},
        // The id is bound to the file that holds it, whatever the flush said.
        {"graph.list", "", R"([["Warm","warm"]])"}},
       1,
       {{"graphs/warm.json", bundle("Warm")}},
       {summary0, unflushed},
       R"({"drafts":{},"graphs":[["Warm","warm"]],"problems":[],"settings":{}})"},
      {"an unreadable drafts file, then a draft",
       {{"drafts/graph-drafts.json", bad_drafts}},
       {{"graph.set_draft", R"({"key": "b", "value": 2})", R"({"persisted":true})"},
        {"graph.drafts", "", R"({"drafts":{"b":2},"persisted":true})"}},
       SIZE_MAX,
       {{"drafts/graph-drafts.json", "{\n  \"b\": 2\n}"}, {"drafts/graph-drafts.unreadable.json", bad_drafts}},
       {summary0, "  ⚠️ $/drafts/graph-drafts.json: trailing comma at line 3 column 1"},
       R"({"drafts":{"b":2},"graphs":[],"problems":[],"settings":{}})"},
      {"an unreadable drafts file beside an earlier copy",
       {{"drafts/graph-drafts.json", "[1]"}, {"drafts/graph-drafts.unreadable.json", "old"}},
       {{"graph.set_draft", R"({"key": "b", "value": 2})", R"({"persisted":true})"},
        {"workspace.rescan", "",
         R"({"restored":{"added":0,"broken":0,"graphs":0,"problems":["$/drafts/graph-drafts.unreadable-2.json: )"
         R"(invalid type: sequence, expected a map at line 1 column 3"],"resample":0},"root":"$"})"}},
       SIZE_MAX,
       {{"drafts/graph-drafts.json", "{\n  \"b\": 2\n}"},
        {"drafts/graph-drafts.unreadable.json", "old"},
        {"drafts/graph-drafts.unreadable-2.json", "[1]"}},
       {summary0, "  ⚠️ $/drafts/graph-drafts.json: invalid type: sequence, expected a map at line 1 column 3"},
       R"({"drafts":{"b":2},"graphs":[],"problems":[],"settings":{}})"},
      {"an unreadable playback file beside an earlier copy",
       {{"playback.json", R"({"settings": {"volume": 3}})"}, {"playback.unreadable.json", "old"}},
       {{"playback.get", "", R"({"chain":[],"chain_missing":[],"muted":false,"persisted":true,"settings":{}})"},
        {"playback.set", set_dac, dac}},
       SIZE_MAX,
       {{"playback.json", dac_file},
        {"playback.unreadable.json", "old"},
        {"playback.unreadable-2.json", R"({"settings": {"volume": 3}})"}},
       {summary0,
        "作業フォルダへ保存できない: $/playback.json を読めない（unknown field `volume`, expected one of `input`, "
        "`output`, `exit_rate_hz`, `convert_pcm_family`, `sdm`, `partition`, `precision`, `resample` at line 1 "
        "column 22）。$/playback.unreadable-2.json へ退けて、既定から始める"},
       R"({"drafts":{},"graphs":[],"problems":[],"settings":{"output":"DAC"}})"},
      {"a playback file that is not UTF-8",
       {{"playback.json", "{\"settings\": {\"output\": \"\xff\"}}"}},
       {{"playback.set", set_dac, dac}},
       SIZE_MAX,
       {{"playback.json", dac_file}, {"playback.unreadable.json", "{\"settings\": {\"output\": \"\xff\"}}"}},
       {summary0,
        "作業フォルダへ保存できない: $/playback.json を読めない（stream did not contain valid UTF-8）。"
        "$/playback.unreadable.json へ退けて、既定から始める"},
       R"({"drafts":{},"graphs":[],"problems":[],"settings":{"output":"DAC"}})"},
      {"a full disk",
       {},
       {{"graph.save", save("Before"), R"({"graph_id":1,"name":"Before"})"},
        {"graph.set_draft", R"({"key": "d", "value": 1})", R"({"persisted":true})"},
        {"playback.set", set_dac, dac},
        // Full from here: the library stays the authority, the replies say
        // what reached the disk, nothing is left half-written.
        {"graph.save", save("After Full"), R"({"graph_id":2,"name":"After Full"})"},
        {"graph.list", "", R"([["Before","before"],["After Full",null]])"},
        {"graph.set_draft", R"({"key": "e", "value": 2})", R"({"persisted":false})"},
        {"graph.drafts", "", R"({"drafts":{"d":1,"e":2},"persisted":false})"},
        {"playback.set", R"({"settings": {"output": "Full"}})",
         R"({"chain":[],"chain_missing":[],"muted":false,"persisted":false,"settings":{"output":"Full"}})"},
        {"graph.rename", R"({"target": {"graph": 1}, "name": "Renamed"})", R"({"name":"Renamed"})"},
        // Room again: what failed stays unsaved until written again.
        {"graph.list", "", R"([["Renamed","before"],["After Full",null]])"},
        {"playback.get", "",
         R"({"chain":[],"chain_missing":[],"muted":false,"persisted":false,"settings":{"output":"Full"}})"},
        {"graph.set_draft", R"({"key": "f", "value": 3})", R"({"persisted":true})"},
        {"graph.drafts", "", R"({"drafts":{"d":1,"e":2,"f":3},"persisted":true})"},
        {"playback.set", set_dac, dac}},
       SIZE_MAX,
       {{"graphs/before.json", bundle("Before")},
        {"drafts/graph-drafts.json", "{\n  \"d\": 1,\n  \"e\": 2,\n  \"f\": 3\n}"},
        {"playback.json", dac_file}},
       {summary0, "作業フォルダへ保存できない: $/graphs/after-full.json: " + full,
        "作業フォルダへ保存できない: $/drafts/graph-drafts.json: " + full,
        "作業フォルダへ保存できない: $/playback.json: " + full,
        "作業フォルダへ保存できない: $/graphs/renamed.json: " + full},
       R"({"drafts":{"d":1,"e":2,"f":3},"graphs":[["Before","before"]],"problems":[],"settings":{"output":"DAC"}})",
       3,
       9},
      {"a key repeated inside a member the reader ignores",
       {{"playback.json", R"({"settings":{"output":"Speakers"},"x":1,"x":2})"}},
       {{"playback.get", "",
         R"({"chain":[],"chain_missing":[],"muted":false,"persisted":true,"settings":{"output":"Speakers"}})"}},
       SIZE_MAX,
       {{"playback.json", R"({"settings":{"output":"Speakers"},"x":1,"x":2})"}},
       {summary0},
       R"({"drafts":{},"graphs":[],"problems":[],"settings":{"output":"Speakers"}})"},
  };

  // Each situation gets its own numbered folder under base_, so no files carry over from one
  // situation to the next.
  int n = 0;
  for (const Situation& s : situations) {
    SCOPED_TRACE(s.what);
    const fs::path root = base_ / std::to_string(n++);
    fs::create_directories(root / "drafts");
    // The files a situation starts with are written before start-up, so the opening ingest and
    // playback read find them.
    for (const auto& [path, bytes] : s.before) spit(root / path, bytes);
    // Cleared so this situation's lines begin with its own start-up summary.
    lines_.clear();

    // The folder of a written file refuses to be flushed once `failing` is
    // set; no file takes any bytes while `full` is.
    bool failing = false, full = false;
    workspace::FileOps ops = workspace::FileOps::system();
    // While `full`, no byte is written and every write fails, as on a full disk; otherwise the
    // call passes through to ::write.
    ops.write = [&full](int fd, const void* b, size_t n) -> ssize_t {
      if (!full) return ::write(fd, b, n);
      errno = ENOSPC;
      return -1;
    };
    // Only a folder's flush fails; file flushes still succeed. So a renamed file is fully written
    // and only the folder's record of the new name is in doubt.
    ops.fsync = [&failing](int fd) {
      struct stat st {};
      if (failing && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
      }
      return ::fsync(fd);
    };
    // Both flags are false here, so start-up itself always sees working file operations.
    auto engine = start(root, ops);
    for (std::size_t i = 0; i < s.calls.size(); ++i) {
      const Call& c = s.calls[i];
      // Set again before each call from its index; in the full-disk case, calls 3 through 8 find
      // writes failing and call 9, the second "graph.list", has room again.
      failing = i >= s.flush_fails_from;
      full = i >= s.full_from && i < s.full_until;
      const MethodResult r = call(engine, c.method, c.params);
      // Every call must succeed even while the disk fails; the failure must show only in the reply
      // (persisted false, a null logical name) and in the printed lines.
      ASSERT_TRUE(r.ok()) << c.method << ": " << r.error().message;
      // A list is shown as its [[name, logical]] pairs.
      const Json shown = c.method == "graph.list" ? names_listed(r.value()) : r.value();
      // An empty reply skips the comparison for that call.
      if (!c.reply.empty()) {
        EXPECT_EQ(relative(compact(shown), root), c.reply) << c.method << " (call " << i << ")";
      }
    }
    // Reset so that reading the files and the next start-up use working file operations.
    failing = full = false;
    EXPECT_EQ(files(root), s.after);
    std::vector<std::string> printed;
    for (const auto& l : lines_) printed.push_back(relative(l, root));
    EXPECT_EQ(printed, s.lines);
    // Only for the flush-failure situation: the failed flush is printed, yet the workspace status
    // must not report an error, since the file itself was saved.
    if (s.flush_fails_from != SIZE_MAX) {
      EXPECT_FALSE(engine->workspace->status_json().contains("error")) << "nothing failed to save";
    }
    // The next start-up logs its own lines into lines_. Clearing first keeps those apart from the
    // lines checked above, and they are dropped at the next situation's clear.
    lines_.clear();
    // Compared as compact JSON with the root shown as "$"; graphs come back in file-name order.
    EXPECT_EQ(next_start(root), s.next);
  }
}

}  // namespace
}  // namespace mirel::daemon::server
