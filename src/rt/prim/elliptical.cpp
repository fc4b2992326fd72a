/*
 * Filters the side of interleaved stereo. A high-pass always runs, a high shelf runs only when its
 * gain is away from 0 dB, and width then scales the result. prepare checks the frequencies and Qs
 * and builds the coefficients. reset clears both filter states, and process passes through
 * anything that is not two channels.
 */
#include "rt/prim/elliptical.hpp"

#include <cmath>
#include <numbers>

#include "rt/prim/stereo_io.hpp"

namespace mirel::rt::prim {

EllipticalEq::EllipticalEq(double mono_cutoff_hz, double mono_q, double high_side_gain_db,
                           double high_side_freq_hz, double high_side_q, double width) noexcept
    : mono_cutoff_hz_(mono_cutoff_hz),
      mono_q_(mono_q),
      high_side_gain_db_(high_side_gain_db),
      high_side_freq_hz_(high_side_freq_hz),
      high_side_q_(high_side_q),
      width_(width) {}

PrepareResult EllipticalEq::prepare(const SectionCtx& ctx) {
  if (ctx.channels == 0) return Err(PrepareError::unsupported_channels(0));
  if (!below_nyquist(mono_cutoff_hz_, ctx.rate))
    return Err(PrepareError::invalid_config("mono_cutoff_hz が 0〜ナイキストの範囲外"));
  if (!below_nyquist(high_side_freq_hz_, ctx.rate))
    return Err(PrepareError::invalid_config("high_side_freq_hz が 0〜ナイキストの範囲外"));
  // Rejects a zero, negative, infinite or NaN Q, because k = 1/Q is taken below.
  const auto positive_finite = [](double q) { return q > 0.0 && std::isfinite(q); };
  if (!positive_finite(mono_q_) || !positive_finite(high_side_q_))
    return Err(PrepareError::invalid_config("Q は正の有限値でなければならない"));

  const double rate = static_cast<double>(ctx.rate);
  {
    const double g = std::tan(std::numbers::pi * mono_cutoff_hz_ / rate);
    const double k = 1.0 / mono_q_;
    // The weights 1, −k and −1 select the high-pass response, with Q equal to mono_q.
    high_pass_ = SvfCoeffs::from(g, k, 1.0, -k, -1.0);
  }
  shelf_enabled_ = std::fabs(high_side_gain_db_) > 0.001;
  if (shelf_enabled_) {
    const double a = std::pow(10.0, high_side_gain_db_ / 40.0);
    // a = 10^(dB/40) is the square root of the linear gain: +6 dB gives a ≈ 1.413 and a² ≈ 1.995.
    // The corner's g is scaled by sqrt(a).
    const double g = std::sqrt(a) * std::tan(std::numbers::pi * high_side_freq_hz_ / rate);
    const double k = 1.0 / high_side_q_;
    shelf_ = SvfCoeffs::from(g, k, a * a, k * a * (1.0 - a), 1.0 - a * a);
  } else {
    shelf_ = SvfCoeffs{};
  }
  channels_ = ctx.channels;
  reset();
  return NodeReport{};
}

void EllipticalEq::reset() noexcept {
  high_pass_state_ = {};
  shelf_state_ = {};
}

void EllipticalEq::process(const ProcessCtx&, BlockIo& io) noexcept {
  if (!has_main(io) || channels_ != 2 || io.channels != channels_)
    return pass_main_through(io);
  map_side(io.inputs[kMainBus], io.outputs[kMainBus], io.frames, [this](double s) noexcept {
    s = svf_tick(high_pass_, high_pass_state_, s);
    if (shelf_enabled_) s = svf_tick(shelf_, shelf_state_, s);
    // width multiplies the side after both filters, so width 0 removes the side whatever the
    // filters did.
    return width_ * s;
  });
  // Keeps the filters out of denormal arithmetic after silence.
  high_pass_state_.flush();
  shelf_state_.flush();
}

}  // namespace mirel::rt::prim
