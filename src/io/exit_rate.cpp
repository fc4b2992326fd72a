/*
 * Carries a requested exit rate into the entry rate's family by keeping its power-of-two distance
 * from its own family's internal rate.
 */
#include "io/exit_rate.hpp"

#include <algorithm>
#include <bit>

#include "policy/rate.hpp"

namespace mirel::io {

Result<std::uint32_t, IoError> resolve_exit_rate(std::uint32_t entry_rate, std::optional<std::uint32_t> requested) {
  if (!requested) return entry_rate;
  const std::uint32_t target = *requested;
  const auto target_family = policy::family_of(target);
  if (!target_family) return Err(IoError::unknown_rate_family(target));
  const auto entry_family = policy::family_of(entry_rate);
  if (!entry_family) return entry_rate;

  // Every table rate is its family's internal rate times a power of two.
  const std::uint32_t target_internal = policy::internal_rate(*target_family);
  const bool up = target >= target_internal;
  const std::uint32_t quotient = up ? target / target_internal : target_internal / target;
  if (quotient == 0) return entry_rate;
  // For a power-of-two quotient, the count of trailing zeros is its exponent: a quotient of 32
  // gives k = 5.
  const int k = std::countr_zero(quotient);

  const std::uint64_t internal = policy::internal_rate(*entry_family);
  const std::uint64_t candidate = up ? internal << k : internal >> k;
  // A shift past 32 bits, or a candidate that is not a table rate, keeps the entry rate.
  if (candidate > UINT32_MAX) return entry_rate;
  const auto c = static_cast<std::uint32_t>(candidate);
  if (!policy::family_of(c)) return entry_rate;
  return std::max(entry_rate, c);
}

}  // namespace mirel::io
