/*
 * Builds the three offline stimuli and plays the measurement sweep. sine_stimulus, sweep_stimulus
 * and noise_stimulus each allocate a fresh signal of kStimulusLength samples. The sweep and the
 * noise are then rescaled in place by normalise_to_reference. SweepPlayer computes its sweep one
 * sample at a time from precomputed SweepConstants, with position_ as its only changing state.
 */
#include "rt/stimulus.hpp"

#include <cmath>
#include <complex>
#include <numbers>

#include "rt/fft.hpp"
#include "rt/prim/level.hpp"

namespace mirel::rt {

namespace {
constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kLn1000 = 6.907755278982137;
constexpr double kBandLowHz = 20.0;
constexpr double kBandHighHz = 20000.0;
}  // namespace

std::uint64_t sine_cycles(std::uint32_t rate) noexcept {
  if (rate == 0) return 1;
  // std::round rounds halves away from zero.
  const double k = std::round(static_cast<double>(kStimulusLength) * 1000.0 / static_cast<double>(rate));
  return k < 1.0 ? 1 : static_cast<std::uint64_t>(k);
}

std::vector<double> sine_stimulus(std::uint32_t rate) {
  const std::size_t n = kStimulusLength;
  const double k = static_cast<double>(sine_cycles(rate));
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = prim::kReferencePeak * std::sin(kTwoPi * k * static_cast<double>(i) / static_cast<double>(n));
  return x;
}

void normalise_to_reference(std::vector<double>& x) noexcept {
  if (x.empty()) return;
  const double count = static_cast<double>(x.size());
  double sum = 0.0;
  for (double v : x) sum += v;
  const double mean = sum / count;
  double sq = 0.0;
  for (double& v : x) {
    v -= mean;
    sq += v * v;
  }
  const double ms = sq / count;
  // The test !(ms > 0) also catches NaN; such a signal keeps only its mean removal.
  if (!(ms > 0.0) || !std::isfinite(ms)) return;
  const double scale = prim::kReferenceRms / std::sqrt(ms);
  for (double& v : x) v *= scale;
}

std::vector<double> sweep_stimulus(std::uint32_t rate) {
  const std::size_t n = kStimulusLength;
  std::vector<double> x(n, 0.0);
  if (rate == 0) return x;
  const double fs = static_cast<double>(rate);
  const double t = static_cast<double>(n) / fs;
  // L = T / ln 1000, so the instantaneous frequency 20·e^(i/(fs·L)) rises from 20 Hz at i = 0 to
  // 20 kHz at i = N.
  const double l = t / kLn1000;
  for (std::size_t i = 0; i < n; ++i)
    x[i] = std::sin(kTwoPi * 20.0 * l * (std::exp(static_cast<double>(i) / (fs * l)) - 1.0));
  // floor(fs / 1000) samples is 48 at 48 kHz. Very high rates can make c exceed N, which the bound
  // below rules out.
  const std::size_t c = static_cast<std::size_t>(std::floor(0.001 * fs));
  if (c > 0 && c <= n) {
    const double cd = static_cast<double>(c);
    for (std::size_t i = 0; i < c; ++i) {
      // The ramp runs from 0 at i = 0 up to just below 1, and the mirrored index gives the tail
      // the same shape.
      x[i] *= 0.5 * (1.0 - std::cos(std::numbers::pi * static_cast<double>(i) / cd));
      const std::size_t j = n - 1 - i;  // the last c samples, (N - 1 - j) = i
      x[j] *= 0.5 * (1.0 - std::cos(std::numbers::pi * static_cast<double>(i) / cd));
    }
  }
  normalise_to_reference(x);
  return x;
}

std::vector<double> noise_stimulus(std::uint32_t rate, std::uint64_t seed) {
  const std::size_t n = kStimulusLength;
  std::vector<double> x(n, 0.0);
  const RealFft<double> fft(n);
  if (!fft.valid() || rate == 0) return x;
  const double fs = static_cast<double>(rate);
  XorShift64Star rng(seed);
  AlignedBuffer<std::complex<double>> spec(fft.bins());
  AlignedBuffer<double> out(n);
  for (std::size_t e = 0; e < spec.size(); ++e) {
    const double f = static_cast<double>(e) * fs / static_cast<double>(n);
    // Bins outside 20 Hz to 20 kHz, DC among them, get no value. Random draws happen in bin order,
    // so one seed always yields the same signal.
    if (f >= kBandLowHz && f <= kBandHighHz) {
      const double phi = kTwoPi * rng.next_unit();
      spec[e] = {std::cos(phi), std::sin(phi)};
    }
  }
  fft.inverse(spec.data(), out.data());
  for (std::size_t i = 0; i < n; ++i) x[i] = out[i];
  // Whatever scale the inverse transform applies is removed here.
  normalise_to_reference(x);
  return x;
}

double SweepPlayer::next() noexcept {
  const std::uint64_t p = position_;
  // position_ stops at end_frame, so an idle player keeps returning silence.
  if (p >= c_.end_frame) return 0.0;
  position_ = p + 1;
  if (p < c_.pre_frames || p - c_.pre_frames >= c_.sweep_frames) return 0.0;
  const std::uint64_t d = p - c_.pre_frames;
  const double dd = static_cast<double>(d);
  // The phase is K·(e^(d·L/(rate·T)) − 1), the exponential sweep phase with the frame index d
  // converted to seconds.
  double s = std::sin(c_.phase_k * (std::exp(dd / c_.rate / c_.duration_s * c_.log_ratio) - 1.0));
  const std::uint64_t f = c_.fade_frames;
  if (f > 0) {
    const double fd = static_cast<double>(f);
    if (d < f) s *= 0.5 - 0.5 * std::cos(std::numbers::pi * dd / fd);
    // Using S − 1 − d makes the last sweep sample's fade factor exactly 0. When S < 2F, the middle
    // samples take both fades.
    if (d + f >= c_.sweep_frames)
      s *= 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(c_.sweep_frames - 1 - d) / fd);
  }
  return s * c_.amplitude;
}

void SweepPlayer::fill(std::span<double> out, std::size_t channels) noexcept {
  if (channels == 0) return;
  const std::size_t frames = out.size() / channels;
  double* o = out.data();
  for (std::size_t f = 0; f < frames; ++f) {
    // One value per frame, so the position advances by one frame and not by one sample.
    const double v = next();
    for (std::size_t c = 0; c < channels; ++c) *o++ = v;
  }
}

}  // namespace mirel::rt
