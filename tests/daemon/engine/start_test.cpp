// Starting and stopping playback on the simulated devices: the order of the
// start checks, slot a and the arming, the first open held under the lock,
// the mute choice and broken locks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include "daemon/engine/engine.hpp"
#include "daemon/engine/simulate.hpp"
#include "daemon/workspace/atomic.hpp"
#include "daemon/workspace/workspace.hpp"
#include "engine_support.hpp"
#include "fade_check.hpp"

namespace mirel::daemon::engine {
namespace {

using policy::Json;
using testing::EngineOnHal;
using testing::poison;

// kDcGraph is a second-harmonic shaper alone and is refused for DC offset. kHotGraph pushes +24 dB
// into a third-harmonic shaper and is refused for excessive peak.
constexpr const char* kDcGraph = R"([{"type":"harmonic_shaper","h2_pct":10}])";
constexpr const char* kHotGraph = R"([{"type":"gain","gain_db":24},{"type":"harmonic_shaper","h3_pct":20}])";

// The expected detail comes from the same simulation the start runs, so the figures are not
// hard-coded. "no report" comes back when the simulation fails or returns nothing, and then no
// refusal can match it.
std::string verdict_detail(const char* nodes, std::uint32_t rate) {
  auto report = testing::resolved(nodes).simulate(rate);
  return report.ok() && report->has_value() ? graph::simulate_detail(**report) : std::string("no report");
}

// The fixture's saved designs: open1 and open2 declare no target rate, hi declares 96000, and hi2
// declares 48000 and 96000. Together they set off both 1021 conflicts below.
class StartTest : public EngineOnHal {
 protected:
  void SetUp() override {
    EngineOnHal::SetUp();
    // The path does not exist. Only the in-memory saved_resample map is used.
    auto ws = std::make_shared<workspace::Workspace>("/nonexistent/ws", workspace::FileOps::system());
    {
      // The map's lock is taken in an inner scope, so it is released before the workspace is
      // handed to the engine.
      auto map = ws->saved_resample.lock();
      (*map)["open1"] = workspace::SavedResample{{}, std::nullopt, "open1", "Open 1", {}};
      (*map)["open2"] = workspace::SavedResample{{}, std::nullopt, "open2", "Open 2", {}};
      (*map)["hi"] = workspace::SavedResample{{}, std::nullopt, "hi", "High", {96000}};
      (*map)["hi2"] = workspace::SavedResample{{}, std::nullopt, "hi2", "High 2", {48000, 96000}};
    }
    engine.workspace = ws;
  }
};

// Each case breaks the default params in one way, and often also plants a fault that a later check
// would catch. The error that comes back therefore shows which check runs first: f16 with depth
// int16 must report the precision, not the depth.
TEST_F(StartTest, FailuresInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(proto::StartParams&)> change;
    int code;
    Json data;
  };
  // The checks run in this order: precision, partition, ring_ms, depth, dither, design lookup,
  // design conflicts, entry device, rate family, graph ranges, simulation, sigma-delta name, and
  // last the exit device.
  const Case cases[] = {
      {"precision before everything", [](auto& p) { p.precision = "f16"; p.output_stage.depth = "int16"; },
       -32602, "知らない精度: f16（選べるのは f64 / f32）"},
      {"a partition no session can use, before the output stage",
       [](auto& p) { p.partition = 4294967295u; p.output_stage.depth = "int16"; }, -32602,
       "partition が大きすぎる（上限 65536）: 4294967295"},
      {"one frame over the largest partition", [](auto& p) { p.partition = 65537; }, -32602,
       "partition が大きすぎる（上限 65536）: 65537"},
      {"a ring far beyond a second", [](auto& p) { p.ring_ms = 1e9f; p.output_stage.depth = "int16"; }, -32602,
       "ring_ms が範囲外（0 〜 1000 ms）: 1000000000"},
      {"just over a second", [](auto& p) { p.ring_ms = 1000.5f; }, -32602, "ring_ms が範囲外（0 〜 1000 ms）: 1000.5"},
      {"a negative ring", [](auto& p) { p.ring_ms = -0.1f; }, -32602, "ring_ms が範囲外（0 〜 1000 ms）: -0.1"},
      {"depth before a bad dither", [](auto& p) { p.output_stage.depth = "int16"; p.output_stage.dither = "x"; },
       -32602, "depth は int24 / int32 / float32 のいずれか: int16"},
      {"dither", [](auto& p) { p.output_stage.dither = "x"; p.resample.value = std::string("nope"); }, -32602,
       "dither は off / tpdf のいずれか: x"},
      {"unknown design", [](auto& p) { p.resample.value = std::string("nope"); p.input = "Nobody"; }, 1019, "nope"},
      {"two open designs",
       [](auto& p) { p.resample.value = proto::ResampleChoice::Names{"open1", "hi", "open2"}; }, 1021,
       "対象レートを宣言していない設計が2つ以上ある"},
      {"a rate declared twice", [](auto& p) { p.resample.value = proto::ResampleChoice::Names{"hi", "hi2"}; }, 1021,
       "96000 Hz を宣言した設計が2つ以上ある"},
      {"missing entry device", [](auto& p) { p.input = "Nobody"; p.graph = testing::spec(R"([{"type":"gain","gain_db":99}])"); },
       1003, "入力デバイスが見つからない: Nobody"},
      {"rate outside the families", [](auto& p) { p.follow_input_rate = false; p.rate_hz = 22050; }, 1006,
       "レートファミリーが不明: 22050 Hz"},
      {"graph out of range", [](auto& p) { p.graph = testing::spec(R"([{"type":"gain","gain_db":30}])"); }, -32602,
       "gain_db が範囲外（-60 〜 24 dB）: 30"},
      {"dc offset", [](auto& p) { p.graph = testing::spec(kDcGraph); p.sdm = proto::SdmParams{5, {}, "DSD128", {}}; },
       -32602, Json{{"reject_code", "simulate.dc_offset"}, {"detail", verdict_detail(kDcGraph, 768000)}}},
      {"excessive peak", [](auto& p) { p.graph = testing::spec(kHotGraph); }, -32602,
       Json{{"reject_code", "simulate.excessive_peak"}, {"detail", verdict_detail(kHotGraph, 768000)}}},
      {"sigma-delta names are exact", [](auto& p) { p.sdm = proto::SdmParams{5, {}, "DSD128", {}}; }, -32602,
       "知らない DSD レート: DSD128（選べるものは sdm.list）"},
      {"missing exit device", [](auto& p) { p.output = "Nobody"; }, 1003, "出力デバイスが見つからない: Nobody"},
  };
  // Every case starts from fresh default params, and SCOPED_TRACE names the case in any failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    proto::StartParams p = params();
    c.change(p);
    auto r = start(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code) << proto::debug_text(r.error());
    ASSERT_TRUE(r.error().data.has_value());
    EXPECT_EQ(*r.error().data, c.data);
  }
  // None of the refused starts left a running session behind.
  EXPECT_FALSE(engine.running.lock()->has_value());
}

// A partition of 65536 and a ring_ms of 1000 are inclusive limits. 65537 and 1000.5 are refused in
// the cases above.
TEST_F(StartTest, TheLargestBuffersStillPlay) {
  proto::StartParams p = params();
  p.partition = 65536;
  p.ring_ms = 1000.0f;
  auto r = start(p);
  ASSERT_TRUE(r.ok()) << proto::debug_text(r.error());
  EXPECT_EQ(r->partition, 65536u);
}

TEST_F(StartTest, UnreadableEntryRate) {
  // Only the next read of the entry's nominal rate fails. With rate following on, the start gives
  // up with 1018 instead of assuming a rate.
  testing::hal::sim::fail_next(testing::hal::sim::Call::get, kAudioHardwareBadObjectError, kAudioDevicePropertyNominalSampleRate);
  auto r = start(params());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, 1018);
  EXPECT_EQ(r.error().data, Json("入口 Sim Input の現在レートを読めない（追従が有効なので推測はしない）"));
}

// The graph goes into slot a and the live chain before the exit device opens, so an open that
// fails still leaves generation 1 and one live node.
TEST_F(StartTest, AFailedOpenKeepsTheSlotAndLiveGraph) {
  proto::StartParams p = params(testing::kGainGraph);
  p.output = "Nobody";
  ASSERT_FALSE(start(p).ok());
  EXPECT_EQ(engine.slots.lock()->entry(Slot::a).generation, 1u);
  EXPECT_EQ(engine.live->lock()->size(), 1u);
}

// The second start is refused with 1001 and no data. The first session's live chain, slot
// generation and graph are left as they were.
TEST_F(StartTest, AlreadyRunningLeavesTheSessionAlone) {
  ASSERT_TRUE(start(params(testing::kGainGraph)).ok());
  auto second = start(params());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, 1001);
  EXPECT_FALSE(second.error().data.has_value());
  EXPECT_EQ(engine.live->lock()->size(), 1u);
  EXPECT_EQ(engine.slots.lock()->entry(Slot::a).generation, 1u);
  auto s = engine.session();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->graph.size(), 1u);
}

TEST_F(StartTest, GraphsArmingAndProtection) {
  // No graph: an empty chain, an empty slot a, the empty arming.
  auto none = start(params());
  ASSERT_TRUE(none.ok()) << proto::debug_text(none.error());
  EXPECT_TRUE(none->graph.empty());
  EXPECT_EQ(*engine.arming->lock(), rt::Arming{});
  EXPECT_FALSE(none->output_stage.limiter);
  ASSERT_TRUE(stop_session().ok());

  // A linear graph is not simulated and needs no arming.
  ASSERT_TRUE(start(params(testing::kGainGraph)).ok());
  EXPECT_EQ(*engine.arming->lock(), rt::Arming{});
  EXPECT_FALSE(engine.slots.lock()->entry(Slot::a).proof);
  ASSERT_TRUE(stop_session().ok());

  // A passing non-linear graph: its proof, 100 ms soft start, limiter on.
  auto shaped = start(params(testing::kShaperGraph));
  ASSERT_TRUE(shaped.ok()) << proto::debug_text(shaped.error());
  const rt::Arming armed = *engine.arming->lock();
  ASSERT_TRUE(armed.proof.has_value());
  EXPECT_EQ(armed.soft_start_ms, 100.0);
  EXPECT_TRUE(armed.limiter);
  EXPECT_EQ(engine.slots.lock()->entry(Slot::a).proof, armed.proof);
  EXPECT_TRUE(shaped->output_stage.limiter);
  EXPECT_EQ(shaped->output_stage.headroom, "auto");
  EXPECT_EQ(shaped->graph.size(), 3u);
  {
    auto held = engine.running.lock();
    // A non-linear graph also raises the protection flag in the session's shared state.
    EXPECT_TRUE((*held)->passthrough.shared()->protection.load());
  }
  EXPECT_EQ(engine.slots.lock()->live(), Slot::a);
}

TEST_F(StartTest, StopTwiceAndSessionWhileStopped) {
  ASSERT_TRUE(start(params()).ok());
  EXPECT_TRUE(stop_session().ok());
  // Once stopped, both stop and reopen_exit report 1002, and so does session below.
  for (auto r : {engine.stop(), engine.reopen_exit()}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, 1002);
  }
  EXPECT_EQ(engine.session().error().code, 1002);
}

TEST_F(StartTest, MuteWhileStoppedOpensMuted) {
  // The mute is stored on the engine even with no session, and the next start copies it into the
  // new session's shared state.
  engine.set_muted(true);
  EXPECT_TRUE(engine.muted.load());
  ASSERT_TRUE(start(params()).ok());
  {
    auto held = engine.running.lock();
    EXPECT_TRUE((*held)->passthrough.shared()->muted.load());
  }
  // While running, set_muted also reaches the live shared state.
  engine.set_muted(false);
  auto held = engine.running.lock();
  EXPECT_FALSE((*held)->passthrough.shared()->muted.load());
}

TEST_F(StartTest, ASecondStartWaitsForTheFirstOpen) {
  // Whichever start takes the lock first opens the session; the other waits
  // for that open to finish (the open cannot end before the test moves the
  // clock) and is then refused. Under load the two threads may reach the
  // lock in either order, so the test follows the outcome, not the launch
  // order.
  std::atomic<int> finished{0};
  auto run = [&] {
    auto r = engine.start(params());
    ++finished;
    return r;
  };
  // The 20 ms sleeps give the first thread a head start, but the order is not guaranteed, as noted
  // above.
  auto first = std::async(std::launch::async, run);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto second = std::async(std::launch::async, run);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The simulated clock has not moved yet, so the open is still blocked and neither call has
  // returned.
  EXPECT_EQ(finished.load(), 0) << "neither start can finish before the open does";
  auto both_ready = [&] {
    return first.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready &&
           second.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  };
  // The clock moves in 5 ms steps until both futures are ready. The 1 ms real sleep lets the
  // worker threads run between steps.
  while (!both_ready()) {
    testing::clk::advance(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto a = first.get();
  auto b = second.get();
  ASSERT_NE(a.ok(), b.ok()) << "exactly one start opens the session";
  EXPECT_EQ((a.ok() ? b : a).error().code, 1001);
}

TEST_F(StartTest, BrokenLocks) {
  // With the slots lock poisoned, start goes on without slots, so no proof can reach the arming.
  poison(engine.slots);
  // Without the slots the start goes on with the empty arming, which a
  // non-linear graph cannot play with.
  auto refused = start(params(testing::kShaperGraph));
  ASSERT_FALSE(refused.ok());
  // The shaper graph is refused with 1003, and the arming stays at its default.
  EXPECT_EQ(refused.error().code, 1003);
  EXPECT_EQ(*engine.arming->lock(), rt::Arming{});
  // A linear graph needs no arming, so it still starts while the slots are broken.
  auto s = start(params(testing::kGainGraph));
  ASSERT_TRUE(s.ok()) << proto::debug_text(s.error());
  EXPECT_EQ(s->graph.size(), 1u);
  auto slots_r = engine.lock_slots();
  ASSERT_FALSE(slots_r.ok());
  EXPECT_EQ(slots_r.error().data, Json("スロットの内部状態が壊れた"));

  // With running poisoned, every entry point reports -32603 with the same data. The second pass
  // shows the broken state is not cleared by being reported once.
  poison(engine.running);
  for (int i = 0; i < 2; ++i) {
    const RpcError errors[] = {engine.stop().error(), engine.session().error(), engine.reopen_exit().error(),
                               engine.start(params()).error()};
    for (const RpcError& e : errors) {
      EXPECT_EQ(e.code, -32603);
      EXPECT_EQ(e.message, "Internal daemon error");
      EXPECT_EQ(e.data, Json("エンジンのロックが壊れている"));
    }
  }
  // cpu_gate still answers while running is broken, with partition 4096 and exit rate 0.
  const io::CpuGate g = engine.cpu_gate();
  EXPECT_EQ(g.partition, 4096u);
  EXPECT_EQ(g.exit_rate, 0u);
  // muted is an atomic outside the broken lock, so set_muted still takes effect.
  engine.set_muted(true);
  EXPECT_TRUE(engine.muted.load());
}

// The exit plays into memory: what a stop leaves in the user's speakers.
class StopTest : public EngineOnHal {
 protected:
  // The default output is replaced by a 48 kHz stereo device with a 512-frame buffer that writes
  // everything it plays into sink_.
  std::vector<testing::hal::DeviceSpec> devices() override {
    auto all = EngineOnHal::devices();
    all[0] = testing::hal::DeviceBuilder("Sim Output").outputs({2}).rates({48000}).rate(48000).buffer(512)
                 .default_output().sink(testing::hal::Sink::memory(sink_));
    return all;
  }
  // The left channel of everything the exit played.
  std::vector<float> played_left() const {
    const std::vector<float> all = sink_->samples();
    std::vector<float> left;
    // The samples are interleaved stereo, so frame f's left sample sits at index 2f.
    for (std::size_t f = 0; f < all.size() / 2; ++f) left.push_back(all[2 * f]);
    return left;
  }
  // The sink holds at most 1 << 20 = 1,048,576 samples.
  std::shared_ptr<testing::hal::MemorySink> sink_ = std::make_shared<testing::hal::MemorySink>(1 << 20);
};

// Stopping fades the exit out as the daemon's own stop does, and silence
// follows until the device stops. Then again for a second session, which
// starts from silence.
TEST_F(StopTest, AStopFadesTheExitOutBeforeTheDeviceStops) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The sink is cleared each round, so the second check sees only the second session, which must
    // also start from silence.
    sink_->clear();
    ASSERT_TRUE(start(params()).ok());
    cycles(200);
    ASSERT_TRUE(stop_session().ok());
    EXPECT_FALSE(testing::hal::sim::io_running(testing::hal::sim::find("Sim Output")));
    // 512 matches the exit device's buffer size set in devices().
    mirel::test::expect_faded_end(played_left(), 512);
  }
}

// An exit device that no longer calls back cannot confirm the fade: the
// stop waits a bounded time for it and still ends the session.
TEST_F(StopTest, AStalledExitStillStopsInBoundedTime) {
  ASSERT_TRUE(start(params()).ok());
  cycles(20);
  testing::hal::sim::stall(testing::hal::sim::find("Sim Output"), true);
  // The time is read from the simulated clock, so the bound of under one second is in simulated
  // time.
  const std::int64_t before = testing::clk::now_ns();
  ASSERT_TRUE(stop_session().ok());
  EXPECT_LT(testing::clk::now_ns() - before, std::int64_t{1'000'000'000});
  EXPECT_EQ(engine.session().error().code, 1002);
}

}  // namespace
}  // namespace mirel::daemon::engine
