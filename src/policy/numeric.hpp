// Small numeric helpers whose NaN behaviour is explicit (std::clamp passes NaN
// through and is undefined for lo > hi).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace mirel::policy {

// Clamp into [lo, hi]; NaN gives nan_value. Requires lo <= hi.
inline double clamp_or(double x, double lo, double hi, double nan_value) noexcept {
  if (std::isnan(x)) return nan_value;
  return x < lo ? lo : (x > hi ? hi : x);
}

// Clamp into [lo, hi]; NaN stays NaN.
inline double clamp_keep_nan(double x, double lo, double hi) noexcept {
  if (std::isnan(x)) return x;
  return x < lo ? lo : (x > hi ? hi : x);
}

// Saturating add for unsigned counters.
template <class U>
inline U sat_add(U a, U b) noexcept {
  U r = static_cast<U>(a + b);
  return r < a ? std::numeric_limits<U>::max() : r;
}

// Saturating multiply; nullopt-free form: returns false on overflow.
inline bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept {
  return !__builtin_mul_overflow(a, b, &out);
}

}  // namespace mirel::policy
