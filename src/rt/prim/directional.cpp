/*
 * Shapes the side of interleaved stereo with two optional SVF sections in series: a boost bell and
 * a fixed 3.5 kHz cut. prepare checks the four settings, enables each section only when its gain
 * is clearly non-zero and builds its coefficients. process passes through anything that is not two
 * channels; otherwise it runs the enabled sections on each side sample through map_side.
 */
#include "rt/prim/directional.hpp"

#include <cmath>
#include <numbers>

#include "rt/prim/stereo_io.hpp"

namespace mirel::rt::prim {

namespace {
constexpr double kDepthDipHz = 3500.0;
}

DirectionalEq::DirectionalEq(double height_gain_db, double height_freq_hz, double height_q,
                             double depth_cut_db) noexcept
    : height_gain_db_(height_gain_db),
      height_freq_hz_(height_freq_hz),
      height_q_(height_q),
      depth_cut_db_(depth_cut_db) {}

PrepareResult DirectionalEq::prepare(const SectionCtx& ctx) {
  if (ctx.channels == 0) return Err(PrepareError::unsupported_channels(0));
  if (!within(height_gain_db_, 0.0, 12.0))
    return Err(PrepareError::invalid_config("height_gain_db が 0.0〜12.0 dB の範囲外"));
  if (!below_nyquist(height_freq_hz_, ctx.rate))
    return Err(PrepareError::invalid_config("height_freq_hz が 0〜ナイキストの範囲外"));
  if (!within(height_q_, 0.5, 5.0))
    return Err(PrepareError::invalid_config("height_q が 0.5〜5.0 の範囲外"));
  if (!within(depth_cut_db_, -6.0, 0.0))
    return Err(PrepareError::invalid_config("depth_cut_db が -6.0〜0.0 dB の範囲外"));

  const double rate = static_cast<double>(ctx.rate);
  // A gain at or below 0.001 dB skips the bell entirely, so no unity filter is run.
  height_enabled_ = height_gain_db_ > 0.001;
  height_ = SvfCoeffs{};
  if (height_enabled_) {
    const double g = std::tan(std::numbers::pi * height_freq_hz_ / rate);
    // a = 10^(dB/40), so a² is the full gain: 6 dB gives a ≈ 1.413 and a² ≈ 1.995. With height_q
    // 1, the damping k = 1/(a·Q) ≈ 0.708.
    const double a = std::pow(10.0, height_gain_db_ / 40.0);
    const double k = 1.0 / (a * height_q_);
    height_ = SvfCoeffs::from(g, k, 1.0, k * (a * a - 1.0), 0.0);
  }
  // The dip sits at a fixed frequency; a rate too low to carry it leaves it off.
  depth_enabled_ = depth_cut_db_ < -0.001 && 0.5 * rate > kDepthDipHz;
  depth_ = SvfCoeffs{};
  if (depth_enabled_) {
    const double g = std::tan(std::numbers::pi * kDepthDipHz / rate);
    const double a = std::pow(10.0, depth_cut_db_ / 40.0);
    const double k = 1.0 / a;
    // The cut uses a in (0, 1): −3 dB gives a ≈ 0.841, k ≈ 1.189 and a negative band weight
    // (a²−1)/a ≈ −0.347.
    depth_ = SvfCoeffs::from(g, k, 1.0, (a * a - 1.0) / a, 0.0);
  }
  channels_ = ctx.channels;
  reset();
  return NodeReport{};
}

void DirectionalEq::reset() noexcept {
  height_state_ = {};
  depth_state_ = {};
}

void DirectionalEq::process(const ProcessCtx&, BlockIo& io) noexcept {
  if (!has_main(io) || channels_ != 2 || io.channels != channels_)
    return pass_main_through(io);
  map_side(io.inputs[kMainBus], io.outputs[kMainBus], io.frames, [this](double s) noexcept {
    if (height_enabled_) s = svf_tick(height_, height_state_, s);
    if (depth_enabled_) s = svf_tick(depth_, depth_state_, s);
    return s;
  });
  // The state is flushed once per block rather than once per sample.
  height_state_.flush();
  depth_state_.flush();
}

}  // namespace mirel::rt::prim
