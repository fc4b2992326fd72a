// Repeatable test noise from one 32-bit linear congruential generator: the
// same sequence for the same seed in every test that uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mirel::test {

// Advances the generator state and returns the next value, in [-1, 1).
inline double lcg_next(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
}

// Uniform noise in [-0.5, 0.5).
inline std::vector<double> white_noise(std::size_t n, std::uint32_t seed = 1) {
  std::vector<double> v(n);
  std::uint32_t s = seed;
  for (double& x : v) x = lcg_next(s) * 0.5;
  return v;
}

}  // namespace mirel::test
