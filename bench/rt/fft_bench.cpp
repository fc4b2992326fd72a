// FFT adapter against a naive DFT of the same length: the ratio of the two
// times is the figure of interest.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "rt/fft.hpp"

using namespace mirel::rt;

// Builds the plan and both buffers once, outside the timed loop. The input is a slow sine, so
// every iteration transforms the same n samples into fft.bins() complex bins, and only the
// transform itself is timed. DoNotOptimize on the output pointer keeps the compiler from dropping
// the call.
static void BM_FftForward_f64(benchmark::State& st) {
  const std::size_t n = static_cast<std::size_t>(st.range(0));
  RealFft<double> fft(n);
  AlignedBuffer<double> in(n);
  AlignedBuffer<std::complex<double>> out(fft.bins());
  for (std::size_t i = 0; i < n; ++i) in[i] = std::sin(0.1 * double(i));
  for (auto _ : st) {
    fft.forward(in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
// Each size runs on its own. Dividing the matching BM_NaiveDft_f64 time at the same n by this one
// gives the speed-up.
BENCHMARK(BM_FftForward_f64)->Arg(256)->Arg(1024)->Arg(4096);

static void BM_FftForward_f32(benchmark::State& st) {
  const std::size_t n = static_cast<std::size_t>(st.range(0));
  RealFft<float> fft(n);
  AlignedBuffer<float> in(n);
  AlignedBuffer<std::complex<float>> out(fft.bins());
  for (std::size_t i = 0; i < n; ++i) in[i] = std::sin(0.1f * float(i));
  for (auto _ : st) {
    fft.forward(in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FftForward_f32)->Arg(256)->Arg(1024)->Arg(4096);

// Baseline: direct DFT with a precomputed twiddle table.
static void BM_NaiveDft_f64(benchmark::State& st) {
  const std::size_t n = static_cast<std::size_t>(st.range(0));
  std::vector<double> in(n);
  std::vector<std::complex<double>> tw(n), out(n / 2 + 1);
  for (std::size_t i = 0; i < n; ++i) {
    in[i] = std::sin(0.1 * double(i));
    double a = -2.0 * std::numbers::pi * double(i) / double(n);
    tw[i] = {std::cos(a), std::sin(a)};
  }
  for (auto _ : st) {
    // Only bins 0..n/2 are summed, matching the n/2+1 outputs of a real transform (129 bins for n
    // = 256). The cost is therefore (n/2+1)·n complex multiply-adds, about 8.4 million for n =
    // 4096.
    for (std::size_t k = 0; k <= n / 2; ++k) {
      std::complex<double> s = 0;
      // The index (k*t) % n folds every angle back into the single table of n twiddles. For
      // example, with n = 256, k = 3 and t = 100, the product 300 maps to tw[44].
      for (std::size_t t = 0; t < n; ++t) s += in[t] * tw[(k * t) % n];
      out[k] = s;
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_NaiveDft_f64)->Arg(256)->Arg(1024)->Arg(4096);
