// Pair statistics and the lag search: smoothing weights, local sums, and the
// statistics and hypotheses of mono, hard-panned, delayed, inverted and
// silent signals, plus the rules by which hypotheses keep or change slots.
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

TEST(PairStats, WeightBookkeepingAndVarianceFactor) {
  SpatialStreamAnalyzer a(kRate);
  const auto& rho = a.overlap_correlations();
  PairStats p(4);
  EXPECT_TRUE(p.fresh());
  EXPECT_EQ(p.variance_factor(rho), 1.0f);

  const std::vector<cf32> l{{1, 2}, {3, 0}, {0, 0}, {2, -1}}, r{{0, 1}, {1, 1}, {5, 0}, {2, -1}};
  p.update(l, r);
  for (std::size_t k = 0; k < 4; ++k) {  // the first update is copied exactly
    EXPECT_EQ(p.power_left()[k], std::norm(l[k]));
    EXPECT_EQ(p.power_right()[k], std::norm(r[k]));
    EXPECT_EQ(p.cross()[k], l[k] * std::conj(r[k]));
  }
  EXPECT_EQ(p.variance_factor(rho), 1.0f);

  const std::vector<cf32> z(4);
  p.update(z, z);
  EXPECT_FLOAT_EQ(p.s0(), 0.82f);
  EXPECT_FLOAT_EQ(p.s1(), 0.09f);
  EXPECT_FLOAT_EQ(p.power_left()[0], 0.9f * 5.0f);

  for (int i = 0; i < 300; ++i) p.update(z, z);
  EXPECT_NEAR(p.s0(), 0.0526, 1e-3);
  EXPECT_NEAR(p.variance_factor(rho), 0.096, 2e-3);

  p.mark_fresh();
  EXPECT_EQ(p.variance_factor(rho), 1.0f);
  p.update(l, r);  // starts over
  EXPECT_EQ(p.power_left()[1], 9.0f);
  EXPECT_EQ(p.s0(), 1.0f);
}

TEST(PairStats, LocalSumsClipAtBothEnds) {
  PairStats p(6);
  std::vector<cf32> l(6), r(6, cf32{1, 0});
  for (std::size_t k = 0; k < 6; ++k) l[k] = cf32{float(k + 1), 0};
  p.update(l, r);
  // power left = (k+1)^2
  EXPECT_EQ(p.local(0).left, 1 + 4 + 9);
  EXPECT_EQ(p.local(2).left, 1 + 4 + 9 + 16 + 25);
  EXPECT_EQ(p.local(5).left, 16 + 25 + 36);
  EXPECT_EQ(p.local(5).right, 3.0f);
  EXPECT_EQ(p.local(3).cross, (cf32{2 + 3 + 4 + 5 + 6, 0}));
  EXPECT_EQ(p.local(9).left, 0.0f);  // empty range
}

// An analyzer that has taken `frames` frames of the signal.
SpatialStreamAnalyzer fed(const std::vector<float>& x) {
  SpatialStreamAnalyzer a(kRate);
  a.observe(x);
  return a;
}

TEST(SpatialPair, MonoSignalIsFullyCoherentAtLagZero) {
  const auto src = noise(12000);
  auto a = fed(stereo(src, 8192, 0.5f, 0.5f));
  const auto& st = a.main_stats();
  for (std::size_t j = 20; j < 700; j += 37) {
    const auto loc = st.local(j);
    EXPECT_NEAR(std::norm(loc.cross) / (loc.left * loc.right), 1.0, 1e-4) << j;
  }
  ASSERT_FALSE(a.lag_hypotheses().empty());
  const auto& h = a.lag_hypotheses()[0];
  EXPECT_EQ(h.lag, 0);
  EXPECT_NEAR(h.strength, 1.0f, 0.02f);
  EXPECT_FALSE(h.negative);
  EXPECT_NEAR(h.fractional_lag, 0.0f, 0.01f);
}

TEST(SpatialPair, HardPannedSignalHasNoCrossAndNoHypotheses) {
  const auto src = noise(12000);
  auto a = fed(stereo(src, 8192, 0.0f, 0.8f));
  for (std::size_t k = 0; k < kSpatialBins; ++k) {
    ASSERT_EQ(a.main_stats().power_left()[k], 0.0f);
    ASSERT_EQ(a.main_stats().cross()[k], cf32{});
  }
  EXPECT_GT(a.main_stats().power_right()[100], 0.0f);
  EXPECT_TRUE(a.lag_hypotheses().empty());
}

struct DelayCase {
  long delay;       // samples by which the left channel is later
  float gl;         // left gain (negative: inverted)
  bool expect_hyp;  // a hypothesis at this delay exists
};

TEST(SpatialPair, DelayedCopyGivesItsLagAndPolarity) {
  const auto src = noise(16000);
  const DelayCase cases[] = {
      {10, 1.0f, true}, {10, -1.0f, true}, {-25, 0.7f, true}, {900, 1.0f, true},
      {1000, 1.0f, false},  // beyond the 20 ms (960-sample) search
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay * (c.gl < 0 ? -1 : 1));
    auto a = fed(stereo(src, 8192, c.gl, 1.0f, c.delay));
    const auto hyps = a.lag_hypotheses();
    if (!c.expect_hyp) {
      for (const auto& h : hyps) EXPECT_GT(std::abs(h.lag - c.delay), 1);
      continue;
    }
    ASSERT_FALSE(hyps.empty());
    EXPECT_EQ(hyps[0].lag, c.delay);
    EXPECT_EQ(hyps[0].negative, c.gl < 0);
    EXPECT_NEAR(hyps[0].fractional_lag, float(c.delay), 0.5f);
    EXPECT_GT(hyps[0].strength, 0.8f);
    // Ranked best first; at most three.
    EXPECT_LE(hyps.size(), kMaxLagHypotheses);
    EXPECT_EQ(a.hypothesis_slots().size(), hyps.size());
    // The slot of the best hypothesis sees the aligned pair as coherent.
    const auto& slot = a.slots()[a.hypothesis_slots()[0]];
    EXPECT_EQ(slot.lag, c.delay);
    EXPECT_EQ(slot.negative, c.gl < 0);
    const auto loc = slot.stats.local(200);
    EXPECT_NEAR(std::norm(loc.cross) / (loc.left * loc.right), 1.0, 0.05);
  }
}

TEST(SpatialPair, SilenceAndShortHistoryGiveNoHypotheses) {
  SpatialStreamAnalyzer silent(kRate);
  std::vector<float> zeros(2 * 10000, 0.0f);
  EXPECT_TRUE(silent.observe(zeros));
  EXPECT_TRUE(silent.lag_hypotheses().empty());
  for (const auto& s : silent.slots()) EXPECT_TRUE(s.stats.fresh());
  for (float v : silent.slot_variance_factors()) EXPECT_EQ(v, 1.0f);

  // 3584 frames: four windows, history not yet full.
  const auto src = noise(8000);
  const auto x = stereo(src, 4096, 1.0f, 1.0f);
  SpatialStreamAnalyzer a(kRate);
  a.observe(std::span<const float>(x.data(), 2 * 3584));
  EXPECT_EQ(a.windows(), 4u);
  EXPECT_TRUE(a.lag_hypotheses().empty());
  EXPECT_FALSE(a.main_stats().fresh());
  EXPECT_LT(a.main_variance_factor(), 1.0f);
  // The 4096th frame fills it.
  a.observe(std::span<const float>(x.data() + 2 * 3584, 2 * 512));
  EXPECT_EQ(a.windows(), 5u);
  EXPECT_FALSE(a.lag_hypotheses().empty());
}

// Window by window, which slot the hypothesis at `lag` used (or -1).
int slot_of(const SpatialStreamAnalyzer& a, long lag) {
  for (std::size_t k = 0; k < a.lag_hypotheses().size(); ++k)
    if (a.lag_hypotheses()[k].lag == lag) return int(a.hypothesis_slots()[k]);
  return -1;
}

TEST(SpatialPair, SlotsFollowASmallDriftAndStartFreshOnAJump) {
  // The left channel lags by 10 samples, then 11, then 13.
  const auto src = noise(60000);
  const std::size_t t11 = 12000, t13 = 24000, frames = 36000;
  const auto x = stereo(src, frames, 1.0f, 1.0f, [&](std::size_t n) { return n < t11 ? 10L : n < t13 ? 11L : 13L; });
  SpatialStreamAnalyzer a(kRate);
  int s10 = -1, s11 = -1, s13 = -1;
  bool s13_started_fresh = false;
  for (std::size_t n = 0; n + 512 <= frames; n += 512) {
    if (!a.observe(std::span<const float>(x.data() + 2 * n, 2 * 512))) continue;
    if (int s = slot_of(a, 10); s >= 0) s10 = s;
    if (int s = slot_of(a, 11); s >= 0 && s11 < 0) {
      s11 = s;
      // One sample of drift: the same slot carries on smoothing.
      EXPECT_FALSE(a.slots()[std::size_t(s)].stats.s0() == 1.0f);
    }
    if (int s = slot_of(a, 13); s >= 0 && s13 < 0) {
      s13 = s;
      s13_started_fresh = a.slots()[std::size_t(s)].stats.s0() == 1.0f;
    }
  }
  ASSERT_GE(s10, 0);
  ASSERT_GE(s11, 0);
  ASSERT_GE(s13, 0);
  EXPECT_EQ(s11, s10);
  EXPECT_TRUE(s13_started_fresh);  // two samples: a new slot
}

TEST(SpatialPair, PolarityChangeMovesToAFreshSlot) {
  const auto src = noise(40000);
  const std::size_t flip = 12000, frames = 24000;
  std::vector<float> x = stereo(src, frames, 1.0f, 1.0f, 5);
  for (std::size_t n = flip; n < frames; ++n) x[2 * n] = -x[2 * n];
  SpatialStreamAnalyzer a(kRate);
  int pos = -1;
  bool neg_fresh = false, saw_neg = false;
  for (std::size_t n = 0; n + 512 <= frames; n += 512) {
    if (!a.observe(std::span<const float>(x.data() + 2 * n, 2 * 512))) continue;
    for (std::size_t k = 0; k < a.lag_hypotheses().size(); ++k) {
      const auto& h = a.lag_hypotheses()[k];
      if (h.lag != 5) continue;
      const auto& slot = a.slots()[a.hypothesis_slots()[k]];
      if (!h.negative) pos = int(a.hypothesis_slots()[k]);
      if (h.negative && !saw_neg) {
        saw_neg = true;
        neg_fresh = slot.stats.s0() == 1.0f;
        EXPECT_TRUE(slot.negative);
      }
    }
  }
  ASSERT_GE(pos, 0);
  ASSERT_TRUE(saw_neg);
  EXPECT_TRUE(neg_fresh);
}

}  // namespace
