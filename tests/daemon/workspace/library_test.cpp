/*
 * These tests cover the library side of the workspace. ingest reads the graphs/ and resample/
 * folders into a graph::Store and records a RestoreReport, and the Workspace binds graph ids and
 * design names to file stems. They also check how saves, renames and forgets choose, write and
 * free those stems. The LibraryTest fixture opens a workspace in a fresh folder with ops_ and
 * records every log line. Tests later reassign members of ops_ and expect the open workspace to
 * use the new functions, so failures can be injected mid-test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon/graph/store.hpp"
#include "daemon/server/stderr_log.hpp"
#include "daemon/workspace/library.hpp"
#include "temp_files.hpp"

namespace mirel::daemon::workspace {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;
using policy::Json;

// version is spliced in as raw JSON text, so callers pass a quoted string for a normal version, or
// a bare token such as 0.1 or true to get a non-string version.
std::string bundle(std::string_view name, std::string_view graph = R"({"spec_version": "0.1.0", "nodes": []})",
                   std::string_view version = R"("0.1.0")", std::string_view kind = "graph-bundle") {
  return std::string(R"({"spec_version": )") + std::string(version) + R"(, "kind": ")" + std::string(kind) +
         R"(", "name": ")" + std::string(name) + R"(", "requires": [], "graph": )" + std::string(graph) + "}";
}

// pass is also raw JSON text; every design written by this helper targets 44100 only.
std::string design_file(std::string_view name, std::string_view pass = "20000") {
  return std::string(R"({"spec_version": "0.1.0", "kind": "resample-design", "name": ")") + std::string(name) +
         R"(", "design": {"pass_hz": )" + std::string(pass) + R"(}, "targets": [44100]})";
}

class LibraryTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::fresh_test_dir("lib");
    // Saves on other threads log too, so the sink appends under m_, and lines() returns a copy
    // taken under the same lock.
    server::set_log_sink([this](std::string_view l) {
      std::lock_guard lk(m_);
      lines_.emplace_back(l);
    });
    ws_ = Workspace::open(dir_, ops_).value();
  }
  void TearDown() override {
    // The sink is cleared before the folder goes, so nothing logs into a fixture that is being
    // torn down.
    server::set_log_sink(nullptr);
    fs::remove_all(dir_);
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(m_);
    return lines_;
  }
  fs::path graphs() const { return dir_ / "graphs"; }
  fs::path designs() const { return dir_ / "resample"; }
  // Expected messages are built with the same display() the code uses, so they match however a
  // path is shown.
  std::string shown(const fs::path& p) const { return display(p); }

  fs::path dir_;
  FileOps ops_ = FileOps::system();
  std::shared_ptr<Workspace> ws_;
  graph::Store store_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

// Only a lowercase ".json" suffix counts, and it needs at least one character before it. So
// ".x.json" is listed, while ".json" alone, "a.JSON" and "a.json.tmp" are not.
TEST(Listing, OnlyJsonExtensionsCount) {
  for (auto name : {"a.json", "a.b.json", ".x.json"}) EXPECT_TRUE(listed(name)) << name;
  for (auto name : {"a.JSON", "a.tmp", ".json", "json", "a.json.tmp", "a."}) EXPECT_FALSE(listed(name)) << name;
}

TEST(Listing, CoefficientReferences) {
  const Json g = Json::parse(R"({"nodes": [{"coefficients": "room"}, {"type": "gain"},
      {"coefficients": {"set": "hall"}}, {"coefficients": 3}, {"coefficients": {"set": 1}}, 7]})");
  // A string value or an object with a string "set" gives its name. A non-string value gives the
  // fixed placeholder shown once per bad node. Nodes without coefficients, non-object nodes such
  // as 7, and a "nodes" that is not an array give nothing.
  EXPECT_EQ(coefficient_refs(g), (std::vector<std::string>{"room", "hall", "係数", "係数"}));
  EXPECT_TRUE(coefficient_refs(Json::parse(R"({"nodes": {}})")).empty());
  EXPECT_TRUE(coefficient_refs(Json::array()).empty());
}

// Each case is a folder content and the report it must give.
TEST_F(LibraryTest, FolderFixtures) {
  struct File {
    std::string path;  // under the root
    std::string text;
  };
  struct Case {
    std::string what;
    std::vector<File> files;
    RestoreReport report;  // problems with "@" standing for the root
  };
  // 129 nested arrays, which is deeper than the reader accepts, so the file fails with a
  // recursion-limit error instead of loading.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  // In the problems case, x.json and y.json make the legacy count 2, and z.txt is not counted.
  // Then c.json's parse error and r.json's wrong kind appear. Last come the merged graphs: the
  // blank name of a.json, then B's missing references. B and the design S are the two entries
  // added. In the strict case, trailing white space (d) and the positional array form (f) are
  // accepted, which gives two graphs.
  const Case cases[] = {
      {"empty folder", {}, {}},
      {"merged in name order",
       {{"graphs/b.json", bundle("B")}, {"graphs/a.json", bundle("A")}},
       {2, 0, 0, 2, {}}},
      {"problems in order: legacy, graphs, designs, then merged graphs",
       {{"coefficients/x.json", "{}"},
        {"coefficients/y.json", "not even json"},
        {"coefficients/z.txt", ""},
        {"graphs/a.json", bundle("  ")},
        {"graphs/b.json", bundle("B", R"({"nodes": [{"coefficients": "room"}, {"coefficients": {"set": "hall"}}]})")},
        {"graphs/c.json", "{"},
        {"resample/r.json", R"({"spec_version": "0.1.0", "kind": "other", "name": "r", "design": {}})"},
        {"resample/s.json", design_file("S")}},
       {0, 1, 1, 2,
        {"@/coefficients: 係数 2 件はこの実装では読み込まない（グラフの fir ノードは外した）。**消さずに置いてある**",
         "@/graphs/c.json: EOF while parsing an object at line 1 column 1",
         "@/resample/r.json: リサンプル設計ではない（kind）",
         "  : Argument has the wrong shape, or is out of range",
         "「B」が参照している room / hall が無い"}}},
      {"versions that cannot be read",
       {{"graphs/a.json", bundle("A", "{}", R"("0.2.0")")},
        {"graphs/b.json", bundle("B", "{}", R"("1.0")")},
        {"graphs/c.json", bundle("C", "{}", R"("abc")")},
        {"graphs/d.json", bundle("D", "{}", "0.1")},
        {"graphs/e.json", bundle("E", "{}", "true")},
        {"graphs/f.json", bundle("F", "{}", R"("0.1.0")", "graph")}},
       {0, 0, 0, 0,
        {"@/graphs/a.json: 束の版 0.2.0 はこの実装（0.1.0）では読めない。**消さずに置いてある**",
         "@/graphs/b.json: 束の版 1.0 はこの実装（0.1.0）では読めない。**消さずに置いてある**",
         "@/graphs/c.json: 束の版 abc はこの実装（0.1.0）では読めない。**消さずに置いてある**",
         "@/graphs/d.json: 束の版 0.1 はこの実装（0.1.0）では読めない。**消さずに置いてある**",
         "@/graphs/e.json: spec_version は X.Y.Z の文字列（受け取ったのは true） at line 1 column 21",
         "@/graphs/f.json: 束ではない（kind）"}}},
      {"strict reading",
       {{"graphs/a.json", R"({"name": "x", "name": "y"})"},
        {"graphs/b.json", "{\"a\": " + deep + "}"},
        {"graphs/c.json", bundle("C") + " x"},
        {"graphs/d.json", bundle("D") + " \n\t\r"},
        {"graphs/e.json", R"({"spec_version": "0.1.0", "kind": "graph-bundle", "name": "E", "requires": []})"},
        {"graphs/f.json", R"(["0.1.0", "graph-bundle", "F", [], {}, "remote"])"},
        {"graphs/g.json", "\"0.1.0\xff\""}},
       {2, 0, 0, 2,
        {"@/graphs/a.json: duplicate field `name` at line 1 column 20",
         "@/graphs/b.json: recursion limit exceeded at line 1 column 134",
         "@/graphs/c.json: trailing characters at line 1 column 129",
         "@/graphs/e.json: missing field `graph` at line 1 column 78",
         "@/graphs/g.json: stream did not contain valid UTF-8"}}},
      {"a file name that is not text is left alone",
       {{"graphs/\xff.json", bundle("X")}, {"graphs/\xe3\x81\x82.json", bundle("あ")}},
       {1, 0, 0, 1, {"@/graphs/\xef\xbf\xbd.json: ファイル名が UTF-8 ではないので読まない。**消さずに置いてある**"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from nothing; Workspace::open creates the subfolders again, here with the
    // default file operations rather than ops_.
    fs::remove_all(dir_);
    auto ws = Workspace::open(dir_).value();
    graph::Store store;
    for (const auto& f : c.files) spit(dir_ / f.path, f.text);
    auto want = c.report;
    // "@" at the start of a problem stands for the root and is swapped for its displayed path
    // before comparing.
    for (auto& p : want.problems)
      if (p.starts_with("@")) p = shown(dir_) + p.substr(1);
    const auto got = ingest(*ws, store);
    EXPECT_EQ(got.graphs, want.graphs);
    EXPECT_EQ(got.broken, want.broken);
    EXPECT_EQ(got.resample, want.resample);
    EXPECT_EQ(got.added, want.added);
    EXPECT_EQ(got.problems, want.problems);
    // ingest also stores its report in the workspace's restored field, and it must equal the
    // returned one.
    EXPECT_EQ(*ws->restored.lock(), got);
    // Nothing on disk changed.
    for (const auto& f : c.files) EXPECT_EQ(slurp(dir_ / f.path), f.text) << f.path;
  }
}

TEST_F(LibraryTest, MergesIntoTheLibraryAndBindsStems) {
  spit(graphs() / "b.json", bundle("Beta"));
  spit(graphs() / "a.json", bundle("Alpha"));
  spit(graphs() / "r.json", R"(["0.1.0", "graph-bundle", "Far", [], {"nodes": []}, "remote"])");
  ingest(*ws_, store_);
  auto all = store_.list_graphs().value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "Alpha");
  EXPECT_EQ(all[1].name, "Beta");
  EXPECT_EQ(all[2].origin, graph::Origin::Remote);
  EXPECT_EQ(ws_->logical(1), "a");
  EXPECT_EQ(ws_->logical(2), "b");
  EXPECT_EQ(ws_->logical(3), "r");
}

// The first scan adds two graphs and one design (3). A second scan adds nothing but still counts
// everything it holds.
TEST_F(LibraryTest, RescanAddsOnlyWhatIsNew) {
  spit(graphs() / "a.json", bundle("A"));
  spit(graphs() / "b.json", bundle("B"));
  spit(designs() / "d.json", design_file("D", "20000"));
  auto first = ingest(*ws_, store_);
  EXPECT_EQ(first.added, 3u);

  auto again = ingest(*ws_, store_);
  EXPECT_EQ(again.added, 0u);
  EXPECT_EQ(again.graphs, 2u);
  EXPECT_EQ(again.resample, 1u);
  EXPECT_EQ(ws_->logical(1), "a");
  EXPECT_EQ(ws_->logical(2), "b");

  // A design edited on disk does not replace the held one.
  spit(designs() / "d.json", design_file("D2", "18000"));
  // After the rename, id 1 stays bound to the stem "a" and its graph stays in the store, while
  // c.json is new and becomes id 3. That makes added equal 1 and leaves three graphs in total.
  fs::rename(graphs() / "a.json", graphs() / "c.json");
  spit(graphs() / "b.json", bundle("B renamed"));
  auto moved = ingest(*ws_, store_);
  EXPECT_EQ(moved.added, 1u);
  EXPECT_EQ(ws_->resample_get("d")->name, "D");
  EXPECT_EQ(ws_->logical(1), "a");  // the graph of a stays
  EXPECT_EQ(ws_->logical(3), "c");  // c comes in under a new id
  EXPECT_EQ(store_.get_graph(2)->name, "B renamed");  // a bound stem replaces in place
  EXPECT_EQ(store_.list_graphs()->size(), 3u);
}

// Files a load passed over still hold their stems: an unreadable version, a blank name and a
// broken design each push a new save of the same name to "-2", and their contents stay untouched.
TEST_F(LibraryTest, PassedOverStemsAreNeverWrittenOver) {
  spit(graphs() / "foo.json", bundle("Foo", "{}", R"("0.2.0")"));
  spit(graphs() / "blank.json", bundle(" "));
  spit(designs() / "steep.json", "[");
  ingest(*ws_, store_);
  const std::string foo = slurp(graphs() / "foo.json");

  auto a = store_.save_graph(std::nullopt, "Foo", Json::object(), false).value();
  ws_->save_graph(a.id, a.name, a.graph, false);
  EXPECT_EQ(ws_->logical(a.id), "foo-2");
  auto b = store_.save_graph(std::nullopt, "Blank", Json::object(), false).value();
  ws_->save_graph(b.id, b.name, b.graph, false);
  EXPECT_EQ(ws_->logical(b.id), "blank-2");
  // A file that appeared after the last load counts as taken too.
  spit(graphs() / "new.json", "{}");
  auto c = store_.save_graph(std::nullopt, "New", Json::object(), false).value();
  ws_->save_graph(c.id, c.name, c.graph, false);
  EXPECT_EQ(ws_->logical(c.id), "new-2");

  EXPECT_EQ(ws_->save_resample(std::nullopt, "Steep", {}, {}, std::nullopt)->logical, "steep-2");
  EXPECT_EQ(slurp(graphs() / "foo.json"), foo);
  EXPECT_EQ(slurp(designs() / "steep.json"), "[");
}

TEST_F(LibraryTest, StartUpSummary) {
  spit(graphs() / "a.json", bundle("A"));
  spit(graphs() / "b.json", bundle("B", R"({"nodes": [{"coefficients": "room"}]})"));
  spit(designs() / "d.json", design_file("D"));
  // With true the call writes no log lines. With false it writes one summary line and then one
  // indented warning per problem.
  ingest_at_start_up(*ws_, store_, true);
  EXPECT_TRUE(lines().empty());
  ingest_at_start_up(*ws_, store_, false);
  EXPECT_EQ(lines(), (std::vector<std::string>{"作業フォルダ: " + shown(dir_) + "（グラフ 1 / リサンプル設計 1 / 参照が欠けたグラフ 1）",
                                               "  ⚠️ 「B」が参照している room が無い"}));
  // The third part of the summary, for graphs with missing references, appears only when that
  // count is non-zero.
  EXPECT_EQ(summary_line("/w", RestoreReport{2, 0, 3, 0, {}}), "作業フォルダ: /w（グラフ 2 / リサンプル設計 3）");
}

TEST_F(LibraryTest, SaveRenameAndForgetGraphs) {
  // The last argument is true when the stored graph has an origin, and that ends up as
  // remote_origin in the written bundle.
  auto save = [&](graph::SavedGraph g) { ws_->save_graph(g.id, g.name, g.graph, g.origin.has_value()); };
  const Json doc = Json::parse(R"({"spec_version": "0.1.0", "nodes": [{"type": "gain", "gain_db": 1.0}]})");
  auto bass = store_.save_graph(std::nullopt, "Bass Boost", doc, true).value();
  save(bass);
  EXPECT_EQ(ws_->logical(bass.id), "bass-boost");
  auto written = GraphBundle::parse(slurp(graphs() / "bass-boost.json")).value();
  EXPECT_EQ(written.name, "Bass Boost");
  EXPECT_EQ(written.graph, doc);
  EXPECT_TRUE(written.remote_origin);

  auto twin = store_.save_graph(std::nullopt, "Bass Boost", doc, false).value();
  save(twin);
  EXPECT_EQ(ws_->logical(twin.id), "bass-boost-2");

  // A name with no file-name form: "graph-{id}", and a rename to one keeps the file.
  auto jp = store_.save_graph(std::nullopt, "低音", doc, false).value();
  save(jp);
  EXPECT_EQ(ws_->logical(jp.id), "graph-" + std::to_string(jp.id));
  ws_->save_graph(bass.id, "重低音", doc, false);
  EXPECT_EQ(ws_->logical(bass.id), "bass-boost");
  EXPECT_EQ(GraphBundle::parse(slurp(graphs() / "bass-boost.json"))->name, "重低音");

  // A rename writes the new file, then removes the old one and frees its name.
  ws_->save_graph(bass.id, "Warm", doc, false);
  EXPECT_EQ(ws_->logical(bass.id), "warm");
  EXPECT_FALSE(fs::exists(graphs() / "bass-boost.json"));
  auto other = store_.save_graph(std::nullopt, "Bass Boost", doc, false).value();
  save(other);
  EXPECT_EQ(ws_->logical(other.id), "bass-boost");

  // 'foo-2' saved again as 'foo' while 'foo' is held moves on to 'foo-3'.
  auto foo = store_.save_graph(std::nullopt, "foo", doc, false).value();
  save(foo);
  auto foo2 = store_.save_graph(std::nullopt, "Foo", doc, false).value();
  save(foo2);
  EXPECT_EQ(ws_->logical(foo2.id), "foo-2");
  ws_->save_graph(foo2.id, "FOO!", doc, false);
  EXPECT_EQ(ws_->logical(foo2.id), "foo-3");
  EXPECT_FALSE(fs::exists(graphs() / "foo-2.json"));

  // Forgetting: unbound ids do nothing, a file deleted by hand is no error.
  ws_->forget_graph(999);
  fs::remove(graphs() / "warm.json");
  ws_->forget_graph(bass.id);
  EXPECT_EQ(ws_->logical(bass.id), std::nullopt);
  ws_->forget_graph(foo.id);
  EXPECT_FALSE(fs::exists(graphs() / "foo.json"));
  EXPECT_EQ(test::folder_names(graphs()),
            (std::vector<std::string>{"bass-boost-2.json", "bass-boost.json", "foo-3.json",
                                      "graph-" + std::to_string(jp.id) + ".json"}));
  EXPECT_TRUE(lines().empty());
}

TEST_F(LibraryTest, FailedRenameKeepsTheOldFileAndBinding) {
  const Json doc = Json::parse(R"({"nodes": []})");
  ws_->save_graph(7, "Bass Boost", doc, false);
  const std::string before = slurp(graphs() / "bass-boost.json");
  // Every rename now fails with EIO, so the new file never takes its name. The binding and the old
  // file must stay, and the error goes both to last_error and to the log with the save prefix.
  ops_.rename = [](const char*, const char*) {
    errno = EIO;
    return -1;
  };
  ws_->save_graph(7, "Warm", doc, false);
  EXPECT_EQ(ws_->logical(7), "bass-boost");
  EXPECT_EQ(slurp(graphs() / "bass-boost.json"), before);
  EXPECT_FALSE(fs::exists(graphs() / "warm.json"));
  const std::string text = shown(graphs() / "warm.json") + ": Input/output error (os error 5)";
  EXPECT_EQ(*ws_->last_error.lock(), text);
  EXPECT_EQ(lines(), std::vector<std::string>{"作業フォルダへ保存できない: " + text});
  // "warm" is free again: the failed choice did not stay bound.
  ops_ = FileOps::system();
  ws_->save_graph(8, "Warm", doc, false);
  EXPECT_EQ(ws_->logical(8), "warm");
}

// A first save whose file is not written leaves the id unbound: no name is
// shown for a file that does not exist, and no temporary stays behind.
TEST_F(LibraryTest, FailedFirstSaveBindsNothing) {
  const Json doc = Json::parse(R"({"nodes": []})");
  // Every write fails with ENOSPC. The id must stay unbound, and the temporary is removed, so the
  // folder is left empty.
  ops_.write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  ws_->save_graph(3, "After Full", doc, false);
  EXPECT_EQ(ws_->logical(3), std::nullopt);
  EXPECT_TRUE(test::folder_names(graphs()).empty());
  EXPECT_EQ(*ws_->last_error.lock(), shown(graphs() / "after-full.json") + ": No space left on device (os error 28)");
  ops_ = FileOps::system();
  ws_->save_graph(3, "After Full", doc, false);
  EXPECT_EQ(ws_->logical(3), "after-full");
  EXPECT_EQ(test::folder_names(graphs()), std::vector<std::string>{"after-full.json"});
}

// A load never meets a saved file whose name is not bound yet: it would
// take it for a new graph and hold it twice.
TEST_F(LibraryTest, RescanWaitsForASaveInProgress) {
  std::mutex m;
  std::condition_variable cv;
  bool renamed = false, rescanned = false;
  // The hook performs the real rename, signals the main thread, and then holds the save for up to
  // 300 ms. If ingest waits for the save, this wait times out and the save finishes first. If
  // ingest did not wait, it would return, set rescanned, and have seen mid-save.json while it was
  // still unbound.
  ops_.rename = [&](const char* from, const char* to) {
    const int r = ::rename(from, to);
    std::unique_lock lk(m);
    renamed = true;
    cv.notify_all();
    // Long enough for a rescan that does not wait to finish.
    cv.wait_for(lk, std::chrono::milliseconds(300), [&] { return rescanned; });
    return r;
  };
  auto g = store_.save_graph(std::nullopt, "Mid Save", Json::object(), false).value();
  std::thread saver([&] { ws_->save_graph(g.id, g.name, g.graph, false); });
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return renamed; });
  }
  // This runs while the save is parked inside rename; added must be 0, because the file belongs to
  // g's id and is not a new graph.
  const auto report = ingest(*ws_, store_);
  {
    std::lock_guard lk(m);
    rescanned = true;
    cv.notify_all();
  }
  saver.join();
  EXPECT_EQ(report.added, 0u);
  EXPECT_EQ(store_.list_graphs().value().size(), 1u);
  EXPECT_EQ(ws_->logical(g.id), "mid-save");
}

TEST_F(LibraryTest, ConcurrentSavesOfOneGraphLeaveOneFile) {
  const int kThreads = 8, kRounds = 20;
  auto g = store_.save_graph(std::nullopt, "Start", Json::object(), false).value();
  std::vector<std::thread> threads;
  // Eight threads each save the same id twenty times, with names cycling through three values so
  // that renames keep happening. Interleaving can leave the file one step behind the store, which
  // is why one final save follows.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string name = "Name " + std::to_string((t + i) % 3);
        Json doc = {{"t", t}, {"i", i}};
        // Library first, then the file, as a client request does.
        auto saved = store_.save_graph(g.id, name, doc, false);
        ASSERT_TRUE(saved.ok());
        ws_->save_graph(saved->id, saved->name, saved->graph, false);
      }
    });
  for (auto& th : threads) th.join();
  // One more save settles the file to the library's last state.
  auto last = store_.get_graph(g.id).value();
  ws_->save_graph(last.id, last.name, last.graph, false);
  const auto files = test::folder_names(graphs());
  ASSERT_EQ(files.size(), 1u) << testing::PrintToString(files);
  // Only one file may remain, and its name must be the stem the id is bound to at the end.
  EXPECT_EQ(files[0], *ws_->logical(g.id) + ".json");
  auto b = GraphBundle::parse(slurp(graphs() / files[0])).value();
  EXPECT_EQ(b.name, last.name);
  EXPECT_EQ(b.graph, last.graph);
}

TEST_F(LibraryTest, ResampleDesignNames) {
  dsp::ResampleDesign d;
  auto save = [&](std::optional<std::string> prev, std::string name) {
    auto r = ws_->save_resample(prev, name, d, {44100, 48000}, 4096);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->logical : std::string();
  };
  EXPECT_EQ(save(std::nullopt, "Steep 44k"), "steep-44k");
  EXPECT_EQ(save(std::nullopt, "Steep 44k"), "steep-44k-2");
  // An empty slug falls back to "resample" and then "resample-2". Passing the previous stem with
  // the same name keeps "steep-44k", and with a new name moves it to "gentle" and deletes the old
  // file and entry.
  EXPECT_EQ(save(std::nullopt, "日本"), "resample");
  EXPECT_EQ(save(std::nullopt, ""), "resample-2");
  EXPECT_EQ(save("steep-44k", "Steep 44k"), "steep-44k");
  EXPECT_EQ(save("steep-44k", "Gentle"), "gentle");
  EXPECT_FALSE(fs::exists(designs() / "steep-44k.json"));
  EXPECT_EQ(ws_->resample_get("steep-44k"), std::nullopt);
  auto g = ResampleFile::parse(slurp(designs() / "gentle.json")).value();
  EXPECT_EQ(g.name, "Gentle");
  EXPECT_EQ(g.targets, (std::vector<std::uint32_t>{44100, 48000}));
  EXPECT_EQ(g.min_partition, 4096u);

  EXPECT_EQ(save(std::nullopt, "a2"), "a2");
  EXPECT_EQ(save(std::nullopt, "a"), "a");
  EXPECT_EQ(save(std::nullopt, "a"), "a-2");
  std::vector<std::string> order;
  for (const auto& s : ws_->resample_list()) order.push_back(s.logical);
  // The list is in byte order of the stems, so "a" < "a-2" < "a2" because '-' sorts before '2'.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a-2", "a2", "gentle", "resample", "resample-2", "steep-44k-2"}));

  spit(designs() / "loose.json", "{}");
  // forget_resample returns false for a file the workspace does not hold, and it leaves that file
  // in place.
  EXPECT_FALSE(ws_->forget_resample("loose"));
  EXPECT_TRUE(fs::exists(designs() / "loose.json"));
  EXPECT_TRUE(ws_->forget_resample("gentle"));
  EXPECT_FALSE(fs::exists(designs() / "gentle.json"));
}

TEST_F(LibraryTest, FailedDesignWriteChangesNothing) {
  dsp::ResampleDesign d;
  ASSERT_TRUE(ws_->save_resample(std::nullopt, "Keep", d, {}, std::nullopt).ok());
  // Removing resample/ makes the next write fail with ENOENT. The error returned must equal
  // last_error, "keep" must stay held, and "other" must not be held.
  fs::remove_all(designs());
  auto r = ws_->save_resample("keep", "Other", d, {}, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), shown(designs() / "other.json") + ": No such file or directory (os error 2)");
  EXPECT_EQ(*ws_->last_error.lock(), r.error());
  EXPECT_TRUE(ws_->resample_get("keep").has_value());
  EXPECT_FALSE(ws_->resample_get("other").has_value());
}

// Once the new file has its name the design is saved, even when the folder
// then refuses to be flushed: answered as saved, held, and told on the log.
TEST_F(LibraryTest, DesignSavedWhenOnlyTheFolderFlushFails) {
  // Only fsync on a directory fails. File contents still reach disk, so each save counts as done
  // and logs one folder-flush line: first for steep.json, then for gentle.json. last_error stays
  // empty.
  ops_.fsync = [](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  };
  dsp::ResampleDesign d;
  ASSERT_TRUE(ws_->save_resample(std::nullopt, "Steep", d, {}, std::nullopt).ok());
  auto moved = ws_->save_resample("steep", "Gentle", d, {}, std::nullopt);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->logical, "gentle");
  EXPECT_EQ(test::folder_names(designs()), std::vector<std::string>{"gentle.json"});
  EXPECT_TRUE(ws_->resample_get("gentle").has_value());
  EXPECT_FALSE(ws_->resample_get("steep").has_value());
  EXPECT_FALSE(ws_->last_error.lock()->has_value());
  const std::string why = ": Input/output error (os error 5)";
  EXPECT_EQ(lines(), (std::vector<std::string>{"作業フォルダへ保存できない: " + shown(designs() / "steep.json") + why,
                                               "作業フォルダへ保存できない: " + shown(designs() / "gentle.json") + why}));
}

TEST_F(LibraryTest, ConcurrentDesignSavesChooseDistinctNames) {
  dsp::ResampleDesign d;
  std::vector<std::thread> threads;
  // Six threads each save "Same" five times. All 30 must get distinct stems and files, so choosing
  // and reserving a name must be one step with respect to other saves.
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(ws_->save_resample(std::nullopt, "Same", d, {}, std::nullopt).ok());
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ws_->resample_list().size(), 30u);
  EXPECT_EQ(test::folder_names(designs()).size(), 30u);
}

}  // namespace
}  // namespace mirel::daemon::workspace
