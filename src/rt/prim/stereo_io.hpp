// Small helpers shared by the stereo-image nodes (elliptical and directional
// equalisers, decorrelator, crosstalk canceller, early reflector, soundstage
// extender): the mid/side constant and range tests that refuse NaN; their
// filter pairs run side by side with svf.hpp's SvfPair. Outside the
// two-channel case these nodes pass their input through (pass_main_through).
#pragma once

#include <cstddef>
#include <cstdint>

#include "rt/node.hpp"
#include "rt/prim/block.hpp"
#include "rt/prim/svf.hpp"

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

// For each frame of a two-channel block: mid and side of in, side(S) in
// place of S, and back to left and right in out (in and out may be the same).
template <class Side>
inline void map_side(const double* in, double* out, std::uint64_t frames, Side&& side) noexcept {
  for (std::uint64_t f = 0; f < frames; ++f) {
    const double l = in[2 * f], r = in[2 * f + 1];
    const double m = (l + r) * kSqrtHalf;
    const double s = side((l - r) * kSqrtHalf);
    out[2 * f] = (m + s) * kSqrtHalf;
    out[2 * f + 1] = (m - s) * kSqrtHalf;
  }
}

// True when the block carries a main input and a main output.
inline bool has_main(const BlockIo& io) noexcept {
  return io.inputs[kMainBus] != nullptr && io.outputs[kMainBus] != nullptr;
}

}  // namespace mirel::rt::prim
