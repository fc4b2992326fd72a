#include "policy/rate.hpp"

#include <cstdlib>

namespace mirel::policy {

std::optional<Family> family_of(std::uint32_t hz) noexcept {
  for (Family f = 0; f < kBaseRate.size(); ++f) {
    // Every rate of a family is base x 2^k for k = 0..5.
    for (std::uint32_t k = 0; k <= 5; ++k) {
      if (hz == (kBaseRate[f] << k)) return f;
    }
  }
  return std::nullopt;
}

std::optional<SampleRate> SampleRate::make(std::uint32_t hz) noexcept {
  if (!family_of(hz)) return std::nullopt;
  return SampleRate(hz);
}

Family SampleRate::family() const noexcept {
  auto f = family_of(hz_);
  // A SampleRate only ever holds a table rate; anything else is a broken
  // invariant and stops the program rather than reading past the tables.
  if (!f) std::abort();
  return *f;
}

}  // namespace mirel::policy
