// The soundstage field through the whole analyzer: where mono, hard-panned,
// anti-phase, delayed and uncorrelated signals land, the level floor, and
// two sources tracked with stable identities.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/spatial.hpp"
#include "spatial_signals.hpp"

using namespace mirel::dsp;
using mirel::test::noise;
using mirel::test::stereo;

namespace {

constexpr std::uint32_t kRate = 48000;

struct FieldSummary {
  std::size_t top_cell = 0;  // position cell holding the most direct energy
  float direct = 0, diffuse = 0, linear = 0;
  double mean_pan = 0;  // direct-energy weighted
};

FieldSummary summarise(const BlobField& f) {
  FieldSummary s;
  std::vector<double> by_cell(kSpatialCells, 0.0);
  double wsum = 0, psum = 0;
  for (std::size_t i = 0; i < kSpatialFieldSize; ++i) {
    by_cell[i % kSpatialCells] += f.direct[i];
    s.direct += f.direct[i];
    s.diffuse += f.diffuse[i];
    s.linear += f.linear[i];
    wsum += f.direct[i];
    psum += f.direct[i] * cell_centre_pan(i % kSpatialCells);
  }
  for (std::size_t c = 0; c < kSpatialCells; ++c)
    if (by_cell[c] > by_cell[s.top_cell]) s.top_cell = c;
  s.mean_pan = wsum > 0 ? psum / wsum : 0;
  return s;
}

struct PlaceCase {
  const char* name;
  float gl, gr;
  long delay;  // samples the left channel lags
  std::size_t cell;
  double pan;
};

TEST(SpatialField, SignalsLandWhereTheyAreHeard) {
  const auto src = noise(30000);
  // 0.55 ms at 48 kHz is 26.4 samples: 26 gives a time pan of 26/48000/0.0011.
  const PlaceCase cases[] = {
      {"mono", 0.5f, 0.5f, 0, 64, 0.0},
      {"hard left", 0.5f, 0.0f, 0, 32, -1.0},
      {"hard right", 0.0f, 0.5f, 0, 95, 1.0},
      {"anti-phase", -0.5f, 0.5f, 0, 127, 2.0},
      {"left later by 0.55 ms", 0.5f, 0.5f, 26, 79, 26.0 / 48000 / 0.0011},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpatialStreamAnalyzer a(kRate);
    a.observe(stereo(src, 20000, c.gl, c.gr, c.delay));
    const auto s = summarise(a.field());
    EXPECT_EQ(s.top_cell, c.cell);
    EXPECT_NEAR(s.mean_pan, c.pan, 0.08);
    EXPECT_LT(s.diffuse, 0.05f * s.direct);
  }
}

TEST(SpatialField, UncorrelatedNoiseIsDiffuseNearTheCentre) {
  const auto l = noise(30000, 1), r = noise(30000, 2);
  std::vector<float> x(2 * 20000);
  for (std::size_t n = 0; n < 20000; ++n) {
    x[2 * n] = 0.5f * l[n];
    x[2 * n + 1] = 0.5f * r[n];
  }
  SpatialStreamAnalyzer a(kRate);
  a.observe(x);
  const auto s = summarise(a.field());
  EXPECT_GT(s.diffuse, 3.0f * s.direct);
  EXPECT_NEAR(s.mean_pan, 0.0, 0.15);
}

TEST(SpatialField, LevelFloorAtMinus85Db) {
  // A Hann-windowed sine on bin k has |X| = 512 A in each channel, so the
  // bin's level is 10 log10(A^2 / 2).
  const double bin = 100.0, hz = bin * kRate / 2048.0;
  auto linear_after_one_window = [&](double level_db) {
    const float amp = static_cast<float>(std::sqrt(2.0 * std::pow(10.0, level_db / 10.0)));
    SpatialStreamAnalyzer a(kRate);
    a.observe(mirel::test::tone(hz, kRate, 2048, amp, amp));
    return summarise(a.field()).linear;
  };
  EXPECT_GT(linear_after_one_window(-84.9), 0.0f);
  EXPECT_EQ(linear_after_one_window(-85.1), 0.0f);
}

TEST(SpatialField, SilenceFadesWithTheDecay) {
  const auto src = noise(12000);
  SpatialStreamAnalyzer a(kRate);
  a.observe(stereo(src, 8192, 0.5f, 0.5f));
  std::vector<float> zeros(2 * 512 * 10, 0.0f);
  a.observe(std::span<const float>(zeros.data(), 2 * 512 * 4));  // the signal leaves the window
  const float before = summarise(a.field()).linear;
  a.observe(zeros);
  EXPECT_NEAR(summarise(a.field()).linear / before, std::pow(a.field_decay(), 10.0f), 1e-4);
}

// Left: a 400 Hz band of noise, mostly left. Right: a 6 kHz tone, mostly right.
std::vector<float> two_sources(std::size_t frames) {
  const auto src = noise(frames + 16, 99);
  std::vector<float> x(2 * frames);
  float lp = 0;
  for (std::size_t n = 0; n < frames; ++n) {
    lp += 0.05f * (src[n] - lp);  // one-pole low-pass: energy below ~400 Hz
    const float t = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 6000.0 * double(n) / kRate));
    x[2 * n] = lp + 0.2f * t;
    x[2 * n + 1] = 0.25f * lp + t;
  }
  return x;
}

TEST(SpatialTracking, TwoSourcesKeepTheirIdentities) {
  const std::size_t frames = kRate;  // one second, 90 windows
  const auto x = two_sources(frames);
  SpatialStreamAnalyzer a(kRate);
  std::uint32_t left_id = 0, right_id = 0;
  std::size_t steady = 0;
  for (std::size_t n = 0; n + 512 <= frames; n += 512) {
    if (!a.observe(std::span<const float>(x.data() + 2 * n, 2 * 512))) continue;
    const auto blobs = a.blobs();
    if (a.windows() < 30) continue;  // let the lag slots and tracks settle
    ASSERT_EQ(blobs.size(), 2u) << a.windows();
    const auto& l = blobs[0].pan < blobs[1].pan ? blobs[0] : blobs[1];
    const auto& r = blobs[0].pan < blobs[1].pan ? blobs[1] : blobs[0];
    if (left_id == 0) {
      left_id = l.track_id;
      right_id = r.track_id;
    }
    EXPECT_EQ(l.track_id, left_id);
    EXPECT_EQ(r.track_id, right_id);
    EXPECT_LT(l.pan, -0.2f);
    EXPECT_GT(r.pan, 0.2f);
    EXPECT_LT(l.freq_centroid_hz, 1000.0f);
    EXPECT_NEAR(r.freq_centroid_hz, 6000.0f, 600.0f);
    EXPECT_EQ(l.presence, 1.0f);
    EXPECT_EQ(r.outside, 0.0f);
    ++steady;
  }
  EXPECT_GT(steady, 50u);
  EXPECT_NE(left_id, right_id);
}

}  // namespace
