#include "rt/prim/envelope.hpp"
#include "rt/prim/block.hpp"

#include <cmath>
#include <cstring>

namespace mirel::rt::prim {

namespace {
// exp(-1/n) with n the time in samples; 0 (follow at once) when n is not positive.
double coefficient_for(double ms, std::uint32_t rate) noexcept {
  const double n = ms / 1000.0 * static_cast<double>(rate);
  return n > 0.0 ? std::exp(-1.0 / n) : 0.0;
}
}  // namespace

PrepareResult EnvelopeFollower::prepare(const SectionCtx& ctx) {
  if (ctx.channels == 0) return Err(PrepareError::unsupported_channels(0));
  attack_coeff_ = coefficient_for(attack_ms_, ctx.rate);
  release_coeff_ = coefficient_for(release_ms_, ctx.rate);
  envelope_ = 0.0;
  channels_ = ctx.channels;
  return NodeReport{};
}

void EnvelopeFollower::process(const ProcessCtx&, BlockIo& io) noexcept {
  const double* in = io.inputs[kMainBus];
  double* out = io.outputs[kMainBus];
  if (in == nullptr || out == nullptr) return pass_main_through(io);
  double* aux = io.outputs[kAuxBus];
  const std::size_t ch = io.channels;
  const std::size_t frames = static_cast<std::size_t>(io.frames);
  const bool rms = detector_ == DetectorKind::Rms;
  double env = envelope_;
  for (std::size_t f = 0; f < frames; ++f) {
    const double* x = in + f * ch;
    // Largest rectified (or squared) value over the frame's channels. A NaN
    // sample never compares larger, so it cannot poison the envelope.
    double d = 0.0;
    for (std::size_t c = 0; c < ch; ++c) {
      const double v = rms ? x[c] * x[c] : std::fabs(x[c]);
      if (v > d) d = v;
    }
    const double coeff = env < d ? attack_coeff_ : release_coeff_;
    env = d + (env - d) * coeff;
    if (aux != nullptr) {
      const double level = rms ? std::sqrt(env) : env;
      double* a = aux + f * ch;
      for (std::size_t c = 0; c < ch; ++c) a[c] = level;
    }
  }
  envelope_ = env;
  pass_main_through(io);
}

bool EnvelopeFollower::transfer_state_from(Node& other) noexcept {
  const auto* o = node_cast<EnvelopeFollower>(other);
  if (o == nullptr || o->detector_ != detector_) return false;
  envelope_ = o->envelope_;
  return true;
}

}  // namespace mirel::rt::prim
