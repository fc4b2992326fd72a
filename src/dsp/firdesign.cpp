#include "dsp/firdesign.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <exception>
#include <new>
#include <numbers>

#include "policy/numeric.hpp"
#include "rt/fft.hpp"

namespace mirel::dsp {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
// 10 / ln 10: converts a natural-log power ratio to dB.
constexpr double kDbPerNeper = 4.342944819032518;
// 2.285 * 2 pi, the Kaiser tap estimate's denominator per unit of
// normalised transition width.
constexpr double kKaiserEstimate = 14.357078426905355;

// Beta a Kaiser window needs for an attenuation of a dB.
double kaiser_beta_of(double a) noexcept {
  if (a > 50.0) return 0.1102 * (a - 8.7);
  if (a >= 21.0) return 0.5842 * std::pow(a - 21.0, 0.4) + 0.07886 * (a - 21.0);
  return 0.0;
}

double sinc(double x) noexcept {
  if (std::fabs(x) < 1e-12) return 1.0;
  const double px = kPi * x;
  return std::sin(px) / px;
}

// Divides every tap by |H(f0)| when that magnitude is usable.
void normalise_at(std::vector<double>& h, double rate, double f0) noexcept {
  const double g = gain_at(h, rate, f0);
  if (std::isfinite(g) && g > 1e-12) {
    for (double& v : h) v /= g;
  }
}

bool bands_valid(std::span<const Band> bands, double rate) noexcept {
  if (bands.empty()) return false;
  const double nyquist = rate / 2.0;
  double prev_hi = 0.0;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const auto [lo, hi] = bands[i];
    if (!std::isfinite(lo) || !std::isfinite(hi)) return false;
    if (!(lo >= 0.0) || !(hi < nyquist)) return false;
    if (i > 0 && !(lo >= prev_hi)) return false;
    if (!(lo < hi)) return false;
    prev_hi = hi;
  }
  return true;
}

}  // namespace

namespace {

// Up to here the power series is summed directly; above it the asymptotic
// expansion of the scaled function converges to full precision in a few
// dozen terms, while the series would need hundreds and overflow near 713.
constexpr double kI0SeriesLimit = 50.0;

double i0_series(double y) noexcept {
  const double half = y / 2.0;
  double sum = 1.0;
  double t = 1.0;  // (y/2)^k / k!
  // Every term is positive, so the sum is accurate however many it takes;
  // the bound only guards against a NaN argument.
  for (int k = 1; k < 1000; ++k) {
    t *= half / static_cast<double>(k);
    const double term = t * t;
    sum += term;
    if (term < 1e-17 * sum) break;
  }
  return sum;
}

// sum_k ((2k-1)!!)^2 / (k! (8y)^k), the bracket of
// I0(y) ~ e^y / sqrt(2 pi y) * (1 + 1/(8y) + 9/(2 (8y)^2) + ...).
double i0_asymptotic_sum(double y) noexcept {
  double sum = 1.0;
  double t = 1.0;
  for (int k = 1; k < 60; ++k) {
    const double odd = static_cast<double>(2 * k - 1);
    t *= odd * odd / (8.0 * static_cast<double>(k) * y);
    sum += t;
    if (t < 1e-17 * sum) break;
  }
  return sum;
}

}  // namespace

double kaiser_i0(double y) noexcept {
  y = std::fabs(y);
  if (!(y > kI0SeriesLimit)) return i0_series(y);
  // Formed in the exponent so the result stays finite as long as I0 does.
  return std::exp(y - 0.5 * std::log(kTwoPi * y)) * i0_asymptotic_sum(y);
}

double kaiser_i0_scaled(double y) noexcept {
  y = std::fabs(y);
  if (!(y > kI0SeriesLimit)) return i0_series(y) * std::exp(-y);
  return i0_asymptotic_sum(y) / std::sqrt(kTwoPi * y);
}

double FirWindow::transition_coefficient() const noexcept {
  switch (kind) {
    case Kind::Hann: return 3.1;
    case Kind::Hamming: return 3.3;
    case Kind::Blackman: return 5.5;
    case Kind::BlackmanHarris: return 7.6;
    case Kind::Kaiser: {
      const double beta = param;
      double a;
      if (beta > 4.551) {
        a = beta / 0.1102 + 8.7;
      } else if (beta <= 0.0) {
        a = 21.0;
      } else {
        // Between 21 and 50 dB the beta formula has no closed inverse.
        double lo = 21.0, hi = 50.0;
        for (int i = 0; i < 40; ++i) {
          const double m = (lo + hi) / 2.0;
          if (kaiser_beta_of(m) < beta) lo = m; else hi = m;
        }
        a = (lo + hi) / 2.0;
      }
      return std::max(a - 8.0, 1.0) / kKaiserEstimate;
    }
    case Kind::Gaussian: {
      const double s = policy::clamp_or(param, 0.001, 0.5, 0.5);
      // The window's edge level in dB sets the attenuation it reaches.
      const double a = std::max(kDbPerNeper / (s * s), 1.0);
      const double r = std::pow(10.0, -a / 20.0);
      const double root_two_pi = std::sqrt(kTwoPi);
      double z = 3.0;
      for (int i = 0; i < 8; ++i) {
        const double q = 1.0 / (r * z * root_two_pi);
        if (!(q > 1.0)) break;
        z = std::sqrt(2.0 * std::log(q));
      }
      return 2.0 * z / (kPi * s);
    }
  }
  return 0.0;
}

double FirWindow::at(std::uint64_t n, std::uint64_t n_taps, double i0_beta) const noexcept {
  if (n_taps <= 1) return 1.0;
  const double x = static_cast<double>(n) / static_cast<double>(n_taps - 1);
  switch (kind) {
    case Kind::Hann: return 0.5 - 0.5 * std::cos(kTwoPi * x);
    case Kind::Hamming: return 0.54 - 0.46 * std::cos(kTwoPi * x);
    case Kind::Blackman:
      return 0.42 - 0.5 * std::cos(kTwoPi * x) + 0.08 * std::cos(2.0 * kTwoPi * x);
    case Kind::BlackmanHarris:
      return 0.35875 - 0.48829 * std::cos(kTwoPi * x) + 0.14128 * std::cos(2.0 * kTwoPi * x) -
             0.01168 * std::cos(3.0 * kTwoPi * x);
    case Kind::Kaiser: {
      const double r = 2.0 * x - 1.0;
      const double y = param * std::sqrt(std::max(1.0 - r * r, 0.0));
      if (std::isfinite(i0_beta) && i0_beta > 0.0) return kaiser_i0(y) / i0_beta;
      // I0(beta) is beyond double range: the same ratio from the scaled
      // function, e^(y - beta) carrying the size difference.
      return kaiser_i0_scaled(y) / kaiser_i0_scaled(param) * std::exp(y - std::fabs(param));
    }
    case Kind::Gaussian: {
      const double r = 2.0 * x - 1.0;
      const double q = r / std::max(param, 0.001);
      return std::exp(-0.5 * (q * q));
    }
  }
  return 1.0;
}

double accurate_sum(std::span<const double> x) noexcept {
  double s = 0.0, c = 0.0;
  for (double v : x) {
    const double t = s + v;
    if (std::fabs(s) >= std::fabs(v)) c += (s - t) + v; else c += (v - t) + s;
    s = t;
  }
  return s + c;
}

double gain_at(std::span<const double> taps, double rate, double f) noexcept {
  if (f == 0.0) return std::fabs(accurate_sum(taps));
  double re = 0.0, re_c = 0.0, im = 0.0, im_c = 0.0;
  auto add = [](double& s, double& c, double v) {
    const double t = s + v;
    if (std::fabs(s) >= std::fabs(v)) c += (s - t) + v; else c += (v - t) + s;
    s = t;
  };
  for (std::size_t n = 0; n < taps.size(); ++n) {
    const double angle = kTwoPi * f * static_cast<double>(n) / rate;
    add(re, re_c, taps[n] * std::cos(angle));
    add(im, im_c, -taps[n] * std::sin(angle));
  }
  return std::hypot(re + re_c, im + im_c);
}

double bands_reference_hz(std::span<const Band> bands) noexcept {
  if (bands.empty()) return 0.0;
  const auto [lo, hi] = bands.front();
  return lo > 0.0 ? (lo + hi) / 2.0 : 0.0;
}

Result<std::vector<double>, FirDesignError> design_bands(std::uint32_t rate, std::uint64_t n_taps,
                                                         std::span<const Band> bands,
                                                         FirWindow window, FirPhase phase) {
  if (n_taps < 1 || n_taps > kMaxTaps) return Err(FirDesignError::taps_out_of_range);
  if (window.kind == FirWindow::Kind::Kaiser && !(std::isfinite(window.param) && window.param >= 0.0))
    return Err(FirDesignError::design_failed);
  // A NaN width would turn every tap into NaN.
  if (window.kind == FirWindow::Kind::Gaussian && std::isnan(window.param))
    return Err(FirDesignError::design_failed);
  const double fs = static_cast<double>(rate);
  if (!bands_valid(bands, fs)) return Err(FirDesignError::design_failed);

  const std::size_t n = static_cast<std::size_t>(n_taps);
  std::vector<double> h(n);
  const double centre = static_cast<double>(n - 1) / 2.0;
  const double i0_beta = window.kind == FirWindow::Kind::Kaiser ? kaiser_i0(window.param) : 1.0;
  // Both the ideal response and every window are symmetric about the
  // centre: compute the first half and mirror it, so linear-phase kernels
  // are exactly symmetric.
  const std::size_t half = (n + 1) / 2;
  for (std::size_t i = 0; i < half; ++i) {
    const double t = static_cast<double>(i) - centre;
    double ideal = 0.0;
    for (const auto& [lo, hi] : bands) {
      const double a_hi = 2.0 * hi / fs;
      const double a_lo = 2.0 * lo / fs;
      ideal += a_hi * sinc(a_hi * t) - a_lo * sinc(a_lo * t);
    }
    const double v = ideal * window.at(i, n_taps, i0_beta);
    h[i] = v;
    h[n - 1 - i] = v;
  }

  const double f0 = bands_reference_hz(bands);
  normalise_at(h, fs, f0);
  if (phase == FirPhase::linear) return h;

  auto mp = to_minimum_phase(h);
  if (!mp) return Err(FirDesignError::minimum_phase_failed);
  std::vector<double> out = std::move(mp).value();
  normalise_at(out, fs, f0);
  return out;
}

std::size_t minimum_phase_fft_size(std::size_t n) noexcept {
  // The cepstrum of a kernel with deep stop bands decays slowly; a short
  // transform wraps its tail around and the conversion no longer keeps the
  // magnitude response (a few dB lost in the stop band). 128 points per tap
  // keeps the error below a thousandth of a dB in the pass band.
  constexpr std::size_t kMin = std::size_t{1} << 17;
  constexpr std::size_t kMax = std::size_t{1} << 23;
  if (n >= kMax / 128) return kMax;
  std::size_t m = kMin;
  while (m < 128 * n) m <<= 1;
  return m;
}

Result<std::vector<double>, MinimumPhaseFailed> to_minimum_phase(std::span<const double> taps) {
  const std::size_t n = taps.size();
  if (n <= 1) return std::vector<double>(taps.begin(), taps.end());
  const std::size_t m = minimum_phase_fft_size(n);
  using C = std::complex<double>;

  rt::RealFft<double> fft;
  try {
    fft = rt::RealFft<double>(m);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return Err(MinimumPhaseFailed{});
  }

  // One real and one complex buffer carry all four transforms.
  rt::AlignedBuffer<double> real(m);
  rt::AlignedBuffer<C> spec(fft.bins());
  std::copy(taps.begin(), taps.end(), real.begin());
  fft.forward(real.data(), spec.data());

  // Squared magnitudes: the same peak and floor without a square root per bin.
  double peak2 = 0.0;
  for (const C& x : spec) peak2 = std::max(peak2, std::norm(x));
  if (!(peak2 > 0.0)) return std::vector<double>(taps.begin(), taps.end());

  // Log magnitude, floored 160 dB below the peak so empty bins stay finite.
  const double floor2 = peak2 * 1e-16;
  for (C& x : spec) x = C(0.5 * std::log(std::max(std::norm(x), floor2)), 0.0);

  fft.inverse(spec.data(), real.data());  // real cepstrum, times m
  const double inv_m = 1.0 / static_cast<double>(m);
  // Fold the anti-causal half onto the causal side (and scale by 1/m).
  real[0] *= inv_m;
  for (std::size_t k = 1; k < m / 2; ++k) real[k] = 2.0 * (real[k] * inv_m);
  real[m / 2] *= inv_m;
  for (std::size_t k = m / 2 + 1; k < m; ++k) real[k] = 0.0;

  fft.forward(real.data(), spec.data());
  // The log spectrum is floored, so every part here is finite: the plain
  // e^re (cos im, sin im) needs none of the complex exponential's special cases.
  for (C& x : spec) {
    const double m = std::exp(x.real());
    x = C(m * std::cos(x.imag()), m * std::sin(x.imag()));
  }
  fft.inverse(spec.data(), real.data());

  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = real[i] * inv_m;
  return out;
}

}  // namespace mirel::dsp
