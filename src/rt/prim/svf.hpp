// The topology-preserving state-variable filter shared by the biquad nodes,
// the stereo-image nodes and the biquad checks.
#pragma once

#include <cmath>

namespace mirel::rt::prim {

// The biquad coefficient set: g = tan(pi*fc/fs) (prewarped, possibly scaled
// for shelves), k the damping (1/Q, possibly scaled), and m0, m1, m2 the
// output mix of input, band-pass and low-pass state.
struct BiquadCoeffs {
  double g = 1.0;
  double k = 1.0;
  double m0 = 1.0;
  double m1 = 0.0;
  double m2 = 0.0;

  friend bool operator==(const BiquadCoeffs&, const BiquadCoeffs&) = default;
};

// The neutral set (passes the input through unchanged).
inline constexpr BiquadCoeffs kNeutralBiquad{1.0, 1.0, 1.0, 0.0, 0.0};

// g > 0 and k > 0, all five values finite: the set runs stably.
inline bool biquad_coeffs_usable(const BiquadCoeffs& c) noexcept {
  return std::isfinite(c.g) && std::isfinite(c.k) && std::isfinite(c.m0) && std::isfinite(c.m1) &&
         std::isfinite(c.m2) && c.g > 0.0 && c.k > 0.0;
}

// Derived per-sample coefficients.
struct SvfCoeffs {
  double a1 = 0.0;
  double a2 = 0.0;
  double a3 = 0.0;
  double m0 = 1.0;
  double m1 = 0.0;
  double m2 = 0.0;

  static SvfCoeffs from(double g, double k, double m0, double m1, double m2) noexcept {
    SvfCoeffs c;
    c.a1 = 1.0 / (1.0 + g * (g + k));
    c.a2 = g * c.a1;
    c.a3 = g * c.a2;
    c.m0 = m0;
    c.m1 = m1;
    c.m2 = m2;
    return c;
  }
  static SvfCoeffs from(const BiquadCoeffs& b) noexcept { return from(b.g, b.k, b.m0, b.m1, b.m2); }
};

struct SvfState {
  double ic1 = 0.0;
  double ic2 = 0.0;

  // Keeps the filter out of denormal arithmetic after silence.
  void flush() noexcept {
    if (std::fabs(ic1) < 1e-25) ic1 = 0.0;
    if (std::fabs(ic2) < 1e-25) ic2 = 0.0;
  }
};

// One sample through the filter: updates the state and yields band and low.
inline void svf_step(const SvfCoeffs& c, SvfState& s, double x, double& band, double& low) noexcept {
  const double d = x - s.ic2;
  band = c.a1 * s.ic1 + c.a2 * d;
  low = s.ic2 + c.a2 * s.ic1 + c.a3 * d;
  s.ic1 = 2.0 * band - s.ic1;
  s.ic2 = 2.0 * low - s.ic2;
}

// One sample through the filter with its output mix m0*x + m1*band + m2*low.
inline double svf_tick(const SvfCoeffs& c, SvfState& s, double x) noexcept {
  double band, low;
  svf_step(c, s, x, band, low);
  return c.m0 * x + c.m1 * band + c.m2 * low;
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
