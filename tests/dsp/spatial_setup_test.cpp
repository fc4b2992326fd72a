// Soundstage analyzer set-up and intake: decimation stages and their rates,
// the band map and derived constants, window counting and the hop, and that
// intake allocates nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "alloc_counter.hpp"
#include "dsp/spatial.hpp"
#include "spatial_signals.hpp"

using namespace mirel::dsp;

namespace {

struct SetupCase {
  std::uint32_t rate;
  std::uint32_t analysis_rate;
  std::vector<std::size_t> taps;
  std::size_t max_lag;
};

TEST(SpatialSetup, StagesAnalysisRateAndMaximumLag) {
  const SetupCase cases[] = {
      {0, 1, {}, 0},
      {1, 1, {}, 0},
      {32000, 32000, {}, 640},
      {64000, 64000, {}, 1280},
      {88200, 44100, {41}, 882},
      {96000, 48000, {33}, 960},
      {192000, 48000, {17, 33}, 960},
      {705600, 44100, {13, 15, 19, 41}, 882},
      {768000, 48000, {13, 15, 17, 33}, 960},
      {512000, 64000, {13, 15, 23}, 1280},
      {1536000, 48000, {13, 13, 15, 17, 33}, 960},
      {88201, 88201, {}, 1764},  // odd: cannot be halved
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    SpatialStreamAnalyzer a(c.rate);
    EXPECT_EQ(a.input_rate(), c.rate);
    EXPECT_EQ(a.analysis_rate(), c.analysis_rate);
    ASSERT_EQ(a.stages().size(), c.taps.size());
    for (std::size_t i = 0; i < c.taps.size(); ++i) {
      EXPECT_EQ(a.stages()[i].coeffs.size(), c.taps[i]);
      EXPECT_EQ(a.stages()[i].left.size(), 2 * c.taps[i]);
    }
    EXPECT_EQ(a.max_lag(), c.max_lag);
  }
}

TEST(SpatialSetup, BandMapCoversTwentyHertzToItsTopInFortyEightSteps) {
  SpatialStreamAnalyzer a48(48000);
  const auto map = a48.band_map();
  ASSERT_EQ(map.size(), kSpatialBins);
  EXPECT_EQ(map[0], kNoBand);
  std::uint8_t prev = 0;
  bool seen_top = false;
  for (std::size_t k = 1; k < kSpatialBins; ++k) {
    const double f = k * 48000.0 / 2048.0;
    if (f < 16000.0) {
      ASSERT_NE(map[k], kNoBand) << k;
      EXPECT_GE(map[k], prev);
      EXPECT_EQ(map[k], std::min(47, int(std::floor(std::log(f / 20.0) / std::log(800.0) * 48.0))));
      prev = map[k];
      seen_top = seen_top || map[k] == 47;
    } else {
      EXPECT_EQ(map[k], kNoBand) << k;
    }
  }
  EXPECT_TRUE(seen_top);
  EXPECT_EQ(map[1], 1);  // 23.4 Hz

  // At 32 kHz the top is 0.45 x rate = 14.4 kHz: the map stops there.
  SpatialStreamAnalyzer a32(32000);
  std::uint8_t top = 0;
  for (std::size_t k = 1; k < kSpatialBins; ++k) {
    if (a32.band_map()[k] != kNoBand) top = std::max(top, a32.band_map()[k]);
    if (k * 32000.0 / 2048.0 >= 14400.0) {
      EXPECT_EQ(a32.band_map()[k], kNoBand);
    }
  }
  EXPECT_EQ(top, 47);  // 14.4 kHz still lies in the top band, which ends early

  for (std::uint32_t r : {0u, 1u}) {
    SpatialStreamAnalyzer a(r);
    for (auto b : a.band_map()) EXPECT_EQ(b, kNoBand);
  }
}

TEST(SpatialSetup, WindowConstants) {
  SpatialStreamAnalyzer a(48000);
  const auto& rho = a.overlap_correlations();
  EXPECT_NEAR(rho[0], 0.43, 0.01);
  EXPECT_NEAR(rho[1], 0.028, 0.002);
  EXPECT_NEAR(rho[2], 0.00006, 0.00002);
  EXPECT_NEAR(a.bin_correlation(), 0.35, 0.01);
  EXPECT_NEAR(a.field_decay(), std::exp(-512.0 / 48000.0 / 0.2), 1e-6);
  // A 1 Hz (or 0 Hz) stream loses everything in one hop.
  EXPECT_EQ(SpatialStreamAnalyzer(0).field_decay(), 0.0f);

  const auto k1 = gaussian_kernel(1.0f), k2 = gaussian_kernel(2.0f);
  ASSERT_EQ(k1.size(), 7u);
  ASSERT_EQ(k2.size(), 13u);
  float s = 0;
  for (float v : k2) s += v;
  EXPECT_NEAR(s, 1.0f, 1e-6f);
  EXPECT_NEAR(k1[3] / k1[4], std::exp(0.5f), 1e-5f);
  EXPECT_EQ(k2[0], k2[12]);
}

TEST(SpatialSetup, HalfBandStageHasUnitGainAndOutputsEveryOtherFrameFromTheFirst) {
  for (std::uint32_t r : {88200u, 96000u, 705600u}) {
    SCOPED_TRACE(r);
    HalfStage s = HalfStage::design(r);
    float sum = 0;
    for (float c : s.coeffs) sum += c;
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    // Symmetric (linear phase).
    for (std::size_t k = 0; k < s.coeffs.size(); ++k) EXPECT_NEAR(s.coeffs[k], s.coeffs[s.coeffs.size() - 1 - k], 1e-7f);
    float l = 0, rr = 0;
    std::vector<bool> outs;
    for (int i = 0; i < 400; ++i) outs.push_back(s.push(0.25f, -0.5f, l, rr));
    for (std::size_t i = 0; i < outs.size(); ++i) EXPECT_EQ(outs[i], i % 2 == 0) << i;
    EXPECT_NEAR(l, 0.25f, 1e-6f);
    EXPECT_NEAR(rr, -0.5f, 1e-6f);
  }
}

// Level of the analysis spectrum's strongest bin after feeding a tone.
float peak_bin_level(std::uint32_t rate, double hz, std::size_t* peak_bin) {
  SpatialStreamAnalyzer a(rate);
  const auto x = mirel::test::tone(hz, rate, 2048 * (rate / a.analysis_rate()) + 4096, 1.0f, 1.0f);
  EXPECT_TRUE(a.observe(x));
  float best = 0;
  for (std::size_t k = 0; k < kSpatialBins; ++k) {
    const float m = std::abs(a.short_spectrum_left()[k]);
    if (m > best) {
      best = m;
      *peak_bin = k;
    }
  }
  return best;
}

TEST(SpatialSetup, DecimationKeepsTheBandAndRejectsWhatWouldFoldIntoIt) {
  std::size_t bin = 0;
  const float pass = peak_bin_level(705600, 10000.0, &bin);
  EXPECT_NEAR(double(bin), 10000.0 * 2048 / 44100, 1.0);
  // 30 kHz would fold to 14.1 kHz at 44.1 kHz; the stages must stop it.
  const float folded = peak_bin_level(705600, 30000.0, &bin);
  EXPECT_LT(20 * std::log10(folded / pass), -40.0);
}

TEST(SpatialIntake, WindowCountingAndHop) {
  const auto x = mirel::test::noise(2 * (2048 + 512 * 3));
  for (std::uint32_t r : {0u, 1u, 48000u}) {
    SCOPED_TRACE(r);
    SpatialStreamAnalyzer a(r);
    EXPECT_FALSE(a.observe({}));
    EXPECT_FALSE(a.observe(std::span<const float>(x.data(), 1)));  // one sample: not a frame
    EXPECT_FALSE(a.observe(std::span<const float>(x.data(), 2 * 2047)));
    EXPECT_EQ(a.windows(), 0u);
    EXPECT_TRUE(a.observe(std::span<const float>(x.data(), 2)));
    EXPECT_EQ(a.windows(), 1u);
    EXPECT_TRUE(a.blobs().empty());
    // Hop: 511 more frames do nothing, the 512th analyses.
    EXPECT_FALSE(a.observe(std::span<const float>(x.data(), 2 * 511)));
    EXPECT_TRUE(a.observe(std::span<const float>(x.data(), 2)));
    EXPECT_EQ(a.windows(), 2u);
  }
  // 2048 + 512 n frames in one call analyse n + 1 windows.
  SpatialStreamAnalyzer b(48000);
  EXPECT_TRUE(b.observe(x));
  EXPECT_EQ(b.windows(), 4u);
  // With stages, a window needs 2048 decimated frames: 16 x as many at 768 kHz.
  SpatialStreamAnalyzer c(768000);
  const auto y = mirel::test::noise(2 * 2048 * 16);
  EXPECT_FALSE(c.observe(std::span<const float>(y.data(), y.size() - 32)));
  EXPECT_TRUE(c.observe(std::span<const float>(y.data(), 32)));
  EXPECT_EQ(c.windows(), 1u);
}

TEST(SpatialIntake, TrailingOddSampleIsIgnored) {
  // Left carries the signal, right is silent; an odd-length slice with a loud
  // extra sample must not shift the channels.
  const auto src = mirel::test::noise(4096);
  auto x = mirel::test::stereo(src, 2048, 1.0f, 0.0f);
  x.push_back(100.0f);
  SpatialStreamAnalyzer a(48000);
  EXPECT_TRUE(a.observe(x));
  const auto& st = a.main_stats();
  float left = 0, right = 0;
  for (std::size_t k = 0; k < kSpatialBins; ++k) {
    left += st.power_left()[k];
    right += st.power_right()[k];
  }
  EXPECT_GT(left, 0.0f);
  EXPECT_EQ(right, 0.0f);
}

TEST(SpatialIntake, FramesThatAreNotFiniteAreIgnored) {
  // A stream with a burst of frames holding NaN or an infinity (in one
  // channel or both) is analysed exactly as the stream without them.
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::pair<float, float> bad[] = {{nan, 0.1f}, {0.1f, inf}, {-inf, nan}, {inf, inf}};
  for (std::uint32_t r : {48000u, 705600u}) {
    SCOPED_TRACE(r);
    const std::size_t frames = r / 2;
    const auto clean = mirel::test::stereo(mirel::test::noise(frames + 4096), frames, 1.0f, 0.4f);
    std::vector<float> burst(clean.begin(), clean.begin() + frames);  // the first half
    for (int k = 0; k < 64; ++k) {
      burst.push_back(bad[k % 4].first);
      burst.push_back(bad[k % 4].second);
    }
    burst.insert(burst.end(), clean.begin() + frames, clean.end());
    SpatialStreamAnalyzer with(r), without(r);
    EXPECT_TRUE(with.observe(burst));
    EXPECT_TRUE(without.observe(clean));
    EXPECT_EQ(with.windows(), without.windows());
    ASSERT_FALSE(with.blobs().empty());
    EXPECT_TRUE(std::equal(with.blobs().begin(), with.blobs().end(), without.blobs().begin(), without.blobs().end()));
  }
}

TEST(SpatialIntake, ObserveAllocatesNothingAfterConstruction) {
  const auto src = mirel::test::noise(40000);
  for (std::uint32_t r : {48000u, 705600u}) {
    SCOPED_TRACE(r);
    SpatialStreamAnalyzer a(r);
    // Long enough for the history to fill and the lag search to run; one long
    // slice also exercises chunked decimation.
    const std::size_t frames = r == 48000 ? 20000 : 16 * 6000;
    std::vector<float> x(2 * frames);
    for (std::size_t n = 0; n < frames; ++n) {
      x[2 * n] = src[n % 36000 + 10];
      x[2 * n + 1] = 0.7f * src[n % 36000];
    }
    mirel::test::AllocScope scope;
    EXPECT_TRUE(a.observe(x));
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_GT(a.windows(), 5u);
  }
}

TEST(SpatialSoundstage, ResetRebuildsEveryStreamAtItsRate) {
  SpatialSoundstageAnalyzer s(48000, 705600, 768000);
  const auto x = mirel::test::noise(2 * 2048 * 16);
  for (std::size_t i = 0; i < 4; ++i) s.stream(i).observe(x);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_GT(s.stream(i).windows(), 0u);
  s.reset();
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.stream(i).windows(), 0u);
    EXPECT_TRUE(s.stream(i).blobs().empty());
  }
  EXPECT_EQ(s.stream(0).input_rate(), 48000u);
  EXPECT_EQ(s.stream(1).input_rate(), 705600u);
  EXPECT_EQ(s.stream(2).input_rate(), 768000u);
  EXPECT_EQ(s.stream(3).input_rate(), 768000u);

  s.set_shadow_rate(44100);
  EXPECT_EQ(s.rate(2), 44100u);
  EXPECT_EQ(s.stream(2).analysis_rate(), 44100u);
  EXPECT_EQ(s.stream(3).analysis_rate(), 44100u);
  s.stream(0).observe(x);
  s.set_exit_rate(96000);
  EXPECT_EQ(s.stream(1).analysis_rate(), 48000u);
  EXPECT_GT(s.stream(0).windows(), 0u);  // untouched
}

}  // namespace
