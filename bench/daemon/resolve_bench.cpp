// Resolving a graph of 64 biquads (it runs on a connection thread while a
// client waits) against its floor: the 128 bare biquad checks it performs.
// A 64-node graph without biquads shows what the range checks cost.
#include <benchmark/benchmark.h>

#include <vector>

#include "daemon/graph/resolve.hpp"

namespace {

using mirel::daemon::graph::GraphSpec;
using mirel::daemon::graph::NodeSpec;
using mirel::daemon::graph::ResolvedGraph;
using mirel::daemon::graph::SpecVersion;
using mirel::dsp::BiquadShape;

NodeSpec::Biquad biquad(int i) {
  switch (i % 4) {
    case 0: return {BiquadShape::Bell, 100.0 + 250.0 * i, 1.0, -3.0};
    case 1: return {BiquadShape::LowShelf, 40.0 + i, 0.7071, 4.0};
    case 2: return {BiquadShape::HighPass, 10.0 + i, 0.7071, std::nullopt};
    default: return {BiquadShape::LowPass, 18000.0 + i, 0.7071, std::nullopt};
  }
}

GraphSpec biquad_graph() {
  GraphSpec g{SpecVersion::current(), {}};
  for (int i = 0; i < 64; ++i) g.nodes.push_back(NodeSpec{biquad(i)});
  return g;
}

GraphSpec mixed_graph() {
  GraphSpec g{SpecVersion::current(), {}};
  for (int i = 0; i < 64; ++i) {
    switch (i % 4) {
      case 0: g.nodes.push_back(NodeSpec{NodeSpec::Gain{-0.25 * i}}); break;
      case 1: g.nodes.push_back(NodeSpec{NodeSpec::DcBlocker{5.0}}); break;
      case 2: g.nodes.push_back(NodeSpec{NodeSpec::CrosstalkCanceller{0.5, 30, 200.0}}); break;
      default: g.nodes.push_back(NodeSpec{NodeSpec::SoundstageExtender{}});
    }
  }
  return g;
}

void BM_Resolve64Biquads(benchmark::State& state) {
  const GraphSpec g = biquad_graph();
  for (auto _ : state) {
    auto r = ResolvedGraph::resolve(g);
    if (!r) state.SkipWithError("did not resolve");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Resolve64Biquads)->Unit(benchmark::kMillisecond);

// Baseline: the same 64 biquads checked at both rates, nothing else.
void BM_Baseline128BiquadChecks(benchmark::State& state) {
  std::vector<mirel::dsp::BiquadSpec> specs;
  for (int i = 0; i < 64; ++i) {
    const auto b = biquad(i);
    specs.push_back({b.cutoff_hz, b.q, b.gain_db.value_or(0.0), b.shape});
  }
  for (auto _ : state) {
    for (const auto& s : specs)
      for (auto rate : mirel::daemon::graph::kDesignRates) benchmark::DoNotOptimize(mirel::dsp::check_biquad(s, rate));
  }
}
BENCHMARK(BM_Baseline128BiquadChecks)->Unit(benchmark::kMillisecond);

void BM_Resolve64MixedNodes(benchmark::State& state) {
  const GraphSpec g = mixed_graph();
  for (auto _ : state) {
    auto r = ResolvedGraph::resolve(g);
    if (!r) state.SkipWithError("did not resolve");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Resolve64MixedNodes)->Unit(benchmark::kMicrosecond);

// Baseline: copying the same document (what any reader of it already pays).
void BM_BaselineCopyMixedGraph(benchmark::State& state) {
  const GraphSpec g = mixed_graph();
  for (auto _ : state) {
    GraphSpec copy = g;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_BaselineCopyMixedGraph)->Unit(benchmark::kMicrosecond);

}  // namespace
