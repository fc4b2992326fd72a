// The exit render callback on the simulated HAL in manual clock mode:
// prefill and fade-in, the program's level through the chain, live
// parameters, section swaps, the mute ramp, measurement sweeps and its
// real-time behaviour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "alloc_counter.hpp"
#include "passthrough_support.hpp"

namespace mirel::io {
namespace {

using namespace test;

constexpr double kAmp = 0.25;
constexpr std::size_t kBlock = 1024;

class ExitPath : public platform::hal::testing::SimHalTest {
 protected:
  std::vector<DeviceSpec> devices() override {
    return {input_device(48000, Source::sine(1000.0, kAmp)), output_device().sink(Sink::memory(sink_))};
  }
  void TearDown() override {
    session_.reset();
    SimHalTest::TearDown();
  }
  void open(PassthroughConfig cfg = config()) {
    auto r = open_session(cfg, *policy::SampleRate::make(48000), gain_graph(), shared_, false);
    ASSERT_TRUE(r.ok()) << r.error().display();
    shared_->publish_session(r->session->info, std::move(r->ports));
    session_ = std::move(r->session);
  }
  // Runs k exit blocks and returns the left channel they played.
  std::vector<float> play(unsigned k) {
    const std::size_t from = sink_->frames();
    EXPECT_TRUE(sim::run_cycles(sim::find(kOut), k));
    const std::vector<float> all = sink_->samples();
    std::vector<float> left;
    for (std::size_t f = from; f < all.size() / 2; ++f) left.push_back(all[2 * f]);
    return left;
  }
  // Runs one entry and one exit callback here, adding the heap calls made
  // inside them to `allocs` and `frees`.
  static void counted_cycle(AudioObjectID in, AudioObjectID out, std::size_t& allocs, std::size_t& frees) {
    mirel::test::AllocScope scope;
    sim::run_cycle_here(in);
    sim::run_cycle_here(out);
    allocs += scope.count();
    frees += scope.frees();
  }
  static double rms(const std::vector<float>& x, std::size_t from = 0) {
    double s = 0.0;
    for (std::size_t i = from; i < x.size(); ++i) s += static_cast<double>(x[i]) * x[i];
    return std::sqrt(s / static_cast<double>(x.size() - from));
  }
  static double max_step(const std::vector<float>& x) {
    double m = 0.0;
    for (std::size_t i = 1; i < x.size(); ++i) m = std::max(m, std::fabs(static_cast<double>(x[i]) - x[i - 1]));
    return m;
  }
  // A 1 kHz sine of amplitude a at 48 kHz changes by at most this per sample.
  static double sine_step(double a) { return a * 2.0 * std::numbers::pi * 1000.0 / 48000.0; }
  // New resampling stages for the running 48 kHz chain, built off the audio
  // thread as the engine builds them.
  static std::unique_ptr<rt::ResampleSwap> resample_swap(std::size_t block = kBlock) {
    CpuGate gate;
    gate.partition = 16384;
    auto plan = plan_and_guard_for(48000, 48000, ResampleSelection{}.resolve(48000), gate);
    EXPECT_TRUE(plan.ok());
    if (!plan) return nullptr;
    rt::ChainConfig cc;
    for (const auto* st : {&plan->entry, &plan->exit}) {
      const PlannedStage& p = **st;
      rt::ChainKernel k{p.kernel.taps, p.spec.factor, p.kernel.latency, p.spec.low, p.spec.high};
      (st == &plan->entry ? cc.entry_kernel : cc.exit_kernel) = std::move(k);
    }
    cc.exit_rate = 48000;
    auto swap = rt::ResampleSwap::make({block, 48000, 2}, cc);
    EXPECT_TRUE(swap.ok());
    return swap ? std::move(*swap) : nullptr;
  }
  rt::SectionCtx section_ctx() const {
    const SectionSpec spec = shared_->swap.lock()->value().spec;
    return {spec.block_frames, spec.internal_rate, 2};
  }

  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>(1 << 20);
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>(config());
  std::unique_ptr<Session> session_;
};

TEST_F(ExitPath, SilenceUntilThePrefillThenAFadeInToTheProgramLevel) {
  open();
  const std::vector<float> out = play(24);
  // The FIFO primes at half its 16384 samples: about four entry blocks.
  std::size_t first = 0;
  while (first < out.size() && out[first] == 0.0f) ++first;
  EXPECT_GE(first, 3 * kBlock);
  ASSERT_LT(first, 12 * kBlock);
  // The 10 ms fade-in shows as a rising envelope over the first 480 frames.
  double early = 0.0, later = 0.0;
  for (std::size_t i = first; i < first + 48; ++i) early = std::max(early, std::fabs(static_cast<double>(out[i])));
  for (std::size_t i = first + 480; i < first + 960; ++i) later = std::max(later, std::fabs(static_cast<double>(out[i])));
  EXPECT_LT(early, 0.1 * later);
  // Then the sine plays through 48 kHz -> 768 kHz -> 48 kHz at its level,
  // without clicks.
  EXPECT_NEAR(20 * std::log10(rms(out, first + 4 * kBlock) / (kAmp / std::sqrt(2.0))), 0.0, 0.1);
  EXPECT_LT(max_step(out), 1.1 * sine_step(kAmp));
  EXPECT_EQ(shared_->silent_blocks.load(), 0u);
  EXPECT_EQ(shared_->exit_frames.load(), 24u * kBlock);
}

TEST_F(ExitPath, MuteRampsDownAndBackWithoutClicks) {
  open();
  (void)play(16);
  shared_->muted = true;
  std::vector<float> muted = play(2);
  EXPECT_EQ(rms(muted, kBlock), 0.0);
  EXPECT_GT(std::fabs(static_cast<double>(muted[0])) + std::fabs(static_cast<double>(muted[1])), 0.0);
  shared_->muted = false;
  std::vector<float> back = play(4);
  EXPECT_NEAR(rms(back, kBlock) / (kAmp / std::sqrt(2.0)), 1.0, 0.02);
  EXPECT_LT(max_step(muted), 1.1 * sine_step(kAmp));
  EXPECT_LT(max_step(back), 1.1 * sine_step(kAmp));
}

TEST_F(ExitPath, ParameterAndSectionChangesAreSmooth) {
  open();
  (void)play(16);
  const double full = kAmp / std::sqrt(2.0);
  // A live parameter: the gain node smooths over 10 ms.
  ASSERT_TRUE(shared_->offer_param({-6.0, 0}).ok());
  std::vector<float> out = play(4);
  EXPECT_NEAR(20 * std::log10(rms(out, 2 * kBlock) / full), -6.0, 0.1);
  EXPECT_LT(max_step(out), 1.1 * sine_step(kAmp));

  // A section swap crossfades to a section at -12 dB.
  ASSERT_TRUE(shared_->offer_swap(gain_section(section_ctx(), -12.0), 7680).ok());
  out = play(6);
  EXPECT_NEAR(20 * std::log10(rms(out, 4 * kBlock) / full), -12.0, 0.1);
  EXPECT_LT(max_step(out), 1.1 * sine_step(kAmp));
  EXPECT_EQ(shared_->swaps_completed.load(), 1u);
  EXPECT_EQ(shared_->refused_handovers.load(), 0u);
  // The replaced section comes back to the engine.
  auto pooled = shared_->reclaim_retired();
  EXPECT_EQ(pooled.size(), 1u);
}

TEST_F(ExitPath, AResampleSwapKeepsTheProgramSteady) {
  open();
  (void)play(16);
  auto swap = resample_swap();
  ASSERT_TRUE(swap);
  ASSERT_TRUE(shared_->offer_resample_swap(std::move(swap), rt::MonitorBand{}, 7680).ok());
  const std::vector<float> out = play(8);
  EXPECT_EQ(shared_->refused_handovers.load(), 0u);
  EXPECT_NEAR(20 * std::log10(rms(out) / (kAmp / std::sqrt(2.0))), 0.0, 0.1);
  EXPECT_LT(max_step(out), 1.1 * sine_step(kAmp));
  // The replaced stages come back to be freed off the audio thread.
  shared_->collect_retired();
}

TEST_F(ExitPath, ASweepReplacesTheProgramAndEnds) {
  open();
  (void)play(12);
  shared_->sweep_playing = true;
  shared_->sweep_play_requests.fetch_add(1);
  // 0.2 s of lead silence after a 10 ms fade, then 0.5 s of player silence
  // and the 5 s sweep: the program is gone within a block or two.
  std::vector<float> out = play(8);
  EXPECT_LT(rms(out, 2 * kBlock), 1e-6);
  out = play(40);  // the sweep at -18 dBFS
  EXPECT_GT(rms(out, 20 * kBlock), 0.02);
  EXPECT_LT(max_step(out), 0.2);
  // A stop while it plays fades it out and brings the program back.
  shared_->sweep_stop_requests.fetch_add(1);
  out = play(4);
  EXPECT_LT(max_step(out), 0.2);
  EXPECT_EQ(shared_->sweep_aborted.load(), 1u);
  EXPECT_FALSE(shared_->sweep_playing.load());
  EXPECT_NEAR(rms(out, 2 * kBlock) / (kAmp / std::sqrt(2.0)), 1.0, 0.02);

  // Played to its end it counts as completed (8.5 s at 48 kHz).
  shared_->sweep_playing = true;
  shared_->sweep_play_requests.fetch_add(1);
  (void)play(420);
  EXPECT_EQ(shared_->sweep_completed.load(), 1u);
  EXPECT_FALSE(shared_->sweep_playing.load());
}

TEST_F(ExitPath, AThousandCallbacksWithHandOversAllocateAndFreeNothing) {
  open();
  shared_->spectrum_wanted = true;
  shared_->soundstage_wanted = true;
  shared_->level_match = true;
  shared_->protection = true;
  const AudioObjectID in = sim::find(kIn), out = sim::find(kOut);
  // Warm up on the device threads, then run both devices' cycles here.
  (void)play(8);
  const rt::SectionCtx ctx = section_ctx();
  std::size_t allocs = 0, frees = 0;
  for (int i = 0; i < 1000; ++i) {
    // The engine's and the supervisor's side, outside the counted scope:
    // hand-overs built and offered as the engine makes them, and the
    // collection of what comes back.
    const int phase = i % 100;
    const double db = -0.01 * i;
    if (phase == 10) {
      ASSERT_TRUE(shared_->offer_swap(gain_section(ctx, db), 7680).ok());
    }
    if (phase == 30) {
      ASSERT_TRUE(shared_->offer_shadow(0, gain_section(ctx, db)).ok());
      ASSERT_TRUE(shared_->offer_shadow(1, gain_section(ctx, db)).ok());
    }
    if (phase == 50) {
      ASSERT_TRUE(shared_->offer_shadow(1, nullptr).ok());
    }
    if (phase == 70) {
      ASSERT_TRUE(shared_->offer_resample_swap(resample_swap(), rt::MonitorBand{}, 7680).ok());
    }
    if (phase == 90) {
      ASSERT_TRUE(shared_->offer_param({db, 0}).ok());
    }
    if (i % 10 == 5) shared_->collect_retired();
    if (i == 500) shared_->muted = true;

    mirel::test::AllocScope scope;
    sim::run_cycle_here(in);
    sim::run_cycle_here(out);
    allocs += scope.count();
    frees += scope.frees();
  }
  EXPECT_EQ(allocs, 0u);
  EXPECT_EQ(frees, 0u);
  EXPECT_EQ(shared_->swaps_completed.load(), 10u);
  EXPECT_EQ(shared_->refused_handovers.load(), 0u);
  EXPECT_GT(shared_->exit_spectrum_frames.load(), 0u);
  EXPECT_GT(shared_->entry_spectrum_frames.load(), 0u);
  EXPECT_GT(shared_->timed_blocks.load(), 1000u);
}

TEST_F(ExitPath, RefusedHandOversGoBackInTheirBoxes) {
  // Whatever the chain refuses travels back inside its request box and is
  // freed on the engine's side; an offer that only has to wait (a crossfade
  // still running, the retired slot still full) stays in its ring until it
  // can start. The callback frees nothing either way.
  open();
  const AudioObjectID in = sim::find(kIn), out = sim::find(kOut);
  (void)play(8);
  const rt::SectionCtx ctx = section_ctx();
  std::size_t allocs = 0, frees = 0;
  auto cycle = [&] { counted_cycle(in, out, allocs, frees); };

  // Three quick swaps and nothing collected: two replaced sections fill the
  // retire ring and the third waits in the chain's retired slot, so the
  // next offer finds no room: it waits, and the one after finds it pending.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(shared_->offer_swap(gain_section(ctx, -1.0 - i), 1).ok());
    cycle();
  }
  ASSERT_EQ(shared_->swaps_completed.load(), 3u);
  ASSERT_TRUE(shared_->offer_swap(gain_section(ctx, -9.0), 1).ok());
  cycle();
  EXPECT_EQ(shared_->refused_handovers.load(), 0u);
  EXPECT_EQ(shared_->swaps_completed.load(), 3u);
  EXPECT_FALSE(shared_->offer_swap(gain_section(ctx, -10.0), 1).ok());
  // Once the engine's side has taken the replaced sections, it starts.
  (void)shared_->reclaim_retired();
  cycle();
  cycle();
  EXPECT_EQ(shared_->swaps_completed.load(), 4u);
  EXPECT_EQ(shared_->refused_handovers.load(), 0u);

  // Resampling stages that do not fit are refused and come back; stages
  // that start a crossfade long enough to outlast the test come back as an
  // empty box; a second offer while that runs waits in its ring.
  auto offer_stages = [&](std::unique_ptr<rt::ResampleSwap> stages, std::uint64_t fade) {
    const rt::ResampleSwap* sent = stages.get();
    EXPECT_NE(sent, nullptr);
    EXPECT_TRUE(shared_->offer_resample_swap(std::move(stages), rt::MonitorBand{}, fade).ok());
    cycle();
    auto h = shared_->swap.lock();
    std::vector<const rt::ResampleSwap*> back;
    while (auto b = (*h)->resample_spent.pop()) back.push_back(b->swap.get());
    return std::pair(sent, back);
  };
  using Back = std::vector<const rt::ResampleSwap*>;
  const auto [misfit, misfit_back] = offer_stages(resample_swap(kBlock / 2), 7680);
  EXPECT_EQ(misfit_back, Back{misfit});
  const auto [started, started_back] = offer_stages(resample_swap(), std::uint64_t{1} << 40);
  EXPECT_EQ(started_back, Back{nullptr});
  EXPECT_EQ(shared_->refused_handovers.load(), 1u);
  const auto [second, second_back] = offer_stages(resample_swap(), 7680);
  EXPECT_EQ(second_back, Back{});
  EXPECT_EQ(shared_->refused_handovers.load(), 1u);
  EXPECT_FALSE(shared_->offer_resample_swap(resample_swap(), rt::MonitorBand{}, 7680).ok());
  EXPECT_EQ(allocs, 0u);
  EXPECT_EQ(frees, 0u);
  shared_->collect_retired();
}

TEST_F(ExitPath, ASectionOfferedWhileAFadeRunsWaitsItsTurn) {
  // Refused, a hand-over the engine has already reported as made would be
  // lost and the slot it named would not be the one heard: an offer that
  // arrives while the crossfade before it runs waits in its ring, starts
  // once that fade is over, and nothing is allocated or freed meanwhile.
  open();
  const AudioObjectID in = sim::find(kIn), out = sim::find(kOut);
  (void)play(8);
  const rt::SectionCtx ctx = section_ctx();
  std::size_t allocs = 0, frees = 0;
  auto cycle = [&] { counted_cycle(in, out, allocs, frees); };
  // Three blocks and one frame: the fade ends in the fourth callback.
  ASSERT_TRUE(shared_->offer_swap(gain_section(ctx, -6.0), 3 * ctx.frames + 1).ok());
  cycle();
  ASSERT_EQ(shared_->swaps_completed.load(), 0u);
  ASSERT_TRUE(shared_->offer_swap(gain_section(ctx, -12.0), 1).ok());
  cycle();
  // Still fading: the second offer waits, and a third finds it pending.
  EXPECT_FALSE(shared_->offer_swap(gain_section(ctx, -18.0), 1).ok());
  for (int i = 0; i < 3; ++i) cycle();
  EXPECT_EQ(shared_->swaps_completed.load(), 2u);
  EXPECT_EQ(shared_->refused_handovers.load(), 0u);
  EXPECT_EQ(allocs, 0u);
  EXPECT_EQ(frees, 0u);
  // What plays now is the second offer's section.
  const std::vector<float> heard = play(4);
  EXPECT_NEAR(20 * std::log10(rms(heard, kBlock) / (kAmp / std::sqrt(2.0))), -12.0, 0.1);
  (void)shared_->reclaim_retired();
}

}  // namespace
}  // namespace mirel::io
