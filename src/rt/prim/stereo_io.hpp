// Small helpers shared by the stereo-image nodes (elliptical and directional
// equalisers, decorrelator, crosstalk canceller, early reflector, soundstage
// extender): the mid/side constant, range tests that refuse NaN, and the
// pass-through these nodes fall back on outside the two-channel case.
#pragma once

#include <cstddef>
#include <cstring>

#include "rt/node.hpp"

namespace mirel::rt::prim {

// sqrt(1/2): M = (L + R)*k, S = (L - R)*k and back L = (M + S)*k, R = (M - S)*k.
inline constexpr double kSqrtHalf = 0.7071067811865476;

// Spherical-head constant: radius 0.0875 m over 343 m/s, in seconds.
inline constexpr double kHeadRadiusOverC = 0.0002551020408163265;

// True when lo <= x <= hi; NaN is outside every range.
inline bool within(double x, double lo, double hi) noexcept { return x >= lo && x <= hi; }

// True when 0 < f < rate/2; NaN is outside.
inline bool below_nyquist(double f, std::uint32_t rate) noexcept {
  return f > 0.0 && f < 0.5 * static_cast<double>(rate);
}

// True when the block carries a main input and a main output.
inline bool has_main(const BlockIo& io) noexcept {
  return io.inputs[kMainBus] != nullptr && io.outputs[kMainBus] != nullptr;
}

// Copies the main input to the main output (no-op when they are one buffer).
inline void copy_main(BlockIo& io) noexcept {
  if (!has_main(io)) return;
  const double* in = io.inputs[kMainBus];
  double* out = io.outputs[kMainBus];
  if (in != out && io.samples() != 0) std::memmove(out, in, io.samples() * sizeof(double));
}

}  // namespace mirel::rt::prim
