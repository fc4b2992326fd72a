// Stereo-image nodes: the behaviour all six share (two-channel only,
// configuration checks, real-time safety) and the four mid/side and
// inter-channel filters.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "alloc_counter.hpp"
#include "rt/prim/crosstalk.hpp"
#include "rt/prim/decorrelator.hpp"
#include "rt/prim/directional.hpp"
#include "rt/prim/elliptical.hpp"
#include "rt/prim/reflector.hpp"
#include "rt/prim/soundstage.hpp"
#include "stereo_fixture.hpp"

using namespace mirel::rt;
using namespace mirel::rt::prim;
using mirel::test::run_node;

namespace {

// NaN is used to check that range checks reject a value that compares false against every bound.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSqrtHalf = 0.7071067811865476;

// Pairs a display label with a factory so each test can build fresh, unprepared nodes of every
// kind.
struct Maker {
  const char* label;
  std::function<std::unique_ptr<Node>()> make;
};

// Every stereo-image node with typical settings.
std::vector<Maker> all_nodes() {
  // This order is relied on by NamesAndClassification, which indexes its expected names by
  // position.
  return {
      {"elliptical", [] { return std::make_unique<EllipticalEq>(120, 0.7071, 3, 8000, 0.7071, 1.2); }},
      {"decorrelator", [] { return std::make_unique<AllpassDecorrelator>(0.5, 500); }},
      {"crosstalk", [] { return std::make_unique<CrosstalkCanceller>(300.0, 0.5, 30); }},
      {"directional", [] { return std::make_unique<DirectionalEq>(3, 8000, 2, -2); }},
      {"reflector", [] { return std::make_unique<EarlyReflector>(-20, 6000, 1); }},
      {"extender", [] { return std::make_unique<SoundstageExtender>(1, 45, 0.5, 30, 0.05); }},
  };
}

// Steady-state gain applied to a side-only sine (L = x, R = -x) at `hz`,
// measured on the side of the output; the mid of the output must stay 0.
double side_gain(Node& node, double rate, double hz) {
  // A tenth of a second of signal, e.g. 9600 frames at 96 kHz; only the second half is measured,
  // so the filters' start-up transient is skipped.
  const std::size_t frames = static_cast<std::size_t>(rate / 10);
  auto in = mirel::test::stereo(
      frames, [&](std::size_t i) { return mirel::test::sine(hz, rate, i); },
      [&](std::size_t i) { return -mirel::test::sine(hz, rate, i); });
  auto out = run_node(node, in, 2, static_cast<std::uint32_t>(rate));
  double side = 0.0, mid = 0.0, ref = 0.0;
  for (std::size_t i = frames / 2; i < frames; ++i) {
    // side = (L - R) / 2 and mid = (L + R) / 2; for an input of L = x and R = -x the input side is
    // x, so ref, the energy of L, is also the input side energy.
    side += std::pow((out[2 * i] - out[2 * i + 1]) / 2, 2);
    mid += std::pow((out[2 * i] + out[2 * i + 1]) / 2, 2);
    ref += in[2 * i] * in[2 * i];
  }
  // The mid of the output, relative to the input, must stay below 1e-12: a side-only signal must
  // not leak into the centre.
  EXPECT_LT(std::sqrt(mid / ref), 1e-12) << hz << " Hz leaked into the mid";
  return std::sqrt(side / ref);
}

}  // namespace

TEST(StereoImageNodes, ZeroChannelsAreRefused) {
  for (const auto& m : all_nodes()) {
    auto node = m.make();
    // prepare takes {block frames, rate, channels}; a channel count of 0 must fail with a fixed
    // message for every node.
    auto r = node->prepare({512, 768000, 0});
    ASSERT_FALSE(r.ok()) << m.label;
    EXPECT_EQ(r.error().display(), "対応していないチャンネル数: 0") << m.label;
  }
}

TEST(StereoImageNodes, OtherChannelCountsPassThroughUnchanged) {
  for (const auto& m : all_nodes()) {
    for (std::uint16_t ch : {1, 3}) {
      auto node = m.make();
      // Mono and three-channel setups must prepare with no latency and pass 3000 frames through
      // bit for bit; run_node prefills its output with -99, so any sample left unwritten would
      // show.
      auto r = node->prepare({512, 48000, ch});
      ASSERT_TRUE(r.ok()) << m.label;
      EXPECT_EQ(r->latency, 0u) << m.label << " " << ch;
      auto in = mirel::test::noise(3000 * ch, 7);
      EXPECT_EQ(run_node(*node, in, ch, 48000), in) << m.label << " " << ch;
    }
    // Prepared for stereo, a block of another width is copied, never half-written.
    auto node = m.make();
    // Prepared for stereo, a node fed a one-channel block must still copy it unchanged.
    ASSERT_TRUE(node->prepare({512, 48000, 2}).ok());
    auto mono = mirel::test::noise(700, 8);
    EXPECT_EQ(run_node(*node, mono, 1, 48000), mono) << m.label;
  }
}

TEST(StereoImageNodes, ProcessingAllocatesNothing) {
  auto in = mirel::test::noise(2 * 4096, 3);
  std::vector<double> out(in.size());
  ParamBlock params;
  for (const auto& m : all_nodes()) {
    auto node = m.make();
    // The successor is prepared before the counter starts, so only process, transfer_state_from
    // and reset are measured for allocation.
    auto successor = m.make();
    ASSERT_TRUE(node->prepare({4096, 768000, 2}).ok()) << m.label;
    ASSERT_TRUE(successor->prepare({4096, 768000, 2}).ok()) << m.label;
    mirel::test::AllocScope scope;
    // Five blocks cross several analysis frames of the extender.
    for (int b = 0; b < 5; ++b) {
      BlockIo io;
      io.inputs[0] = in.data();
      io.outputs[0] = out.data();
      io.frames = 4096;
      io.rate = 768000;
      io.channels = 2;
      // The same 4096-frame block with frame offset 0 is processed five times; out is reused, so
      // no output storage is allocated inside the scope.
      node->process(ProcessCtx{params, 4096, 0, 768000}, io);
    }
    (void)successor->transfer_state_from(*node);
    node->reset();
    EXPECT_EQ(scope.count(), 0u) << m.label;
  }
}

// Each check in turn, and that the first failing check wins when several
// settings are wrong.
TEST(StereoImageNodes, PrepareChecksInOrder) {
  using Make = std::function<std::unique_ptr<Node>()>;
  // Several cases set more than one bad value, so the expected text fixes the check order:
  // EllipticalEq(0, 0, ...) reports the cutoff before Q, the decorrelator reports the cutoff
  // before depth, and CrosstalkCanceller(40, -0.1, 5) reports depth before angle and band. Rates
  // equal to Nyquist, such as 24000 at 48 kHz or 352800 at 705600 Hz, are rejected.
  struct Case {
    Make make;
    std::uint32_t rate;
    // A null text means the case must prepare; those cases sit at inclusive limits such as
    // crosstalk depth 1 and angle 90 with no band.
    const char* text;  // nullptr: prepares
  } cases[] = {
      {[] { return std::make_unique<EllipticalEq>(0, 0, 0, 8000, 0.7, 1); }, 48000, "mono_cutoff_hz が 0〜ナイキストの範囲外"},
      {[] { return std::make_unique<EllipticalEq>(24000, 0.7, 0, 8000, 0.7, 1); }, 48000, "mono_cutoff_hz が 0〜ナイキストの範囲外"},
      {[] { return std::make_unique<EllipticalEq>(kNaN, 0.7, 0, 8000, 0.7, 1); }, 48000, "mono_cutoff_hz が 0〜ナイキストの範囲外"},
      {[] { return std::make_unique<EllipticalEq>(120, 0, 0, 30000, 0.7, 1); }, 48000, "high_side_freq_hz が 0〜ナイキストの範囲外"},
      {[] { return std::make_unique<EllipticalEq>(120, 0, 0, 8000, 0.7, 1); }, 48000, "Q は正の有限値でなければならない"},
      {[] { return std::make_unique<EllipticalEq>(120, 0.7, 0, 8000, -1, 1); }, 48000, "Q は正の有限値でなければならない"},
      {[] { return std::make_unique<EllipticalEq>(120, 0.7, 0, 8000, kNaN, 1); }, 48000, "Q は正の有限値でなければならない"},
      {[] { return std::make_unique<EllipticalEq>(120, 0.7, 0, 20000, 0.7, 1); }, 48000, nullptr},
      {[] { return std::make_unique<AllpassDecorrelator>(2, 352800); }, 705600, "low_cutoff_hz が 0〜ナイキストの範囲外"},
      {[] { return std::make_unique<AllpassDecorrelator>(1.01, 500); }, 705600, "depth は 0.0〜1.0 の範囲でなければならない"},
      {[] { return std::make_unique<AllpassDecorrelator>(kNaN, 500); }, 705600, "depth は 0.0〜1.0 の範囲でなければならない"},
      {[] { return std::make_unique<CrosstalkCanceller>(40.0, -0.1, 5); }, 48000, "depth は 0.0〜1.0 の範囲でなければならない"},
      {[] { return std::make_unique<CrosstalkCanceller>(40.0, 0.5, 90.5); }, 48000, "speaker_angle_deg は 10.0〜90.0 の範囲でなければならない"},
      {[] { return std::make_unique<CrosstalkCanceller>(40.0, 0.5, 30); }, 48000, "band_low_hz が 50.0〜ナイキストの範囲外"},
      {[] { return std::make_unique<CrosstalkCanceller>(24000.0, 0.5, 30); }, 48000, "band_low_hz が 50.0〜ナイキストの範囲外"},
      {[] { return std::make_unique<CrosstalkCanceller>(kNaN, 0.5, 30); }, 48000, "band_low_hz が 50.0〜ナイキストの範囲外"},
      {[] { return std::make_unique<CrosstalkCanceller>(std::nullopt, 1, 90); }, 48000, nullptr},
      {[] { return std::make_unique<DirectionalEq>(12.5, 0, 0, 1); }, 48000, "height_gain_db が 0.0〜12.0 dB の範囲外"},
      {[] { return std::make_unique<DirectionalEq>(3, 24000, 0, 1); }, 48000, "height_freq_hz が 0〜ナイキストの範囲外"},
      {[] { return std::make_unique<DirectionalEq>(3, 8000, 5.5, 1); }, 48000, "height_q が 0.5〜5.0 の範囲外"},
      {[] { return std::make_unique<DirectionalEq>(3, 8000, 2, 0.5); }, 48000, "depth_cut_db が -6.0〜0.0 dB の範囲外"},
      {[] { return std::make_unique<DirectionalEq>(3, 8000, 2, -6.5); }, 48000, "depth_cut_db が -6.0〜0.0 dB の範囲外"},
      {[] { return std::make_unique<EarlyReflector>(-11, 0, 3); }, 48000, "reflections_mix_db が -36.0〜-12.0 dB の範囲外"},
      {[] { return std::make_unique<EarlyReflector>(-20, 24000, 3); }, 48000, "damping_hz が 0〜ナイキストの範囲外"},
      {[] { return std::make_unique<EarlyReflector>(-20, 6000, 0.4); }, 48000, "room_scale が 0.5〜2.0 の範囲外"},
      {[] { return std::make_unique<SoundstageExtender>(kNaN, 61, 0, 5, 0); }, 48000, "amount は 0.0〜1.0 の範囲でなければならない"},
      {[] { return std::make_unique<SoundstageExtender>(1, 61, 0, 5, 0); }, 48000, "outside_deg は 0.0〜60.0 の範囲でなければならない"},
      {[] { return std::make_unique<SoundstageExtender>(1, 45, 0.95, 5, 0); }, 48000, "push_from は 0.1〜0.9 の範囲でなければならない"},
      {[] { return std::make_unique<SoundstageExtender>(1, 45, 0.5, 75, 0); }, 48000, "speaker_angle_deg は 10.0〜60.0 の範囲でなければならない"},
      {[] { return std::make_unique<SoundstageExtender>(1, 45, 0.5, 30, 0.005); }, 48000, "xtc_beta は 0.01〜1.0 の範囲でなければならない"},
  };
  for (const auto& c : cases) {
    auto node = c.make();
    auto r = node->prepare({256, c.rate, 2});
    if (c.text == nullptr) {
      EXPECT_TRUE(r.ok()) << node->name();
      continue;
    }
    ASSERT_FALSE(r.ok()) << node->name() << " expected " << c.text;
    ASSERT_TRUE(r.error().is<PrepareError::InvalidConfig>());
    // Every rejection here must be of kind InvalidConfig, and its display text is a fixed prefix
    // followed by the case's message.
    EXPECT_EQ(r.error().display(), std::string("設定が不正: ") + c.text);
  }
}

TEST(StereoImageNodes, NamesAndClassification) {
  // Index i matches the order of all_nodes; the soundstage extender is the only node reported as
  // not linear time-invariant.
  const std::pair<const char*, bool> expected[] = {
      {"elliptical_eq", true},        {"allpass_decorrelator", true}, {"crosstalk_canceller", true},
      {"directional_eq", true},       {"early_reflector", true},      {"soundstage_extender", false},
  };
  auto nodes = all_nodes();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto n = nodes[i].make();
    EXPECT_EQ(n->name(), expected[i].first);
    EXPECT_EQ(n->is_lti(), expected[i].second);
    // None of these nodes exposes a kernel.
    EXPECT_EQ(n->kernel(), nullptr);
  }
}

// ---------------------------------------------------------------- elliptical

TEST(EllipticalEq, CentredContentIsUntouchedWithNeutralSide) {
  // Shelf gain 0 and width 1 at 768 kHz: identical left and right input must come out within 1e-15
  // of itself, so only the side path is filtered.
  EllipticalEq eq(20, 0.7071, 0, 8000, 0.7071, 1);
  ASSERT_TRUE(eq.prepare({512, 768000, 2}).ok());
  auto mono = mirel::test::noise(6000, 11);
  auto in = mirel::test::stereo(6000, [&](std::size_t i) { return mono[i]; },
                                [&](std::size_t i) { return mono[i]; });
  auto out = run_node(eq, in, 2, 768000);
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i], 1e-15);
}

TEST(EllipticalEq, WidthZeroIsMonoAndKeepsTheMid) {
  // Width 0 must give identical left and right outputs equal to the input mid (l + r) / 2.
  EllipticalEq eq(120, 0.7071, 6, 8000, 0.7071, 0);
  ASSERT_TRUE(eq.prepare({512, 48000, 2}).ok());
  auto l = mirel::test::noise(4000, 1), r = mirel::test::noise(4000, 2);
  auto in = mirel::test::stereo(4000, [&](std::size_t i) { return l[i]; },
                                [&](std::size_t i) { return r[i]; });
  // A block size of 333 makes the blocks uneven, so block boundaries must not affect the result.
  auto out = run_node(eq, in, 2, 48000, 333);
  for (std::size_t i = 0; i < 4000; ++i) {
    ASSERT_EQ(out[2 * i], out[2 * i + 1]);
    ASSERT_NEAR(out[2 * i], (l[i] + r[i]) / 2, 1e-15);
  }
}

TEST(EllipticalEq, SideResponse) {
  // High-pass at 120 Hz, +6 dB shelf at 8 kHz, width 1.5 on the side only.
  struct Case {
    // Expected side gains at 96 kHz: at 20 Hz it is 1.5 * (20/120)^2 = 0.0417, at 1 kHz it is 1.5,
    // and at 40 kHz it is 1.5 * 10^(6/20) = 2.99.
    double hz, gain, tol;
  } cases[] = {
      {20.0, 1.5 * std::pow(20.0 / 120.0, 2), 0.01},  // second-order roll-off
      {1000.0, 1.5, 0.02},
      {40000.0, 1.5 * std::pow(10.0, 6.0 / 20.0), 0.01},
  };
  for (const auto& c : cases) {
    EllipticalEq eq(120, 0.7071, 6, 8000, 0.7071, 1.5);
    ASSERT_TRUE(eq.prepare({512, 96000, 2}).ok());
    EXPECT_NEAR(side_gain(eq, 96000, c.hz), c.gain, c.tol) << c.hz;
  }
}

TEST(EllipticalEq, TinyShelfGainLeavesTheShelfOff) {
  auto in = mirel::test::noise(2 * 3000, 5);
  EllipticalEq off(120, 0.7071, 0, 8000, 0.7071, 1), tiny(120, 0.7071, -0.0009, 8000, 0.7071, 1),
      on(120, 0.7071, 0.002, 8000, 0.7071, 1);
  for (auto* eq : {&off, &tiny, &on}) ASSERT_TRUE(eq->prepare({512, 48000, 2}).ok());
  // A -0.0009 dB shelf is treated as off and its output equals the 0 dB output exactly, while
  // 0.002 dB switches the shelf on and changes the output.
  EXPECT_FALSE(tiny.shelf_enabled());
  EXPECT_TRUE(on.shelf_enabled());
  const auto ref = run_node(off, in, 2, 48000);
  EXPECT_EQ(run_node(tiny, in, 2, 48000), ref);
  EXPECT_NE(run_node(on, in, 2, 48000), ref);
}

// --------------------------------------------------------------- directional

TEST(DirectionalEq, BellsActOnTheSideOnly) {
  struct Case {
    // Arguments are (height gain dB, height frequency 8000, height Q 2, depth cut dB); the
    // expected gains are 10^(12/20) = 3.98 at 8 kHz and 10^(-6/20) = 0.501 at 3.5 kHz, within 1%.
    double height_db, depth_db, hz, gain;
  } cases[] = {
      {12, 0, 8000, std::pow(10.0, 12.0 / 20.0)},  // height bell at its centre
      {0, -6, 3500, std::pow(10.0, -6.0 / 20.0)},  // depth dip at its centre
      {0, 0, 3500, 1.0},                           // both off
  };
  for (const auto& c : cases) {
    DirectionalEq eq(c.height_db, 8000, 2, c.depth_db);
    ASSERT_TRUE(eq.prepare({512, 96000, 2}).ok());
    EXPECT_NEAR(side_gain(eq, 96000, c.hz), c.gain, 0.01 * c.gain) << c.hz;
  }
  // Centred content keeps its timbre whatever the bells do.
  DirectionalEq eq(12, 8000, 2, -6);
  ASSERT_TRUE(eq.prepare({512, 96000, 2}).ok());
  auto mono = mirel::test::noise(5000, 4);
  auto in = mirel::test::stereo(5000, [&](std::size_t i) { return mono[i]; },
                                [&](std::size_t i) { return mono[i]; });
  // With both bells active, centred content must still pass within 1e-15, because the bells act on
  // the side only.
  auto out = run_node(eq, in, 2, 96000);
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i], 1e-15);
}

TEST(DirectionalEq, DepthDipNeedsARateAbove7000) {
  auto in = mirel::test::noise(2 * 2000, 9);
  DirectionalEq dip(3, 2000, 2, -6), flat(3, 2000, 2, 0);
  // At 7000 Hz the Nyquist frequency is 3500 Hz, the dip centre used above, so the dip is switched
  // off and the output equals that of a 0 dB dip.
  ASSERT_TRUE(dip.prepare({256, 7000, 2}).ok());
  ASSERT_TRUE(flat.prepare({256, 7000, 2}).ok());
  EXPECT_FALSE(dip.depth_enabled());
  EXPECT_EQ(run_node(dip, in, 2, 7000), run_node(flat, in, 2, 7000));
  // The same node prepared again at 7002 Hz, just above that limit, turns the dip on, so prepare
  // recomputes the enable flags.
  ASSERT_TRUE(dip.prepare({256, 7002, 2}).ok());
  EXPECT_TRUE(dip.depth_enabled());
  // Gains of plus or minus 0.0005 dB are small enough that both bells stay off.
  DirectionalEq tiny(0.0005, 8000, 2, -0.0005);
  ASSERT_TRUE(tiny.prepare({256, 48000, 2}).ok());
  EXPECT_FALSE(tiny.height_enabled());
  EXPECT_FALSE(tiny.depth_enabled());
}

// -------------------------------------------------------------- decorrelator

TEST(AllpassDecorrelator, StageFrequencies) {
  // The spread factor is 2^(0.4 * depth), here 2^0.2; stage 0 is 8000 / d and stages 2 and 5 sit
  // at 70000 / d and 70000 * d, well under 0.8 x Nyquist = 282240 Hz at 705.6 kHz.
  const double d = std::pow(2.0, 0.4 * 0.5);
  AllpassDecorrelator ap(0.5, 5000);
  ASSERT_TRUE(ap.prepare({512, 705600, 2}).ok());
  const auto& f = ap.stage_hz();
  EXPECT_DOUBLE_EQ(f[0], 8000 / d);
  EXPECT_DOUBLE_EQ(f[2], 70000 / d);  // 14 x 5000 stays below 0.8 x Nyquist
  EXPECT_DOUBLE_EQ(f[5], 70000 * d);
  // Centres are capped at 0.8 x Nyquist, stages at 0.95 x Nyquist and 10 Hz.
  AllpassDecorrelator top(1, 5000);
  ASSERT_TRUE(top.prepare({512, 48000, 2}).ok());
  // At 48 kHz the centre is capped at 0.8 x 24000 = 19200, so stage 2 is 19200 / 2^0.4; stage 5
  // would be 19200 * 2^0.4, about 25300, and is clamped to 0.95 x 24000 = 22800.
  EXPECT_DOUBLE_EQ(top.stage_hz()[2], 19200 / std::pow(2.0, 0.4));
  EXPECT_DOUBLE_EQ(top.stage_hz()[5], 22800);
  AllpassDecorrelator low(1, 5);
  ASSERT_TRUE(low.prepare({512, 48000, 2}).ok());
  // A 5 Hz cutoff pushes stage 0 below the 10 Hz floor, so it is held at 10.
  EXPECT_DOUBLE_EQ(low.stage_hz()[0], 10);
}

TEST(AllpassDecorrelator, FlatMagnitudeDifferentPhase) {
  // A unit impulse on both channels over 32768 frames; rms times sqrt(frames) is the square root
  // of the summed squares, which an all-pass keeps at 1.
  const std::size_t frames = 1 << 15;
  auto impulse = mirel::test::stereo(frames, [](std::size_t i) { return i == 0 ? 1.0 : 0.0; },
                                     [](std::size_t i) { return i == 0 ? 1.0 : 0.0; });
  for (double depth : {0.0, 1.0}) {
    AllpassDecorrelator ap(depth, 500);
    ASSERT_TRUE(ap.prepare({512, 48000, 2}).ok());
    auto out = run_node(ap, impulse, 2, 48000);
    // An all-pass keeps the energy of an impulse.
    EXPECT_NEAR(mirel::test::rms(out, 0, 0, frames) * std::sqrt(double(frames)), 1.0, 1e-9);
    EXPECT_NEAR(mirel::test::rms(out, 1, 0, frames) * std::sqrt(double(frames)), 1.0, 1e-9);
    double diff = 0.0;
    for (std::size_t i = 0; i < frames; ++i) diff = std::max(diff, std::fabs(out[2 * i] - out[2 * i + 1]));
    // At depth 0 the two channels must match exactly; at depth 1 they must differ by more than
    // 0.05 somewhere, showing different phase on each side.
    if (depth == 0.0) EXPECT_EQ(diff, 0.0) << "mono must stay mono at depth 0";
    else EXPECT_GT(diff, 0.05);
  }
}

// ----------------------------------------------------------------- crosstalk

TEST(CrosstalkCanceller, DelayFromHeadModel) {
  // The head-delay model rounds the delay in samples to the nearest integer, clamped to 1..1023:
  // 200.54 at 768 kHz and 30 degrees gives 201.
  struct Case {
    std::uint32_t rate;
    double angle;
    std::uint32_t delay;
  } cases[] = {
      {768000, 30, 201},    // 200.54 rounds up
      {48000, 10, 4},
      {1000, 10, 1},        // rounds to 0, held at 1
      {4000000, 90, 1023},  // longer than the line, held at its end
  };
  for (const auto& c : cases) {
    CrosstalkCanceller x(std::nullopt, 0.5, c.angle);
    auto r = x.prepare({512, c.rate, 2});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(x.delay(), c.delay) << c.rate;
    // The reported tail equals the delay, and cancelling adds no latency.
    EXPECT_EQ(r->tail, c.delay) << c.rate;
    EXPECT_EQ(r->latency, 0u);
  }
}

TEST(CrosstalkCanceller, DepthZeroIsIdentity) {
  // Depth 0 must give output bit-identical to the input.
  CrosstalkCanceller x(300.0, 0, 30);
  ASSERT_TRUE(x.prepare({512, 48000, 2}).ok());
  auto in = mirel::test::noise(2 * 3000, 6);
  EXPECT_EQ(run_node(x, in, 2, 48000), in);
}

// A click on the left: the left output is the click scaled by the
// normalisation; the right output is silent until the head delay, then the
// inverted, shadowed click (low-passed: sums to -1; with the band high-pass:
// sums to 0).
TEST(CrosstalkCanceller, CancelsTheOppositeChannelAfterTheHeadDelay) {
  const std::size_t frames = 20000;
  auto in = mirel::test::stereo(frames, [](std::size_t i) { return i == 0 ? 1.0 : 0.0; },
                                [](std::size_t) { return 0.0; });
  // Runs once with no band and once with a 200 Hz band; the band's high-pass removes the DC part
  // of the cancelling signal, so the right channel then sums to 0 instead of -1/sqrt(2).
  for (std::optional<double> band : {std::optional<double>{}, std::optional<double>{200.0}}) {
    CrosstalkCanceller x(band, 1, 30);
    ASSERT_TRUE(x.prepare({512, 48000, 2}).ok());
    const std::size_t delay = x.delay();
    const double norm = 1 / std::sqrt(2.0);
    // A 100-frame block makes the delay line carry state across block boundaries.
    auto out = run_node(x, in, 2, 48000, 100);
    EXPECT_DOUBLE_EQ(out[0], norm);
    double right_sum = 0.0;
    // After the first sample the left channel stays exactly 0, so the cancelling signal is not fed
    // back into the channel it came from.
    for (std::size_t i = 1; i < frames; ++i) ASSERT_EQ(out[2 * i], 0.0) << i;
    for (std::size_t i = 0; i < delay; ++i) ASSERT_EQ(out[2 * i + 1], 0.0) << i;
    EXPECT_LT(out[2 * delay + 1], 0.0);
    for (std::size_t i = 0; i < frames; ++i) right_sum += out[2 * i + 1];
    EXPECT_NEAR(right_sum, band ? 0.0 : -norm, 1e-6);
  }
}

TEST(CrosstalkCanceller, ResetClearsTheDelayLines) {
  CrosstalkCanceller x(std::nullopt, 1, 45);
  ASSERT_TRUE(x.prepare({512, 48000, 2}).ok());
  auto in = mirel::test::noise(2 * 1500, 12);
  const auto first = run_node(x, in, 2, 48000);
  // reset must clear all delay and filter state, so a second run of the same input repeats the
  // first exactly.
  x.reset();
  EXPECT_EQ(run_node(x, in, 2, 48000), first);
}
