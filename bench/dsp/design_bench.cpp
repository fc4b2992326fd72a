// Cost of the FIR and resampling-stage designs. Each figure has a baseline in
// the same run:
//  - Kaiser design: a naive windowed sinc (every tap, library Bessel function);
//  - minimum phase: a single forward transform of the same FFT length (the
//    conversion needs four);
//  - stage design: the bare windowed-sinc design of the same length (the
//    ratio is the cost of gain normalisation and the checks).
// peak_rss_MB is the process's peak resident size after the run: run one
// benchmark alone (--benchmark_filter) to read its own peak.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "dsp/firdesign.hpp"
#include "dsp/resample.hpp"
#include "rt/fft.hpp"

using namespace mirel::dsp;

namespace {

constexpr double kBeta120 = 0.1102 * (120 - 8.7);
const std::vector<Band> kLowPass{{0, 22050}};

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

std::vector<double> naive_kaiser_lowpass(std::size_t n, double rate, double hi, double beta) {
  std::vector<double> h(n);
  const double c = double(n - 1) / 2.0, a = 2.0 * hi / rate;
  const double i0b = std::cyl_bessel_i(0.0, beta);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = a * (double(i) - c);
    const double s = std::fabs(t) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
    const double r = n > 1 ? 2.0 * double(i) / double(n - 1) - 1.0 : 0.0;
    h[i] = a * s * std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(1.0 - r * r, 0.0))) / i0b;
    sum += h[i];
  }
  for (double& v : h) v /= sum;
  return h;
}

}  // namespace

static void BM_KaiserDesign(benchmark::State& st) {
  const auto n = std::uint64_t(st.range(0));
  for (auto _ : st) {
    auto r = design_bands(705600, n, kLowPass, FirWindow::kaiser(kBeta120), FirPhase::linear);
    benchmark::DoNotOptimize(r.value().data());
  }
  st.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_KaiserDesign)->Arg(1345)->Arg(1048575)->Unit(benchmark::kMillisecond);

static void BM_KaiserDesign_NaiveBaseline(benchmark::State& st) {
  const auto n = std::size_t(st.range(0));
  for (auto _ : st) {
    auto h = naive_kaiser_lowpass(n, 705600, 22050, kBeta120);
    benchmark::DoNotOptimize(h.data());
  }
}
BENCHMARK(BM_KaiserDesign_NaiveBaseline)->Arg(1345)->Arg(1048575)->Unit(benchmark::kMillisecond);

static void BM_MinimumPhase(benchmark::State& st) {
  const auto n = std::uint64_t(st.range(0));
  auto lin = design_bands(705600, n, kLowPass, FirWindow::kaiser(kBeta120), FirPhase::linear).value();
  for (auto _ : st) {
    auto r = to_minimum_phase(lin);
    benchmark::DoNotOptimize(r.value().data());
  }
  st.counters["fft_size"] = double(minimum_phase_fft_size(n));
  st.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_MinimumPhase)->Arg(1344)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

static void BM_MinimumPhase_OneFftBaseline(benchmark::State& st) {
  const std::size_t m = minimum_phase_fft_size(std::size_t(st.range(0)));
  mirel::rt::RealFft<double> fft(m);
  mirel::rt::AlignedBuffer<double> in(m);
  mirel::rt::AlignedBuffer<std::complex<double>> out(fft.bins());
  for (std::size_t i = 0; i < m; ++i) in[i] = std::sin(0.001 * double(i));
  for (auto _ : st) {
    fft.forward(in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MinimumPhase_OneFftBaseline)->Arg(1344)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Stage designs: the default entry stage, the longest linear-phase kernel a
// factor of 16 allows, and a 2^20-tap minimum-phase stage.
static void stage(benchmark::State& st, const ResampleDesign& d) {
  const StageSpec spec{16, 44100, 44100, 705600};
  std::size_t n = 0;
  for (auto _ : st) {
    auto r = design_stage(d, spec, kEntryStage);
    if (!r.ok()) {
      st.SkipWithError("design refused");
      return;
    }
    n = r->taps.size();
    benchmark::DoNotOptimize(r->taps.data());
  }
  st.counters["taps"] = double(n);
  st.counters["peak_rss_MB"] = peak_rss_mb();
}

static void BM_Stage_Default(benchmark::State& st) { stage(st, ResampleDesign{}); }
BENCHMARK(BM_Stage_Default)->Unit(benchmark::kMillisecond);

static void BM_Stage_FixedLinear1048545(benchmark::State& st) {
  ResampleDesign d;
  d.taps = TapsChoice::fixed(1048545);
  stage(st, d);
}
BENCHMARK(BM_Stage_FixedLinear1048545)->Unit(benchmark::kMillisecond);

static void BM_Stage_MinimumPhase1048576(benchmark::State& st) {
  ResampleDesign d;
  d.phase = FirPhase::minimum;
  d.taps = TapsChoice::fixed(1048576);
  stage(st, d);
}
BENCHMARK(BM_Stage_MinimumPhase1048576)->Unit(benchmark::kMillisecond);

// Baseline for the stage figures: the bare design of the same length.
static void BM_Stage_BareDesignBaseline(benchmark::State& st) {
  const auto n = std::uint64_t(st.range(0));
  const auto phase = st.range(1) ? FirPhase::minimum : FirPhase::linear;
  for (auto _ : st) {
    auto r = design_bands(705600, n, kLowPass, FirWindow::kaiser(kBeta120), phase);
    benchmark::DoNotOptimize(r.value().data());
  }
}
BENCHMARK(BM_Stage_BareDesignBaseline)
    ->Args({1345, 0})
    ->Args({1048545, 0})
    ->Args({1048576, 1})
    ->Unit(benchmark::kMillisecond);
