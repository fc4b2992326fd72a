// Control-bus nodes and non-linear shapers: time per stereo frame at 768 kHz
// against a plain std::tanh loop over the same samples (the baseline), and
// the cost of preparing the compensation tables.
#include <benchmark/benchmark.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "rt/node.hpp"
#include "rt/param.hpp"
#include "rt/prim/envelope.hpp"
#include "rt/prim/harmonic.hpp"
#include "rt/prim/hysteresis.hpp"
#include "rt/prim/onepole.hpp"
#include "rt/prim/shaper.hpp"

using namespace mirel::rt;
using namespace mirel::rt::prim;

namespace {
constexpr std::uint32_t kRate = 768000;
constexpr std::size_t kFrames = 4096;

// Holds four interleaved stereo buffers of 2·kFrames each. The main input peaks near ±0.35, and
// the aux input is a slow control swinging between 0.1 and 0.3. io() wires bus 0 to main and bus 1
// to aux, on both the input and the output side.
struct Buffers {
  std::vector<double> main_in, aux_in, main_out, aux_out;
  Buffers() : main_in(2 * kFrames), aux_in(2 * kFrames), main_out(2 * kFrames), aux_out(2 * kFrames) {
    for (std::size_t i = 0; i < main_in.size(); ++i) {
      main_in[i] = 0.3 * std::sin(0.0123 * double(i)) + 0.05 * std::sin(0.31 * double(i));
      aux_in[i] = 0.2 + 0.1 * std::sin(0.001 * double(i));
    }
  }
  BlockIo io() {
    BlockIo b;
    b.inputs[0] = main_in.data();
    b.inputs[1] = aux_in.data();
    b.outputs[0] = main_out.data();
    b.outputs[1] = aux_out.data();
    b.frames = kFrames;
    b.rate = kRate;
    b.channels = 2;
    return b;
  }
};

// kFrames is scaled by the iteration count and divided by the time (kIsIterationInvariantRate),
// then inverted, which gives seconds per frame. This is the same figure as ns_per_frame in the
// linear benchmarks.
void per_frame_counter(benchmark::State& st) {
  st.counters["per_frame"] =
      benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Prepares the node once, before timing starts. If preparation fails, the run is reported as
// skipped and nothing is timed. The same buffers and io are reused on every iteration, so the
// input never changes while the node's state carries over.
void run_node(benchmark::State& st, Node& node, ParamBlock& params, const std::function<void(ParamBlock&, bool)>& tweak = {}) {
  Buffers b;
  if (!node.prepare({kFrames, kRate, 2}).ok()) {
    st.SkipWithError("prepare failed");
    return;
  }
  BlockIo io = b.io();
  bool flip = false;
  for (auto _ : st) {
    // flip is toggled before the call, so the first block sees true, the second false, and so on.
    // Without a tweak, the parameters are never touched.
    if (tweak) tweak(params, flip = !flip);
    node.process(ProcessCtx{params, kFrames, 0, kRate}, io);
    benchmark::DoNotOptimize(b.main_out.data());
    benchmark::DoNotOptimize(b.aux_out.data());
  }
  per_frame_counter(st);
}
}  // namespace

// Baseline: std::tanh over every sample of the stereo block.
static void BM_Baseline_StdTanh(benchmark::State& st) {
  Buffers b;
  for (auto _ : st) {
    // The factor of 2 is a fixed gain of about +6.02 dB in front of tanh. Both channels are
    // handled in one flat pass over 2·kFrames samples.
    for (std::size_t i = 0; i < 2 * kFrames; ++i) b.main_out[i] = std::tanh(2.0 * b.main_in[i]);
    benchmark::DoNotOptimize(b.main_out.data());
  }
  per_frame_counter(st);
}
BENCHMARK(BM_Baseline_StdTanh);

static void BM_Waveshaper_Tanh(benchmark::State& st) {
  ParamBlock p;
  Waveshaper n(6.0, ShaperKind::Tanh, false, 0);
  run_node(st, n, p);
}
BENCHMARK(BM_Waveshaper_Tanh);

static void BM_Waveshaper_Asymmetric(benchmark::State& st) {
  ParamBlock p;
  Waveshaper n(6.0, ShaperKind::Asymmetric, false, 0);
  run_node(st, n, p);
}
BENCHMARK(BM_Waveshaper_Asymmetric);

// Drive changing every block: the per-frame glide path.
static void BM_Waveshaper_Gliding(benchmark::State& st) {
  ParamBlock p({{{}, "drive_db", 0.0, -12.0, 48.0, 16}});
  Waveshaper n(0.0, ShaperKind::Tanh, true, 16);
  // Sets the parameter to 12 when flip is true and to 0 otherwise, so every block starts a new
  // glide in the opposite direction.
  run_node(st, n, p, [](ParamBlock& pb, bool flip) { pb.apply({flip ? 12.0 : 0.0, 16}); });
}
BENCHMARK(BM_Waveshaper_Gliding);

static void BM_Hysteresis(benchmark::State& st) {
  ParamBlock p;
  Hysteresis n(12.0, 0.5, Hysteresis::loop_k(0.5), false, 0);
  run_node(st, n, p);
}
BENCHMARK(BM_Hysteresis);

static void BM_HarmonicShaper(benchmark::State& st) {
  ParamBlock p;
  HarmonicShaper n(5, 3, 2, 1);
  run_node(st, n, p);
}
BENCHMARK(BM_HarmonicShaper);

static void BM_EnvelopeFollower_Rms(benchmark::State& st) {
  ParamBlock p;
  EnvelopeFollower n(1.0, 50.0, DetectorKind::Rms);
  run_node(st, n, p);
}
BENCHMARK(BM_EnvelopeFollower_Rms);

static void BM_OnePoleSmoother(benchmark::State& st) {
  ParamBlock p;
  OnePoleSmoother n(5.0);
  run_node(st, n, p);
}
BENCHMARK(BM_OnePoleSmoother);

static void BM_SignalGain(benchmark::State& st) {
  ParamBlock p;
  SignalGain n(6.0);
  run_node(st, n, p);
}
BENCHMARK(BM_SignalGain);

// Table building off the audio thread.
static void BM_Prepare_Waveshaper(benchmark::State& st) {
  // A fresh node is constructed, prepared and destroyed on every iteration, so the time covers
  // table building together with construction and teardown.
  for (auto _ : st) {
    Waveshaper n(6.0, ShaperKind::Tanh, false, 0);
    benchmark::DoNotOptimize(n.prepare({kFrames, kRate, 2}).ok());
  }
}
// Reported in milliseconds, because table preparation is orders of magnitude slower than one audio
// block.
BENCHMARK(BM_Prepare_Waveshaper)->Unit(benchmark::kMillisecond);

static void BM_Prepare_Hysteresis(benchmark::State& st) {
  for (auto _ : st) {
    Hysteresis n(12.0, 0.5, Hysteresis::loop_k(0.5), false, 0);
    benchmark::DoNotOptimize(n.prepare({kFrames, kRate, 2}).ok());
  }
}
BENCHMARK(BM_Prepare_Hysteresis)->Unit(benchmark::kMillisecond);

static void BM_Prepare_SignalGain(benchmark::State& st) {
  for (auto _ : st) {
    SignalGain n(6.0);
    benchmark::DoNotOptimize(n.prepare({kFrames, kRate, 2}).ok());
  }
}
BENCHMARK(BM_Prepare_SignalGain)->Unit(benchmark::kMillisecond);
