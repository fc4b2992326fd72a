#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "dsp/firdesign.hpp"
#include "rt/fft.hpp"

using namespace mirel::dsp;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Magnitude response of `taps` on an fft_size-point grid (independent of the
// library's gain_at).
std::vector<double> magnitude(const std::vector<double>& taps, std::size_t fft_size) {
  mirel::rt::RealFft<double> fft(fft_size);
  auto spec = fft.forward(std::span<const double>(taps));
  std::vector<double> mag(spec.size());
  for (std::size_t k = 0; k < spec.size(); ++k) mag[k] = std::abs(spec[k]);
  return mag;
}

// Worst level in dB (relative to 1) over bins whose frequency lies in [lo, hi].
double worst_db(const std::vector<double>& mag, double rate, std::size_t fft_size, double lo, double hi) {
  double worst = 0.0;
  for (std::size_t k = 0; k < mag.size(); ++k) {
    const double f = double(k) * rate / double(fft_size);
    if (f >= lo && f <= hi) worst = std::max(worst, mag[k]);
  }
  return 20.0 * std::log10(worst);
}

double kaiser_beta(double a) { return a > 50 ? 0.1102 * (a - 8.7) : 0.5842 * std::pow(a - 21, 0.4) + 0.07886 * (a - 21); }

}  // namespace

TEST(FirWindow, TransitionCoefficients) {
  struct Case {
    FirWindow w;
    double d;
    double tol;
  };
  const Case cases[] = {
      {FirWindow::hann(), 3.1, 0},
      {FirWindow::hamming(), 3.3, 0},
      {FirWindow::blackman(), 5.5, 0},
      {FirWindow::blackman_harris(), 7.6, 0},
      // beta 0 is the rectangular window, taken as 21 dB.
      {FirWindow::kaiser(0.0), 13.0 / 14.357078426905355, 0},
      {FirWindow::kaiser(-1.0), 13.0 / 14.357078426905355, 0},
      // The beta of a 120 dB design maps back to 120 dB.
      {FirWindow::kaiser(12.26526), 112.0 / 14.357078426905355, 1e-6},
      // sigma 0.5: the first iterate is already below 1, z stays 3.
      {FirWindow::gaussian(0.5), 6.0 / (0.5 * std::numbers::pi), 1e-12},
      {FirWindow::gaussian(5.0), 6.0 / (0.5 * std::numbers::pi), 1e-12},  // clamped to 0.5
      // The width of a 120 dB design: eight replacements of z.
      {FirWindow::gaussian(std::sqrt(4.342944819032518 / 120.0)), 15.934, 5e-4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.w.kind) << " " << c.w.param);
    EXPECT_NEAR(c.w.transition_coefficient(), c.d, c.tol);
  }
}

TEST(FirWindow, KaiserBisectionInvertsTheBetaFormula) {
  // Between 21 and 50 dB the attenuation comes from bisection; feeding it
  // back through the beta formula must give the beta we started from.
  for (double beta : {0.5, 1.5, 3.0, 4.5}) {
    const double a = FirWindow::kaiser(beta).transition_coefficient() * 14.357078426905355 + 8.0;
    ASSERT_GT(a, 21.0);
    ASSERT_LT(a, 50.0);
    EXPECT_NEAR(kaiser_beta(a), beta, 1e-9) << beta;
  }
}

TEST(FirWindow, KaiserI0MatchesTheBesselFunction) {
  for (double y : {0.0, 0.5, 3.0, 12.26526, 30.0}) {
    EXPECT_NEAR(kaiser_i0(y) / std::cyl_bessel_i(0.0, y), 1.0, 1e-14) << y;
  }
}

// I0 against a long-double power series summed to convergence, across the
// range where a fixed-length series used to fall short, and the window's
// ratio where I0 itself leaves double range.
TEST(FirWindow, KaiserI0HoldsForLargeBeta) {
  auto reference = [](long double y) {
    long double sum = 1, t = 1;
    for (int k = 1; k < 4000; ++k) {
      t *= (y / 2) / k;
      sum += t * t;
    }
    return sum;
  };
  for (double y : {1.0, 49.9, 50.1, 60.0, 150.0, 600.0, 700.0}) {
    const long double ref = reference(y);
    EXPECT_NEAR(double(kaiser_i0(y) / ref), 1.0, 1e-13) << y;
    EXPECT_NEAR(double(kaiser_i0_scaled(y) / (ref * std::exp((long double)-y))), 1.0, 1e-13) << y;
  }
  EXPECT_EQ(kaiser_i0(800.0), kInf);
  EXPECT_GT(kaiser_i0_scaled(1e6), 0.0);

  // Beyond I0's range the window still runs from its edge value to 1.
  for (double beta : {800.0, 1e5}) {
    const FirWindow w = FirWindow::kaiser(beta);
    const double i0 = kaiser_i0(beta);
    EXPECT_EQ(w.at(50, 101, i0), 1.0) << beta;
    double prev = -1;
    for (std::uint64_t n = 0; n <= 50; ++n) {
      const double v = w.at(n, 101, i0);
      ASSERT_TRUE(v >= 0 && v <= 1 && v >= prev) << beta << " " << n;
      prev = v;
    }
  }
  // At beta 800 the edge tap is e^-800-ish: zero in double; one step in,
  // sqrt(1 - 0.98^2) ~ 0.199, so I0(159)/I0(800) ~ e^(159 - 800) * sqrt(800 / 159).
  const long double expect = reference(800 * std::sqrt(1 - 0.98 * 0.98)) / reference(800);
  EXPECT_NEAR(FirWindow::kaiser(800).at(1, 101, kInf) / double(expect), 1.0, 1e-12);
  const std::vector<Band> lp{{0, 10000}};
  auto h = design_bands(48000, 401, lp, FirWindow::kaiser(900), FirPhase::linear);
  ASSERT_TRUE(h.ok());
  for (double v : *h) ASSERT_TRUE(std::isfinite(v));
  EXPECT_NEAR(accurate_sum(*h), 1.0, 1e-12);
}

TEST(FirWindow, ShapesAtCentreAndEdges) {
  // n_taps = 5: x = 0, 0.25, 0.5, 0.75, 1.
  const double i0 = kaiser_i0(8.0);
  EXPECT_DOUBLE_EQ(FirWindow::hann().at(2, 5, 1), 1.0);
  EXPECT_NEAR(FirWindow::hann().at(0, 5, 1), 0.0, 1e-300);
  EXPECT_NEAR(FirWindow::hamming().at(4, 5, 1), 0.08, 1e-15);
  EXPECT_NEAR(FirWindow::blackman().at(0, 5, 1), 0.0, 1e-16);
  EXPECT_NEAR(FirWindow::blackman_harris().at(0, 5, 1), 6e-5, 1e-15);
  EXPECT_DOUBLE_EQ(FirWindow::kaiser(8.0).at(2, 5, i0), 1.0);
  EXPECT_NEAR(FirWindow::kaiser(8.0).at(0, 5, i0), 1.0 / i0, 1e-18);
  EXPECT_NEAR(FirWindow::gaussian(0.5).at(0, 5, 1), std::exp(-2.0), 1e-15);
  EXPECT_NEAR(FirWindow::gaussian(0.0).at(1, 5, 1), std::exp(-0.5 * 500.0 * 500.0), 1e-300);
  // A single tap has window 1 whatever the window.
  EXPECT_EQ(FirWindow::blackman().at(0, 1, 1), 1.0);
}

TEST(DesignBands, Refusals) {
  const std::vector<Band> ok{{0, 20000}};
  struct Case {
    const char* what;
    std::uint64_t n;
    std::vector<Band> bands;
    FirWindow w;
    FirDesignError err;
  };
  const Case cases[] = {
      {"no taps", 0, ok, FirWindow::hann(), FirDesignError::taps_out_of_range},
      {"above the cap", (1u << 20) + 1, ok, FirWindow::hann(), FirDesignError::taps_out_of_range},
      {"negative beta", 31, ok, FirWindow::kaiser(-0.1), FirDesignError::design_failed},
      {"NaN beta", 31, ok, FirWindow::kaiser(kNaN), FirDesignError::design_failed},
      {"infinite beta", 31, ok, FirWindow::kaiser(kInf), FirDesignError::design_failed},
      {"NaN sigma", 31, ok, FirWindow::gaussian(kNaN), FirDesignError::design_failed},
      {"no band", 31, {}, FirWindow::hann(), FirDesignError::design_failed},
      {"edge at Nyquist", 31, {{0, 24000}}, FirWindow::hann(), FirDesignError::design_failed},
      {"negative edge", 31, {{-1, 1000}}, FirWindow::hann(), FirDesignError::design_failed},
      {"empty band", 31, {{1000, 1000}}, FirWindow::hann(), FirDesignError::design_failed},
      {"NaN edge", 31, {{0, kNaN}}, FirWindow::hann(), FirDesignError::design_failed},
      {"overlap", 31, {{0, 5000}, {4000, 9000}}, FirWindow::hann(), FirDesignError::design_failed},
      {"descending", 31, {{6000, 9000}, {0, 5000}}, FirWindow::hann(), FirDesignError::design_failed},
  };
  for (const auto& c : cases) {
    auto r = design_bands(48000, c.n, c.bands, c.w, FirPhase::linear);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.err) << c.what;
  }
  // Touching bands are fine.
  const std::vector<Band> touching{{0, 5000}, {5000, 9000}};
  EXPECT_TRUE(design_bands(48000, 31, touching, FirWindow::hann(), FirPhase::linear).ok());
}

TEST(DesignBands, SingleTapIsNormalisedAtTheReference) {
  const std::vector<Band> lp{{0, 1000}};
  auto r = design_bands(48000, 1, lp, FirWindow::blackman(), FirPhase::linear);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_DOUBLE_EQ((*r)[0], 1.0);
}

TEST(DesignBands, KaiserLowPassReachesTheRequestedAttenuation) {
  // The 44.1 kHz entry filter: pass 20000, stop 24100 at 705.6 kHz.
  const double rate = 705600;
  const std::size_t p = 1 << 18;
  const std::vector<Band> lp{{0, 22050}};
  struct Case {
    double a;
    std::uint64_t n;
  };
  for (const Case c : {Case{120, 1345}, Case{80, 893}}) {
    auto r = design_bands(705600, c.n, lp, FirWindow::kaiser(kaiser_beta(c.a)), FirPhase::linear);
    ASSERT_TRUE(r.ok());
    const auto& h = *r;
    ASSERT_EQ(h.size(), c.n);
    EXPECT_NEAR(accurate_sum(h), 1.0, 1e-12);
    for (std::size_t i = 0; i < h.size(); ++i) ASSERT_EQ(h[i], h[h.size() - 1 - i]);
    const auto mag = magnitude(h, p);
    EXPECT_LE(worst_db(mag, rate, p, 24100, rate / 2), -(c.a - 1.0)) << c.a;
    // Flat passband: ripple far below a hundredth of a dB.
    double lo = 1e9, hi = 0;
    for (std::size_t k = 0; double(k) * rate / double(p) <= 20000; ++k) {
      lo = std::min(lo, mag[k]);
      hi = std::max(hi, mag[k]);
    }
    EXPECT_LT(20 * std::log10(hi / lo), 0.01) << c.a;
  }
}

TEST(DesignBands, MultibandShapesAndReferences) {
  const double rate = 48000;
  // Band-stop: two bands, normalised at DC, a deep notch between them.
  const std::vector<Band> bs{{0, 3000}, {6000, 12000}};
  auto notch = design_bands(48000, 401, bs, FirWindow::kaiser(kaiser_beta(90)), FirPhase::linear);
  ASSERT_TRUE(notch.ok());
  EXPECT_EQ(bands_reference_hz(bs), 0.0);
  EXPECT_NEAR(accurate_sum(*notch), 1.0, 1e-12);
  EXPECT_NEAR(gain_at(*notch, rate, 9000), 1.0, 1e-3);
  EXPECT_LT(gain_at(*notch, rate, 4500), 1e-3);
  EXPECT_LT(gain_at(*notch, rate, 18000), 1e-3);

  // Band-pass: normalised at the midpoint of its band, nothing at DC.
  const std::vector<Band> bp{{2000, 8000}};
  EXPECT_EQ(bands_reference_hz(bp), 5000.0);
  auto pass = design_bands(48000, 401, bp, FirWindow::blackman_harris(), FirPhase::linear);
  ASSERT_TRUE(pass.ok());
  EXPECT_NEAR(gain_at(*pass, rate, 5000), 1.0, 1e-12);
  EXPECT_LT(gain_at(*pass, rate, 0), 1e-4);
}

TEST(GainAt, MatchesADirectSum) {
  const std::vector<double> h{0.25, -0.5, 1.0, 0.125, -0.75};
  for (double f : {0.0, 1000.0, 12345.0, 24000.0}) {
    std::complex<double> s = 0;
    for (std::size_t n = 0; n < h.size(); ++n) s += h[n] * std::polar(1.0, -2 * std::numbers::pi * f * double(n) / 48000);
    EXPECT_NEAR(gain_at(h, 48000, f), std::abs(s), 1e-14) << f;
  }
  // Compensated: the small terms survive next to large ones.
  const std::vector<double> big{1e16, 1.0, -1e16, 1.0};
  EXPECT_EQ(accurate_sum(big), 2.0);
  EXPECT_EQ(gain_at(big, 48000, 0), 2.0);
}

TEST(MinimumPhase, FftSize) {
  EXPECT_EQ(minimum_phase_fft_size(2), 1u << 17);
  EXPECT_EQ(minimum_phase_fft_size(1024), 1u << 17);
  EXPECT_EQ(minimum_phase_fft_size(1025), 1u << 18);
  EXPECT_EQ(minimum_phase_fft_size(1345), 1u << 18);
  EXPECT_EQ(minimum_phase_fft_size(1u << 16), 1u << 23);
  EXPECT_EQ(minimum_phase_fft_size(1u << 20), 1u << 23);
  EXPECT_EQ(minimum_phase_fft_size(std::size_t{1} << 40), 1u << 23);
}

TEST(MinimumPhase, TrivialInputsComeBackUnchanged) {
  for (const std::vector<double>& in : {std::vector<double>{}, std::vector<double>{-0.3},
                                        std::vector<double>(17, 0.0)}) {
    auto r = to_minimum_phase(in);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, in);
  }
}

TEST(MinimumPhase, KeepsTheMagnitudeAndMovesTheEnergyForward) {
  const double rate = 705600;
  const std::vector<Band> lp{{0, 22050}};
  auto lin = design_bands(705600, 1345, lp, FirWindow::kaiser(kaiser_beta(120)), FirPhase::linear);
  ASSERT_TRUE(lin.ok());
  auto mp = to_minimum_phase(*lin);
  ASSERT_TRUE(mp.ok());
  const auto& h = *mp;
  ASSERT_EQ(h.size(), lin->size());

  // Same magnitude: within 0.001 dB over the passband, and the stopband
  // stays at least 110 dB down.
  const std::size_t p = 1 << 16;
  const auto ml = magnitude(*lin, p);
  const auto mm = magnitude(h, p);
  for (std::size_t k = 0; double(k) * rate / double(p) <= 20000; ++k)
    ASSERT_NEAR(20 * std::log10(mm[k] / ml[k]), 0.0, 1e-3) << k;
  EXPECT_LE(worst_db(mm, rate, p, 24100, rate / 2), -110.0);

  // Energy front-loaded: the linear kernel's energy is centred on tap 672;
  // the minimum-phase one keeps nearly all of it in the first half, centred
  // within the first tenth.
  auto centroid = [](const std::vector<double>& x) {
    double e = 0, m = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      e += x[i] * x[i];
      m += double(i) * x[i] * x[i];
    }
    return m / e;
  };
  double first_half = 0, total = 0;
  for (std::size_t i = 0; i < h.size(); ++i) (i < 672 ? first_half : total) += h[i] * h[i];
  total += first_half;
  EXPECT_GT(first_half / total, 0.9999);
  EXPECT_LT(centroid(h), 0.1 * double(h.size()));
  EXPECT_NEAR(centroid(*lin), 672.0, 1e-6);
}

TEST(MinimumPhase, DesignBandsNormalisesAfterConversion) {
  const std::vector<Band> lp{{0, 8000}};
  auto r = design_bands(48000, 64, lp, FirWindow::hamming(), FirPhase::minimum);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 64u);
  EXPECT_NEAR(accurate_sum(*r), 1.0, 1e-14);
  // No longer symmetric.
  EXPECT_GT(std::fabs((*r)[0] - (*r)[63]), 1e-3);
}
