// Stereo test signals for the soundstage analyzer: seeded noise and tones
// with a chosen pan, delay and polarity, interleaved.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "noise.hpp"

namespace mirel::test {

// Deterministic white noise in [-1, 1).
inline std::vector<float> noise(std::size_t n, std::uint32_t seed = 12345) {
  std::vector<float> x(n);
  std::uint32_t s = seed;
  for (auto& v : x) v = static_cast<float>(lcg_next(s));
  return x;
}

// Interleaves a mono source: left = gl * x[n - delay_of(n)], right = gr * x[n].
// A negative gain inverts that channel. The source is padded in front so the
// delayed reads stay inside it.
inline std::vector<float> stereo(const std::vector<float>& x, std::size_t frames, float gl, float gr,
                                 const std::function<long(std::size_t)>& delay_of, std::size_t pad = 2048) {
  std::vector<float> out(2 * frames);
  for (std::size_t n = 0; n < frames; ++n) {
    const long d = delay_of(n);
    out[2 * n] = gl * x[static_cast<std::size_t>(static_cast<long>(n + pad) - d)];
    out[2 * n + 1] = gr * x[n + pad];
  }
  return out;
}

inline std::vector<float> stereo(const std::vector<float>& x, std::size_t frames, float gl, float gr, long delay = 0) {
  return stereo(x, frames, gl, gr, [delay](std::size_t) { return delay; });
}

// A sine of the given frequency in both channels with gains gl and gr.
inline std::vector<float> tone(double hz, double rate, std::size_t frames, float gl, float gr) {
  std::vector<float> out(2 * frames);
  for (std::size_t n = 0; n < frames; ++n) {
    const float v = static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(n) / rate));
    out[2 * n] = gl * v;
    out[2 * n + 1] = gr * v;
  }
  return out;
}

}  // namespace mirel::test
