/*
 * Tests the stereo soundstage extender against its frame geometry, its per-bin weight and matrix
 * tables, and a slow literal recomputation. The recomputation takes direct windowed DFTs every
 * quarter frame, smooths the per-bin powers and cross-spectrum, and splits each bin into a
 * principal component and a residual. It then moves the principal component to a new pan, through
 * crosstalk matrices when the pan falls beyond the speakers, and overlap-adds the inverse DFTs.
 * The node must match this output to 1e-9 in odd block sizes. Further tests cover centred sources,
 * per-band placement, state hand-over to a successor and reset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "rt/prim/soundstage.hpp"
#include "stereo_fixture.hpp"

using namespace mirel::rt;
using namespace mirel::rt::prim;
using mirel::test::run_node;
using cd = std::complex<double>;

namespace {

constexpr double kPi = std::numbers::pi;
// Sets the time scale of the head model below: it scales both the interaural delay and the corner
// of the shadow filter.
constexpr double kAc = 0.0002551020408163265;

// The fields follow the constructor's argument order: amount, outside, push_from, speaker, beta.
struct Settings {
  double amount = 1, outside = 45, push_from = 0.5, speaker = 30, beta = 0.05;
};

SoundstageExtender make(const Settings& s) {
  return SoundstageExtender(s.amount, s.outside, s.push_from, s.speaker, s.beta);
}

// ---- A slow, literal computation of the extender (direct DFTs, no state
// shared with the node) used to check the node frame by frame.

double smooth(double x) {
  // A clamped smoothstep: 0 for x ≤ 0, 1 for x ≥ 1, and 0.5 at x = 0.5.
  const double y = std::clamp(x, 0.0, 1.0);
  return y * y * (3 - 2 * y);
}
// Returns 0 for 0, so an azimuth of exactly 0 gets no outward push.
double sgn(double x) { return x > 0 ? 1 : (x < 0 ? -1 : 0); }

// Wraps the azimuth into (−180, 180]. The delay is −kAc·cos φ up to 90° and grows linearly beyond,
// and both branches give 0 at 90°, so the delay is continuous. alpha runs from 2.0 at 0° to 0.1 at
// 150°. The shelf (1 + jαh)/(1 + jh) is 1 at DC and tends to α at high frequency.
cd head(double phi_deg, double omega) {
  while (phi_deg > 180) phi_deg -= 360;
  while (phi_deg <= -180) phi_deg += 360;
  const double ap = std::abs(phi_deg);
  const double tau = ap < 90 ? -kAc * std::cos(phi_deg * kPi / 180) : kAc * (ap * kPi / 180 - kPi / 2);
  const double alpha = 1.05 + 0.95 * std::cos(kPi * ap / 150);
  const double h = omega * kAc / 2;
  const cd shadow = cd(1, alpha * h) / cd(1, h);
  return shadow * std::exp(cd(0, -omega * tau));
}

std::vector<double> reference(const std::vector<double>& in, double rate, std::size_t n,
                              const Settings& st) {
  // With n = 1024 at 48 kHz the hop is 256, there are 513 bins, and ceil(1024 · 20000 / 48000) =
  // 427 of them are processed. The smoothing factor per hop is exp(−256 / 1440) ≈ 0.837.
  const std::size_t frames = in.size() / 2, hop = n / 4, nb = n / 2 + 1;
  const std::size_t used = std::min<std::size_t>(nb, std::size_t(std::ceil(n * 20000.0 / rate)));
  const double s = std::exp(-double(hop) / (0.03 * rate));
  const double d = st.speaker, dr = d * kPi / 180;
  std::vector<double> w(n);
  std::vector<cd> tw(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A periodic Hann window, applied at both analysis and synthesis.
    w[i] = 0.5 - 0.5 * std::cos(2 * kPi * i / n);
    tw[i] = std::polar(1.0, -2 * kPi * double(i) / double(n));
  }
  // Per-bin matrices: C = (H^H H + lambda I)^-1 H^H.
  std::vector<std::array<cd, 4>> c(nb);
  std::vector<double> bw(nb), lw(nb), fr(nb);
  for (std::size_t i = 0; i < nb; ++i) {
    const double f = rate * i / n, om = 2 * kPi * f;
    fr[i] = f;
    // The band weight rises over 200–400 Hz and falls over 5–9 kHz; the low weight rises over
    // 120–200 Hz. Matrices are built only where the band weight is non-zero and the outside stage
    // is on.
    bw[i] = (1 - smooth((f - 5000) / 4000)) * smooth((f - 200) / 200);
    lw[i] = smooth((f - 120) / 80);
    if (!(bw[i] > 0 && st.outside > 0)) continue;
    const cd h11 = head(90 - d, om), h12 = head(90 + d, om), h21 = head(-90 - d, om), h22 = head(d - 90, om);
    // A Tikhonov term: beta times half the summed squared magnitudes of the four paths, which
    // keeps the inverse bounded where H is nearly singular.
    const double lambda = st.beta * (std::norm(h11) + std::norm(h12) + std::norm(h21) + std::norm(h22)) / 2;
    // G = H^H H + lambda I
    const cd g11 = std::conj(h11) * h11 + std::conj(h21) * h21 + lambda;
    const cd g12 = std::conj(h11) * h12 + std::conj(h21) * h22;
    const cd g21 = std::conj(h12) * h11 + std::conj(h22) * h21;
    const cd g22 = std::conj(h12) * h12 + std::conj(h22) * h22 + lambda;
    // Inverts the 2×2 matrix G by its adjugate over the determinant.
    const cd det = g11 * g22 - g12 * g21;
    const cd i11 = g22 / det, i12 = -g12 / det, i21 = -g21 / det, i22 = g11 / det;
    c[i] = {i11 * std::conj(h11) + i12 * std::conj(h12), i11 * std::conj(h21) + i12 * std::conj(h22),
            i21 * std::conj(h11) + i22 * std::conj(h12), i21 * std::conj(h21) + i22 * std::conj(h22)};
  }

  std::vector<double> pl(nb), pr(nb), out(in.size(), 0.0);
  std::vector<cd> xs(nb), sl(nb), sr(nb);
  // Frame k ends at sample (k+1)·hop. Samples before 0 count as silence, so early frames are
  // partly empty.
  for (std::size_t k = 0; (k + 1) * hop <= frames; ++k) {
    const long start = long((k + 1) * hop) - long(n);
    // A direct O(n²) DFT. (i·t) mod n indexes the twiddle table, which avoids any shared FFT code.
    for (std::size_t i = 0; i < nb; ++i) {
      sl[i] = sr[i] = 0;
      for (std::size_t t = 0; t < n; ++t) {
        const long at = start + long(t);
        if (at < 0) continue;
        sl[i] += in[2 * at] * w[t] * tw[(i * t) % n];
        sr[i] += in[2 * at + 1] * w[t] * tw[(i * t) % n];
      }
    }
    // Bins at or above `used` pass through untouched.
    for (std::size_t i = 0; i < used; ++i) {
      const cd L = sl[i], R = sr[i];
      pl[i] = (1 - s) * std::norm(L) + s * pl[i];
      // Smoothed values that have decayed to negligible size are flushed to exactly 0, as in the
      // node, so both stay bit-comparable.
      if (pl[i] < 1e-30) pl[i] = 0;
      pr[i] = (1 - s) * std::norm(R) + s * pr[i];
      if (pr[i] < 1e-30) pr[i] = 0;
      xs[i] = (1 - s) * L * std::conj(R) + s * xs[i];
      if (std::norm(xs[i]) < 1e-60) xs[i] = 0;
      const double PL = pl[i], PR = pr[i], W = lw[i];
      const cd X = xs[i];
      // Silent bins and bins below 120 Hz (low weight 0) keep their input.
      if (!(PL + PR >= 1e-24 && W > 0)) continue;
      // Eigen-decomposition of the Hermitian covariance [[PL, X], [X*, PR]]: l1 is the larger
      // eigenvalue, and kappa = (l1 − l2) / (l1 + l2) measures how much of the bin one direction
      // explains.
      const double rt = std::sqrt(std::pow((PL - PR) / 2, 2) + std::norm(X));
      const double l1 = (PL + PR) / 2 + rt;
      const double kappa = std::clamp(2 * rt / (PL + PR), 0.0, 1.0);
      const double sa = std::norm(X) + (l1 - PL) * (l1 - PL), sb = std::norm(X) + (l1 - PR) * (l1 - PR);
      if (sa < 1e-30 && sb < 1e-30) continue;
      // Two algebraically equal eigenvector forms; the one with the larger norm is used so the
      // vector never collapses near zero.
      const cd v1 = sa >= sb ? X : cd(l1 - PR);
      const cd v2 = sa >= sb ? cd(l1 - PL) : std::conj(X);
      // theta is 0 for left only, π/4 for centre and π/2 for right only; phi is the inter-channel
      // phase, carried through to the output.
      const double theta = std::atan2(std::abs(v2), std::abs(v1));
      const double phi = std::arg(v2) - std::arg(v1);
      const cd eiphi = std::exp(cd(0, phi));
      const cd P = std::cos(theta) * L + std::sin(theta) * std::conj(eiphi) * R;
      const cd resl = L - std::cos(theta) * P, resr = R - std::sin(theta) * eiphi * P;
      // p maps theta to [−1, 1]. The push is zero for |p| < 0.05, full from 0.2, and fades out at
      // the edges. With amount 1 and p = 0.5: m = 0.5, smooth = 1, q = 0.5 + 0.5·0.5 = 0.75.
      const double p = (theta - kPi / 4) / (kPi / 4);
      const double m = std::min(std::abs(p), 1.0);
      const double q = p + st.amount * p * (1 - m) * smooth((m - 0.05) / 0.15);
      double psi;
      if (st.outside == 0) {
        psi = (p + kappa * W * (q - p)) * kPi / 4 + kPi / 4;
      } else {
        // The tangent law turns a pan into an azimuth in degrees, so p = ±1 lands on ±speaker. nn
        // ramps from push_from·speaker up to the speaker and adds up to `outside` degrees beyond
        // it.
        const double ap = std::atan(std::tan(std::clamp(p, -1.0, 1.0) * kPi / 4) * std::tan(dr)) * 180 / kPi;
        const double aq = std::atan(std::tan(std::clamp(q, -1.0, 1.0) * kPi / 4) * std::tan(dr)) * 180 / kPi;
        const double nn = smooth((std::abs(aq) / d - st.push_from) / (1 - st.push_from));
        const double a = ap + kappa * W * (aq + st.outside * sgn(aq) * nn - ap);
        // The excess beyond the speaker angle, weighted by the band weight. Where it is non-zero
        // the principal component is rendered through the matrices at the virtual azimuth instead
        // of being panned.
        const double x = bw[i] * std::max(std::abs(a) - d, 0.0);
        if (x > 1e-6) {
          const double az = sgn(a) * (d + x), om = 2 * kPi * fr[i];
          const cd tl = head(az + 90, om), tr = head(az - 90, om);
          sl[i] = resl + P * (c[i][0] * tl + c[i][1] * tr);
          sr[i] = resr + P * (c[i][2] * tl + c[i][3] * tr);
          continue;
        }
        // Within the speakers the azimuth, clamped to ±speaker, goes back through the inverse
        // tangent law to a pan angle.
        psi = std::atan(std::tan(std::clamp(a, -d, d) * kPi / 180) / std::tan(dr)) + kPi / 4;
      }
      sl[i] = resl + P * std::cos(psi);
      sr[i] = resr + P * std::sin(psi) * eiphi;
    }
    for (int ch = 0; ch < 2; ++ch) {
      const std::vector<cd>& sp = ch == 0 ? sl : sr;
      for (std::size_t t = 0; t < n; ++t) {
        // Real inverse DFT: DC, plus Nyquist with alternating sign, plus twice the real part of
        // the other bins.
        double y = sp[0].real() + sp[n / 2].real() * (t % 2 ? -1 : 1);
        for (std::size_t i = 1; i < n / 2; ++i) y += 2 * (sp[i] * std::conj(tw[(i * t) % n])).real();
        const std::size_t at = (k + 1) * hop + t;
        // A squared Hann window summed at quarter-frame hops gives 1.5, and the inverse DFT needs
        // 1/n, hence 1/(1.5n). Writing at (k+1)·hop + t delays the output by exactly n frames.
        if (at < frames) out[2 * at + ch] += y * w[t] / (1.5 * n);
      }
    }
  }
  return out;
}

}  // namespace

TEST(SoundstageExtender, FrameGeometry) {
  struct Case {
    std::uint32_t rate;
    std::size_t n, used;
  } cases[] = {
      {48000, 1024, 427}, {705600, 16384, 465}, {768000, 16384, 427},
      {44100, 1024, 465}, {32000, 1024, 513},   {1000, 64, 33},
  };
  for (const auto& c : cases) {
    auto x = make({});
    auto r = x.prepare({512, c.rate, 2});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(x.frame_size(), c.n) << c.rate;
    EXPECT_EQ(x.hop(), c.n / 4) << c.rate;
    EXPECT_EQ(x.used_bins(), c.used) << c.rate;
    EXPECT_EQ(r->latency, c.n) << c.rate;
    EXPECT_EQ(r->tail, 0u);
  }
}

TEST(SoundstageExtender, BinWeightsAndMatrices) {
  for (double outside : {45.0, 0.0}) {
    auto x = make({.outside = outside});
    ASSERT_TRUE(x.prepare({512, 48000, 2}).ok());
    for (const auto& b : x.bin_table()) {
      const bool has_matrix = std::abs(b.c[0][0]) + std::abs(b.c[0][1]) + std::abs(b.c[1][0]) + std::abs(b.c[1][1]) > 0;
      if (b.freq_hz <= 120) {
        EXPECT_EQ(b.low_weight, 0.0) << b.freq_hz;
      }
      if (b.freq_hz >= 200) {
        EXPECT_EQ(b.low_weight, 1.0) << b.freq_hz;
      }
      if (b.freq_hz >= 400 && b.freq_hz <= 5000) {
        EXPECT_EQ(b.band_weight, 1.0) << b.freq_hz;
      }
      // Matrices appear exactly where the band weight is non-zero (200–9000 Hz) and only when the
      // outside stage is on.
      EXPECT_EQ(has_matrix, outside > 0 && b.freq_hz > 200 && b.freq_hz < 9000) << b.freq_hz;
    }
  }
}

// The node against the literal computation, over ten hops of a mix of
// sources panned left, right and centre, a low tone and uncorrelated noise,
// in blocks that do not line up with the hop.
TEST(SoundstageExtender, MatchesDirectComputation) {
  const double rate = 48000;
  const std::size_t frames = 2560;
  auto nl = mirel::test::noise(frames, 31, 0.05), nr = mirel::test::noise(frames, 32, 0.05);
  using mirel::test::sine;
  auto in = mirel::test::stereo(
      frames,
      [&](std::size_t i) {
        return 0.5 * sine(1000, rate, i) + 0.3 * sine(3000, rate, i, 0.4) + 0.2 * sine(12000, rate, i) +
               0.3 * sine(80, rate, i) + nl[i];
      },
      [&](std::size_t i) {
        return 0.15 * sine(1000, rate, i, 0.3) + 0.3 * sine(3000, rate, i) + 0.02 * sine(12000, rate, i) +
               0.3 * sine(80, rate, i) + 0.4 * sine(6500, rate, i) + nr[i];
      });
  // The second setting turns the outside stage off; the third uses a narrow speaker angle with
  // heavy regularisation.
  for (const Settings& st : {Settings{}, Settings{.amount = 0.7, .outside = 0, .push_from = 0.3},
                             Settings{.outside = 60, .push_from = 0.1, .speaker = 15, .beta = 1}}) {
    auto x = make(st);
    ASSERT_TRUE(x.prepare({512, 48000, 2}).ok());
    // Blocks of 100 frames never line up with the 256-sample hop. 2560 frames is ten hops.
    const auto out = run_node(x, in, 2, 48000, 100);
    const auto ref = reference(in, rate, 1024, st);
    double worst = 0.0, peak = 0.0;
    for (std::size_t i = 0; i < in.size(); ++i) {
      worst = std::max(worst, std::abs(out[i] - ref[i]));
      peak = std::max(peak, std::abs(ref[i]));
    }
    // A peak above 0.3 rules out passing by both sides producing near silence.
    EXPECT_GT(peak, 0.3);
    EXPECT_LT(worst, 1e-9) << "outside " << st.outside;
  }
}

// A centred source (identical channels) comes out as it went in, one frame
// later, whatever the settings.
TEST(SoundstageExtender, CentredSourceOnlyDelayed) {
  // Identical channels give theta = π/4 and p = 0, which the push leaves at 0, so the pan is
  // unchanged and the output is the input delayed by one frame.
  const std::size_t frames = 8192, n = 1024;
  auto mono = mirel::test::noise(frames, 41);
  auto in = mirel::test::stereo(frames, [&](std::size_t i) { return mono[i] + 0.3 * mirel::test::sine(700, 48000, i); },
                                [&](std::size_t i) { return mono[i] + 0.3 * mirel::test::sine(700, 48000, i); });
  for (const Settings& st : {Settings{}, Settings{.outside = 0}}) {
    auto x = make(st);
    ASSERT_TRUE(x.prepare({512, 48000, 2}).ok());
    auto out = run_node(x, in, 2, 48000, 300);
    for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(out[2 * i], 0.0, 1e-12);
    for (std::size_t i = n; i < frames; ++i) {
      ASSERT_NEAR(out[2 * i], in[2 * (i - n)], 1e-12) << i;
      ASSERT_NEAR(out[2 * i + 1], in[2 * (i - n) + 1], 1e-12) << i;
    }
  }
}

// Tones on exact bins (so the window keeps them within three bins): where
// they land decides what happens to a source leaning left.
TEST(SoundstageExtender, WhereSourcesMove) {
  // Bins are 46.875 Hz wide: bin 1 is below 120 Hz, bin 32 is 1500 Hz and bin 256 is 12 kHz.
  // Measuring starts at frame 8192, once the smoothing has settled.
  const double rate = 48000, bin = rate / 1024;
  const std::size_t frames = 16384, from = 8192;
  struct Case {
    double hz, right, outside;
    double lo, hi;  // expected range of rms(R)/rms(L) at the output
  } cases[] = {
      {1 * bin, 0.3, 45, 0.3 - 1e-9, 0.3 + 1e-9},  // below 120 Hz: untouched
      {256 * bin, 0.3, 0, 0.05, 0.2},              // 12 kHz, inside the speakers: pushed outwards
      {256 * bin, 0.3, 45, 0.0, 1e-6},             // 12 kHz: pushed to the speaker, never beyond it
      {32 * bin, 0.0, 0, 0.0, 1e-9},               // hard left stays hard left without the outside stage
      {32 * bin, 0.0, 45, 0.05, 10.0},             // hard left rendered beyond the speaker feeds the right too
  };
  for (const auto& c : cases) {
    auto x = make({.outside = c.outside});
    ASSERT_TRUE(x.prepare({512, 48000, 2}).ok());
    auto in = mirel::test::stereo(frames, [&](std::size_t i) { return mirel::test::sine(c.hz, rate, i); },
                                  [&](std::size_t i) { return c.right * mirel::test::sine(c.hz, rate, i); });
    auto out = run_node(x, in, 2, 48000);
    const double ratio = mirel::test::rms(out, 1, from, frames) / mirel::test::rms(out, 0, from, frames);
    EXPECT_GE(ratio, c.lo) << c.hz;
    EXPECT_LE(ratio, c.hi) << c.hz;
    // Where both channels carry the tone, a positive product sum shows the right channel was not
    // phase-inverted.
    if (c.lo > 0 && c.right > 0) {
      double corr = 0.0;
      for (std::size_t i = from; i < frames; ++i) corr += out[2 * i] * out[2 * i + 1];
      EXPECT_GT(corr, 0.0) << c.hz << " should stay in phase";
    }
  }
}

TEST(SoundstageExtender, HandsStateToItsSuccessor) {
  auto in = mirel::test::noise(2 * 6000, 51);
  const std::size_t cut = 3000;
  const std::vector<double> head(in.begin(), in.begin() + 2 * cut), tail(in.begin() + 2 * cut, in.end());
  auto old_node = make({});
  ASSERT_TRUE(old_node.prepare({512, 48000, 2}).ok());
  // A block of 293 frames leaves the node partway through a hop when input runs out.
  run_node(old_node, head, 2, 48000, 256 + 37);  // stops mid-hop

  // A successor that takes the state over continues exactly where the old
  // node was: histories, analysis, overlap-add and position within the hop.
  auto continuous = make({});
  ASSERT_TRUE(continuous.prepare({512, 48000, 2}).ok());
  // The same input in one unbroken run gives the output the successor must reproduce bit for bit
  // from the cut onward.
  const auto whole = run_node(continuous, in, 2, 48000, 256 + 37);
  const std::vector<double> expected(whole.begin() + 2 * cut, whole.end());
  auto successor = make({});
  ASSERT_TRUE(successor.prepare({512, 48000, 2}).ok());
  ASSERT_TRUE(successor.transfer_state_from(old_node));
  EXPECT_EQ(run_node(successor, tail, 2, 48000, 100), expected);
  auto cold = make({});
  ASSERT_TRUE(cold.prepare({512, 48000, 2}).ok());
  // Without the transferred state the output after the cut differs.
  EXPECT_NE(run_node(cold, tail, 2, 48000, 100), expected);

  // Reset returns to the freshly prepared state.
  continuous.reset();
  EXPECT_EQ(run_node(continuous, in, 2, 48000, 256 + 37), whole);

  // Refused: different frame size, inactive on either side.
  auto other_rate = make({});
  ASSERT_TRUE(other_rate.prepare({512, 96000, 2}).ok());
  EXPECT_FALSE(other_rate.transfer_state_from(old_node));
  auto mono = make({});
  ASSERT_TRUE(mono.prepare({512, 48000, 1}).ok());
  EXPECT_FALSE(mono.transfer_state_from(old_node));
  EXPECT_FALSE(successor.transfer_state_from(mono));
}
