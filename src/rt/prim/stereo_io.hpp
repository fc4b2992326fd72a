// Small helpers shared by the stereo-image nodes (elliptical and directional
// equalisers, decorrelator, crosstalk canceller, early reflector, soundstage
// extender): the mid/side constant, range tests that refuse NaN and a pair of
// state-variable filters run side by side. Outside the two-channel case these
// nodes pass their input through (pass_main_through).
#pragma once

#include <cstddef>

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

// True when the block carries a main input and a main output.
inline bool has_main(const BlockIo& io) noexcept {
  return io.inputs[kMainBus] != nullptr && io.outputs[kMainBus] != nullptr;
}

// Two state-variable filters run side by side, one per lane (left, right),
// each lane computing exactly the steps of svf_step. Both channels share the
// arithmetic units instead of queueing behind one another.
using Lanes = double __attribute__((vector_size(16)));

struct SvfPair {
  Lanes a1{}, a2{}, a3{};

  static SvfPair from(const SvfCoeffs& left, const SvfCoeffs& right) noexcept {
    SvfPair p;
    p.a1 = Lanes{left.a1, right.a1};
    p.a2 = Lanes{left.a2, right.a2};
    p.a3 = Lanes{left.a3, right.a3};
    return p;
  }
};

struct SvfPairState {
  Lanes ic1{}, ic2{};

  SvfState lane(int i) const noexcept { return {ic1[i], ic2[i]}; }
  void set_lane(int i, const SvfState& s) noexcept {
    ic1[i] = s.ic1;
    ic2[i] = s.ic2;
  }
  void flush() noexcept {
    for (int i = 0; i < 2; ++i) {
      SvfState s = lane(i);
      s.flush();
      set_lane(i, s);
    }
  }
};

inline void svf_step(const SvfPair& c, SvfPairState& s, Lanes x, Lanes& band, Lanes& low) noexcept {
  const Lanes d = x - s.ic2;
  band = c.a1 * s.ic1 + c.a2 * d;
  low = s.ic2 + c.a2 * s.ic1 + c.a3 * d;
  s.ic1 = 2.0 * band - s.ic1;
  s.ic2 = 2.0 * low - s.ic2;
}

}  // namespace mirel::rt::prim
