// The biquad check (design plus 4096-point scan) against a naive scan that
// evaluates a direct-form transfer function with complex exponentials at the
// same 4096 frequencies.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>

#include "dsp/biquad.hpp"

using namespace mirel::dsp;

static void BM_BiquadCheck(benchmark::State& st) {
  const BiquadSpec spec{1000.0, 2.0, 6.0, BiquadShape::Bell};
  for (auto _ : st) {
    BiquadReport r;
    // Both the returned value and the report go to DoNotOptimize, so neither the design-and-scan
    // call nor its writes into r can be dropped as unused.
    benchmark::DoNotOptimize(validate(r, spec, 705600));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BiquadCheck)->Unit(benchmark::kMicrosecond);

static void BM_NaiveComplexScan(benchmark::State& st) {
  const double rate = 705600.0;
  // Bell coefficients from the same 1000, 2.0 and 6.0 as the spec: alpha is sin(w0)/(2·2), and a =
  // 10^(6/40) ≈ 1.413.
  const double w0 = 2.0 * M_PI * 1000.0 / rate, alpha = std::sin(w0) / 4.0, a = std::pow(10.0, 6.0 / 40.0);
  const double b[3] = {1 + alpha * a, -2 * std::cos(w0), 1 - alpha * a};
  const double den[3] = {1 + alpha / a, -2 * std::cos(w0), 1 - alpha / a};
  for (auto _ : st) {
    double peak = -1e300;
    for (int i = 0; i < 4096; ++i) {
      // Log-spaced from 10 Hz at i = 0 to 0.999 of Nyquist (≈ 352447 Hz) at i = 4095.
      const double f = 10.0 * std::pow(0.999 * (rate / 2.0) / 10.0, i / 4095.0);
      const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f / rate), z2 = z1 * z1;
      // Neither polynomial is divided by den[0]; the ratio is unchanged.
      const double m = std::abs((b[0] + b[1] * z1 + b[2] * z2) / (den[0] + den[1] * z1 + den[2] * z2));
      // The -1e300 start means the first dB value always becomes the peak.
      peak = std::max(peak, 20.0 * std::log10(m));
    }
    benchmark::DoNotOptimize(peak);
  }
}
BENCHMARK(BM_NaiveComplexScan)->Unit(benchmark::kMicrosecond);
