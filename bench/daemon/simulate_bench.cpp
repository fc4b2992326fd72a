// The offline simulation of a non-linear graph (it runs while a client waits
// for a graph to load or validate) against the work it cannot avoid: the
// same two nodes run directly over the six stimulus passes. A pass-through
// graph shows the fixed cost of making stimuli and measuring outputs.
// Level matching of 64 nodes against 64 x 1024 bare magnitude evaluations.
// The two "Part" benchmarks break the fixed cost down (making the three
// stimuli; measuring one output).
#include <benchmark/benchmark.h>

#include <vector>

#include "daemon/graph/resolve.hpp"
#include "dsp/biquad.hpp"
#include "rt/node.hpp"
#include "rt/param.hpp"
#include "rt/prim/biquad.hpp"
#include "rt/prim/harmonic.hpp"
#include "rt/section.hpp"
#include "rt/simulate.hpp"
#include "rt/stimulus.hpp"

namespace {

using namespace mirel;
using daemon::graph::NodeSpec;
using daemon::graph::ResolvedGraph;

constexpr std::uint32_t kRate = 768000;

ResolvedGraph resolved(std::vector<NodeSpec> nodes) {
  auto r = ResolvedGraph::resolve(daemon::graph::GraphSpec{daemon::graph::SpecVersion::current(), std::move(nodes)});
  return r ? std::move(r).value() : ResolvedGraph{};
}

void BM_SimulateHarmonicThenDcBlocker(benchmark::State& state) {
  const ResolvedGraph g = resolved({NodeSpec{NodeSpec::HarmonicShaper{2, 1, 0.5, 0.2}}, NodeSpec{NodeSpec::DcBlocker{5}}});
  for (auto _ : state) {
    auto r = g.simulate(kRate);
    if (!r || !r->has_value() || !(*r)->passed()) state.SkipWithError("did not pass");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SimulateHarmonicThenDcBlocker)->Unit(benchmark::kMillisecond);

// Fixed cost: stimuli, section runs and measurements with no nodes.
void BM_SimulateEmptySection(benchmark::State& state) {
  for (auto _ : state) {
    auto s = rt::NodeSection::build_with({rt::kSimulationBlock, kRate, 1}, {}, true);
    auto r = rt::simulate_section(*s);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SimulateEmptySection)->Unit(benchmark::kMillisecond);

// Baseline: the two nodes over 6 x 262144 samples in 4096-sample blocks.
void BM_BaselineNodesOverSixPasses(benchmark::State& state) {
  rt::prim::HarmonicShaper h(2, 1, 0.5, 0.2);
  rt::prim::DcBlocker dc(std::tan(3.141592653589793 * 5.0 / kRate));
  const rt::SectionCtx ctx{rt::kSimulationBlock, kRate, 1};
  (void)h.prepare(ctx);
  (void)dc.prepare(ctx);
  const std::vector<double> x = rt::sine_stimulus(kRate);
  std::vector<double> mid(rt::kSimulationBlock), out(rt::kSimulationBlock), aux(rt::kSimulationBlock);
  const rt::ParamBlock params;
  for (auto _ : state) {
    for (int pass = 0; pass < 6; ++pass) {
      for (std::size_t pos = 0; pos < x.size(); pos += rt::kSimulationBlock) {
        const rt::ProcessCtx pc{params, rt::kSimulationBlock, pos, kRate};
        rt::BlockIo a{{x.data() + pos, aux.data()}, {mid.data(), aux.data()}, rt::kSimulationBlock, kRate, 1};
        h.process(pc, a);
        rt::BlockIo b{{mid.data(), aux.data()}, {out.data(), aux.data()}, rt::kSimulationBlock, kRate, 1};
        dc.process(pc, b);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BaselineNodesOverSixPasses)->Unit(benchmark::kMillisecond);

std::vector<NodeSpec> match_nodes() {
  std::vector<NodeSpec> n;
  for (int i = 0; i < 64; ++i) {
    switch (i % 4) {
      case 0: n.push_back(NodeSpec{NodeSpec::Gain{-0.1 * i}}); break;
      case 1: n.push_back(NodeSpec{NodeSpec::Biquad{dsp::BiquadShape::Bell, 100.0 + 200.0 * i, 1.0, -2.0}}); break;
      case 2: n.push_back(NodeSpec{NodeSpec::Biquad{dsp::BiquadShape::LowPass, 18000.0 + i, 0.7071, std::nullopt}}); break;
      default: n.push_back(NodeSpec{NodeSpec::DcBlocker{5.0}});
    }
  }
  return n;
}

void BM_MatchGain64Nodes(benchmark::State& state) {
  const ResolvedGraph g = resolved(match_nodes());
  if (g.size() != 64) state.SkipWithError("did not resolve");
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(g.match_gain(rate));
}
BENCHMARK(BM_MatchGain64Nodes)->Arg(768000)->Arg(512000)->Unit(benchmark::kMicrosecond);

// Baseline: 64 x 1024 evaluations of the check's magnitude function.
void BM_Baseline64x1024Magnitudes(benchmark::State& state) {
  const auto c = dsp::check_biquad({1000, 1, -2, dsp::BiquadShape::Bell}, kRate).coeffs();
  std::vector<double> f(1024);
  for (int j = 0; j < 1024; ++j) f[j] = 20 * std::pow(1000.0, j / 1023.0);
  for (auto _ : state) {
    double s = 0;
    for (int n = 0; n < 64; ++n)
      for (double fj : f) s += dsp::biquad_magnitude(c, fj, kRate);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Baseline64x1024Magnitudes)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {
void BM_PartStimuli(benchmark::State& state) {
  for (auto _ : state) {
    auto a = mirel::rt::sine_stimulus(kRate);
    auto b = mirel::rt::sweep_stimulus(kRate);
    auto c = mirel::rt::noise_stimulus(kRate);
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
    benchmark::DoNotOptimize(c.data());
  }
}
BENCHMARK(BM_PartStimuli)->Unit(benchmark::kMillisecond);
void BM_PartMeasure(benchmark::State& state) {
  auto a = mirel::rt::sine_stimulus(kRate);
  mirel::rt::OutputMeter meter(a.size());
  for (auto _ : state) benchmark::DoNotOptimize(meter.measure("sine", a, kRate));
}
BENCHMARK(BM_PartMeasure)->Unit(benchmark::kMillisecond);
}  // namespace
