// A node section's own cost: ten trivial nodes (fixed gains) run through
// NodeSection::run against the same ten nodes called directly on two
// ping-pong buffers, with and without the auxiliary-bus copy that every node
// call is owed. Compare "ns_per_frame" of one run; the section's overhead is
// section / direct - 1.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "rt/node.hpp"
#include "rt/param.hpp"
#include "rt/prim/gain.hpp"
#include "rt/section.hpp"

using namespace mirel::rt;

namespace {

constexpr std::uint32_t kRate = 768000;
constexpr int kNodes = 10;

std::vector<double> signal(std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.3 * std::sin(0.0123 * double(i));
  return v;
}

// Builds ten gain nodes, with values alternating −0.5 for even i and +0.5 for odd i, five of each.
NodeList gains() {
  NodeList l;
  for (int i = 0; i < kNodes; ++i) l.push_back(std::make_unique<prim::Gain>(i % 2 == 0 ? -0.5 : 0.5, false, 0));
  return l;
}

void per_frame(benchmark::State& st, std::size_t frames) {
  st.counters["ns_per_frame"] = benchmark::Counter(double(st.iterations()) * double(frames),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The aux flag only decides whether copy_aux runs before each node. The aux buffers xa and xb swap
// after every node either way, in step with the main ping-pong. This lets the two direct variants
// isolate the cost of that copy.
void direct(benchmark::State& st, bool aux) {
  const auto frames = static_cast<std::uint64_t>(st.range(0));
  NodeList nodes = gains();
  for (auto& n : nodes) (void)n->prepare({frames, kRate, 2});
  ParamBlock params;
  const auto in = signal(2 * frames);
  std::vector<double> a(in.size()), b(in.size()), xa(in.size()), xb(in.size());
  for (auto _ : st) {
    const double* src = in.data();
    double* dst = a.data();
    double* xsrc = xa.data();
    double* xdst = xb.data();
    for (auto& n : nodes) {
      BlockIo io;
      io.inputs[kMainBus] = src;
      io.outputs[kMainBus] = dst;
      io.inputs[kAuxBus] = xsrc;
      io.outputs[kAuxBus] = xdst;
      io.frames = frames;
      io.rate = kRate;
      io.channels = 2;
      // The copy has to come before process, so that the node sees the aux bus already filled for
      // this call.
      if (aux) copy_aux(io);
      n->process(ProcessCtx{params, frames, 0, kRate}, io);
      src = dst;
      dst = dst == a.data() ? b.data() : a.data();
      std::swap(xsrc, xdst);
    }
    benchmark::DoNotOptimize(src);
    benchmark::ClobberMemory();
  }
  per_frame(st, frames);
}

void BM_DirectNodes(benchmark::State& st) { direct(st, false); }
void BM_DirectNodesWithAuxCopy(benchmark::State& st) { direct(st, true); }

void BM_Section(benchmark::State& st) {
  const auto frames = static_cast<std::uint64_t>(st.range(0));
  // The section takes ownership of a fresh node list. If the build fails, the run is reported as
  // skipped.
  auto built = NodeSection::build_with({frames, kRate, 2}, gains(), true);
  if (!built.ok()) {
    st.SkipWithError("build failed");
    return;
  }
  NodeSection s = std::move(built).value();
  const auto in = signal(2 * frames);
  std::uint64_t pos = 0;
  for (auto _ : st) {
    // pos grows by one per call and is passed as run's first argument. The input block is the same
    // on every call.
    benchmark::DoNotOptimize(s.run(pos++, frames, kRate, 2, in));
    benchmark::ClobberMemory();
  }
  per_frame(st, frames);
}

}  // namespace

// Each variant runs at 512 and at 8192 frames. The fixed cost per call weighs far more in the
// ns_per_frame figure of the small block.
BENCHMARK(BM_DirectNodes)->Arg(512)->Arg(8192);
BENCHMARK(BM_DirectNodesWithAuxCopy)->Arg(512)->Arg(8192);
BENCHMARK(BM_Section)->Arg(512)->Arg(8192);
