// The linear nodes on stereo blocks at 768 kHz against a plain direct-form-I
// biquad loop: compare the "ns_per_frame" counters of one run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "rt/node.hpp"
#include "rt/param.hpp"
#include "rt/prim/biquad.hpp"
#include "rt/prim/gain.hpp"

using namespace mirel::rt;
using namespace mirel::rt::prim;

namespace {

constexpr std::uint32_t kRate = 768000;
constexpr std::size_t kFrames = 512;

std::vector<double> signal(std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.3 * std::sin(0.0123 * double(i)) + 0.1 * std::sin(0.37 * double(i));
  return v;
}

// The first field is tan(π·fc/kRate) with fc = 200·(i+1) Hz, and k grows by 0.1 per stage. For i =
// 2 this gives fc = 600 Hz, tan(π·600/768000) ≈ 0.00245 and k = 0.7.
BiquadCoeffs stage(int i) {
  const double fc = 200.0 * (i + 1);
  const double k = 0.5 + 0.1 * i;
  return {std::tan(M_PI * fc / kRate), k, 1.0, k * 0.5, 0.0};
}

// With kIsRate the library divides iterations·kFrames by the elapsed time, and kInvert turns that
// into seconds per frame. For example, 512 frames in 1 µs reads as about 1.95 ns per frame.
void per_frame(benchmark::State& st) {
  st.counters["ns_per_frame"] = benchmark::Counter(double(st.iterations()) * double(kFrames),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Runs `nodes` in series on one stereo block, ping-ponging two buffers.
void run_nodes(benchmark::State& st, std::vector<std::unique_ptr<Node>>& nodes) {
  ParamBlock params;
  // The Status returned by prepare is discarded, so a node that fails to prepare is still timed.
  for (auto& n : nodes) (void)n->prepare({kFrames, kRate, 2});
  auto in = signal(2 * kFrames);
  std::vector<double> a(in.size()), b(in.size());
  // The first node reads the untouched input and writes a. Each later node reads the previous
  // output and writes the other buffer, so in is never overwritten and every iteration starts from
  // the same samples. Node state, however, carries over from block to block.
  for (auto _ : st) {
    const double* src = in.data();
    double* dst = a.data();
    for (auto& n : nodes) {
      BlockIo io;
      io.inputs[kMainBus] = src;
      io.outputs[kMainBus] = dst;
      io.frames = kFrames;
      io.rate = kRate;
      io.channels = 2;
      n->process(ProcessCtx{params, kFrames, 0, kRate}, io);
      src = dst;
      dst = dst == a.data() ? b.data() : a.data();
    }
    // After the loop, src points at the last node's output, which is the result kept alive here.
    benchmark::DoNotOptimize(src);
    benchmark::ClobberMemory();
  }
  per_frame(st);
}

}  // namespace

static void BM_Biquad(benchmark::State& st) {
  std::vector<std::unique_ptr<Node>> nodes;
  nodes.push_back(std::make_unique<Biquad>(stage(2)));
  run_nodes(st, nodes);
}
BENCHMARK(BM_Biquad);

// Uses the same eight stage(0..7) coefficient sets as BM_EightSeparateBiquads. The difference
// between the two runs shows what one cascaded node saves over eight separate node calls and eight
// buffer passes.
static void BM_BiquadCascade8(benchmark::State& st) {
  std::vector<BiquadCoeffs> stages;
  for (int i = 0; i < 8; ++i) stages.push_back(stage(i));
  std::vector<std::unique_ptr<Node>> nodes;
  nodes.push_back(std::make_unique<BiquadCascade>(stages));
  run_nodes(st, nodes);
}
BENCHMARK(BM_BiquadCascade8);

static void BM_EightSeparateBiquads(benchmark::State& st) {
  std::vector<std::unique_ptr<Node>> nodes;
  for (int i = 0; i < 8; ++i) nodes.push_back(std::make_unique<Biquad>(stage(i)));
  run_nodes(st, nodes);
}
BENCHMARK(BM_EightSeparateBiquads);

static void BM_Gain(benchmark::State& st) {
  std::vector<std::unique_ptr<Node>> nodes;
  nodes.push_back(std::make_unique<Gain>(-6.0, false, 0));
  run_nodes(st, nodes);
}
BENCHMARK(BM_Gain);

// A gain that never settles: its target flips every block.
static void BM_GainGliding(benchmark::State& st) {
  ParamDecl d;
  d.name = "gain_db";
  d.min = -60;
  d.max = 24;
  ParamBlock params({d});
  Gain g(0.0, true, 0);
  (void)g.prepare({kFrames, kRate, 2});
  auto in = signal(2 * kFrames);
  std::vector<double> out(in.size());
  double v = -20.0;
  for (auto _ : st) {
    // The update is applied before processing and v flips afterwards. Block 1 therefore targets
    // −20, block 2 targets 0, and so on, so the glide is always running.
    params.apply(ParamUpdate{v, 0});
    v = v == -20.0 ? 0.0 : -20.0;
    BlockIo io;
    io.inputs[kMainBus] = in.data();
    io.outputs[kMainBus] = out.data();
    io.frames = kFrames;
    io.rate = kRate;
    io.channels = 2;
    g.process(ProcessCtx{params, kFrames, 0, kRate}, io);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  per_frame(st);
}
BENCHMARK(BM_GainGliding);

static void BM_DcBlocker(benchmark::State& st) {
  std::vector<std::unique_ptr<Node>> nodes;
  nodes.push_back(std::make_unique<DcBlocker>(std::tan(M_PI * 5.0 / kRate)));
  run_nodes(st, nodes);
}
BENCHMARK(BM_DcBlocker);

// Baseline: a textbook direct-form-I biquad, stereo, scalar loop.
static void BM_NaiveDf1Biquad(benchmark::State& st) {
  // This is the cookbook low-pass at 600 Hz, the same fc as stage(2) used by BM_Biquad. The shape
  // comes from alpha = sin(w)/2, that is Q = 1, with w = 2π·600/768000 ≈ 0.00491. Every
  // coefficient is normalised by a0.
  const double w = 2.0 * M_PI * 600.0 / kRate, alpha = std::sin(w) / 2.0, a0 = 1.0 + alpha;
  const double b0 = (1.0 - std::cos(w)) / 2.0 / a0, b1 = (1.0 - std::cos(w)) / a0, b2 = b0;
  const double a1 = -2.0 * std::cos(w) / a0, a2 = (1.0 - alpha) / a0;
  auto in = signal(2 * kFrames);
  std::vector<double> out(in.size());
  // The per-channel state lives outside the timed loop, so the filter runs on continuously across
  // blocks. Channel c of frame f sits at the interleaved index 2f+c.
  double x1[2] = {0, 0}, x2[2] = {0, 0}, y1[2] = {0, 0}, y2[2] = {0, 0};
  for (auto _ : st) {
    for (std::size_t f = 0; f < kFrames; ++f) {
      for (int c = 0; c < 2; ++c) {
        const double x = in[2 * f + c];
        const double y = b0 * x + b1 * x1[c] + b2 * x2[c] - a1 * y1[c] - a2 * y2[c];
        x2[c] = x1[c];
        x1[c] = x;
        y2[c] = y1[c];
        y1[c] = y;
        out[2 * f + c] = y;
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  per_frame(st);
}
BENCHMARK(BM_NaiveDf1Biquad);
