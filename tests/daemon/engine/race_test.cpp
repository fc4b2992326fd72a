// Requests that race: one call is held at the point where another client's
// request can slip in, and the end state must be one that some order of the
// two requests explains. Also: a graph's simulation holds back no other
// client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "daemon/engine/engine.hpp"
#include "daemon/engine/simulate.hpp"
#include "engine_support.hpp"

namespace mirel::daemon::engine {
namespace {

using namespace std::chrono_literals;
using policy::Json;
using testing::kGainGraph;
using testing::kShaperGraph;
using testing::PauseGate;
using testing::spec;

// The second request is given this long to finish on its own; where the
// fix makes it wait for the held call, it waits this long and goes on.
constexpr auto kOtherSide = 200ms;

std::shared_ptr<io::Shared> session_flags(Engine& e) {
  auto held = e.running.lock();
  return (*held)->passthrough.shared();
}

class Races : public testing::EngineOnHal {
 protected:
  void play(const char* nodes = kGainGraph) {
    auto s = start(params(nodes));
    ASSERT_TRUE(s.ok()) << proto::debug_text(s.error());
  }
  std::uint32_t save(const char* name, const std::string& nodes, bool remote = false) {
    const Json doc = Json::parse(R"({"spec_version":"0.1.0","nodes":)" + nodes + "}");
    return engine.store.save_graph(std::nullopt, name, doc, remote)->id;
  }
};

TEST_F(Races, TheLastMuteAnsweredIsReportedAndHeard) {
  play();
  const auto flags = session_flags(engine);
  PauseGate gate(engine, Engine::Pause::mute_stored);
  auto first = std::async(std::launch::async, [&] { engine.set_muted(true); });
  ASSERT_TRUE(gate.reached());
  auto second = std::async(std::launch::async, [&] { engine.set_muted(false); });
  second.wait_for(kOtherSide);
  gate.open();
  first.get();
  second.get();
  // Whichever of the two was answered last holds both flags: here the
  // second, which could only finish once the first let go.
  EXPECT_FALSE(engine.muted.load());
  EXPECT_FALSE(flags->muted.load()) << "the exit stays silent while status says unmuted";
}

TEST_F(Races, AChainSetDuringAStartIsWhatPlaysAndWhatIsRemembered) {
  const std::uint32_t x = save("X", R"([{"type":"gain","gain_db":-6}])");
  const std::uint32_t y = save("Y", R"([{"type":"gain","gain_db":-1}])");
  engine.playback.lock()->settings.input = "Sim Input";
  playback::SetParams to_x, to_y;
  to_x.chain = std::vector<graph::SourceRef>{{x}};
  to_y.chain = std::vector<graph::SourceRef>{{y}};
  ASSERT_TRUE(engine.set_playback(to_x).ok());

  PauseGate gate(engine, Engine::Pause::chain_read);
  auto starting = std::async(std::launch::async, [&] {
    return testing::while_advancing([&] { return engine.start_playback(std::nullopt); });
  });
  ASSERT_TRUE(gate.reached());
  // The set, retried while the start's own switch is still being taken in
  // (the exit runs only when the clock is moved).
  std::atomic<bool> set_done{false};
  auto setting = std::async(std::launch::async, [&] {
    Result<playback::View, proto::RpcError> r = engine.set_playback(to_y);
    for (int i = 0; i < 200 && !r && r.error().code == 1011; ++i) {
      platform::clock::advance(5ms);
      std::this_thread::sleep_for(1ms);
      r = engine.set_playback(to_y);
    }
    set_done = true;
    return r;
  });
  setting.wait_for(kOtherSide);
  gate.open();
  auto started = starting.get();
  while (!set_done) {
    platform::clock::advance(5ms);
    std::this_thread::sleep_for(1ms);
  }
  auto set = setting.get();
  ASSERT_TRUE(started.ok()) << proto::debug_text(started.error());
  ASSERT_TRUE(set.ok()) << proto::debug_text(set.error());
  EXPECT_EQ(started->chain_error, std::nullopt);

  // The set was answered with success: in either order of the two, Y is
  // remembered and Y is what slot "a" plays.
  EXPECT_EQ(engine.playback_view()->chain, (std::vector<graph::SourceRef>{{y}}));
  auto s = engine.slots.lock();
  EXPECT_EQ(s->live(), Slot::a);
  EXPECT_EQ(s->entry(Slot::a).sources, (std::vector<std::uint32_t>{y}));
  EXPECT_EQ(engine.live->lock()->describe(), s->entry(Slot::a).nodes.describe());
}

TEST_F(Races, AHostSelectionMadeDuringARemoteLoadStands) {
  play();
  const std::uint32_t phone = save("phone", R"([{"type":"gain","gain_db":-2}])", true);
  const std::uint32_t incoming = save("phone 2", R"([{"type":"gain","gain_db":-3}])", true);
  ASSERT_TRUE(engine.load_graph(spec(kGainGraph), Slot::a, true, {phone}, 10.0).ok());
  cycles(4);
  ASSERT_TRUE(engine.load_graph(spec(kGainGraph), Slot::b, false, {}, 10.0).ok());

  PauseGate gate(engine, Engine::Pause::remote_loading);
  auto reload = std::async(std::launch::async, [&] { return engine.replace_remote(incoming, 10.0); });
  ASSERT_TRUE(gate.reached());
  auto selected = engine.select_slot(Slot::b, 10.0);
  ASSERT_TRUE(selected.ok()) << proto::debug_text(selected.error());
  cycles(4);  // the switch to b is taken in
  gate.open();
  auto replaced = reload.get();
  ASSERT_TRUE(replaced.ok()) << proto::debug_text(replaced.error());
  EXPECT_EQ(*replaced, std::vector<Slot>{Slot::a});

  auto s = engine.slots.lock();
  EXPECT_EQ(s->live(), Slot::b) << "the host's selection was undone";
  EXPECT_EQ(s->entry(Slot::a).sources, (std::vector<std::uint32_t>{incoming}));
  EXPECT_TRUE(s->entry(Slot::a).section) << "prepared for a later switch";
}

TEST_F(Races, ARemoteReloadLeavesASlotLoadedMeanwhileAlone) {
  play();
  const std::uint32_t phone = save("phone", R"([{"type":"gain","gain_db":-2}])", true);
  const std::uint32_t incoming = save("phone 2", R"([{"type":"gain","gain_db":-3}])", true);
  ASSERT_TRUE(engine.load_graph(spec(kGainGraph), Slot::b, false, {phone}, 10.0).ok());

  PauseGate gate(engine, Engine::Pause::remote_loading);
  auto reload = std::async(std::launch::async, [&] { return engine.replace_remote(incoming, 10.0); });
  ASSERT_TRUE(gate.reached());
  ASSERT_TRUE(engine.load_graph(spec(kShaperGraph), Slot::b, false, {}, 10.0).ok());
  gate.open();
  auto replaced = reload.get();
  ASSERT_TRUE(replaced.ok()) << proto::debug_text(replaced.error());
  EXPECT_TRUE(replaced->empty());
  auto s = engine.slots.lock();
  EXPECT_EQ(s->entry(Slot::b).nodes.size(), 3u) << "the later load stands";
  EXPECT_TRUE(s->entry(Slot::b).sources.empty());
}

// Everything another client may ask while a graph is being simulated; each
// answers without waiting for the simulation.
void others_answer(Engine& e, bool running) {
  EXPECT_EQ(e.session().ok(), running);
  (void)e.frame(1, true, std::nullopt);
  (void)e.slots_summary();
  e.set_muted(false);
  if (running) {
    EXPECT_TRUE(e.set_param(0x00, -3.0).ok());
    EXPECT_TRUE(e.set_match_enabled(true).ok());
    EXPECT_TRUE(e.select_slot(Slot::a, 10.0).ok());
  }
}

TEST_F(Races, NoSimulationHoldsBackOtherClients) {
  {
    // A start with a non-linear graph.
    PauseGate gate(engine, Engine::Pause::simulating);
    auto starting = std::async(std::launch::async, [&] { return start(params(kShaperGraph)); });
    ASSERT_TRUE(gate.reached());
    auto others = std::async(std::launch::async, [&] { others_answer(engine, false); });
    const bool prompt = others.wait_for(5s) == std::future_status::ready;
    gate.open();
    EXPECT_TRUE(prompt) << "held back while a start simulated its graph";
    auto s = starting.get();
    ASSERT_TRUE(s.ok()) << proto::debug_text(s.error());
  }
  cycles(4);
  {
    // A load into the slot that is not live.
    PauseGate gate(engine, Engine::Pause::simulating);
    auto loading = std::async(std::launch::async, [&] {
      return engine.load_graph(spec(kShaperGraph), Slot::b, false, {}, 10.0);
    });
    ASSERT_TRUE(gate.reached());
    auto others = std::async(std::launch::async, [&] { others_answer(engine, true); });
    const bool prompt = others.wait_for(5s) == std::future_status::ready;
    gate.open();
    EXPECT_TRUE(prompt) << "held back while a load simulated its graph";
    auto loaded = loading.get();
    ASSERT_TRUE(loaded.ok()) << proto::debug_text(loaded.error());
    EXPECT_TRUE(loaded->simulate.has_value());
  }
}

TEST_F(Races, ALoadSimulatesAgainWhenTheRateChangedMeanwhile) {
  play();
  PauseGate gate(engine, Engine::Pause::simulating);
  auto loading = std::async(std::launch::async, [&] {
    return engine.load_graph(spec(kShaperGraph), Slot::b, false, {}, 10.0);
  });
  ASSERT_TRUE(gate.reached());
  // The entry moves to the 44.1 kHz family; the session follows it.
  platform::hal::sim::change_rate(platform::hal::sim::find("Sim Input"), 44100);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto rate = [&] {
    auto s = engine.session();
    return s ? s->chain.internal_rate_hz : 0u;
  };
  while (rate() != 705600 && std::chrono::steady_clock::now() < deadline) {
    platform::clock::advance(5ms);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(rate(), 705600u);
  gate.open();
  auto loaded = loading.get();
  ASSERT_TRUE(loaded.ok()) << proto::debug_text(loaded.error());
  EXPECT_EQ(gate.times_reached(), 2);
  const auto at_705600 = check_simulate(testing::resolved(kShaperGraph), 705600);
  const auto at_768000 = check_simulate(testing::resolved(kShaperGraph), 768000);
  ASSERT_TRUE(at_705600.ok() && at_768000.ok());
  ASSERT_NE(*at_705600, *at_768000) << "the two rates must tell their proofs apart";
  EXPECT_EQ(loaded->simulate, *at_705600) << "the proof is the one of the rate the session runs at";
}

}  // namespace
}  // namespace mirel::daemon::engine
