// Playback started and changed from the stored settings and the remembered
// chain, on the simulated devices.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <span>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon/engine/engine.hpp"
#include "daemon/engine/playback.hpp"
#include "daemon/server/stderr_log.hpp"
#include "daemon/workspace/workspace.hpp"
#include "hal/testing/sim_fixture.hpp"
#include "temp_files.hpp"

namespace mirel::daemon::engine {
namespace {

namespace fs = std::filesystem;
namespace hal = platform::hal;
using policy::Json;

TEST(StartParamsFromSettings, Table) {
  struct Case {
    std::string settings;
    std::optional<std::uint32_t> rate;
    std::optional<std::uint32_t> exit_rate;
    std::uint32_t rate_hz;
    bool follow;
  };
  // Without a requested rate, the parameters carry 48000 and follow the input rate. A requested
  // 44100 is carried as given and turns following off. When sdm is set, the stored exit rate of
  // 96000 does not reach the parameters.
  const Case cases[] = {
      {R"({"exit_rate_hz": 96000})", std::nullopt, 96000, 48000, true},
      {R"({"exit_rate_hz": 96000, "sdm": {"order": 5, "rate": "dsd64"}})", std::nullopt, std::nullopt, 48000, true},
      {R"({})", 44100, std::nullopt, 44100, false},
  };
  for (const auto& c : cases) {
    auto p = playback::start_params(playback::Settings::read(Json::parse(c.settings)).value(), c.rate);
    ASSERT_TRUE(p.ok()) << c.settings;
    EXPECT_EQ(p->exit_rate_hz, c.exit_rate) << c.settings;
    EXPECT_EQ(p->rate_hz, c.rate_hz) << c.settings;
    EXPECT_EQ(p->follow_input_rate, c.follow) << c.settings;
  }
  // A precision other than f64 or f32 cannot become start parameters. The error is -32602, and its
  // data is a fixed prefix followed by the reader's text. After changing to f32, input and
  // partition pass through unchanged.
  playback::Settings s;
  s.input = "Mic";
  s.precision = "f16";
  s.partition = 1024;
  auto p = playback::start_params(s, std::nullopt);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().code, -32602);
  EXPECT_EQ(p.error().data, Json("保存した接続設定を開始の引数にできない: unknown variant `f16`, expected `f64` or `f32`"));
  s.precision = "f32";
  EXPECT_EQ(playback::start_params(s, std::nullopt)->input, "Mic");
  EXPECT_EQ(playback::start_params(s, std::nullopt)->partition, 1024u);
}

class PlaybackStart : public hal::testing::SimHalTest {
 protected:
  std::vector<hal::DeviceSpec> devices() override {
    return {hal::DeviceBuilder("Sim Output").outputs({2}).rates({44100, 48000}).rate(48000).buffer(512)
                .default_output(),
            hal::DeviceBuilder("Sim Input").inputs({2}).rates({44100, 48000}).rate(48000).buffer(512)
                .source(hal::Source::sine(1000, 0.25))};
  }
  // A freewheel clock lets the engine run without the test moving time by hand, unlike
  // EngineOnHal's manual clock.
  platform::clock::Mode clock_mode() override { return platform::clock::Mode::freewheel; }
  void SetUp() override {
    hal::testing::SimHalTest::SetUp();
    e_ = std::make_shared<Engine>();  // stamps its start on the seam, now in its mode
    dir_ = test::fresh_test_dir("pbst");
    // Log lines are dropped during the test. TearDown clears the sink with nullptr.
    server::set_log_sink([](std::string_view) {});
    e_->workspace = workspace::Workspace::open(dir_).value();
    // Every start in these tests then opens the simulated input.
    e_->playback.lock()->settings.input = "Sim Input";
  }
  void TearDown() override {
    // The engine goes first, while the workspace directory still exists and before the base
    // fixture's TearDown runs its checks.
    e_.reset();
    server::set_log_sink(nullptr);
    fs::remove_all(dir_);
    hal::testing::SimHalTest::TearDown();
  }
  // Stores the graph in the library to get its id, then writes it to the workspace under that id
  // and name. The default node list is a single -6 dB gain.
  std::uint32_t save(const std::string& name, const std::string& nodes = R"([{"type":"gain","gain_db":-6}])") {
    auto g = e_->store
                 .save_graph(std::nullopt, name, Json::parse(R"({"spec_version":"0.1.0","nodes":)" + nodes + "}"),
                             false)
                 .value();
    e_->workspace->save_graph(g.id, g.name, g.graph, false);
    return g.id;
  }
  std::string file() { return test::slurp(dir_ / "playback.json"); }
  // While playing, a chain change is refused with 1011 until the exit
  // callback has taken the previous swap; a client would try again.
  Result<playback::View, proto::RpcError> set_when_taken(const playback::SetParams& p) {
    // The loop makes up to 2001 calls 1 ms apart, so it waits about two seconds. Success, or any
    // code other than 1011, returns at once.
    for (int i = 0;; ++i) {
      auto r = e_->set_playback(p);
      if (r.ok() || r.error().code != 1011 || i == 2000) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The chain is always set, even when the list is empty, which clears it. Settings are left
  // unset, so they stay as stored.
  playback::SetParams chain(std::vector<std::uint32_t> ids) {
    playback::SetParams p;
    p.chain.emplace();
    for (auto id : ids) p.chain->push_back(graph::SourceRef{id});
    return p;
  }

  fs::path dir_;
  std::shared_ptr<Engine> e_;
};

TEST_F(PlaybackStart, SetWhileStopped) {
  const auto warm = save("Warm");
  // Id 77 was never saved, so the whole request is refused with 1016.
  auto p = chain({warm, 77});
  p.settings = playback::Settings{};
  p.settings->output = "Sim Output";
  auto refused = e_->set_playback(p);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 1016);
  // Nothing changed, not even the settings of the same request.
  EXPECT_EQ(e_->playback.lock()->settings.output, "");
  EXPECT_FALSE(fs::exists(dir_ / "playback.json"));

  // The chain is written by the graph's file name, "warm", made from the saved name "Warm".
  auto view = e_->set_playback(chain({warm})).value();
  EXPECT_EQ(view.chain, (std::vector<graph::SourceRef>{{warm}}));
  EXPECT_NE(file().find("\"warm\""), std::string::npos);
  view = e_->set_playback(chain({})).value();
  EXPECT_TRUE(view.chain.empty());
  // An empty chain leaves no chain key in the file at all.
  EXPECT_EQ(file().find("chain"), std::string::npos);
}

TEST_F(PlaybackStart, StartsFromTheStoredChain) {
  const auto warm = save("Warm");
  const auto bright = save("Bright", R"([{"type":"gain","gain_db":-3}])");
  ASSERT_TRUE(e_->set_playback(chain({warm, bright})).ok());
  // Asks for 44100 while the simulated input runs at 48000.
  auto started = e_->start_playback(44100);
  ASSERT_TRUE(started.ok()) << proto::debug_text(started.error());
  EXPECT_EQ(started->chain_error, std::nullopt);
  EXPECT_EQ(started->session.rate_hz, 44100u);  // not following the input's 48 kHz
  EXPECT_EQ(started->session.graph.size(), 2u);  // the chain's nodes, read after the load

  // Already playing: the start's own error, the chain untouched.
  auto again = e_->start_playback(std::nullopt);
  ASSERT_FALSE(again.ok());
  // 1001 is the error for a session that is already running.
  EXPECT_EQ(again.error().code, 1001);
  EXPECT_EQ(e_->playback_view()->chain.size(), 2u);

  // A chain change while playing loads slot "a"; an empty chain empties it.
  auto view = set_when_taken(chain({bright}));
  ASSERT_TRUE(view.ok()) << proto::debug_text(view.error());
  EXPECT_EQ(view->chain, (std::vector<graph::SourceRef>{{bright}}));
  // The session now runs only bright's single gain node.
  EXPECT_EQ(e_->session()->graph.size(), 1u);
  view = set_when_taken(chain({}));
  ASSERT_TRUE(view.ok()) << proto::debug_text(view.error());
  EXPECT_TRUE(view->chain.empty());
  EXPECT_EQ(e_->playback.lock()->chain.size(), 0u);
  // An unknown id is refused with 1016 while playing, as it is while stopped.
  auto missing = set_when_taken(chain({999}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, 1016);
  EXPECT_TRUE(e_->stop().ok());
}

// A caller judges the chain the start read, before anything starts; a
// refusal is the start's error and leaves everything as it was.
TEST_F(PlaybackStart, AdmissionJudgesTheChainItLoads) {
  const auto warm = save("Warm");
  const auto bright = save("Bright", R"([{"type":"gain","gain_db":-3}])");
  ASSERT_TRUE(e_->set_playback(chain({warm, bright, warm})).ok());
  std::vector<std::uint32_t> seen;
  // Records the ids it is shown, then refuses with remote_not_allowed, which reaches the caller as
  // code 1023.
  const auto refuse = [&](std::span<const std::uint32_t> ids) -> Result<void, proto::RpcError> {
    seen.assign(ids.begin(), ids.end());
    return Err(proto::RpcError(proto::ErrorCode::remote_not_allowed).with_detail("no"));
  };
  auto refused = e_->start_playback(std::nullopt, Requester::lan, refuse);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 1023);
  // The callback sees every id in chain order, with the repeated warm included.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{warm, bright, warm}));
  EXPECT_FALSE(e_->session().ok());
  // The refused start leaves no session, and the stored chain still has all three entries.
  EXPECT_EQ(e_->playback_view()->chain.size(), 3u);

  // A chain with a graph gone is not loaded: the caller is shown none.
  ASSERT_TRUE(e_->store.forget_graph(bright).ok());
  e_->workspace->forget_graph(bright);
  // seen starts non-empty, so finding it empty afterwards proves the callback ran and was given an
  // empty list.
  seen = {1};
  const auto admit = [&](std::span<const std::uint32_t> ids) -> Result<void, proto::RpcError> {
    seen.assign(ids.begin(), ids.end());
    return {};
  };
  auto started = e_->start_playback(std::nullopt, Requester::lan, admit);
  ASSERT_TRUE(started.ok()) << proto::debug_text(started.error());
  EXPECT_TRUE(seen.empty());
  // The start itself succeeds. The missing graph comes back as chain_error 1016 next to the
  // session.
  EXPECT_EQ(started->chain_error->code, 1016);
  EXPECT_TRUE(e_->stop().ok());
}

TEST_F(PlaybackStart, ForgottenChainGraphPlaysUnprocessed) {
  const auto warm = save("Warm");
  ASSERT_TRUE(e_->set_playback(chain({warm})).ok());
  ASSERT_TRUE(e_->store.forget_graph(warm).ok());
  e_->workspace->forget_graph(warm);
  auto started = e_->start_playback(std::nullopt);
  ASSERT_TRUE(started.ok()) << proto::debug_text(started.error());
  ASSERT_TRUE(started->chain_error.has_value());
  EXPECT_EQ(started->chain_error->code, 1016);
  EXPECT_EQ(started->chain_error->data, Json("掛けるものが見つからない: warm（素通しで鳴らしている）"));
  // Playback runs with no nodes, and the view names the missing graph by its file name.
  EXPECT_TRUE(started->session.graph.empty());
  EXPECT_EQ(e_->playback_view()->chain_missing, std::vector<std::string>{"warm"});
  EXPECT_TRUE(e_->stop().ok());
}

TEST_F(PlaybackStart, UnusableStoredSettings) {
  // Puts a precision the reader refuses into the stored settings.
  e_->playback.lock()->settings.precision = "f16";
  auto r = e_->start_playback(std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, -32602);
  // Only the prefix is checked, since the rest is the reader's text.
  EXPECT_TRUE(r.error().data->get<std::string>().starts_with("保存した接続設定を開始の引数にできない: "));
  EXPECT_FALSE(e_->session().ok());

  // A stored partition no session can use is refused before anything is
  // allocated for it, and nothing stored changes.
  e_->playback.lock()->settings.precision = "f32";
  // 4294967295 is far above the limit of 65536 that the error quotes, together with the value.
  e_->playback.lock()->settings.partition = 4294967295u;
  const playback::Settings stored = e_->playback.lock()->settings;
  r = e_->start_playback(std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, -32602);
  EXPECT_EQ(r.error().data,
            Json("保存した接続設定を開始の引数にできない: partition が大きすぎる（上限 65536）: 4294967295"));
  EXPECT_FALSE(e_->session().ok());
  // Compared with the copy taken before the attempt, so any change to the stored settings would
  // show.
  EXPECT_EQ(e_->playback.lock()->settings, stored);
}

}  // namespace
}  // namespace mirel::daemon::engine
