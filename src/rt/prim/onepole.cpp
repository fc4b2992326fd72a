/*
 * Runs the one-pole smoother. prepare turns the time constant into the coefficient G for the
 * section's rate and sizes one state per channel. process copies the main bus through and filters
 * the auxiliary bus sample by sample, but only when the block's channel count matches the prepared
 * one. reset zeroes the states and transfer_state_from copies them from a like node.
 */
#include "rt/prim/onepole.hpp"
#include "rt/prim/block.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace mirel::rt::prim {

PrepareResult OnePoleSmoother::prepare(const SectionCtx& ctx) {
  if (ctx.channels == 0) return Err(PrepareError::unsupported_channels(0));
  const double rate = static_cast<double>(ctx.rate);
  // π·fc equals 500/time_ms, so 10 ms gives fc ≈ 15.9 Hz, and at 48 kHz g = tan(50/48000) ≈
  // 0.00104 and G ≈ 0.00104.
  const double fc = 1.0 / (2.0 * std::numbers::pi * time_ms_ / 1000.0);
  // Near Nyquist the tangent grows without bound; G = 1 instead makes each output equal its input.
  if (fc >= 0.999 * rate / 2.0) {
    g_ = 1.0;
  } else {
    const double g = std::tan(std::numbers::pi * fc / rate);
    g_ = std::isfinite(g) ? g / (1.0 + g) : 1.0;
  }
  state_.assign(ctx.channels, 0.0);
  channels_ = ctx.channels;
  return NodeReport{};
}

void OnePoleSmoother::process(const ProcessCtx&, BlockIo& io) noexcept {
  pass_main_through(io);

  const double* ax = io.inputs[kAuxBus];
  double* ay = io.outputs[kAuxBus];
  if (ax == nullptr || ay == nullptr) return;
  if (io.channels != channels_) {
    // Not prepared for this shape: the control signal passes as it came.
    copy_aux(io);
    return;
  }
  const std::size_t ch = channels_;
  const std::size_t frames = static_cast<std::size_t>(io.frames);
  const double G = g_;
  // Trapezoidal integrator step: y is the filtered value and s moves to 2y − s. Tiny states are
  // zeroed so a decaying tail does not run in denormals.
  auto tick = [G](double x, double& s) noexcept {
    const double v = (x - s) * G;
    const double y = v + s;
    s = y + v;
    if (std::fabs(s) < 1e-25) s = 0.0;
    return y;
  };
  if (ch == 2) {
    // Both channels side by side, so their dependency chains overlap.
    double s0 = state_[0], s1 = state_[1];
    for (std::size_t f = 0; f < frames; ++f) {
      ay[2 * f] = tick(ax[2 * f], s0);
      ay[2 * f + 1] = tick(ax[2 * f + 1], s1);
    }
    state_[0] = s0;
    state_[1] = s1;
    return;
  }
  for (std::size_t c = 0; c < ch; ++c) {
    double s = state_[c];
    for (std::size_t f = 0; f < frames; ++f) {
      const std::size_t i = f * ch + c;
      ay[i] = tick(ax[i], s);
    }
    state_[c] = s;
  }
}

void OnePoleSmoother::reset() noexcept {
  for (double& s : state_) s = 0.0;
}

bool OnePoleSmoother::transfer_state_from(Node& other) noexcept {
  const auto* o = node_cast<OnePoleSmoother>(other);
  // A node of another type or channel count is refused, and this node's state is left as it was.
  if (o == nullptr || o->state_.size() != state_.size()) return false;
  std::copy(o->state_.begin(), o->state_.end(), state_.begin());
  return true;
}

}  // namespace mirel::rt::prim
