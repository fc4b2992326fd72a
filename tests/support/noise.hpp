// A repeatable test signal: uniform noise in [-0.5, 0.5) from a 32-bit
// linear congruential generator, the same sequence for the same seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mirel::test {

inline std::vector<double> noise(std::size_t n, std::uint32_t seed = 1) {
  std::vector<double> v(n);
  std::uint32_t s = seed;
  for (double& x : v) {
    s = s * 1664525u + 1013904223u;
    x = (static_cast<double>(s >> 8) / 8388608.0 - 1.0) * 0.5;
  }
  return v;
}

}  // namespace mirel::test
