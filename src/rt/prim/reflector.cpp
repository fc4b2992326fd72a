/*
 * Runs the early reflector. prepare checks the settings, converts the mix from dB to a gain, fixes
 * each tap's delay and damping coefficient for the rate, allocates the delay line and clears it
 * through reset. process writes the side signal (L − R)/√2 into the line and reads four delayed
 * taps through one-pole low-passes. It mixes them with signed weights, then adds the sum to left
 * and subtracts it from right. Only stereo blocks of the prepared shape are processed.
 */
#include "rt/prim/reflector.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>

#include "rt/prim/stereo_io.hpp"

namespace mirel::rt::prim {

namespace {
// Reflection times in seconds at room scale 1 (prime-like ratios avoid a
// regular flutter).
constexpr double kTapSeconds[EarlyReflector::kTaps] = {0.0113, 0.0178, 0.0241, 0.0317};
// Later reflections are darker: each tap's damping cutoff is scaled down.
constexpr double kDampingScale[EarlyReflector::kTaps] = {1.0, 0.85, 0.7, 0.55};
// Tap k's delay in samples, held to the line.
std::uint32_t tap_delay(std::size_t k, double room_scale, std::uint32_t rate) noexcept {
  // Tap 0 at room scale 1 and 48 kHz is round(0.0113·48000) = 542 samples. Clamping to [1, 65535]
  // keeps each tap at least one sample back and less than a line length back.
  const double d = std::round(kTapSeconds[k] * room_scale * static_cast<double>(rate));
  return d < 1.0 ? 1u : d > 65535.0 ? 65535u : static_cast<std::uint32_t>(d);
}
}  // namespace

std::uint32_t EarlyReflector::largest_delay_for(double room_scale, std::uint32_t rate) noexcept {
  std::uint32_t out = 0;
  for (std::size_t k = 0; k < kTaps; ++k) out = std::max(out, tap_delay(k, room_scale, rate));
  return out;
}

EarlyReflector::EarlyReflector(double reflections_mix_db, double damping_hz,
                               double room_scale) noexcept
    : reflections_mix_db_(reflections_mix_db), damping_hz_(damping_hz), room_scale_(room_scale) {}

PrepareResult EarlyReflector::prepare(const SectionCtx& ctx) {
  if (ctx.channels == 0) return Err(PrepareError::unsupported_channels(0));
  if (!within(reflections_mix_db_, -36.0, -12.0))
    return Err(PrepareError::invalid_config("reflections_mix_db が -36.0〜-12.0 dB の範囲外"));
  if (!below_nyquist(damping_hz_, ctx.rate))
    return Err(PrepareError::invalid_config("damping_hz が 0〜ナイキストの範囲外"));
  if (!within(room_scale_, 0.5, 2.0))
    return Err(PrepareError::invalid_config("room_scale が 0.5〜2.0 の範囲外"));

  const double rate = static_cast<double>(ctx.rate);
  // −36 to −12 dB gives a linear mix of about 0.016 to 0.25.
  mix_ = std::pow(10.0, reflections_mix_db_ / 20.0);
  const double fmax = 0.95 * rate / 2.0;
  largest_delay_ = 0;
  for (std::size_t k = 0; k < kTaps; ++k) {
    delays_[k] = tap_delay(k, room_scale_, ctx.rate);
    largest_delay_ = std::max(largest_delay_, delays_[k]);
    // The cutoff is damping_hz times the tap's scale, held between 20 Hz and 95% of Nyquist, so
    // the coefficient stays in (0, 1).
    const double fc = std::min(fmax, std::max(20.0, damping_hz_ * kDampingScale[k]));
    coeffs_[k] = 1.0 - std::exp(-2.0 * std::numbers::pi * fc / rate);
  }
  try {
    line_.assign(kLineLength, 0.0);
  } catch (const std::bad_alloc&) {
    return Err(PrepareError::out_of_memory());
  }
  channels_ = ctx.channels;
  reset();
  NodeReport report;
  report.tail = largest_delay_;
  return report;
}

void EarlyReflector::reset() noexcept {
  std::fill(line_.begin(), line_.end(), 0.0);
  write_pos_ = 0;
  states_ = {};
}

void EarlyReflector::process(const ProcessCtx&, BlockIo& io) noexcept {
  // An unprepared node has an empty line, so it passes through as well.
  if (!has_main(io) || channels_ != 2 || io.channels != channels_ || line_.size() != kLineLength)
    return pass_main_through(io);
  const double* in = io.inputs[kMainBus];
  double* out = io.outputs[kMainBus];
  double* line = line_.data();
  std::uint16_t p = write_pos_;
  double y0 = states_[0], y1 = states_[1], y2 = states_[2], y3 = states_[3];
  for (std::uint64_t f = 0; f < io.frames; ++f) {
    const double l = in[2 * f], r = in[2 * f + 1];
    // Every delay is at least 1, so no tap reads the sample written here.
    line[p] = (l - r) * kSqrtHalf;
    // 16-bit arithmetic wraps the read positions round the line.
    y0 = y0 + coeffs_[0] * (line[std::uint16_t(p - delays_[0])] - y0);
    y1 = y1 + coeffs_[1] * (line[std::uint16_t(p - delays_[1])] - y1);
    y2 = y2 + coeffs_[2] * (line[std::uint16_t(p - delays_[2])] - y2);
    y3 = y3 + coeffs_[3] * (line[std::uint16_t(p - delays_[3])] - y3);
    // Adding g to left and subtracting it from right changes only the side signal; L + R is
    // untouched.
    const double g = mix_ * (y0 - 0.8 * y1 + 0.63 * y2 - 0.5 * y3);
    out[2 * f] = l + g;
    out[2 * f + 1] = r - g;
    p = std::uint16_t(p + 1);
  }
  write_pos_ = p;
  // The damping states decay geometrically after silence and would otherwise
  // settle in denormal arithmetic.
  states_ = {y0, y1, y2, y3};
  for (double& s : states_)
    if (std::fabs(s) < 1e-25) s = 0.0;
}

}  // namespace mirel::rt::prim
