#include "rt/output.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

#include "alloc_counter.hpp"

using namespace mirel::rt;

namespace {

constexpr double kPi = std::numbers::pi;

OutputStage stage(OutputStageSettings s, std::uint32_t fs = 48000) {
  auto r = OutputStage::build(s, fs);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

OutputStageSettings with(Headroom h, OutputDepth d = OutputDepth::Float32, OutputDither dither = OutputDither::Off) {
  OutputStageSettings s;
  s.headroom = h;
  s.depth = d;
  s.dither = dither;
  return s;
}

// Stereo sine at fs/4 with a 45-degree phase: every sample sits at
// +-0.707 x amplitude while the waveform peaks at the amplitude in between.
std::vector<double> quarter_rate_sine(double amplitude, std::size_t frames, std::size_t start = 0) {
  std::vector<double> v(frames * 2);
  for (std::size_t i = 0; i < frames; ++i)
    v[2 * i] = v[2 * i + 1] = amplitude * std::sin(kPi / 2.0 * static_cast<double>(start + i) + kPi / 4.0);
  return v;
}

std::vector<double> square(double amplitude, std::size_t frames, std::size_t start = 0, std::size_t period = 40) {
  std::vector<double> v(frames * 2);
  for (std::size_t i = 0; i < frames; ++i)
    v[2 * i] = v[2 * i + 1] = ((start + i) % period) < period / 2 ? amplitude : -amplitude;
  return v;
}

}  // namespace

TEST(OutputStageDesign, KaiserPrototypeHas145TapsSummingToFour) {
  for (std::uint32_t fs : {44100u, 48000u, 192000u, 1536000u}) {
    auto h = design_true_peak_taps(fs);
    ASSERT_TRUE(h.ok()) << fs;
    ASSERT_EQ(h->size(), 145u);
    EXPECT_NEAR(std::accumulate(h->begin(), h->end(), 0.0), 4.0, 1e-12);
    for (std::size_t i = 0; i < 145; ++i) EXPECT_NEAR((*h)[i], (*h)[144 - i], 1e-15);
    EXPECT_NEAR((*h)[72], 1.0, 1e-3);  // 2 fc x 4 / (window sum ~ 1)
  }
  auto st = stage({});
  const auto h = design_true_peak_taps(48000).value();
  EXPECT_EQ(st.coefficient(1, 3), h[13]);
  EXPECT_EQ(st.coefficient(0, 36), h[144]);
  EXPECT_EQ(st.coefficient(3, 36), 0.0);
  EXPECT_DOUBLE_EQ(st.release_coefficient(), std::exp(-1.0 / (0.2 * 48000)));

  auto bad = OutputStage::build({}, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), PrepareError::invalid_config("遷移幅が取れない（入口レートが通過帯域の2倍以下）"));
}

TEST(OutputStage, TruePeakFindsTheInterSamplePeak) {
  auto st = stage(with(Headroom::Off));
  const auto x = quarter_rate_sine(1.0, 4800);
  auto block = x;
  st.process(block);
  EXPECT_NEAR(st.sample_peak_dbfs(), 20.0 * std::log10(std::sqrt(0.5)), 1e-9);
  EXPECT_NEAR(st.true_peak_dbtp(), 0.0, 0.1);
  EXPECT_GT(st.true_peak_dbtp(), st.sample_peak_dbfs() + 2.8);
  EXPECT_EQ(block, x) << "headroom off and float32 leave the signal alone";
  EXPECT_EQ(st.overs(), 0u);
}

TEST(OutputStage, DetectCountsOversWithoutTouchingTheSignal) {
  auto st = stage(with(Headroom::Detect));
  const auto x = square(1.0, 1024);
  for (int i = 0; i < 3; ++i) {
    auto block = x;
    st.process(block);
    EXPECT_EQ(block, x);
    EXPECT_GT(st.true_peak_dbtp(), 0.0);
  }
  EXPECT_EQ(st.overs(), 3u);
  EXPECT_EQ(st.limiter_gain(), 1.0);
}

// Half quarter-rate sine, half square: inter-sample peaks and Gibbs ringing.
std::vector<double> hot_block(double amplitude, std::size_t frames, std::size_t start) {
  auto block = quarter_rate_sine(amplitude, frames, start);
  const auto sq = square(amplitude, frames, start);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.5 * (block[i] + sq[i]);
  return block;
}

TEST(OutputStage, LimiterKeepsTheTruePeakUnderTheCeiling) {
  // The stage under test limits; a second stage only meters its output.
  // The signal repeats every block, so the gain settles in the first one.
  for (bool protection : {false, true}) {
    for (double a : {1.0, 2.0, 8.0}) {
      auto st = stage(with(protection ? Headroom::Off : Headroom::Auto));
      st.set_protection(protection);
      auto meter = stage(with(Headroom::Off));
      for (std::size_t i = 0; i < 3; ++i) {
        auto block = hot_block(a, 1000, i * 1000);
        st.process(block);
        meter.process(block);
        EXPECT_LE(meter.true_peak_dbtp(), -1.0 + 1e-9) << "level " << a << " protection " << protection;
      }
      EXPECT_EQ(st.overs(), 3u);
      EXPECT_GT(st.true_peak_dbtp(), 20.0 * std::log10(a)) << "meters read the signal before the limiter";
    }
  }
}

TEST(OutputStage, LimiterFollowsLevelChangesBlockByBlock) {
  auto st = stage(with(Headroom::Auto));
  auto meter = stage(with(Headroom::Off));
  // Louder blocks are caught in the block itself; the gain changes only at
  // block boundaries, where the step may overshoot by a hundredth of a dB.
  const double levels[] = {1.0, 2.0, 4.0, 0.5, 0.25, 3.0, 3.0, 1.2};
  std::size_t at = 0;
  for (double a : levels) {
    auto block = hot_block(a, 1000, at);
    at += 1000;
    st.process(block);
    meter.process(block);
    EXPECT_LE(meter.true_peak_dbtp(), -1.0 + 0.02) << "level " << a;
  }
  EXPECT_GE(st.overs(), 6u);  // the 0.5 block still holds the tail of the 4.0 one
}

TEST(OutputStage, LimiterReleasesWithItsTimeConstant) {
  auto st = stage(with(Headroom::Auto));
  auto loud = square(2.0, 480);
  st.process(loud);
  std::vector<double> flush(64 * 2, 0.0);  // the loud history still rings into this block
  st.process(flush);
  const double g0 = st.limiter_gain();
  ASSERT_LT(g0, 0.5);
  std::vector<double> quiet(9600 * 2, 0.0);  // 200 ms of silence: one time constant
  st.process(quiet);
  EXPECT_NEAR(1.0 - st.limiter_gain(), (1.0 - g0) * std::exp(-1.0), 1e-9);
  EXPECT_TRUE(std::isinf(st.true_peak_dbtp()));
}

TEST(OutputStage, WordLengthRoundsAndClamps) {
  const double q24 = 0x1p-23, q32 = 0x1p-31;
  const struct { OutputDepth depth; double in, out; } cases[] = {
      {OutputDepth::Int24, 0.5, 0.5},
      {OutputDepth::Int24, 1.0, 1.0 - q24},
      {OutputDepth::Int24, 1.0 - q24 / 4, 1.0 - q24},
      {OutputDepth::Int24, 7.0, 1.0 - q24},
      {OutputDepth::Int24, -1.5, -1.0},
      {OutputDepth::Int24, 2.5 * q24, 3.0 * q24},   // halves away from zero
      {OutputDepth::Int24, -2.5 * q24, -3.0 * q24},
      {OutputDepth::Int24, 0.3, std::round(0.3 / q24) * q24},
      {OutputDepth::Int32, 1.0, 1.0 - q32},
      {OutputDepth::Int32, -1.0, -1.0},
      {OutputDepth::Int32, 0.1, std::round(0.1 / q32) * q32},
      {OutputDepth::Float32, 1.5, 1.5},
      {OutputDepth::Float32, 0.1234567891, 0.1234567891},
  };
  for (const auto& c : cases) {
    auto st = stage(with(Headroom::Off, c.depth));
    std::vector<double> b{c.in, c.in};
    st.process(b);
    EXPECT_EQ(b[0], c.out) << c.in;
    EXPECT_EQ(b[1], c.out) << c.in;
  }
  // float32 is never dithered.
  auto fl = stage(with(Headroom::Off, OutputDepth::Float32, OutputDither::Tpdf));
  std::vector<double> b{0.1, -0.2, 0.3, 0.0};
  fl.process(b);
  EXPECT_EQ(b, (std::vector<double>{0.1, -0.2, 0.3, 0.0}));
}

TEST(OutputStage, TpdfDitherIsTriangularAndCentred) {
  constexpr std::size_t kFrames = 100000;
  const double q = 0x1p-23;
  // On exact steps, rounding x + d lands one step off exactly when |d| > 1/2:
  // 1/8 each side for a triangle over +-1 step (none for a +-1/2 rectangle,
  // 1/4 each side for a +-1 rectangle).
  {
    auto st = stage(with(Headroom::Off, OutputDepth::Int24, OutputDither::Tpdf));
    std::vector<double> b(kFrames * 2, 1000.0 * q);
    st.process(b);
    std::size_t below = 0, same = 0, above = 0;
    for (double v : b) {
      const double e = v / q - 1000.0;
      (e < -0.5 ? below : e > 0.5 ? above : same) += 1;
      ASSERT_LE(std::fabs(e), 1.0);
    }
    const double n = static_cast<double>(b.size());
    EXPECT_NEAR(below / n, 0.125, 0.005);
    EXPECT_NEAR(above / n, 0.125, 0.005);
    EXPECT_NEAR(same / n, 0.75, 0.005);
  }
  // Off the steps, the total error has mean 0 and variance 1/6 + 1/12 = 1/4 step^2.
  {
    auto st = stage(with(Headroom::Off, OutputDepth::Int24, OutputDither::Tpdf));
    std::vector<double> x(kFrames * 2), b;
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.25 * std::sin(0.001 * static_cast<double>(i));
    b = x;
    st.process(b);
    double mean = 0.0, var = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) mean += (b[i] - x[i]) / q;
    mean /= static_cast<double>(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) var += std::pow((b[i] - x[i]) / q - mean, 2);
    var /= static_cast<double>(x.size());
    EXPECT_NEAR(mean, 0.0, 0.01);
    EXPECT_NEAR(var, 0.25, 0.01);
  }
  // The generator is seeded and carries over between blocks: the same input
  // split differently gives the same output, and its first draw is pinned.
  {
    auto a = stage(with(Headroom::Off, OutputDepth::Int24, OutputDither::Tpdf));
    auto b = stage(with(Headroom::Off, OutputDepth::Int24, OutputDither::Tpdf));
    std::vector<double> whole(64, 0.4 * q), first(32, 0.4 * q), second(32, 0.4 * q);
    a.process(whole);
    b.process(first);
    b.process(second);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(whole, first);
    std::uint32_t v = 2654435769u;
    auto next = [&v] { v ^= v << 13; v ^= v >> 17; v ^= v << 5; return v / 4294967040.0; };
    const double u1 = next(), u2 = next();
    EXPECT_EQ(whole[0], q * std::round(0.4 + u1 - u2));
  }
}

TEST(OutputStage, RaggedEmptyAndOversizedBlocks) {
  auto r = OutputStage::build(with(Headroom::Auto, OutputDepth::Int24), 48000, 256);
  ASSERT_TRUE(r.ok());
  auto st = std::move(r).value();
  auto loud = square(2.0, 256);
  st.process(loud);
  const double tp = st.true_peak_dbtp();
  const double g = st.limiter_gain();
  ASSERT_GT(tp, 6.0);

  std::vector<double> empty;
  st.process(empty);
  std::vector<double> big(257 * 2, 0.9);
  st.process(big);
  EXPECT_EQ(big, std::vector<double>(257 * 2, 0.9)) << "larger than built for: untouched";
  EXPECT_EQ(st.true_peak_dbtp(), tp);
  EXPECT_EQ(st.limiter_gain(), g);

  // An odd sample count cannot be metered: peaks read -inf, the limiter
  // releases towards 1, and the samples are still limited and quantised.
  std::vector<double> odd(7, 0.9);
  st.process(odd);
  EXPECT_TRUE(std::isinf(st.true_peak_dbtp()));
  EXPECT_TRUE(std::isinf(st.sample_peak_dbfs()));
  EXPECT_GT(st.limiter_gain(), g);
  EXPECT_LT(odd[0], 0.9);
  EXPECT_EQ(odd[0], std::round(odd[0] * 0x1p23) * 0x1p-23);
}

TEST(OutputStage, ProcessAllocatesNothing) {
  auto st = stage(with(Headroom::Auto, OutputDepth::Int24, OutputDither::Tpdf), 192000);
  auto x = quarter_rate_sine(2.0, 4096);
  mirel::test::AllocScope scope;
  st.set_protection(true);
  st.process(x);
  EXPECT_EQ(scope.count(), 0u);
}
