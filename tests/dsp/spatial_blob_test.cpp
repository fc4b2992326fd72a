// Blob extraction on hand-made fields, the assignment, and the tracker's
// births, confirmation, coasting, removal, identities and publication.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "dsp/spatial.hpp"

using namespace mirel::dsp;

namespace {

constexpr float kDecay = 0.95f;

// Puts direct energy e (all direct, total e, linear power p) at a cell.
void put(BlobField& f, std::size_t band, std::size_t cell, float e, float p = 1.0f) {
  const std::size_t i = band * kSpatialCells + cell;
  f.direct[i] += e;
  f.total[i] += e;
  f.linear[i] += p;
}

std::vector<Detection> extract(BlobField& f) {
  std::vector<Detection> out;
  out.reserve(2 * kMaxDetections);
  f.extract(kDecay, out);
  return out;
}

TEST(SpatialExtract, EmptyOrFaintFieldGivesNothing) {
  BlobField f;
  EXPECT_TRUE(extract(f).empty());
  put(f, 20, 64, 0.01f);  // smoothed peak far below 0.01
  EXPECT_TRUE(extract(f).empty());
}

TEST(SpatialExtract, SingleSourceIsOneDetection) {
  BlobField f;
  put(f, 20, 70, 2.0f, 4.0f);
  put(f, 20, 71, 1.0f, 2.0f);
  put(f, 21, 70, 1.0f, 2.0f);
  const auto d = extract(f);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_FLOAT_EQ(d[0].score, 4.0f);
  const float pan = (3 * cell_centre_pan(70) + cell_centre_pan(71)) / 4;
  EXPECT_NEAR(d[0].pan, pan, 1e-6f);
  EXPECT_GT(d[0].pan_width, 0.0f);
  EXPECT_EQ(d[0].diffuse, 0.0f);
  EXPECT_NEAR(d[0].energy_db, 10 * std::log10(8.0f * (1 - kDecay)), 1e-4f);
  // Bands 20 and 21 lie in signature group 5; unit length.
  EXPECT_NEAR(d[0].signature[5], 1.0f, 1e-6f);
  // All of it is far below 3 kHz: shares at the floor, no excess.
  EXPECT_FLOAT_EQ(d[0].upper_share_db, -300.0f);
  EXPECT_FLOAT_EQ(d[0].mid_high_share_db, -300.0f);
  EXPECT_FLOAT_EQ(d[0].mid_high_excess_db, 0.0f);
  const float c20 = std::exp(std::log(20.0f) + std::log(800.0f) * 20.5f / 48);
  EXPECT_NEAR(d[0].freq_lo_hz, c20, 0.01f);
  EXPECT_NEAR(std::exp(d[0].log_centroid), c20 * std::pow(800.0f, 0.25f / 48), 0.05f);
}

// A row of cells in one band with the given direct energy per cell.
BlobField profile_field(std::size_t first_cell, const std::vector<float>& energy) {
  BlobField f;
  for (std::size_t i = 0; i < energy.size(); ++i) put(f, 24, first_cell + i, energy[i]);
  return f;
}

TEST(SpatialExtract, DeepValleysSplitAndShallowOnesDoNot) {
  // Two equal peaks joined by a low bridge: two pieces.
  std::vector<float> deep(40, 0.0f);
  for (std::size_t i = 0; i < 40; ++i) deep[i] = i < 8 ? 5.0f : i < 32 ? 1.5f : 5.0f;
  BlobField deep_field = profile_field(40, deep);
  const auto two = extract(deep_field);
  ASSERT_EQ(two.size(), 2u);
  const float mid = cell_centre_pan(59) + 1.0f / 64;  // between the plateaus
  EXPECT_NE(two[0].pan < mid, two[1].pan < mid);

  // The same with a bridge nearly as high as the peaks: one wide piece.
  std::vector<float> shallow = deep;
  for (std::size_t i = 8; i < 32; ++i) shallow[i] = 4.5f;
  BlobField shallow_field = profile_field(40, shallow);
  const auto one = extract(shallow_field);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_GT(one[0].pan_width, 0.3f);
  EXPECT_GT(one[0].pan_width, 1.25f * std::max(two[0].pan_width, two[1].pan_width));
}

TEST(SpatialExtract, LightPiecesAreDroppedAndAtMost24Remain) {
  BlobField f;
  // 30 isolated sources (13 bands and 8 cells apart: the smoothing kernels
  // do not join them) whose weights come in no particular scan order.
  for (std::size_t k = 0; k < 30; ++k) {
    const float e = 10.0f + static_cast<float>((k * 7) % 30);
    put(f, (k % 4) * 13, 4 + (k / 4) * 8, e);
  }
  auto d = extract(f);
  ASSERT_EQ(d.size(), kMaxDetections);
  for (std::size_t i = 1; i < d.size(); ++i) EXPECT_GE(d[i - 1].score, d[i].score);
  EXPECT_FLOAT_EQ(d.back().score, 10.0f + 6.0f);  // the six lightest are gone

  BlobField g;
  put(g, 10, 40, 100.0f);
  put(g, 30, 90, 1.5f);  // 1.5 % of the total
  auto e = extract(g);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_FLOAT_EQ(e[0].score, 100.0f);
}

TEST(SpatialAssign, HungarianFindsTheLeastCostAndBreaksTiesByIndex) {
  const std::vector<double> zeros(9, 0.0);
  auto r = hungarian(3, 3, zeros);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(r[i], i);

  // Against brute force on seeded rectangular matrices.
  std::uint32_t s = 3;
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t n = 1 + trial % 4, m = n + trial % 3;
    std::vector<double> c(n * m);
    for (auto& v : c) {
      s = s * 1664525u + 1013904223u;
      v = (s >> 20) % 7;  // small integers: many ties
    }
    auto got = hungarian(n, m, c);
    double cost = 0;
    std::vector<bool> used(m, false);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(got[i].has_value());
      ASSERT_FALSE(used[*got[i]]);
      used[*got[i]] = true;
      cost += c[i * m + *got[i]];
    }
    std::vector<std::size_t> cols(m);
    std::iota(cols.begin(), cols.end(), 0);
    double best = 1e300;
    do {
      double t = 0;
      for (std::size_t i = 0; i < n; ++i) t += c[i * m + cols[i]];
      best = std::min(best, t);
    } while (std::next_permutation(cols.begin(), cols.end()));
    EXPECT_EQ(cost, best) << trial;
  }
}

Detection det(float pan, float log_centroid = 7.0f, float energy = -20.0f) {
  Detection d;
  d.pan = pan;
  d.log_centroid = log_centroid;
  d.signature[3] = 1.0f;
  d.energy_db = energy;
  d.upper_share_db = -300.0f;
  d.mid_high_share_db = -300.0f;
  d.score = 1.0f;
  return d;
}

std::vector<mirel::policy::SoundstageBlob> publish(const BlobTracker& t) {
  std::vector<mirel::policy::SoundstageBlob> out;
  out.reserve(kMaxTracks);
  t.blobs(out);
  return out;
}

TEST(SpatialTrack, BirthConfirmationCoastingAndRemoval) {
  BlobTracker t;
  const std::vector<Detection> one{det(0.3f)};
  for (int w = 1; w <= 3; ++w) {
    t.step(one);
    EXPECT_TRUE(publish(t).empty()) << w;
  }
  t.step(one);  // fourth window: confirmed
  auto b = publish(t);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].track_id, 1u);
  EXPECT_EQ(b[0].presence, 1.0f);
  EXPECT_NEAR(b[0].pan, 0.3f, 1e-6f);

  t.step({});  // one miss: stays, presence 20/21
  b = publish(t);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_FLOAT_EQ(b[0].presence, 20.0f / 21.0f);
  t.step(one);
  EXPECT_EQ(publish(t)[0].presence, 1.0f);
  EXPECT_EQ(publish(t)[0].track_id, 1u);

  for (int w = 0; w < 20; ++w) t.step({});
  EXPECT_EQ(t.tracks().size(), 1u);
  t.step({});  // the 21st miss removes it
  EXPECT_TRUE(t.tracks().empty());

  // An unconfirmed track is gone after a single miss.
  t.step(one);
  t.step({});
  EXPECT_TRUE(t.tracks().empty());
  EXPECT_EQ(t.next_identity(), 3u);
}

TEST(SpatialTrack, AJumpBeyondTheGateStartsANewTrack) {
  BlobTracker t;
  for (int w = 0; w < 4; ++w) t.step(std::vector<Detection>{det(-0.6f)});
  t.step(std::vector<Detection>{det(0.65f)});  // 1.25 in pan: cost above 4
  ASSERT_EQ(t.tracks().size(), 2u);
  EXPECT_EQ(t.tracks()[0].misses, 1u);
  EXPECT_EQ(t.tracks()[1].identity, 2u);
}

TEST(SpatialTrack, FewerDetectionsThanTracksUseTheTransposedAssignment) {
  BlobTracker t;
  const std::vector<Detection> three{det(-0.8f), det(0.0f), det(0.8f)};
  for (int w = 0; w < 4; ++w) t.step(three);
  ASSERT_EQ(publish(t).size(), 3u);
  t.step(std::vector<Detection>{det(0.8f), det(-0.8f)});
  ASSERT_EQ(t.tracks().size(), 3u);
  EXPECT_EQ(t.tracks()[0].misses, 0u);
  EXPECT_EQ(t.tracks()[1].misses, 1u);  // the centre one coasts
  EXPECT_EQ(t.tracks()[2].misses, 0u);
  EXPECT_NEAR(t.tracks()[2].pan, 0.8f, 1e-6f);
}

TEST(SpatialTrack, PublicationOrderCapsAndClamps) {
  BlobTracker t;
  std::vector<Detection> many;
  for (int i = 0; i < 30; ++i) many.push_back(det(-1.9f + 0.13f * i, 7.0f, i < 10 ? -10.0f : -30.0f - i));
  for (int w = 0; w < 4; ++w) t.step(many);
  EXPECT_EQ(t.tracks().size(), kMaxTracks);  // no births past 24
  const auto b = publish(t);
  ASSERT_EQ(b.size(), kMaxPublishedBlobs);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(b[i].track_id, std::uint32_t(i + 1));  // equal levels keep order
  for (std::size_t i = 1; i < b.size(); ++i) EXPECT_GE(b[i - 1].energy_db, b[i].energy_db);
  EXPECT_EQ(b[0].pan, -1.0f);
  EXPECT_NEAR(b[0].outside, 0.9f, 1e-5f);

  BlobTracker u;
  for (int w = 0; w < 4; ++w) u.step(std::vector<Detection>{det(1.5f), det(-2.0f)});
  const auto c = publish(u);
  ASSERT_EQ(c.size(), 2u);
  for (const auto& blob : c) {
    if (blob.track_id == 1) {
      EXPECT_EQ(blob.pan, 1.0f);
      EXPECT_NEAR(blob.outside, 0.5f, 1e-6f);
    } else {
      EXPECT_EQ(blob.pan, -1.0f);
      EXPECT_EQ(blob.outside, 1.0f);
    }
  }
}

TEST(SpatialTrack, ElevationTendencyFavoursCentralBrightDirectSources) {
  BlobTracker t;
  Detection bright = det(0.0f, std::log(8000.0f));
  bright.upper_share_db = -1.0f;
  bright.mid_high_share_db = -3.0f;
  bright.mid_high_excess_db = 6.0f;
  Detection dull = det(0.9f, std::log(100.0f));
  dull.diffuse = 0.8f;
  for (int w = 0; w < 4; ++w) t.step(std::vector<Detection>{bright, dull});
  const auto b = publish(t);
  ASSERT_EQ(b.size(), 2u);
  const float e_bright = b[0].track_id == 1 ? b[0].elevation_tendency : b[1].elevation_tendency;
  const float e_dull = b[0].track_id == 1 ? b[1].elevation_tendency : b[0].elevation_tendency;
  const float centroid = 0.2f * std::log(400.0f) / std::log(800.0f);
  EXPECT_NEAR(e_bright, 0.5f + 0.3f + centroid, 1e-4f);
  EXPECT_NEAR(e_dull, 0.2f * std::log(5.0f) / std::log(800.0f), 1e-4f);
}

TEST(SpatialTrack, IdentityWrapsToOneNeverZero) {
  BlobTracker t;
  t.set_next_identity(4294967295u);
  t.step(std::vector<Detection>{det(-0.5f), det(0.5f)});
  ASSERT_EQ(t.tracks().size(), 2u);
  EXPECT_EQ(t.tracks()[0].identity, 4294967295u);
  EXPECT_EQ(t.tracks()[1].identity, 1u);
}

}  // namespace
