#include "rt/stimulus.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "alloc_counter.hpp"

using namespace mirel::rt;

namespace {

// The measurement set-up's constants for rate fs: 0.5 s of silence, a 5 s
// sweep from 20 Hz to min(0.95 fs / 2, 20 kHz) faded over 10 ms, a 3 s tail.
SweepConstants measurement(double fs) {
  SweepConstants c;
  const double f_end = std::min(0.95 * fs / 2.0, 20000.0);
  c.rate = fs;
  c.pre_frames = static_cast<std::uint64_t>(fs / 2);
  c.sweep_frames = static_cast<std::uint64_t>(5 * fs);
  c.sweep_frames += c.sweep_frames % 2;
  c.fade_frames = std::min<std::uint64_t>(static_cast<std::uint64_t>(0.01 * fs), c.sweep_frames / 4);
  c.end_frame = c.pre_frames + static_cast<std::uint64_t>(3 * fs) + c.sweep_frames;
  c.log_ratio = std::log(f_end / 20.0);
  c.phase_k = 628.3185307179587 / c.log_ratio;
  c.duration_s = 5.0;
  c.amplitude = 0.12589254117941673;
  return c;
}

// Mean frequency over x[from, to) from linearly interpolated zero crossings.
double crossing_frequency(const std::vector<double>& x, std::size_t from, std::size_t to, double fs) {
  double first = -1, last = -1;
  std::size_t count = 0;
  for (std::size_t i = from; i + 1 < to; ++i) {
    if ((x[i] <= 0.0) != (x[i + 1] <= 0.0) && x[i] != x[i + 1]) {
      const double t = static_cast<double>(i) + x[i] / (x[i] - x[i + 1]);
      if (first < 0) first = t;
      last = t;
      ++count;
    }
  }
  return count < 2 ? 0.0 : (static_cast<double>(count - 1) / 2.0) / ((last - first) / fs);
}

}  // namespace

TEST(SweepPlayer, SilenceSweepAndTailWithFadedEnds) {
  const auto c = measurement(48000);
  SweepPlayer sp(c);
  EXPECT_TRUE(sp.idle());
  std::vector<double> idle(8, 3.0);
  sp.fill(idle, 2);
  EXPECT_EQ(idle, std::vector<double>(8, 0.0)) << "an idle player writes silence";
  EXPECT_EQ(sp.position(), c.end_frame);

  sp.start();
  std::vector<double> x(c.end_frame + 10);
  sp.fill(x, 1);
  EXPECT_TRUE(sp.idle());
  for (std::size_t i = 0; i < c.pre_frames; ++i) ASSERT_EQ(x[i], 0.0) << i;
  const std::size_t s0 = c.pre_frames, s1 = c.pre_frames + c.sweep_frames;
  EXPECT_EQ(x[s0], 0.0);                 // sin 0, faded
  EXPECT_NEAR(x[s1 - 1], 0.0, 1e-12);    // the fade-out reaches 0
  for (std::size_t i = s1; i < x.size(); ++i) ASSERT_EQ(x[i], 0.0) << i;
  double peak = 0.0;
  for (std::size_t i = s0; i < s1; ++i) peak = std::max(peak, std::fabs(x[i]));
  EXPECT_NEAR(peak, c.amplitude, 1e-4);
  // The fades: a few frames in the sweep is far below full scale, the middle is not.
  double early = 0.0, mid = 0.0;
  for (std::size_t i = s0; i < s0 + 20; ++i) early = std::max(early, std::fabs(x[i]));
  for (std::size_t i = s0 + 48000; i < s0 + 50000; ++i) mid = std::max(mid, std::fabs(x[i]));
  EXPECT_LT(early, 0.001 * c.amplitude);
  EXPECT_NEAR(mid, c.amplitude, 1e-3);
}

TEST(SweepPlayer, InstantaneousFrequencyRunsFromStartToEnd) {
  for (double fs : {48000.0, 192000.0}) {
    const auto c = measurement(fs);
    SweepPlayer sp(c);
    sp.start();
    std::vector<double> x(c.end_frame);
    sp.fill(x, 1);
    const std::size_t s0 = c.pre_frames, s1 = c.pre_frames + c.sweep_frames;
    const double f_end = 20.0 * std::exp(c.log_ratio);
    // Over the first 50 ms the sweep rises by 7 %: its mean frequency sits
    // just above 20 Hz.
    const double start = crossing_frequency(x, s0, s0 + static_cast<std::size_t>(0.05 * fs), fs);
    EXPECT_NEAR(start, 20.0 * 1.035, 0.6) << fs;
    if (fs >= 192000.0) {
      // The last 5 ms end at f_end (mean 0.3 % below it).
      const double end = crossing_frequency(x, s1 - static_cast<std::size_t>(0.005 * fs), s1, fs);
      EXPECT_NEAR(end / f_end, 0.997, 0.01) << fs;
    }
  }
}

TEST(SweepPlayer, FillWritesWholeFramesOnly) {
  auto c = measurement(48000);
  SweepPlayer sp(c);
  sp.set_position(c.pre_frames + 1000);
  std::vector<double> b(5, 9.0);
  mirel::test::AllocScope scope;
  sp.fill(b, 2);
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_EQ(b[0], b[1]);
  EXPECT_EQ(b[2], b[3]);
  EXPECT_NE(b[0], b[2]);
  EXPECT_EQ(b[4], 9.0);
  EXPECT_EQ(sp.position(), c.pre_frames + 1002);
  std::vector<double> one(1, 9.0);
  sp.fill(one, 2);
  EXPECT_EQ(one[0], 9.0);
  EXPECT_EQ(sp.position(), c.pre_frames + 1002);
}
