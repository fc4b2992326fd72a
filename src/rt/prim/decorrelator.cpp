#include "rt/prim/decorrelator.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "rt/prim/stereo_io.hpp"

namespace mirel::rt::prim {

namespace {
// Q 1.414 for every stage.
constexpr double kStageK = 0.7072135785007072;
constexpr double kStageTwoK = 1.4144271570014144;
constexpr double kCentreFactors[3] = {1.6, 4.8, 14.0};

// y = x - 2k*band: an all-pass section.
inline double allpass(const SvfCoeffs& c, double two_k, SvfState& s, double x) noexcept {
  double band, low;
  svf_step(c, s, x, band, low);
  return x - two_k * band;
}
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
  const double d = std::pow(2.0, 0.4 * depth_);
  const double top = 0.8 * nyquist;
  const double fmax = 0.95 * nyquist;
  for (std::size_t i = 0; i < 3; ++i) {
    const double centre = std::min(kCentreFactors[i] * low_cutoff_hz_, top);
    stage_hz_[i] = std::min(fmax, std::max(10.0, centre / d));
    stage_hz_[3 + i] = std::min(fmax, std::max(10.0, centre * d));
  }
  for (std::size_t i = 0; i < kStages; ++i) {
    const double g = std::tan(std::numbers::pi * stage_hz_[i] / rate);
    stages_[i].c = SvfCoeffs::from(g, kStageK, 1.0, -kStageTwoK, 0.0);
    stages_[i].two_k = kStageTwoK;
  }
  channels_ = ctx.channels;
  reset();
  return NodeReport{};
}

void AllpassDecorrelator::reset() noexcept { states_ = {}; }

void AllpassDecorrelator::process(const ProcessCtx&, BlockIo& io) noexcept {
  if (!has_main(io)) return;
  if (channels_ != 2 || io.channels != channels_) return copy_main(io);
  const double* in = io.inputs[kMainBus];
  double* out = io.outputs[kMainBus];
  for (std::uint64_t f = 0; f < io.frames; ++f) {
    double l = in[2 * f], r = in[2 * f + 1];
    for (std::size_t i = 0; i < 3; ++i) {
      l = allpass(stages_[i].c, stages_[i].two_k, states_[i], l);
      r = allpass(stages_[3 + i].c, stages_[3 + i].two_k, states_[3 + i], r);
    }
    out[2 * f] = l;
    out[2 * f + 1] = r;
  }
  for (auto& s : states_) s.flush();
}

}  // namespace mirel::rt::prim
