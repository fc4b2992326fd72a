/*
 * Decorrelates interleaved stereo by passing it through three all-pass sections, with the left and
 * right lanes at different centre frequencies. prepare derives the six centres from low_cutoff_hz
 * and depth, and it must run before process. process passes through anything that is not two
 * channels, and reset clears only the filter state.
 */
#include "rt/prim/decorrelator.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "rt/prim/stereo_io.hpp"

namespace mirel::rt::prim {

namespace {
// Q 1.414 for every stage.
constexpr double kStageK = 0.7072135785007072;
// This is twice kStageK. It is used both in the coefficient mix and to form each section's output.
constexpr double kStageTwoK = 1.4144271570014144;
constexpr double kCentreFactors[3] = {1.6, 4.8, 14.0};

}  // namespace

AllpassDecorrelator::AllpassDecorrelator(double depth, double low_cutoff_hz) noexcept
    : depth_(depth), low_cutoff_hz_(low_cutoff_hz) {}

PrepareResult AllpassDecorrelator::prepare(const SectionCtx& ctx) {
  if (ctx.channels == 0) return Err(PrepareError::unsupported_channels(0));
  if (!below_nyquist(low_cutoff_hz_, ctx.rate))
    return Err(PrepareError::invalid_config("low_cutoff_hz が 0〜ナイキストの範囲外"));
  if (!within(depth_, 0.0, 1.0))
    return Err(PrepareError::invalid_config("depth は 0.0〜1.0 の範囲でなければならない"));

  const double rate = static_cast<double>(ctx.rate);
  const double nyquist = rate / 2.0;
  // Sets the detune ratio. Depth 1 gives 2^0.4 ≈ 1.32, and depth 0 gives 1, which leaves both
  // channels identical. With low_cutoff_hz 200 at 48 kHz, stage 1 centres at 320 Hz and splits to
  // about 242 Hz on the left and 422 Hz on the right.
  const double d = std::pow(2.0, 0.4 * depth_);
  const double top = 0.8 * nyquist;
  const double fmax = 0.95 * nyquist;
  for (std::size_t i = 0; i < 3; ++i) {
    const double centre = std::min(kCentreFactors[i] * low_cutoff_hz_, top);
    // Each centre is capped at 0.8·Nyquist before the split, and each stage is then held to [10
    // Hz, 0.95·Nyquist].
    stage_hz_[i] = std::min(fmax, std::max(10.0, centre / d));
    stage_hz_[3 + i] = std::min(fmax, std::max(10.0, centre * d));
  }
  const auto stage = [&](double hz) {
    return SvfCoeffs::from(std::tan(std::numbers::pi * hz / rate), kStageK, 1.0, -kStageTwoK, 0.0);
  };
  for (std::size_t i = 0; i < 3; ++i) stages_[i] = SvfPair::from(stage(stage_hz_[i]), stage(stage_hz_[3 + i]));
  two_k_ = Lanes{kStageTwoK, kStageTwoK};
  channels_ = ctx.channels;
  reset();
  return NodeReport{};
}

void AllpassDecorrelator::reset() noexcept { states_ = {}; }

void AllpassDecorrelator::process(const ProcessCtx&, BlockIo& io) noexcept {
  if (!has_main(io) || channels_ != 2 || io.channels != channels_)
    return pass_main_through(io);
  const double* in = io.inputs[kMainBus];
  double* out = io.outputs[kMainBus];
  for (std::uint64_t f = 0; f < io.frames; ++f) {
    Lanes x{in[2 * f], in[2 * f + 1]};
    for (std::size_t i = 0; i < 3; ++i) {
      // An all-pass section: y = x - 2k*band.
      Lanes band, low;
      svf_step(stages_[i], states_[i], x, band, low);
      x = x - two_k_ * band;
    }
    out[2 * f] = x[0];
    out[2 * f + 1] = x[1];
  }
  for (auto& s : states_) s.flush();
}

}  // namespace mirel::rt::prim
