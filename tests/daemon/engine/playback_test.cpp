/*
 * Checks the playback records and the file they are kept in. Settings, method parameters and the
 * view are read from JSON objects or from positional arrays and written back, and the stored form
 * holds settings, chain names and the resume flag. The file is read at start-up, and an unreadable
 * one is moved aside and logged. PlaybackStateTest then drives an Engine whose workspace counts
 * each rename onto playback.json, showing which engine calls write the file and which leave it
 * alone. Each fixture installs a log sink that collects lines and clears it with nullptr in
 * TearDown.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "daemon/engine/engine.hpp"
#include "daemon/engine/playback.hpp"
#include "daemon/proto/rpc.hpp"
#include "daemon/server/stderr_log.hpp"
#include "daemon/workspace/workspace.hpp"
#include "temp_files.hpp"

namespace mirel::daemon::engine::playback {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

// Writes JSON with no whitespace. Keys come out sorted, as the expected replies in
// SettingsReadAndWritten show.
std::string compact(const Json& j) { return policy::write_compact(j).value(); }

// Reads a record the way the router does: the parameters, or an empty
// object when there are none; the failure is the reader's text.
template <class T>
Result<T, std::string> params(std::optional<std::string> text) {
  std::optional<Json> p;
  if (text) p = Json::parse(*text);
  auto r = proto::parse_params(p, [](const Json& v) { return T::read(v); });
  // The error data is expected to hold a string. That text is what the cases search.
  if (!r) return Err(r.error().data->template get<std::string>());
  return std::move(r).value();
}

TEST(PlaybackRecords, SettingsReadAndWritten) {
  struct Case {
    std::string in;
    std::string reply;  // "" when refused
    std::string error = {};
  };
  // Empty output and nulls for input, precision, exit_rate_hz and sdm all read as absent and write
  // as {}, but output itself refuses null. In the array form, positions are input, output and
  // exit_rate_hz, so 44100 lands in exit_rate_hz. An array of 9 elements is one longer than the 8
  // fields.
  const Case cases[] = {
      {R"({"output": ""})", "{}"},
      {R"({})", "{}"},
      {R"({"input": null, "precision": null, "exit_rate_hz": null, "sdm": null})", "{}"},
      {R"({"resample": "gentle", "input": "Mic", "output": "DAC", "partition": 4096, "convert_pcm_family": false,
           "exit_rate_hz": 96000, "precision": "f32"})",
       R"({"convert_pcm_family":false,"exit_rate_hz":96000,"input":"Mic","output":"DAC","partition":4096,"precision":"f32","resample":"gentle"})"},
      {R"({"sdm": {"order": 5, "rate": "dsd128"}})",
       R"({"sdm":{"convert_family":null,"obg":null,"order":5,"rate":"dsd128"}})"},
      {R"(["Mic", "DAC", 44100])", R"({"exit_rate_hz":44100,"input":"Mic","output":"DAC"})"},
      {R"({"rate_hz": 44100})", "", "unknown field `rate_hz`"},
      {R"({"graph": {}})", "", "unknown field `graph`"},
      {R"({"output": null})", "", "invalid type: null, expected a string"},
      {R"({"partition": -1})", "", "invalid value: integer `-1`"},
      {R"({"exit_rate_hz": 4.5})", "", "invalid type: floating point `4.5`"},
      {R"([null, "", null, null, null, null, null, null, 1])", "", "invalid length 9, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto r = Settings::read(Json::parse(c.in));
    if (c.reply.empty()) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_NE(r.error().text.find(c.error), std::string::npos) << r.error().text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text;
    // Every accepted case must write the compact reply and read back equal to what was read.
    EXPECT_EQ(compact(to_json(*r)), c.reply) << c.in;
    // What is written reads back as the same settings.
    EXPECT_EQ(Settings::read(to_json(*r)).value(), *r) << c.in;
  }
}

// A default Stored writes only an empty settings object. The file form keeps a fixed field order
// rather than sorted keys, and it writes sdm's obg as null.
TEST(PlaybackRecords, FileForm) {
  Stored s;
  EXPECT_EQ(s.text().value(), "{\n  \"settings\": {}\n}");
  s.settings.output = "DAC";
  s.settings.input = "Mic";
  s.settings.sdm = proto::SdmParams{7, std::nullopt, "dsd64", true};
  s.settings.resample = "r";
  s.chain = {"warm", "bass-boost"};
  s.resume = true;
  EXPECT_EQ(s.text().value(), R"({
  "settings": {
    "input": "Mic",
    "output": "DAC",
    "sdm": {
      "order": 7,
      "obg": null,
      "rate": "dsd64",
      "convert_family": true
    },
    "resample": "r"
  },
  "chain": [
    "warm",
    "bass-boost"
  ],
  "resume": true
})");
  // The written text reads back as the same record.
  EXPECT_EQ(Stored::parse(s.text().value()).value(), s);

  // Chain elements without a name stay out of the file; names come back without ids.
  State st;
  // Each item pairs an optional name with an optional id. The unnamed item with id 2 is left out
  // of the file, and items read back have names only.
  st.chain = {{"a", 1}, {std::nullopt, 2}, {"c", std::nullopt}};
  EXPECT_EQ(Stored::from(st).chain, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(Stored::from(st).to_state().chain, (std::vector<ChainItem>{{"a", std::nullopt}, {"c", std::nullopt}}));
}

TEST(PlaybackRecords, FileReading) {
  struct Case {
    std::string text;
    bool ok;
    std::string error = {};
  };
  // Unknown top-level keys such as version are accepted, but unknown settings keys are not. The
  // array form is settings, chain, resume. Trailing whitespace passes, while any other trailing
  // text fails. Duplicates are refused both at the top level and inside settings.
  const Case cases[] = {
      {"{}", true},
      {R"({"version": 3, "settings": {"output": "DAC"}, "chain": ["a"]})", true},
      {R"([{"output": "DAC"}, ["a"], true])", true},
      {"{}  \n\t\r", true},
      {R"({"settings": {"rate_hz": 1}})", false, "unknown field `rate_hz`"},
      {R"({"settings": null})", false, "invalid type: null"},
      {R"({"chain": null})", false, "invalid type: null, expected a sequence"},
      {R"({"resume": null})", false, "invalid type: null, expected a boolean"},
      {R"({"resume": true, "resume": false})", false, "duplicate field `resume`"},
      {R"({"settings": {"output": "a", "output": "b"}})", false, "duplicate field `output`"},
      {R"({"chain": [1]})", false, "invalid type: integer `1`"},
      {"{} x", false, "trailing characters"},
      {R"([{}, [], false, 1])", false, "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto r = Stored::parse(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text << (r.ok() ? "" : ": " + r.error());
    if (!r.ok()) {
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
  auto extra = Stored::parse(R"({"version": 3, "settings": {"output": "DAC"}, "chain": ["a"]})").value();
  EXPECT_EQ(extra.settings.output, "DAC");
  EXPECT_EQ(extra.chain, std::vector<std::string>{"a"});
  // A file without resume reads as false.
  EXPECT_FALSE(extra.resume);
}

TEST(PlaybackRecords, MethodParameters) {
  // muted is required. With no parameters at all, the reader sees an empty object and reports the
  // missing field.
  EXPECT_EQ(params<MuteArgs>(std::nullopt).error(), "missing field `muted`");
  EXPECT_FALSE(params<MuteArgs>(R"({"muted": null})").ok());
  EXPECT_FALSE(params<MuteArgs>(R"({"muted": true, "x": 1})").ok());
  EXPECT_TRUE(params<MuteArgs>("[true]")->muted);

  // No parameters and an empty array both leave rate_hz unset. A negative or fractional rate is
  // refused, and a second element is one too many.
  EXPECT_EQ(params<StartArgs>(std::nullopt)->rate_hz, std::nullopt);
  EXPECT_EQ(params<StartArgs>("[]")->rate_hz, std::nullopt);
  EXPECT_EQ(params<StartArgs>("[44100]")->rate_hz, 44100u);
  EXPECT_FALSE(params<StartArgs>(R"({"rate_hz": -1})").ok());
  EXPECT_FALSE(params<StartArgs>(R"({"rate_hz": 44100.5})").ok());
  EXPECT_FALSE(params<StartArgs>("[1, 2]").ok());

  // settings set to null reads as no settings change. Unknown keys inside settings or at the top
  // level are refused, and the first array element is the settings.
  auto set = params<SetParams>(R"({"fade_ms": 25, "chain": [{"graph": 3}], "settings": null})").value();
  EXPECT_EQ(set.fade_ms, 25.0);
  EXPECT_EQ(set.chain, (std::vector<graph::SourceRef>{{3}}));
  EXPECT_EQ(set.settings, std::nullopt);
  EXPECT_FALSE(params<SetParams>(R"({"settings": {"graph": 1}})").ok());
  EXPECT_FALSE(params<SetParams>(R"({"mute": true})").ok());
  EXPECT_EQ(params<SetParams>(R"([{"output": "DAC"}])")->settings->output, "DAC");

  // Names in chain_missing are written as given, including the empty one. muted defaults to false
  // and settings to an empty object.
  View v;
  v.chain = {{2}};
  v.chain_missing = {"gone", ""};
  v.persisted = true;
  EXPECT_EQ(compact(to_json(v)),
            R"({"chain":[{"graph":2}],"chain_missing":["gone",""],"muted":false,"persisted":true,"settings":{}})");
}

class PlaybackFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::fresh_test_dir("pb");
    // The sink appends each line to lines_ while holding m_.
    server::set_log_sink([this](std::string_view l) {
      std::lock_guard lk(m_);
      lines_.emplace_back(l);
    });
    ws_ = workspace::Workspace::open(dir_).value();
  }
  void TearDown() override {
    server::set_log_sink(nullptr);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::shared_ptr<workspace::Workspace> ws_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

TEST_F(PlaybackFileTest, StartUpReading) {
  // With no file, the read yields the default State and logs nothing.
  EXPECT_EQ(read_at_start_up(*ws_), State{});  // no file

  spit(dir_ / "playback.json", R"({"settings": {"output": "DAC"}, "chain": ["warm"], "resume": true})");
  const State got = read_at_start_up(*ws_);
  EXPECT_EQ(got.settings.output, "DAC");
  // Chain items read from the file carry names but no ids.
  EXPECT_EQ(got.chain, (std::vector<ChainItem>{{"warm", std::nullopt}}));
  EXPECT_TRUE(got.resume);
  EXPECT_TRUE(lines_.empty());
}

// Repeated keys count only where the file's own members are read; every
// unreadable file is moved aside under a name no earlier copy holds.
TEST_F(PlaybackFileTest, UnreadableFilesAreMovedAsideOneAfterAnother) {
  struct Case {
    std::string text;
    std::string output;  // of a readable file
    std::string why;     // reader's text of an unreadable one
  };
  // The first two cases stay readable because their repeated keys sit in members the reader
  // ignores. Every other case fails with the reader's reason, which includes its line and column
  // where the parser gives one.
  const Case cases[] = {
      {R"({"settings":{"output":"Speakers"},"x":1,"x":2})", "Speakers", ""},
      {R"({"x":{"y":1,"y":2},"settings":{"output":"A"}})", "A", ""},
      {R"({"settings":{},"settings":{}})", "", "duplicate field `settings` at line 1 column 25"},
      {R"({"settings":{"output":"A","output":"B"}})", "", "duplicate field `output` at line 1 column 34"},
      {R"({"settings":{"sdm":{"order":5,"rate":"dsd64","rate":"dsd128"}}})", "",
       "duplicate field `rate` at line 1 column 51"},
      {R"({"chain":[],"chain":["a"]})", "", "duplicate field `chain` at line 1 column 19"},
      {"{\"settings\": {\"output\": \"\xff\"}}", "", "stream did not contain valid UTF-8"},
      {R"({"settings": {"volume": 3}})", "",
       "unknown field `volume`, expected one of `input`, `output`, `exit_rate_hz`, `convert_pcm_family`, `sdm`, "
       "`partition`, `precision`, `resample` at line 1 column 22"},
  };
  const fs::path file = dir_ / "playback.json";
  int moved = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    lines_.clear();
    spit(file, c.text);
    const State got = read_at_start_up(*ws_);
    if (c.why.empty()) {
      EXPECT_EQ(got.settings.output, c.output);
      EXPECT_EQ(slurp(file), c.text);  // left as it is
      EXPECT_TRUE(lines_.empty());
      continue;
    }
    EXPECT_EQ(got, State{});
    EXPECT_FALSE(fs::exists(file));
    // Earlier copies stay in place, so the names count up. The first move goes to
    // playback.unreadable.json, the second to playback.unreadable-2.json, and so on.
    const fs::path aside =
        dir_ / (++moved == 1 ? std::string("playback.unreadable.json") : "playback.unreadable-" + std::to_string(moved) + ".json");
    EXPECT_EQ(slurp(aside), c.text);
    // The log line is this text behind the save-failure prefix. The workspace's last_error holds
    // the text without the prefix.
    const std::string text = workspace::display(file) + " を読めない（" + c.why + "）。" + workspace::display(aside) +
                             " へ退けて、既定から始める";
    EXPECT_EQ(lines_, std::vector<std::string>{"作業フォルダへ保存できない: " + text});
    EXPECT_EQ(*ws_->last_error.lock(), text);
  }
  // The next start finds nothing and says nothing.
  lines_.clear();
  // The last case moved the file aside, so there is nothing to read and nothing to log.
  EXPECT_EQ(read_at_start_up(*ws_), State{});
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace mirel::daemon::engine::playback

namespace mirel::daemon::engine {
namespace {

namespace fs = std::filesystem;
using policy::Json;

// An engine with a workspace whose writes of "playback.json" are counted.
class PlaybackStateTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::fresh_test_dir("pbs");
    server::set_log_sink([this](std::string_view l) { lines_.emplace_back(l); });
    // Writes of playback.json are counted by the rename that puts each one in place. Renames to
    // other files pass through uncounted.
    ops_.rename = [this](const char* from, const char* to) {
      if (std::string_view(to).ends_with("/playback.json")) ++writes_;
      return ::rename(from, to);
    };
    e_.workspace = workspace::Workspace::open(dir_, ops_).value();
  }
  void TearDown() override {
    server::set_log_sink(nullptr);
    fs::remove_all(dir_);
  }
  // A graph saved in the library and, unless `file` is false, in the workspace.
  std::uint32_t save(const std::string& name, bool file = true) {
    auto g = e_.store.save_graph(std::nullopt, name, Json::parse(R"({"spec_version":"0.1.0","nodes":[]})"), false)
                 .value();
    if (file) e_.workspace->save_graph(g.id, g.name, g.graph, false);
    return g.id;
  }
  std::string file() { return test::slurp(dir_ / "playback.json"); }

  fs::path dir_;
  workspace::FileOps ops_ = workspace::FileOps::system();
  int writes_ = 0;
  std::vector<std::string> lines_;
  Engine e_;
};

TEST_F(PlaybackStateTest, ViewResolvesTheChain) {
  const auto warm = save("Warm");
  const auto loose = save("Loose", false);
  const auto gone = save("Gone");
  ASSERT_TRUE(e_.store.forget_graph(gone).ok());
  // Items pair an optional name with an optional id. They mix id-only, name-only, stale-name,
  // forgotten and unknown entries.
  e_.playback.lock()->chain = {{std::nullopt, warm}, {"old-name", loose}, {"warm", std::nullopt},
                               {"gone", gone},       {std::nullopt, 99},  {"never", std::nullopt}};
  e_.muted = true;
  auto v = e_.playback_view().value();
  // Items are matched by id or by name. The forgotten graph still resolves by its id, while id 99
  // and the name never match nothing and are left out.
  EXPECT_EQ(v.chain, (std::vector<graph::SourceRef>{{warm}, {loose}, {warm}, {gone}}));
  // Unmatched items are reported by name, and an item with no name is reported as "".
  EXPECT_EQ(v.chain_missing, (std::vector<std::string>{"", "never"}));
  EXPECT_TRUE(v.muted);
  EXPECT_TRUE(v.persisted);
  // The names were refreshed in place ("gone" is still bound to its old id
  // in the workspace, the library's forget being the router's business);
  // viewing writes nothing.
  auto chain = e_.playback.lock()->chain;
  EXPECT_EQ(chain[0].name, "warm");
  EXPECT_EQ(chain[1].name, "old-name");  // a graph without a file keeps the name it had
  // An item whose id matched nothing is cleared to neither name nor id.
  EXPECT_EQ(chain[4], (playback::ChainItem{std::nullopt, std::nullopt}));
  EXPECT_EQ(writes_, 0);

  // A poisoned playback lock makes the view fail with the internal error -32603.
  e_.playback.set_poisoned(true);
  auto broken = e_.playback_view();
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().code, -32603);
  EXPECT_EQ(broken.error().data, Json("接続設定のロックが壊れている"));
}

TEST_F(PlaybackStateTest, FileFollowsNamesAndFlags) {
  const auto bass = save("Bass Boost");
  const auto loose = save("Loose", false);
  // Loose has no workspace file and so no name, so only bass-boost, made from "Bass Boost", is
  // written.
  e_.remember_chain({bass, loose});
  EXPECT_EQ(writes_, 1);
  EXPECT_EQ(file(), "{\n  \"settings\": {},\n  \"chain\": [\n    \"bass-boost\"\n  ]\n}");
  e_.remember_chain({bass, loose});  // always written
  EXPECT_EQ(writes_, 2);

  // refresh_playback writes only when a chain name has changed.
  e_.refresh_playback();  // nothing changed
  EXPECT_EQ(writes_, 2);
  // Renaming the file of a chain graph changes its name, so the next refresh writes once and a
  // further refresh writes nothing.
  e_.workspace->save_graph(bass, "Warm", Json::object(), false);  // a rename of a chain graph
  e_.refresh_playback();
  EXPECT_EQ(writes_, 3);
  EXPECT_NE(file().find("\"warm\""), std::string::npos);
  e_.refresh_playback();
  EXPECT_EQ(writes_, 3);

  // set_resume writes only on a change. resume false is left out of the file.
  e_.set_resume(false);  // unchanged
  EXPECT_EQ(writes_, 3);
  e_.set_resume(true);
  EXPECT_EQ(writes_, 4);
  EXPECT_TRUE(playback::Stored::parse(file())->resume);
  e_.set_resume(false);
  EXPECT_EQ(file().find("resume"), std::string::npos);

  // A failed write keeps the state and reports the path and the error.
  fs::remove_all(dir_);
  e_.set_resume(true);
  EXPECT_TRUE(e_.playback.lock()->resume);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "作業フォルダへ保存できない: " + workspace::display(dir_ / "playback.json") +
                           ": No such file or directory (os error 2)");

  // Without a workspace nothing is written and the view says so.
  e_.workspace = nullptr;
  // With no workspace nothing is written, and the view reports persisted as false.
  e_.set_resume(false);
  EXPECT_FALSE(e_.playback_view()->persisted);
}

}  // namespace
}  // namespace mirel::daemon::engine
