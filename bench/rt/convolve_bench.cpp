// The partitioned convolver against its baselines, each pair timed in the
// same benchmark (interleaved, per-thread CPU time) so the figures of
// interest are ratios:
//   SessionPair        44.1 kHz -> 705.6 kHz -> 44.1 kHz, stereo, 1345 taps:
//                      real-time factor (audio seconds per CPU second) and
//                      the share of one core; against the resampling
//                      library's high-quality preset doing the same, for
//                      both families (48 kHz: 769 taps) and three blocks.
//   SessionPairBuild   building that pair of stages (session open, swap).
//   VsDirectFir        plain convolver vs a direct-form FIR of the same kernel.
//   UpsampleVsPlain    upsampling mode vs a plain convolver on the
//                      zero-stuffed signal.
//   DecimateVsPlain    decimating mode vs plain filtering then discarding.
//   UpsampleBlock      cost of one upsampling block per channel (ratio 16,
//                      256 input frames, partition 4096) at 4096 and 262144
//                      taps, next to the CPU cost model's prediction with its
//                      built-in coefficients.
//   CostModelFit       the same two figures turned into the model's FFT and
//                      multiply-accumulate coefficients, as start-up does.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "rt/convolve.hpp"

#ifdef MIREL_HAVE_SOXR
#include <soxr.h>
#endif

using namespace mirel::rt;
using mirel::policy::Precision;

namespace {

double cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// Blackman-windowed sinc low-pass, cutoff fc (fraction of the rate), gain g.
std::vector<double> lowpass(std::size_t taps, double fc, double g) {
  std::vector<double> h(taps);
  const double mid = double(taps - 1) / 2.0;
  for (std::size_t i = 0; i < taps; ++i) {
    const double t = double(i) - mid;
    const double x = 2.0 * std::numbers::pi * fc * t;
    const double sinc = t == 0.0 ? 2.0 * fc : std::sin(x) / (std::numbers::pi * t);
    const double w = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(taps - 1)) +
                     0.08 * std::cos(4.0 * std::numbers::pi * double(i) / double(taps - 1));
    h[i] = g * sinc * w;
  }
  return h;
}

std::vector<double> noise(std::size_t n) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  std::vector<double> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

Precision prec(const benchmark::State& st) { return st.range(0) == 64 ? Precision::F64 : Precision::F32; }

constexpr double kLowRate = 44100.0;
constexpr std::uint64_t kRatio = 16;
constexpr std::size_t kSessionTaps = 1345;

// ---------------------------------------------------------------------------

// Args: precision (64/32), capture block B.
void BM_SessionPair(benchmark::State& st) {
  const std::size_t b = std::size_t(st.range(1));
  const std::size_t h = b * kRatio;
  auto up = Upsampler::make(lowpass(kSessionTaps, 0.5 / 16 * 0.95, 16.0), 672, kRatio, 2, b, prec(st));
  auto dn = Decimator::make(lowpass(kSessionTaps, 0.5 / 16 * 0.95, 1.0), 672, kRatio, 2, h, prec(st));
  if (!up.ok() || !dn.ok()) {
    st.SkipWithError("build failed");
    return;
  }
  const auto in = noise(b * 2);
  std::vector<double> mid(h * 2), out(b * 2);
  for (auto _ : st) {
    up->process_upsample(in, mid);
    dn->process_decimate(mid, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Audio seconds per CPU second.
  st.counters["rtf"] = benchmark::Counter(double(b) / kLowRate, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SessionPair)->ArgsProduct({{64, 32}, {256, 1024}})->ArgNames({"f", "B"});

#ifdef MIREL_HAVE_SOXR
// Same pair against the resampling library ("high quality"), interleaved.
// Args: precision, capture block, family (44 or 48: the entry rate and the
// default stage's tap count of that family).
void BM_SessionPairVsLibrary(benchmark::State& st) {
  const std::size_t b = std::size_t(st.range(1));
  const std::size_t h = b * kRatio;
  const bool f64 = prec(st) == Precision::F64;
  const bool fam48 = st.range(2) == 48;
  const double kLowRate = fam48 ? 48000.0 : 44100.0;
  const std::size_t taps = fam48 ? 769 : kSessionTaps;
  const std::uint32_t lat = std::uint32_t(taps / 2);
  auto up = Upsampler::make(lowpass(taps, 0.5 / 16 * 0.95, 16.0), lat, kRatio, 2, b, prec(st));
  auto dn = Decimator::make(lowpass(taps, 0.5 / 16 * 0.95, 1.0), lat, kRatio, 2, h, prec(st));
  soxr_io_spec_t io = soxr_io_spec(f64 ? SOXR_FLOAT64_I : SOXR_FLOAT32_I, f64 ? SOXR_FLOAT64_I : SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t e1 = nullptr, e2 = nullptr;
  soxr_t sup = soxr_create(kLowRate, kLowRate * kRatio, 2, &e1, &io, &q, nullptr);
  soxr_t sdn = soxr_create(kLowRate * kRatio, kLowRate, 2, &e2, &io, &q, nullptr);
  if (!up.ok() || !dn.ok() || e1 || e2) {
    st.SkipWithError("build failed");
    return;
  }
  const auto in = noise(b * 2);
  std::vector<float> in32(in.begin(), in.end());
  std::vector<double> mid(h * 2), out(b * 2);
  std::vector<double> lmid(h * 4), lout(b * 4);
  std::vector<float> lmid32(h * 4), lout32(b * 4);
  double ours = 0, lib = 0;
  std::size_t lib_frames = 0;
  for (auto _ : st) {
    const double t0 = cpu_ns();
    up->process_upsample(in, mid);
    dn->process_decimate(mid, out);
    const double t1 = cpu_ns();
    std::size_t idone = 0, odone = 0, idone2 = 0, odone2 = 0;
    if (f64) {
      soxr_process(sup, in.data(), b, &idone, lmid.data(), h * 2, &odone);
      soxr_process(sdn, lmid.data(), odone, &idone2, lout.data(), b * 2, &odone2);
    } else {
      soxr_process(sup, in32.data(), b, &idone, lmid32.data(), h * 2, &odone);
      soxr_process(sdn, lmid32.data(), odone, &idone2, lout32.data(), b * 2, &odone2);
    }
    const double t2 = cpu_ns();
    lib_frames += idone;
    ours += t1 - t0;
    lib += t2 - t1;
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(lout.data());
  }
  soxr_delete(sup);
  soxr_delete(sdn);
  const double audio = double(st.iterations()) * double(b) / kLowRate;
  st.counters["ours_rtf"] = audio / (ours * 1e-9);
  st.counters["lib_rtf"] = double(lib_frames) / kLowRate / (lib * 1e-9);
  st.counters["speedup"] = (lib / double(std::max<std::size_t>(lib_frames, 1))) / (ours / (double(st.iterations()) * double(b)));
}
BENCHMARK(BM_SessionPairVsLibrary)
    ->ArgsProduct({{64, 32}, {256, 512, 1024}, {44, 48}})
    ->ArgNames({"f", "B", "fam"});
#endif

// What a session open or a resample swap pays for the pair of stages:
// building the entry upsampler and the exit decimator (transform plans
// already cached, as after the first open). Args: precision, capture block,
// family. Time per pair, and the first build's CPU time.
void BM_SessionPairBuild(benchmark::State& st) {
  const std::size_t b = std::size_t(st.range(1));
  const bool fam48 = st.range(2) == 48;
  const std::size_t taps = fam48 ? 769 : kSessionTaps;
  const auto hu = lowpass(taps, 0.5 / 16 * 0.95, 16.0), hd = lowpass(taps, 0.5 / 16 * 0.95, 1.0);
  {
    // The first build in the process plans the transforms (when no earlier
    // benchmark planned the same lengths).
    const double t0 = cpu_ns();
    auto up = Upsampler::make(hu, std::uint32_t(taps / 2), kRatio, 2, b, prec(st));
    auto dn = Decimator::make(hd, std::uint32_t(taps / 2), kRatio, 2, b * kRatio, prec(st));
    st.counters["first_us"] = (cpu_ns() - t0) * 1e-3;
    benchmark::DoNotOptimize(up);
    benchmark::DoNotOptimize(dn);
  }
  for (auto _ : st) {
    auto up = Upsampler::make(hu, std::uint32_t(taps / 2), kRatio, 2, b, prec(st));
    auto dn = Decimator::make(hd, std::uint32_t(taps / 2), kRatio, 2, b * kRatio, prec(st));
    if (!up.ok() || !dn.ok()) {
      st.SkipWithError("build failed");
      return;
    }
    benchmark::DoNotOptimize(up);
    benchmark::DoNotOptimize(dn);
  }
}
BENCHMARK(BM_SessionPairBuild)
    ->ArgsProduct({{64, 32}, {256, 1024}, {44, 48}})
    ->ArgNames({"f", "B", "fam"})
    ->Unit(benchmark::kMicrosecond);

// Plain convolver vs direct-form FIR (doubled history, one dot product per
// output sample), stereo, block = partition = 4096. Arg: taps.
void BM_VsDirectFir(benchmark::State& st) {
  const std::size_t taps = std::size_t(st.range(0));
  const std::size_t n = 4096;
  const auto h = lowpass(taps, 0.2, 1.0);
  auto conv = PartitionedConvolver::make_plain(h, n, Precision::F64);
  if (!conv.ok() || !conv->prepare(2, n).ok()) {
    st.SkipWithError("build failed");
    return;
  }
  const auto in = noise(n * 2);
  std::vector<double> out(n * 2), out2(n * 2);
  // Direct form: per channel a doubled history so each dot product reads one
  // contiguous stretch (reversed kernel).
  std::vector<double> rev(h.rbegin(), h.rend());
  std::vector<double> hist(2 * (taps + n), 0.0);
  double ours = 0, base = 0;
  for (auto _ : st) {
    const double t0 = cpu_ns();
    conv->process(in, out);
    const double t1 = cpu_ns();
    for (std::size_t c = 0; c < 2; ++c) {
      double* hc = hist.data() + c * (taps + n);
      std::copy(hc + n, hc + n + taps - 1, hc);  // keep the last taps-1 samples
      for (std::size_t f = 0; f < n; ++f) hc[taps - 1 + f] = in[2 * f + c];
      for (std::size_t f = 0; f < n; ++f) {
        const double* x = hc + f;
        double s = 0.0;
        for (std::size_t j = 0; j < taps; ++j) s += rev[j] * x[j];
        out2[2 * f + c] = s;
      }
    }
    const double t2 = cpu_ns();
    ours += t1 - t0;
    base += t2 - t1;
    benchmark::DoNotOptimize(out2.data());
  }
  st.counters["ours_us_per_block"] = ours / double(st.iterations()) * 1e-3;
  st.counters["direct_us_per_block"] = base / double(st.iterations()) * 1e-3;
  st.counters["speedup"] = base / ours;
}
BENCHMARK(BM_VsDirectFir)->Arg(1345)->Arg(4096)->Unit(benchmark::kMillisecond);

// Upsampling mode vs a plain convolver at the high rate on the zero-stuffed
// block (zero-stuffing not counted). Args: precision, B.
void BM_UpsampleVsPlain(benchmark::State& st) {
  const std::size_t b = std::size_t(st.range(1));
  const std::size_t p = b * kRatio;
  const auto h = lowpass(kSessionTaps, 0.5 / 16 * 0.95, 16.0);
  auto up = Upsampler::make(h, 0, kRatio, 2, b, prec(st));
  auto plain = PartitionedConvolver::make_plain(h, p, prec(st));
  if (!up.ok() || !plain.ok() || !plain->prepare(2, p).ok()) {
    st.SkipWithError("build failed");
    return;
  }
  const auto in = noise(b * 2);
  std::vector<double> stuffed(p * 2, 0.0);
  for (std::size_t f = 0; f < b; ++f) {
    stuffed[2 * f * kRatio] = in[2 * f];
    stuffed[2 * f * kRatio + 1] = in[2 * f + 1];
  }
  std::vector<double> out(p * 2), out2(p * 2);
  double ours = 0, base = 0;
  for (auto _ : st) {
    const double t0 = cpu_ns();
    for (int k = 0; k < 8; ++k) up->process_upsample(in, out);
    const double t1 = cpu_ns();
    for (int k = 0; k < 8; ++k) plain->process(stuffed, out2);
    const double t2 = cpu_ns();
    ours += t1 - t0;
    base += t2 - t1;
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(out2.data());
  }
  st.counters["speedup"] = base / ours;
}
BENCHMARK(BM_UpsampleVsPlain)->ArgsProduct({{64, 32}, {256}})->ArgNames({"f", "B"});

// Decimating mode vs a plain convolver at the high rate followed by keeping
// every 16th frame. Args: precision, P.
void BM_DecimateVsPlain(benchmark::State& st) {
  const std::size_t p = std::size_t(st.range(1));
  const auto h = lowpass(kSessionTaps, 0.5 / 16 * 0.95, 1.0);
  auto dn = Decimator::make(h, 0, kRatio, 2, p, prec(st));
  auto plain = PartitionedConvolver::make_plain(h, p, prec(st));
  if (!dn.ok() || !plain.ok() || !plain->prepare(2, p).ok()) {
    st.SkipWithError("build failed");
    return;
  }
  const auto in = noise(p * 2);
  std::vector<double> out(p / kRatio * 2), full(p * 2), out2(p / kRatio * 2);
  double ours = 0, base = 0;
  for (auto _ : st) {
    const double t0 = cpu_ns();
    for (int k = 0; k < 8; ++k) dn->process_decimate(in, out);
    const double t1 = cpu_ns();
    for (int k = 0; k < 8; ++k) {
      plain->process(in, full);
      for (std::size_t f = 0; f < p / kRatio; ++f) {
        out2[2 * f] = full[2 * f * kRatio];
        out2[2 * f + 1] = full[2 * f * kRatio + 1];
      }
    }
    const double t2 = cpu_ns();
    ours += t1 - t0;
    base += t2 - t1;
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(out2.data());
  }
  st.counters["speedup"] = base / ours;
}
BENCHMARK(BM_DecimateVsPlain)->ArgsProduct({{64, 32}, {4096}})->ArgNames({"f", "P"});

// Built-in coefficients of the CPU cost model (ns): FFT, multiply-accumulate.
struct Coeffs {
  double fft, mac;
};
Coeffs builtin(Precision p) { return p == Precision::F64 ? Coeffs{1.2376, 1.6273} : Coeffs{0.8642, 0.7831}; }

// The model's cost of one partition step per channel.
double model_ns(Coeffs c, double p, double taps) {
  return c.fft * p * std::log2(2.0 * p) + c.mac * (p + 1.0) * std::ceil(taps / p);
}

PartitionedConvolver calibration_load(std::size_t taps, Precision p) {
  std::vector<double> h(taps, 0.0);
  h[0] = 1.0;
  return Upsampler::make(h, 0, 16, 2, 256, p).value();
}

// Args: precision, taps. Reports the mean CPU cost of one block per channel.
void BM_UpsampleBlock(benchmark::State& st) {
  const std::size_t taps = std::size_t(st.range(1));
  auto c = calibration_load(taps, prec(st));
  std::vector<double> in(512, 0.5), out(8192);
  double total = 0;
  for (auto _ : st) {
    const double t0 = cpu_ns();
    c.process_upsample(in, out);
    total += cpu_ns() - t0;
    benchmark::DoNotOptimize(out.data());
  }
  const double per = total / double(st.iterations()) / 2.0;
  const double model = model_ns(builtin(prec(st)), 4096, double(taps));
  st.counters["ns_per_ch_block"] = per;
  st.counters["model_builtin_ns"] = model;
  st.counters["measured_over_model"] = per / model;
}
BENCHMARK(BM_UpsampleBlock)->ArgsProduct({{64, 32}, {4096, 262144}})->ArgNames({"f", "taps"});

// Start-up's fit: minimum of 60 timed blocks after 20 warm-ups at 4096 and
// 262144 taps, then slope = (t262144 - t4096) / 63, mac = slope / 4097,
// fft = (t4096 - slope) / 53248.
void BM_CostModelFit(benchmark::State& st) {
  auto c1 = calibration_load(4096, prec(st));
  auto c64 = calibration_load(262144, prec(st));
  std::vector<double> in(512, 0.5), out(8192);
  auto measure = [&](PartitionedConvolver& c) {
    for (int i = 0; i < 20; ++i) c.process_upsample(in, out);
    double best = 1e300;
    for (int i = 0; i < 60; ++i) {
      const double t0 = cpu_ns();
      c.process_upsample(in, out);
      best = std::min(best, cpu_ns() - t0);
    }
    return best / 2.0;
  };
  double t4096 = 0, t262144 = 0;
  for (auto _ : st) {
    t4096 = measure(c1);
    t262144 = measure(c64);
  }
  const double slope = (t262144 - t4096) / 63.0;
  const Coeffs b = builtin(prec(st));
  st.counters["t4096_ns"] = t4096;
  st.counters["t262144_ns"] = t262144;
  st.counters["fft_coef"] = (t4096 - slope) / 53248.0;
  st.counters["mac_coef"] = slope / 4097.0;
  st.counters["builtin_fft"] = b.fft;
  st.counters["builtin_mac"] = b.mac;
}
BENCHMARK(BM_CostModelFit)->Arg(64)->Arg(32)->ArgName("f")->Iterations(3);

}  // namespace
