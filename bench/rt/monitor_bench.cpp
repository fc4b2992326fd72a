// The exit path's meters and monitors against plain baselines in the same
// run: the spectrum analyzer against the bare transforms it must make, the
// output stage against a naive 145-tap direct 4x interpolator doing the
// true-peak part alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "rt/exitmon.hpp"
#include "rt/fft.hpp"
#include "rt/output.hpp"
#include "rt/spectrum.hpp"

using namespace mirel::rt;

namespace {

constexpr std::uint32_t kSpectrumRate = 1536000;
constexpr std::size_t kBlock = 4096;

std::vector<float> stereo_f32(std::size_t frames, std::uint32_t rate) {
  std::vector<float> v(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    v[2 * i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 997.0 * t));
    v[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1499.0 * t));
  }
  return v;
}

std::vector<double> stereo_f64(std::size_t frames, std::uint32_t rate) {
  const auto f = stereo_f32(frames, rate);
  std::vector<double> v(f.begin(), f.end());
  for (double& x : v) x *= 2.4;  // hot: the limiter works
  return v;
}

// "audio_x": seconds of audio handled per second of CPU; a load of 3 % of a
// core is audio_x = 33.
void audio_rate(benchmark::State& st, std::size_t frames, std::uint32_t rate) {
  st.counters["audio_x"] =
      benchmark::Counter(static_cast<double>(frames) / rate, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

static void BM_SpectrumObserve_1536k(benchmark::State& st) {
  auto a = SpectrumAnalyzer::make(kSpectrumRate);
  a->set_enabled(true);
  const auto x = stereo_f32(kBlock, kSpectrumRate);
  for (auto _ : st) benchmark::DoNotOptimize(a->observe(x));
  audio_rate(st, kBlock, kSpectrumRate);
}
BENCHMARK(BM_SpectrumObserve_1536k);

// Baseline: only the two 32768-point transforms that every N/2 frames need,
// spread over the same block of audio.
static void BM_SpectrumBareTransforms_1536k(benchmark::State& st) {
  const std::size_t n = SpectrumAnalyzer::fft_size_for(kSpectrumRate);
  RealFft<double> fft(n);
  AlignedBuffer<double> in(n);
  AlignedBuffer<std::complex<double>> out(fft.bins());
  for (std::size_t i = 0; i < n; ++i) in[i] = std::sin(0.01 * double(i));
  std::size_t due = 0;
  for (auto _ : st) {
    due += kBlock;
    while (due >= n / 2) {
      due -= n / 2;
      fft.forward(in.data(), out.data());
      fft.forward(in.data(), out.data());
    }
    benchmark::DoNotOptimize(out.data());
  }
  audio_rate(st, kBlock, kSpectrumRate);
}
BENCHMARK(BM_SpectrumBareTransforms_1536k);

static void BM_ExitMonitorFeed_1536k(benchmark::State& st) {
  auto m = ExitMonitor::make(kSpectrumRate, MonitorBand{0x1p-23, 24000.0, -100.0, -41.1, 48000});
  const auto x = stereo_f32(kBlock, kSpectrumRate);
  for (auto _ : st) benchmark::DoNotOptimize(m->feed(x));
  audio_rate(st, kBlock, kSpectrumRate);
}
BENCHMARK(BM_ExitMonitorFeed_1536k);

static void BM_OutputStage_192k(benchmark::State& st) {
  OutputStageSettings s;
  s.headroom = Headroom::Auto;
  s.depth = OutputDepth::Int24;
  s.dither = OutputDither::Tpdf;
  auto stage = OutputStage::build(s, 192000).value();
  const auto x = stereo_f64(kBlock, 192000);
  std::vector<double> buf(x.size());
  for (auto _ : st) {
    std::copy(x.begin(), x.end(), buf.begin());
    stage.process(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  audio_rate(st, kBlock, 192000);
}
BENCHMARK(BM_OutputStage_192k);

// Baseline: the true peak alone by direct convolution of the zero-stuffed
// signal with all 145 taps for every one of the four output phases.
static void BM_NaiveTruePeak145_192k(benchmark::State& st) {
  const auto h = design_true_peak_taps(192000).value();
  const std::size_t taps = h.size();
  const auto x = stereo_f64(kBlock, 192000);
  std::vector<double> buf(x.size());
  std::vector<double> stuffed[2];
  for (auto& s : stuffed) s.assign(taps + 4 * kBlock, 0.0);
  for (auto _ : st) {
    std::copy(x.begin(), x.end(), buf.begin());
    double peak = 0.0;
    for (std::size_t c = 0; c < 2; ++c) {
      auto& z = stuffed[c];
      std::copy(z.end() - static_cast<std::ptrdiff_t>(taps), z.end(), z.begin());  // carry the tail
      std::fill(z.begin() + static_cast<std::ptrdiff_t>(taps), z.end(), 0.0);
      for (std::size_t f = 0; f < kBlock; ++f) z[taps + 4 * f] = buf[2 * f + c];
      for (std::size_t i = taps; i < z.size(); ++i) {
        double acc = 0.0;
        for (std::size_t k = 0; k < taps; ++k) acc += h[k] * z[i - k];
        peak = std::max(peak, std::fabs(acc));
      }
    }
    benchmark::DoNotOptimize(peak);
  }
  audio_rate(st, kBlock, 192000);
}
BENCHMARK(BM_NaiveTruePeak145_192k);
