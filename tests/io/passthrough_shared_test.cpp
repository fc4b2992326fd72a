// The passthrough's shared state: rate policies, the fault cell, the
// engine's hand-overs and the section pool; the entry capture callback's
// word-length probe, FIFO write and real-time behaviour.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "alloc_counter.hpp"
#include "dsp/sdm.hpp"
#include "passthrough_support.hpp"

namespace mirel::io {
namespace {

using namespace test;

// With mode 1, the target picks the multiple and the entry's family picks the base. 88200 is 2 ×
// 44100, so a 48k entry gets 2 × 48000 = 96000. 1536000 is 32 × 48000, so a 44.1k entry gets 32 ×
// 44100 = 1411200. 192000 is 4 × 48000, so a 32k entry gets 128000.
TEST(PassthroughRates, ExitRateForPolicy) {
  struct Case {
    std::uint32_t entry, mode, target, want;
  };
  const Case cases[] = {
      {48000, 0, 0, 48000},       // mode 0: the entry rate
      {48000, 1, 96000, 96000},   // same family, higher
      {96000, 1, 48000, 96000},   // never below the entry rate
      {48000, 1, 88200, 96000},   // the same place in the entry's family
      {44100, 1, 1536000, 1411200},
      {32000, 1, 192000, 128000},
      {44100, 2, 96000, 44100},   // only mode 1 reads the target
  };
  for (const auto& c : cases) {
    auto r = resolve_exit_rate(c.entry, static_cast<std::uint8_t>(c.mode), c.target);
    ASSERT_TRUE(r.ok()) << c.entry << " " << c.target;
    EXPECT_EQ(*r, c.want) << c.entry << " -> " << c.target;
  }
  // 50000 Hz belongs to no rate family, so mode 1 cannot place it.
  auto bad = resolve_exit_rate(48000, 1, 50000);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "レートファミリーが不明: 50000 Hz");
}

// ExitRate pairs the exit rate with whether a family conversion runs. Rejected shapes must come
// back as SdmRejected with the given code, and sdm_code is only read for those. dsd64 converts
// other families to 44.1k multiples, while dsd64_keep stays in the entry's family. A 32k entry
// with dsd64_keep therefore has no DoP rate and fails with code 6.
TEST(PassthroughRates, ExitRateForSessionShapes) {
  const auto sr = [](std::uint32_t hz) { return *policy::SampleRate::make(hz); };
  struct Case {
    const char* what;
    std::uint32_t entry;
    bool convert_pcm;
    std::optional<SdmSelection> sdm;
    ExitRatePolicy policy;
    std::optional<ExitRate> want;
    std::uint8_t sdm_code = 255;
  };
  const SdmSelection dsd64{5, 1.5, 0, true};
  const SdmSelection dsd64_keep{5, 1.5, 0, false};
  const Case cases[] = {
      {"44.1k converts to the 48k family", 44100, true, {}, {}, ExitRate{48000, true}},
      {"44.1k kept", 44100, false, {}, {}, ExitRate{44100, false}},
      {"88.2k converts", 88200, true, {}, {}, ExitRate{96000, true}},
      {"48k never converts", 48000, true, {}, {}, ExitRate{48000, false}},
      {"32k never converts", 32000, true, {}, {}, ExitRate{32000, false}},
      {"DSD64 from 44.1k", 44100, true, dsd64, {}, ExitRate{176400, false}},
      {"DSD64 from 48k, converted", 48000, true, dsd64, {}, ExitRate{176400, true}},
      {"DSD64 from 48k, kept in its family", 48000, true, dsd64_keep, {}, ExitRate{192000, false}},
      {"DSD64 from 32k, converted", 32000, true, dsd64, {}, ExitRate{176400, true}},
      {"DSD64 from 32k, not converted", 32000, true, dsd64_keep, {}, std::nullopt, 6},
      {"DSD64 with a fixed exit rate", 44100, true, dsd64, {1, 96000}, std::nullopt, 9},
      {"DSD64 with its own DoP rate as target", 44100, true, dsd64, {1, 176400}, ExitRate{176400, false}},
  };
  for (const auto& c : cases) {
    PassthroughConfig cfg = config();
    cfg.convert_pcm_family = c.convert_pcm;
    cfg.sdm = c.sdm;
    cfg.exit_policy = c.policy;
    auto r = exit_rate_for(cfg, sr(c.entry));
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().display();
      EXPECT_EQ(*r, *c.want) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      const auto* e = r.error().get_if<IoError::SdmRejected>();
      ASSERT_NE(e, nullptr) << c.what;
      EXPECT_EQ(e->code, c.sdm_code) << c.what;
    }
  }
}

// "Odd" offers a continuous range and sits at 50000 Hz, a rate that no family contains.
class EntryRate : public platform::hal::testing::SimHalTest {
 protected:
  std::vector<DeviceSpec> devices() override {
    return {input_device(44100), DeviceBuilder("Odd").inputs({2}).rate_range(1000, 200000).rate(50000)};
  }
};

TEST_F(EntryRate, FollowsTheDeviceOrTakesTheConfiguredRate) {
  // When following the device, the 48000 passed in is ignored and the device's 44100 is used. When
  // not following, the configured rate is used.
  auto followed = resolve_entry_rate(kIn, 48000, true);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->hz(), 44100u);
  auto fixed = resolve_entry_rate(kIn, 96000, false);
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(fixed->hz(), 96000u);

  auto missing = resolve_entry_rate("Nowhere", 48000, true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "入力デバイスが見つからない: Nowhere");
  auto odd = resolve_entry_rate("Odd", 48000, true);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().display(), "レートファミリーが不明: 50000 Hz");
  // A configured rate outside every family is refused too.
  EXPECT_FALSE(resolve_entry_rate(kIn, 12345, false).ok());
}

// Six threads race to report codes 1 to 6 and exactly one report wins. take_fault returns the
// winner's code and clears the cell to 0. After that, a new report wins again.
TEST(PassthroughShared, TheFirstFaultReportWinsUntilTaken) {
  Shared sh(config());
  std::atomic<int> wins{0};
  std::vector<std::thread> ts;
  for (std::uint8_t code = 1; code <= 6; ++code)
    ts.emplace_back([&, code] { wins += sh.report_fault(code) ? 1 : 0; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(wins.load(), 1);
  const std::uint8_t taken = sh.take_fault();
  EXPECT_GE(taken, 1);
  EXPECT_LE(taken, 6);
  EXPECT_EQ(sh.take_fault(), 0);
  EXPECT_TRUE(sh.report_fault(2));
}

TEST(PassthroughShared, HandOversAreRefusedWithTheirReasons) {
  Shared sh(config());
  // Matches the published spec {768000, 16384, 2} field for field, although the fields are listed
  // in a different order.
  const rt::SectionCtx ctx{16384, 768000, 2};
  // Between sessions there is no queue.
  EXPECT_EQ(sh.offer_shadow(0, gain_section(ctx, 0)).error(), SwapError::NoQueue);
  EXPECT_EQ(sh.offer_swap(gain_section(ctx, 0), 64).error(), SwapError::NoQueue);
  EXPECT_EQ(sh.offer_param({1.0, 0}).error(), SwapError::NoQueue);

  auto [swap_tx, swap_rx] = owned_ring<SwapRequest>(1);
  auto [rs_tx, rs_rx] = owned_ring<ResampleSwapRequest>(1);
  auto [sh_tx, sh_rx] = owned_ring<ShadowRequest>(4);
  auto [p_tx, p_rx] = rt::param_queue();
  SessionPorts ports;
  ports.swap.swap = std::move(swap_tx);
  ports.swap.resample = std::move(rs_tx);
  ports.swap.shadow = std::move(sh_tx);
  ports.swap.spec = SectionSpec{768000, 16384, 2};
  ports.swap.exit_rate = 48000;
  ports.params = std::move(p_tx);
  SessionInfo info;
  info.entry_rate = info.exit_rate = 48000;
  info.chain.internal_rate = 768000;
  const std::uint64_t gen = sh.session_generation.load();
  sh.publish_session(info, std::move(ports));
  EXPECT_NE(sh.session_generation.load(), gen);

  // A section with half the block length (8192) or a 44.1k-family internal rate (705600) is
  // refused as a mismatch before any queue is touched.
  EXPECT_EQ(sh.offer_shadow(0, gain_section({8192, 768000, 2}, 0)).error(), SwapError::Mismatch);
  EXPECT_EQ(sh.offer_swap(gain_section({16384, 705600, 2}, 0), 64).error(), SwapError::Mismatch);
  // The shadow ring holds 4, so four offers succeed. The index alternates between 0 and 1. The
  // fifth offer is refused as Pending even though it carries null, so a full queue is reported
  // first.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(sh.offer_shadow(i % 2, gain_section(ctx, 0)).ok());
  EXPECT_EQ(sh.offer_shadow(1, nullptr).error(), SwapError::Pending);
  // The swap ring holds one request, so the second offer waits behind it.
  EXPECT_TRUE(sh.offer_swap(gain_section(ctx, -3), 64).ok());
  EXPECT_EQ(sh.offer_swap(gain_section(ctx, -3), 64).error(), SwapError::Pending);
  for (std::size_t i = 0; i < rt::kParamQueueCapacity; ++i) EXPECT_TRUE(sh.offer_param({1.0, 0}).ok());
  EXPECT_EQ(sh.offer_param({1.0, 0}).error(), SwapError::Pending);
  EXPECT_EQ(sh_rx.waiting(), 4u);

  // A recovery takes the queues away again.
  sh.drop_params();
  EXPECT_EQ(sh.offer_shadow(0, nullptr).error(), SwapError::NoQueue);
  EXPECT_EQ(swap_error_text(SwapError::Mismatch), "内部レート / ブロック長 / チャンネル数が一致しない");
}

// Three retired sections are queued, but a reclaim hands back only two. A second reclaim returns
// nothing, so the third is not returned later either.
TEST(PassthroughShared, ThePoolKeepsTwoRetiredSections) {
  Shared sh(config());
  auto [tx, rx] = owned_ring<rt::NodeSection>(8);
  *sh.section_retired.lock() = std::move(rx);
  for (int i = 0; i < 3; ++i) {
    auto s = gain_section({64, 768000, 2}, i);
    ASSERT_TRUE(tx.push(s));
  }
  auto got = sh.reclaim_retired();
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(sh.reclaim_retired().empty());
}

// ---- the entry capture callback ----

struct Capture {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>(config());
  Flag stopped = make_flag(false);
  std::shared_ptr<SampleFifo> fifo;
  std::unique_ptr<EntryCapture> cb;
  ValueRx<SpectrumFrame> spectrum_rx;
  std::optional<rt::SpatialTapConsumer> tap;

  explicit Capture(std::size_t fifo_samples, std::uint32_t rate = 48000)
      : fifo(std::make_shared<SampleFifo>(fifo_samples)) {
    auto [tx, rx] = value_ring<SpectrumFrame>(2);
    spectrum_rx = std::move(rx);
    auto [tap_tx, tap_rx] = rt::spatial_tap(65536);
    tap.emplace(std::move(tap_rx));
    cb = std::make_unique<EntryCapture>(shared, stopped, rate, *rt::SpectrumAnalyzer::make(rate), std::move(tx),
                                        std::move(tap_tx), fifo);
  }
};

// Samples are 7·k·step with k from -1000 to 1000, so the peak is 7000 steps. For 16-bit, 7000 /
// 32768 ≈ 0.2136, about -13.41 dBFS. Adding 1e-7 × (1, 2 or 3) pushes samples off the grid, which
// makes the window count as float (kind 2). Silence stays kind 0 with -inf levels.
TEST(EntryCaptureProbe, JudgesTheWordLengthOfAWindow) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    double step;  // samples are whole multiples of this (0: silence)
    double offset;
    std::uint8_t kind;
    std::uint32_t depth;
  };
  const Case cases[] = {
      {"16-bit material", std::ldexp(1.0, -15), 0.0, 1, 16},
      {"24-bit material", std::ldexp(1.0, -23), 0.0, 1, 24},
      {"float material off the grid", std::ldexp(1.0, -15), 1e-7, 2, 0},
      {"digital silence", 0.0, 0.0, 0, 0},
  };
  for (const auto& c : cases) {
    Capture cap(1 << 20);
    std::vector<float> block(cap.cb->window_length());
    for (std::size_t i = 0; i < block.size(); ++i) {
      const double k = static_cast<double>(static_cast<int>(i % 2001) - 1000);
      block[i] = static_cast<float>(c.step * k * 7.0 + (c.step != 0.0 ? c.offset * (1 + i % 3) : 0.0));
    }
    (*cap.cb)(block);
    const ProbeWindow& w = cap.cb->last_window();
    EXPECT_EQ(w.kind, c.kind) << c.what;
    EXPECT_EQ(w.depth, c.depth) << c.what;
    EXPECT_EQ(cap.shared->probe_windows.load(), 1u) << c.what;
    EXPECT_EQ(cap.shared->float_windows.load(), c.kind == 2 ? 1u : 0u) << c.what;
    EXPECT_EQ(cap.shared->probe_kind.load(), c.kind) << c.what;
    if (c.step == 0.0) {
      EXPECT_EQ(w.peak_dbfs, -inf);
      EXPECT_EQ(w.rms_dbfs, -inf);
    } else {
      EXPECT_NEAR(w.peak_dbfs, 20 * std::log10(1000 * 7 * c.step), 0.01) << c.what;
    }
  }
}

// Only 4000 non-zero samples, at every third index, are too few to judge the word length. The
// window must therefore be at least 11998 samples long. The peak is still measured: 20·log10(0.5)
// ≈ -6.02 dB.
TEST(EntryCaptureProbe, FewNonZeroSamplesStayUndecided) {
  Capture cap(1 << 20);
  std::vector<float> block(cap.cb->window_length(), 0.0f);
  for (std::size_t i = 0; i < 4000; ++i) block[i * 3] = 0.5f;
  (*cap.cb)(block);
  EXPECT_EQ(cap.cb->last_window().kind, 0);
  EXPECT_NEAR(cap.cb->last_window().peak_dbfs, 20 * std::log10(0.5), 1e-9);
}

// Values count samples, while entry counters count stereo frames. The second block fits 400 of its
// 600 samples. That drops 200 samples, which is 100 frames, as one overflow, and entry_frames
// counts only the 1000 samples written (500 frames). After the stop flag, a block adds nothing, so
// 650 = 500 + 300/2.
TEST(EntryCaptureFifo, WritesWhatFitsAndCountsTheRest) {
  Capture cap(1000);
  std::vector<float> block(600, 0.25f);
  (*cap.cb)(block);
  EXPECT_EQ(cap.shared->fifo_overflows.load(), 0u);
  (*cap.cb)(block);  // 400 of 600 samples fit
  EXPECT_EQ(cap.shared->fifo_overflows.load(), 1u);
  EXPECT_EQ(cap.shared->entry_dropped_frames.load(), 100u);
  EXPECT_EQ(cap.shared->entry_frames.load(), 500u);
  std::vector<double> out(300);
  EXPECT_EQ(cap.fifo->read(out.data(), 300), 300u);
  EXPECT_EQ(out[0], 0.25);
  (*cap.cb)(std::vector<float>(300, 0.5f));  // the space the reader freed is used
  EXPECT_EQ(cap.fifo->available(), 1000u);
  EXPECT_EQ(cap.shared->fifo_overflows.load(), 1u);

  // Once the entry is stopped nothing more arrives.
  cap.fifo->read(out.data(), 300);
  cap.stopped->store(true);
  (*cap.cb)(block);
  EXPECT_EQ(cap.fifo->available(), 700u);
  EXPECT_EQ(cap.shared->entry_frames.load(), 650u);
}

// Indices 4095 to 4097 and 8191 straddle 4096-sample boundaries. i % 3 picks NaN, +inf or -inf.
// The 9000-sample FIFO takes 4500 frames and drops 500, and the callback must not allocate while
// doing so.
TEST(EntryCaptureGuard, SamplesThatAreNotFiniteEnterAsZero) {
  // Longer than the guard's scratch, with bad samples on both sides of its
  // boundaries, and a FIFO too short for all of it.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<float> block(10000);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(0.3 * std::sin(0.01 * i));
  std::vector<float> expected = block;
  for (const std::size_t i : {0ul, 1ul, 777ul, 4095ul, 4096ul, 4097ul, 8191ul, 9999ul}) {
    block[i] = i % 3 == 0 ? nan : (i % 3 == 1 ? inf : -inf);
    expected[i] = 0.0f;
  }
  Capture cap(9000);
  cap.shared->spectrum_wanted = true;
  cap.shared->soundstage_wanted = true;
  {
    mirel::test::AllocScope scope;
    (*cap.cb)(block);
    EXPECT_EQ(scope.count(), 0u);
  }
  // The FIFO holds the block as far as it fits, bad samples at 0.
  std::vector<double> fifo(9000);
  ASSERT_EQ(cap.fifo->read(fifo.data(), fifo.size()), 9000u);
  for (std::size_t i = 0; i < fifo.size(); ++i) ASSERT_EQ(fifo[i], static_cast<double>(expected[i])) << i;
  EXPECT_EQ(cap.shared->fifo_overflows.load(), 1u);
  EXPECT_EQ(cap.shared->entry_dropped_frames.load(), 500u);
  EXPECT_EQ(cap.shared->entry_frames.load(), 4500u);
  // The soundstage tap gets the whole block, the same way.
  std::vector<float> tapped;
  cap.tap->drain_into(tapped);
  EXPECT_EQ(tapped, expected);
  // The spectrum and the probe only ever see finite samples.
  (*cap.cb)(std::vector<float>(cap.cb->window_length() - block.size(), 0.1f));
  EXPECT_TRUE(std::isfinite(cap.cb->last_window().rms_dbfs));
  EXPECT_NEAR(cap.cb->last_window().peak_dbfs, 20 * std::log10(0.3), 0.01);
  SpectrumFrame frame;
  int frames = 0;
  for (; cap.spectrum_rx.pop(frame); ++frames)
    for (const float level : frame) ASSERT_FALSE(std::isnan(level));
  EXPECT_GT(frames, 0);
}

// Two hundred blocks of 2048 samples (409600 in all) must complete exactly four probe windows.
// Reading the FIFO after each block keeps it from filling. The sine's values fall off any integer
// grid, so the probe ends at kind 2.
TEST(EntryCaptureRealTime, AllocatesNothingWithEveryFeatureOn) {
  Capture cap(1 << 16);
  cap.shared->spectrum_wanted = true;
  cap.shared->soundstage_wanted = true;
  std::vector<float> block(2048);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(0.3 * std::sin(0.01 * i));
  std::vector<double> sink(block.size());
  {
    mirel::test::AllocScope scope;
    for (int k = 0; k < 200; ++k) {
      (*cap.cb)(block);
      cap.fifo->read(sink.data(), sink.size());
    }
    EXPECT_EQ(scope.count(), 0u);
  }
  EXPECT_GT(cap.shared->entry_spectrum_frames.load(), 0u);
  EXPECT_EQ(cap.shared->probe_windows.load(), 4u);
  EXPECT_EQ(cap.shared->probe_kind.load(), 2);
}

}  // namespace
}  // namespace mirel::io
