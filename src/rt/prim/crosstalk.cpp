/*
 * Cancels crosstalk on interleaved stereo. prepare checks depth, angle and the optional band edge
 * against the rate, turns the angle into a delay and builds a 2 kHz low-pass and an optional
 * high-pass, each run for both channels at once. process stores each frame in two 1024-sample
 * rings, reads the opposite channel delay_ samples back, filters it, subtracts depth times it and
 * scales the result. Until prepare sets channels_ to 2, process passes audio through.
 */
#include "rt/prim/crosstalk.hpp"

#include <cmath>
#include <numbers>

#include "rt/prim/stereo_io.hpp"

namespace mirel::rt::prim {

namespace {
constexpr double kButterworthK = 1.414213562373095;
constexpr double kRadPerDegree = 0.017453292519943295;
constexpr double kShadowHz = 2000.0;
}  // namespace

CrosstalkCanceller::CrosstalkCanceller(std::optional<double> band_low_hz, double depth,
                                       double speaker_angle_deg) noexcept
    : band_low_hz_(band_low_hz), depth_(depth), speaker_angle_deg_(speaker_angle_deg) {}

std::uint32_t CrosstalkCanceller::delay_for(double speaker_angle_deg, std::uint32_t rate) noexcept {
  const double theta = speaker_angle_deg * kRadPerDegree;
  // theta + sin theta at 30° is 0.5236 + 0.5 = 1.0236; this is then scaled by kHeadRadiusOverC and
  // the rate and rounded to whole samples.
  const double samples = std::round((theta + std::sin(theta)) * kHeadRadiusOverC * static_cast<double>(rate));
  // The delay is held to 1..kLineLength-1, so the read in process always lands on an older sample
  // in the ring and never on the slot about to be written.
  return samples < 1.0 ? 1u
         : samples > double(kLineLength - 1) ? std::uint32_t(kLineLength - 1)
                                             : static_cast<std::uint32_t>(samples);
}

PrepareResult CrosstalkCanceller::prepare(const SectionCtx& ctx) {
  if (ctx.channels == 0) return Err(PrepareError::unsupported_channels(0));
  if (!within(depth_, 0.0, 1.0))
    return Err(PrepareError::invalid_config("depth は 0.0〜1.0 の範囲でなければならない"));
  if (!within(speaker_angle_deg_, 10.0, 90.0))
    return Err(PrepareError::invalid_config("speaker_angle_deg は 10.0〜90.0 の範囲でなければならない"));
  const double rate = static_cast<double>(ctx.rate);
  // The negated test also rejects NaN, which fails both comparisons.
  if (band_low_hz_ && !(*band_low_hz_ >= 50.0 && *band_low_hz_ < 0.5 * rate))
    return Err(PrepareError::invalid_config("band_low_hz が 50.0〜ナイキストの範囲外"));

  high_pass_enabled_ = band_low_hz_.has_value();
  high_pass_ = SvfPair{};
  high_pass_k_ = 0.0;
  if (high_pass_enabled_) {
    const double g = std::tan(std::numbers::pi * *band_low_hz_ / rate);
    const SvfCoeffs c = SvfCoeffs::from(g, kButterworthK, 1.0, -kButterworthK, -1.0);
    high_pass_ = SvfPair::from(c, c);
    high_pass_k_ = kButterworthK;
  }

  // Spherical-head path difference to the far ear: (r/c)*(theta + sin theta).
  delay_ = delay_for(speaker_angle_deg_, ctx.rate);

  // Depth 1 gives 1/sqrt(2) ≈ 0.707, and depth 0 leaves the signal at exactly unity.
  normalisation_ = 1.0 / std::sqrt(depth_ * depth_ + 1.0);
  const SvfCoeffs shadow =
      SvfCoeffs::from(std::tan(std::numbers::pi * kShadowHz / rate), kButterworthK, 0.0, 0.0, 1.0);
  shadow_ = SvfPair::from(shadow, shadow);
  channels_ = ctx.channels;
  reset();
  NodeReport report;
  report.tail = delay_;
  return report;
}

void CrosstalkCanceller::reset() noexcept {
  line_left_.fill(0.0);
  line_right_.fill(0.0);
  write_pos_ = 0;
  low_pass_state_ = high_pass_state_ = SvfPairState{};
}

void CrosstalkCanceller::process(const ProcessCtx&, BlockIo& io) noexcept {
  if (!has_main(io) || channels_ != 2 || io.channels != channels_)
    return pass_main_through(io);
  const double* in = io.inputs[kMainBus];
  double* out = io.outputs[kMainBus];
  constexpr std::uint32_t mask = kLineLength - 1;
  std::uint32_t p = write_pos_;
  for (std::uint64_t f = 0; f < io.frames; ++f) {
    const double l = in[2 * f], r = in[2 * f + 1];
    // Unsigned subtraction wraps below zero and the mask folds it back into the power-of-two ring:
    // p = 3 with delay 10 reads slot 1017.
    const std::uint32_t read = (p - delay_) & mask;
    const double dl = line_left_[read], dr = line_right_[read];
    line_left_[p] = l;
    line_right_[p] = r;

    // Each output cancels the opposite channel's delayed, shadowed sound.
    Lanes band, c;
    // The lanes are swapped here, so lane 0 carries the delayed right channel.
    svf_step(shadow_, low_pass_state_, Lanes{dr, dl}, band, c);
    if (high_pass_enabled_) {
      Lanes low;
      svf_step(high_pass_, high_pass_state_, c, band, low);
      // The high-pass output is built from the same step: the input less k·band less low.
      c = c - high_pass_k_ * band - low;
    }
    out[2 * f] = (l - depth_ * c[0]) * normalisation_;
    out[2 * f + 1] = (r - depth_ * c[1]) * normalisation_;
    p = (p + 1) & mask;
  }
  write_pos_ = p;
  low_pass_state_.flush();
  high_pass_state_.flush();
}

}  // namespace mirel::rt::prim
