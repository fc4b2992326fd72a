// Stereo-image nodes at 768 kHz stereo. The "core_%" counter is the share of
// one core the node needs in real time (processing time over audio time).
// Baselines in the same run: a plain stereo copy and one state-variable
// filter per channel for the sample-by-sample nodes, and the extender's bare
// FFT work (two forward and two inverse transforms per hop) for the extender.
#include <benchmark/benchmark.h>

#include <complex>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "rt/fft.hpp"
#include "rt/param.hpp"
#include "rt/prim/crosstalk.hpp"
#include "rt/prim/decorrelator.hpp"
#include "rt/prim/directional.hpp"
#include "rt/prim/elliptical.hpp"
#include "rt/prim/reflector.hpp"
#include "rt/prim/soundstage.hpp"
#include "rt/prim/svf.hpp"

using namespace mirel::rt;
using namespace mirel::rt::prim;

namespace {

constexpr std::uint32_t kRate = 768000;
constexpr std::size_t kFrames = 4096;

// The fixed seed 1 gives every benchmark and every run the same uniform noise in [−0.5, 0.5).
std::vector<double> test_signal() {
  std::mt19937 gen(1);
  std::uniform_real_distribution<double> d(-0.5, 0.5);
  std::vector<double> v(2 * kFrames);
  for (double& x : v) x = d(gen);
  return v;
}

// The counter value is audio seconds divided by 100. With kIsRate it is divided by the measured
// time, and kInvert flips the ratio, giving 100·time/audio. For example, 4096 frames at 768 kHz is
// 5.33 ms of audio; taking 0.267 ms to process it reads as core_% = 5.
void set_core_share(benchmark::State& st) {
  const double audio_seconds = double(st.iterations()) * double(kFrames) / double(kRate);
  st.counters["core_%"] = benchmark::Counter(audio_seconds / 100.0,
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// make() builds the node, which is prepared once before timing; if that fails, the run is skipped.
// Input and output are separate buffers, so every block processes the same noise while the node's
// internal state carries over.
template <class MakeNode>
void run_node(benchmark::State& st, MakeNode make) {
  auto node = make();
  if (!node->prepare({kFrames, kRate, 2}).ok()) {
    st.SkipWithError("prepare failed");
    return;
  }
  const auto in = test_signal();
  std::vector<double> out(in.size());
  ParamBlock params;
  BlockIo io;
  io.inputs[0] = in.data();
  io.outputs[0] = out.data();
  io.frames = kFrames;
  io.rate = kRate;
  io.channels = 2;
  // Only bus 0 is wired, so these nodes are timed on the main stereo bus alone.
  for (auto _ : st) {
    node->process(ProcessCtx{params, kFrames, 0, kRate}, io);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_core_share(st);
}

}  // namespace

static void BM_Baseline_Copy(benchmark::State& st) {
  const auto in = test_signal();
  std::vector<double> out(in.size());
  for (auto _ : st) {
    std::memcpy(out.data(), in.data(), in.size() * sizeof(double));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_core_share(st);
}
BENCHMARK(BM_Baseline_Copy);

static void BM_Baseline_SvfPerChannel(benchmark::State& st) {
  const auto in = test_signal();
  std::vector<double> out(in.size());
  const SvfCoeffs c = SvfCoeffs::from(0.01, 1.414, 1.0, -1.414, -1.0);
  SvfState l, r;
  for (auto _ : st) {
    // Left and right use separate states with the same coefficients, read and written at the
    // interleaved even and odd indices.
    for (std::size_t f = 0; f < kFrames; ++f) {
      out[2 * f] = svf_tick(c, l, in[2 * f]);
      out[2 * f + 1] = svf_tick(c, r, in[2 * f + 1]);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_core_share(st);
}
BENCHMARK(BM_Baseline_SvfPerChannel);

static void BM_EllipticalEq(benchmark::State& st) {
  run_node(st, [] { return std::make_unique<EllipticalEq>(120, 0.7071, 3, 8000, 0.7071, 1.2); });
}
BENCHMARK(BM_EllipticalEq);

static void BM_DirectionalEq(benchmark::State& st) {
  run_node(st, [] { return std::make_unique<DirectionalEq>(3, 8000, 2, -2); });
}
BENCHMARK(BM_DirectionalEq);

static void BM_AllpassDecorrelator(benchmark::State& st) {
  run_node(st, [] { return std::make_unique<AllpassDecorrelator>(0.5, 500); });
}
BENCHMARK(BM_AllpassDecorrelator);

static void BM_CrosstalkCanceller(benchmark::State& st) {
  run_node(st, [] { return std::make_unique<CrosstalkCanceller>(300.0, 0.5, 30); });
}
BENCHMARK(BM_CrosstalkCanceller);

static void BM_EarlyReflector(benchmark::State& st) {
  run_node(st, [] { return std::make_unique<EarlyReflector>(-20, 6000, 1); });
}
BENCHMARK(BM_EarlyReflector);

static void BM_SoundstageExtender(benchmark::State& st) {
  run_node(st, [] { return std::make_unique<SoundstageExtender>(1, 45, 0.5, 30, 0.05); });
}
BENCHMARK(BM_SoundstageExtender);

// The extender's transforms alone: one hop (4096 frames at 768 kHz) costs two
// forward and two inverse real FFTs of 16384 points.
static void BM_Baseline_ExtenderFfts(benchmark::State& st) {
  // re is filled by repeating the 8192-sample test signal twice (i % sig.size()) to reach 16384
  // points. Both inverses write back into re, so from the second iteration on the forward
  // transforms read what the last inverse left there.
  const std::size_t n = 16384;
  RealFft<double> fft(n);
  AlignedBuffer<double> re(n);
  AlignedBuffer<std::complex<double>> a(fft.bins()), b(fft.bins());
  const auto sig = test_signal();
  for (std::size_t i = 0; i < n; ++i) re[i] = sig[i % sig.size()];
  for (auto _ : st) {
    fft.forward(re.data(), a.data());
    fft.forward(re.data(), b.data());
    fft.inverse(a.data(), re.data());
    fft.inverse(b.data(), re.data());
    benchmark::DoNotOptimize(re.data());
  }
  set_core_share(st);
}
BENCHMARK(BM_Baseline_ExtenderFfts);

static void BM_SoundstageExtenderPrepare(benchmark::State& st) {
  for (auto _ : st) {
    SoundstageExtender x(1, 45, 0.5, 30, 0.05);
    auto r = x.prepare({kFrames, kRate, 2});
    benchmark::DoNotOptimize(r);
  }
}
// Reported in milliseconds of wall-clock time, with a fresh extender constructed and prepared on
// every iteration.
BENCHMARK(BM_SoundstageExtenderPrepare)->Unit(benchmark::kMillisecond)->UseRealTime();
