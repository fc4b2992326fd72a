// Telemetry frames from the engine (interest, shadows, soundstage, the empty
// frame) and measurement sweeps.
#include <gtest/gtest.h>

#include <limits>

#include "daemon/engine/engine.hpp"
#include "engine_support.hpp"

namespace mirel::daemon::engine {
namespace {

namespace clk = testing::clk;
namespace hal = testing::hal;
using namespace std::chrono_literals;

// Exact negative infinity, the reading expected from every level field that has nothing measured;
// the frame fields are compared with EXPECT_EQ, so they must be -inf exactly and not merely very
// low.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// The flag picks what the soundstage section analyses: a frame asked with kEntryExit reads mode 0,
// and one asked with kSlots reads mode 1 and turns slot_analysis on in the shared state.
const Engine::SoundstageAsk kEntryExit{false};
const Engine::SoundstageAsk kSlots{true};

class TelemetryTest : public testing::EngineOnHal {
 protected:
  // Locks the running session and dereferences it without a check, so call it only after a
  // successful start. The shared pointer keeps the state alive after the lock guard is released.
  std::shared_ptr<io::Shared> shared() {
    auto held = engine.running.lock();
    return (*held)->passthrough.shared();
  }
  // Moves the clock (the devices run along with it).
  void idle(std::chrono::nanoseconds d) { ASSERT_TRUE(clk::advance(d)); }
};

// With no session, the levels read -inf and the rates and counts read zero. Sections that were
// asked for are still present, filled with -inf or left empty.
TEST_F(TelemetryTest, StoppedFrame) {
  TelemetryFrame f = engine.frame(3, true, kEntryExit);
  EXPECT_EQ(f.seq, 3u);
  EXPECT_EQ(f.state, FrameState::none);
  EXPECT_EQ(f.exit_frames, 0u);
  EXPECT_EQ(f.entry_rate, 0u);
  EXPECT_EQ(f.sample_peak_dbfs, kNegInf);
  EXPECT_EQ(f.true_peak_dbtp, kNegInf);
  EXPECT_EQ(f.probe_rms_dbfs, kNegInf);
  EXPECT_EQ(f.in_band_db, kNegInf);
  EXPECT_EQ(f.band_edge_hz, 0.0f);
  EXPECT_EQ(f.limiter_gain_db, 0.0f);
  ASSERT_TRUE(f.spectrum);
  for (float v : f.spectrum->entry) ASSERT_EQ(v, kNegInf);
  for (float v : f.spectrum->exit) ASSERT_EQ(v, kNegInf);
  ASSERT_TRUE(f.soundstage);
  EXPECT_TRUE(f.soundstage->set1.empty());
  EXPECT_EQ(f.soundstage->analyses, 0u);
  // A frame that asks for neither spectra nor a soundstage encodes to 240 bytes.
  EXPECT_EQ(encode(engine.frame(4, false, std::nullopt)).size(), 240u);

  // Broken locks narrow the frame, never fail it.
  testing::poison(engine.running);
  testing::poison(engine.slots);
  EXPECT_EQ(engine.frame(5, false, std::nullopt).state, FrameState::none);
}

TEST_F(TelemetryTest, InterestOfOneCallerKeepsAnalysisOnForAll) {
  ASSERT_TRUE(start(params()).ok());
  auto sh = shared();
  engine.frame(1, true, std::nullopt);  // connection 1 asks for spectra
  EXPECT_TRUE(sh->spectrum_wanted.load());
  idle(1900ms);
  engine.frame(1, false, std::nullopt);  // connection 2 does not
  EXPECT_TRUE(sh->spectrum_wanted.load());
  idle(200ms);
  engine.frame(2, false, std::nullopt);
  EXPECT_FALSE(sh->spectrum_wanted.load()) << "about 2 s after the last ask";

  // Asking again turns the analysis back on. The entry rate is the 48000 Hz that the fixture's
  // params start with.
  const TelemetryFrame f = engine.frame(3, true, std::nullopt);
  EXPECT_EQ(f.state, FrameState::running);
  EXPECT_EQ(f.entry_rate, 48000u);
  ASSERT_TRUE(f.spectrum);
  // Eight processing cycles later, frames have passed through both ends and through the spectrum
  // analysers.
  cycles(8);
  const TelemetryFrame later = engine.frame(4, true, std::nullopt);
  EXPECT_GT(later.exit_frames, 0u);
  EXPECT_GT(later.spectrum->entry_frames + later.spectrum->exit_frames, 0u);
}

TEST_F(TelemetryTest, SoundstageOnResetsTheAnalysers) {
  ASSERT_TRUE(start(params()).ok());
  auto sh = shared();
  std::uint64_t analyses = 0;
  // Polls up to 40 rounds of four cycles each, until the analyser has finished at least one
  // analysis.
  for (int i = 0; i < 40 && analyses == 0; ++i) {
    cycles(4);
    analyses = engine.frame(i, false, kEntryExit).soundstage->analyses;
  }
  ASSERT_GT(analyses, 0u);
  EXPECT_TRUE(sh->soundstage_wanted.load());
  // 2.1 s without an ask lets the interest lapse. The next frame that does not ask is the one that
  // clears the flag.
  idle(2100ms);
  engine.frame(50, false, std::nullopt);
  EXPECT_FALSE(sh->soundstage_wanted.load());
  // Turning the soundstage on again starts from a reset analyser, so the count reads zero and not
  // the earlier total.
  const TelemetryFrame again = engine.frame(51, false, kEntryExit);
  ASSERT_TRUE(again.soundstage);
  EXPECT_EQ(again.soundstage->analyses, 0u) << "no stale analysis after turning it on";
  EXPECT_EQ(again.soundstage->mode, 0);
}

TEST_F(TelemetryTest, ShadowSectionsFollowSlotsAndSessions) {
  ASSERT_TRUE(start(params(testing::kGainGraph)).ok());
  ASSERT_TRUE(engine.load_graph(testing::spec(testing::kGainGraph), Slot::b, false, {}, 10.0).ok());
  const TelemetryFrame f = engine.frame(1, false, kSlots);
  EXPECT_EQ(f.soundstage->mode, 1);
  {
    // The shadow ledger tags each slot with a counter of its installs: both slots are at 1 after
    // the start and the first load into b.
    auto ledger = engine.shadows.lock();
    EXPECT_EQ(ledger->a, section_tag(Slot::a, 1));
    EXPECT_EQ(ledger->b, section_tag(Slot::b, 1));
  }
  EXPECT_TRUE(shared()->slot_analysis.load());
  cycles(2);

  // Reloading b installs a new shadow B.
  ASSERT_TRUE(engine.load_graph(testing::spec(testing::kGainGraph), Slot::b, false, {}, 10.0).ok());
  engine.frame(2, false, kSlots);
  {
    auto ledger = engine.shadows.lock();
    EXPECT_EQ(ledger->a, section_tag(Slot::a, 1));
    EXPECT_EQ(ledger->b, section_tag(Slot::b, 2));
  }

  // A reopen publishes a new session: both shadows are installed again.
  const std::uint64_t generation = shared()->session_generation.load();
  ASSERT_TRUE(engine.reopen_exit().ok());
  // Waits at most 400 × 5 ms = 2 s for the reopened session to publish a new generation and a
  // pending swap.
  for (int i = 0; i < 400 && (shared()->session_generation.load() == generation || !shared()->swap.lock()->has_value());
       ++i) {
    clk::advance(5ms);
  }
  ASSERT_NE(shared()->session_generation.load(), generation);
  engine.frame(3, false, kSlots);
  {
    auto ledger = engine.shadows.lock();
    // After the reopen, the ledger takes the new generation, while the slot tags keep their
    // values.
    EXPECT_EQ(ledger->generation, shared()->session_generation.load());
    EXPECT_EQ(ledger->a, section_tag(Slot::a, 1));
    EXPECT_EQ(ledger->b, section_tag(Slot::b, 2));
  }
  // A broken ledger is passed over.
  testing::poison(engine.shadows);
  EXPECT_EQ(engine.frame(4, false, kSlots).state, FrameState::running);
}

// Codes outside their range read as 0 in the frame. A monitor verdict of 7 and a probe kind of 3
// become 0, while 5 and 2 pass through unchanged.
TEST_F(TelemetryTest, OutOfRangeCodesReadAsZero) {
  ASSERT_TRUE(start(params()).ok());
  shared()->monitor_verdict.store(7);
  shared()->probe_kind.store(3);
  TelemetryFrame f = engine.frame(1, false, std::nullopt);
  EXPECT_EQ(f.monitor_verdict, 0);
  EXPECT_EQ(f.probe_kind, 0);
  shared()->monitor_verdict.store(5);
  shared()->probe_kind.store(2);
  f = engine.frame(2, false, std::nullopt);
  EXPECT_EQ(f.monitor_verdict, 5);
  EXPECT_EQ(f.probe_kind, 2);
}

TEST_F(TelemetryTest, SweepDescriptionAtTheSessionRate) {
  // Without a session, the sweep description fails with code 1002.
  EXPECT_EQ(engine.room_sweep().error().code, 1002);
  for (auto [rate, f_end] : {std::pair{44100u, 20000.0}, std::pair{32000u, 15200.0}}) {
    proto::StartParams p = params();
    // Turning off follow_input_rate makes rate_hz the session rate, so each iteration sets its own
    // rate. The end frequency depends on that rate: 20000 Hz at 44100 and 15200 Hz at 32000.
    p.follow_input_rate = false;
    p.rate_hz = rate;
    auto s = start(p);
    ASSERT_TRUE(s.ok()) << proto::debug_text(s.error());
    auto r = engine.room_sweep();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->rate_hz, rate);
    EXPECT_EQ(r->f_end_hz, f_end);
    // The comparison is made as parsed JSON, so key order does not matter. A number printed by
    // std::to_string, such as "20000.000000", parses to the same value.
    EXPECT_EQ(proto::to_json(*r),
              policy::Json::parse(R"({"channels":"all","f_end_hz":)" + std::to_string(f_end) +
                                  R"(,"f_start_hz":20.0,"fade_ms":10.0,"kind":"ess","level_dbfs":-18.0,"pre_ms":500.0,"rate_hz":)" +
                                  std::to_string(rate) + R"(,"sweep_s":5.0,"tail_ms":3000.0})"));
    // The session is stopped so that the next iteration can start at its own rate.
    ASSERT_TRUE(stop_session().ok());
  }
}

TEST_F(TelemetryTest, PlayStopAndStatus) {
  // With no session, play, status and stop all fail with code 1002.
  for (auto e : {engine.play_room_sweep(false).error(), engine.room_sweep_status().error()}) EXPECT_EQ(e.code, 1002);
  EXPECT_EQ(engine.stop_room_sweep().error().code, 1002);
  ASSERT_TRUE(start(params()).ok());

  // Nothing playing: a stop changes nothing the status shows.
  ASSERT_TRUE(engine.stop_room_sweep().ok());
  cycles(2);
  auto idle_state = engine.room_sweep_status();
  ASSERT_TRUE(idle_state.ok());
  EXPECT_EQ(proto::to_json(*idle_state),
            policy::Json::parse(R"({"aborted":0,"completed":0,"playing":false,"through_graph":false})"));

  auto play = engine.play_room_sweep(true);
  ASSERT_TRUE(play.ok());
  EXPECT_TRUE(play->playing);
  EXPECT_TRUE(play->through_graph);
  // A second play while one is running is refused with code 1024 and no data. It leaves the first
  // play's through_graph setting in place.
  auto busy = engine.play_room_sweep(false);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().code, 1024);
  EXPECT_FALSE(busy.error().data.has_value());
  EXPECT_TRUE(engine.room_sweep_status()->through_graph) << "a refused play changes nothing";

  cycles(4);
  ASSERT_TRUE(engine.stop_room_sweep().ok());
  // The stop takes effect on the processing cycles, so this polls up to 20 rounds of two cycles
  // each. A stop before the end counts as aborted, not completed.
  for (int i = 0; i < 20 && engine.room_sweep_status()->playing; ++i) cycles(2);
  auto after = engine.room_sweep_status();
  EXPECT_FALSE(after->playing);
  EXPECT_EQ(after->aborted, 1u);
  EXPECT_EQ(after->completed, 0u);
}

}  // namespace
}  // namespace mirel::daemon::engine
