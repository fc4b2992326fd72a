// Shared pieces of the level-calibrated nodes: the reference level, the
// compensation-table lookup and the per-frame glide of a drive or gain.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace mirel::rt::prim {

// Peak of a sine whose RMS is 0.1 (-20 dBFS RMS): the level at which the
// shapers are compensated and above which signal gain starts to act.
inline constexpr double kReferencePeak = 0.1414213562373095;
inline constexpr double kReferenceRms = 0.1;

// Linear interpolation in a table at position p (p >= 0, already clamped).
// Past the last pair the last entry holds; an empty table gives 1.
inline double table_lookup(const std::vector<double>& table, double p) noexcept {
  if (table.empty()) return 1.0;
  const double ef = std::floor(p);
  const std::size_t e = ef <= 0.0 ? 0 : static_cast<std::size_t>(ef);
  if (e + 1 < table.size()) {
    const double f = p - static_cast<double>(e);
    return (1.0 - f) * table[e] + f * table[e + 1];
  }
  return table.back();
}

// One step of the 10 ms one-pole that glides a drive or compensation value
// towards its target, snapping once it is within 1e-12. For values well
// above 1 (a drive of 251 at 48 dB) the step falls below half an ulp while
// the gap is still above 1e-12, so the glide would stall short of its
// target for good; a step that no longer moves the value snaps as well.
inline double glide_step(double current, double target, double coeff) noexcept {
  if (std::fabs(target - current) <= 1e-12) return target;
  const double next = current + coeff * (target - current);
  return next == current ? target : next;
}

// Whether a glide has landed (the per-block steady-state test).
inline bool glide_settled(double current, double target) noexcept {
  return std::fabs(target - current) <= 1e-12;
}

// The coefficient of that one-pole at `rate`: 1 - exp(-1/(0.01*rate)).
inline double glide_coefficient(double rate) noexcept {
  return 1.0 - std::exp(-1.0 / (0.01 * rate));
}

}  // namespace mirel::rt::prim
