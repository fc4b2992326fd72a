/*
 * Tests SpectrumAnalyzer, which is fed interleaved stereo floats through observe and, while
 * enabled, reports true when a block completed at least one transform and refreshes its per-band
 * dB levels. make picks the transform length from the sample rate and fails on rate 0; band(i)
 * gives a half-open bin range [first, end).
 */
#include "rt/spectrum.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "alloc_counter.hpp"

using namespace mirel::rt;

namespace {

// Stereo sine of amplitude 1 at `hz`, both channels alike.
std::vector<float> stereo_sine(double hz, double rate, std::size_t frames) {
  std::vector<float> v(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const float s = static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    v[2 * i] = v[2 * i + 1] = s;
  }
  return v;
}

}  // namespace

TEST(SpectrumAnalyzer, TransformLengthFollowsRate) {
  // Each rate doubling from 48 kHz doubles the length from 2048, so bin width stays near 23 Hz;
  // 1536000 shows the length held at 32768.
  const struct { std::uint32_t rate; std::size_t n; } cases[] = {
      {32000, 2048}, {44100, 2048}, {48000, 2048}, {88200, 4096}, {96000, 4096}, {192000, 8192},
      {384000, 16384}, {705600, 32768}, {768000, 32768}, {1536000, 32768}};
  for (const auto& c : cases) {
    auto a = SpectrumAnalyzer::make(c.rate);
    ASSERT_TRUE(a) << c.rate;
    EXPECT_EQ(a->fft_size(), c.n) << c.rate;
  }
  EXPECT_FALSE(SpectrumAnalyzer::make(0));
}

TEST(SpectrumAnalyzer, BandTableUsesTheFourBinRuleAtTheLowEnd) {
  // 48 kHz / 2048 and 768 kHz / 32768 have the same bin width, so the same bins.
  for (std::uint32_t rate : {48000u, 768000u}) {
    auto a = SpectrumAnalyzer::make(rate);
    ASSERT_TRUE(a);
    // Both rates give a bin width of 23.4375 Hz, so the bottom band covers bins 1 to 4, excluding
    // bin 0, and every band spans at least four bins.
    EXPECT_EQ(a->band(0), std::make_pair(1u, 5u)) << rate;
    EXPECT_EQ(a->band(100), std::make_pair(11u, 15u)) << rate;
    EXPECT_EQ(a->band(255), std::make_pair(831u, 854u)) << rate;
    for (std::size_t i = 0; i < kSpectrumBands; ++i) {
      const auto [first, end] = a->band(i);
      EXPECT_GE(first, 1u);
      EXPECT_LE(end, a->fft_size() / 2 + 1);
      EXPECT_GE(end - first, 4u) << "band " << i;
    }
  }
}

TEST(SpectrumAnalyzer, FullScaleSineReadsZeroDbInItsBand) {
  for (std::uint32_t rate : {48000u, 96000u, 768000u}) {
    auto a = SpectrumAnalyzer::make(rate);
    ASSERT_TRUE(a);
    const std::size_t n = a->fft_size();
    const double b = static_cast<double>(rate) / static_cast<double>(n);
    // A band around 1-2 kHz whose interior holds a bin with both neighbours.
    std::size_t band = 0;
    std::uint32_t k = 0;
    for (std::size_t i = 150; i < kSpectrumBands; ++i) {
      const auto [first, end] = a->band(i);
      // Taking k = first + 1 in a band of three or more bins means bins k-1 and k+1 also lie in
      // that band, so a sine centred exactly on bin k, at k * b Hz, keeps its spread inside one
      // band.
      if (end - first >= 3) { band = i; k = first + 1; break; }
    }
    ASSERT_NE(k, 0u);
    a->set_enabled(true);
    const auto x = stereo_sine(k * b, rate, n);
    // One frame short of n frames gives no transform yet; the last frame completes it, so
    // frame_count becomes 1.
    EXPECT_FALSE(a->observe(std::span<const float>(x).first(x.size() - 2)));
    EXPECT_TRUE(a->observe(std::span<const float>(x).last(2)));
    EXPECT_NEAR(a->levels()[band], 0.0, 0.01) << rate;
    const auto& lv = a->levels();
    EXPECT_EQ(std::max_element(lv.begin(), lv.end()) - lv.begin(), static_cast<std::ptrdiff_t>(band));
    // A band 60 away from the peak must read below -80 dB, bounding how far the sine's energy
    // leaks across bands.
    EXPECT_LT(lv[band > 60 ? band - 60 : band + 60], -80.0f);
    EXPECT_EQ(a->frame_count(), 1u);
  }
}

TEST(SpectrumAnalyzer, SilenceReadsMinusInfinity) {
  auto a = SpectrumAnalyzer::make(44100);
  ASSERT_TRUE(a);
  a->set_enabled(true);
  std::vector<float> zeros(2048 * 2, 0.0f);
  ASSERT_TRUE(a->observe(zeros));
  for (float l : a->levels()) EXPECT_TRUE(std::isinf(l) && l < 0);
}

TEST(SpectrumAnalyzer, HalfOverlapAndResetWhenTheRequestToggles) {
  auto a = SpectrumAnalyzer::make(48000);
  ASSERT_TRUE(a);
  const auto x = stereo_sine(1000.0, 48000, 4096);
  const std::span<const float> s(x);
  EXPECT_FALSE(a->observe(s)) << "disabled analyzers ignore their input";
  a->set_enabled(true);
  EXPECT_TRUE(a->observe(s.first(2048 * 2)));
  // After the first transform at frame 2048, the next comes N/2 = 1024 frames later, so 1023
  // frames are not enough and frame 3071 completes it.
  EXPECT_FALSE(a->observe(s.subspan(2048 * 2, 1023 * 2)));
  EXPECT_TRUE(a->observe(s.subspan(3071 * 2, 2)));  // N/2 frames after the first transform
  EXPECT_EQ(a->frame_count(), 2u);
  EXPECT_FALSE(a->observe(s.first(1))) << "less than a frame";

  a->set_enabled(false);
  a->set_enabled(true);
  // Turning the analyzer off and on clears the frame count and sets every level to minus infinity,
  // and the next transform again needs a full 2048 frames.
  EXPECT_EQ(a->frame_count(), 0u);
  for (float l : a->levels()) EXPECT_TRUE(std::isinf(l));
  EXPECT_FALSE(a->observe(s.first(2047 * 2)));
  EXPECT_TRUE(a->observe(s.subspan(2047 * 2, 2)));
  // A block spanning several transforms reports them all.
  EXPECT_TRUE(a->observe(s));
  EXPECT_EQ(a->frame_count(), 5u);  // 4096 more frames: four transforms N/2 apart
}

TEST(SpectrumAnalyzer, ObserveAllocatesNothing) {
  auto a = SpectrumAnalyzer::make(768000);
  ASSERT_TRUE(a);
  const auto x = stereo_sine(997.0, 768000, 40000);
  // The scope opens before set_enabled, so enabling and disabling are also checked not to
  // allocate; the 40000-frame block spans one 32768-point transform.
  mirel::test::AllocScope scope;
  a->set_enabled(true);
  EXPECT_TRUE(a->observe(x));
  a->set_enabled(false);
  EXPECT_EQ(scope.count(), 0u);
}
