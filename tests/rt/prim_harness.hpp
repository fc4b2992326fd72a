// Running a single node the way a section does: the auxiliary output is
// pre-filled with the auxiliary input before the node runs.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "rt/fft.hpp"
#include "rt/node.hpp"
#include "rt/param.hpp"

namespace mirel::test {

struct Bus {
  std::vector<double> main;
  std::vector<double> aux;
};

// Processes `in` (interleaved, `ch` channels) through `node` in blocks of
// `block` frames; returns the main and auxiliary outputs.
inline Bus run_node(rt::Node& node, const Bus& in, std::uint16_t ch, std::uint32_t rate,
                    const rt::ParamBlock& params, std::size_t block = 512) {
  Bus out;
  out.main.assign(in.main.size(), -7.0);
  out.aux = in.aux;  // the section's pre-fill
  const std::size_t frames = in.main.size() / ch;
  for (std::size_t f0 = 0; f0 < frames; f0 += block) {
    const std::size_t n = std::min(block, frames - f0);
    rt::BlockIo io;
    io.inputs[0] = in.main.data() + f0 * ch;
    io.outputs[0] = out.main.data() + f0 * ch;
    if (!in.aux.empty()) {
      io.inputs[1] = in.aux.data() + f0 * ch;
      io.outputs[1] = out.aux.data() + f0 * ch;
    }
    io.frames = n;
    io.rate = rate;
    io.channels = ch;
    rt::ProcessCtx ctx{params, n, f0, rate};
    node.process(ctx, io);
  }
  return out;
}

// `periods` whole cycles of a sine of peak `peak` in `n` samples.
inline std::vector<double> sine(std::size_t n, std::size_t periods, double peak) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = peak * std::sin(2.0 * std::numbers::pi * double(periods) * double(i) / double(n));
  return x;
}

// Amplitude of each bin of a real signal (DC signed, others 2|X|/N).
struct Spectrum {
  std::vector<std::complex<double>> bins;
  std::size_t n;
  double dc() const { return bins[0].real() / double(n); }
  double amp(std::size_t b) const { return 2.0 * std::abs(bins[b]) / double(n); }
};
inline Spectrum spectrum(const std::vector<double>& x) {
  rt::RealFft<double> fft(x.size());
  return {fft.forward(std::span<const double>(x)), x.size()};
}

inline double ac_rms(const double* x, std::size_t n) {
  double s = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    s += x[i];
    s2 += x[i] * x[i];
  }
  const double m = s / double(n);
  return std::sqrt(std::max(s2 / double(n) - m * m, 0.0));
}

}  // namespace mirel::test
