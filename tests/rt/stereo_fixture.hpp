// Helpers for driving the stereo-image nodes in tests: run an interleaved
// signal through a prepared node block by block, and make simple signals.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "rt/node.hpp"
#include "rt/param.hpp"

namespace mirel::test {

// Runs `in` (interleaved, `channels` per frame) through `node` in blocks of
// `block` frames and returns the output.
inline std::vector<double> run_node(rt::Node& node, const std::vector<double>& in,
                                    std::uint16_t channels, std::uint32_t rate,
                                    std::size_t block = 512) {
  static const rt::ParamBlock params;
  std::vector<double> out(in.size(), -99.0);
  const std::size_t frames = in.size() / channels;
  for (std::size_t f = 0; f < frames; f += block) {
    const std::size_t n = std::min(block, frames - f);
    rt::BlockIo io;
    io.inputs[0] = in.data() + f * channels;
    io.outputs[0] = out.data() + f * channels;
    io.frames = n;
    io.rate = rate;
    io.channels = channels;
    node.process(rt::ProcessCtx{params, n, f, rate}, io);
  }
  return out;
}

// Interleaved stereo from two channel functions of the frame index.
template <class FL, class FR>
std::vector<double> stereo(std::size_t frames, FL left, FR right) {
  std::vector<double> v(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    v[2 * i] = left(i);
    v[2 * i + 1] = right(i);
  }
  return v;
}

inline std::vector<double> noise(std::size_t n, unsigned seed, double amp = 0.5) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(-amp, amp);
  std::vector<double> v(n);
  for (double& x : v) x = d(gen);
  return v;
}

inline double sine(double hz, double rate, std::size_t i, double phase = 0.0) {
  return std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate + phase);
}

// RMS of one channel of an interleaved stereo signal over frames [from, to).
inline double rms(const std::vector<double>& v, int ch, std::size_t from, std::size_t to) {
  double s = 0.0;
  for (std::size_t i = from; i < to; ++i) s += v[2 * i + ch] * v[2 * i + ch];
  return std::sqrt(s / static_cast<double>(to - from));
}

}  // namespace mirel::test
