// The figures behind the cost estimate of a graph, per node kind: one
// preparation (a mono simulation section and a stereo played section), one
// sample of one channel through a node in a section, one node's pass through
// a request (read, resolved, described), its share of the level match, the
// fixed part of a simulation, fresh memory per byte, and a whole dry run of
// a few nodes of the kind with its peak memory. Each reports the estimate's
// figure beside what it measured ("est/meas" must stay at or above 1 and
// within about 1.3 on the reference machine, release build, quiet).
// lan_paths_bench.cpp holds every LAN request path against its estimate.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "alloc_counter.hpp"
#include "daemon/graph/cost.hpp"
#include "daemon/graph/dryrun.hpp"
#include "daemon/graph/resolve.hpp"
#include "kind_nodes.hpp"
#include "rt/param.hpp"
#include "rt/section.hpp"
#include "rt/simulate.hpp"

namespace {

using namespace mirel;
using namespace mirel::daemon::graph;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 768000;

static_assert(mirel::test::kCostliestNodeCount == kNodeKindCount);

Json graph_json(std::size_t kind, int copies, bool simulate) {
  return Json::parse(mirel::test::kind_graph_text(
      kind, copies, simulate ? R"({"type":"harmonic_shaper","h3_pct":1},{"type":"dc_blocker","cutoff_hz":10})" : ""));
}

GraphSpec spec_of(const Json& j) { return GraphSpec::read(j).value(); }

void label(benchmark::State& state, std::size_t kind) { state.SetLabel(std::string(kNodeKindNames[kind])); }

void report(benchmark::State& state, double measured_ns, double estimate_ns) {
  state.counters["meas_ns"] = measured_ns;
  state.counters["est_ns"] = estimate_ns;
  state.counters["est/meas"] = measured_ns > 0 ? estimate_ns / measured_ns : 0;
}

// One preparation of one node (with the resets a simulation does).
void BM_KindPrepare(benchmark::State& state) {
  const auto kind = static_cast<std::size_t>(state.range(0));
  const auto channels = static_cast<std::uint16_t>(state.range(1));
  label(state, kind);
  const GraphSpec doc = spec_of(graph_json(kind, 1, false));
  const ResolvedGraph g = ResolvedGraph::resolve(doc).value();
  const rt::SectionCtx ctx{4096, kRate, channels};
  double total = 0;
  for (auto _ : state) {
    // A fresh node each time, as a section gets (what its memory costs when
    // taken fresh from the system is counted apart, by its bytes).
    rt::NodeList nodes = g.instantiate(kRate).value();
    const auto t0 = Clock::now();
    auto r = nodes.front()->prepare(ctx);
    nodes.front()->reset();
    nodes.front()->reset();
    nodes.clear();
    total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(r);
  }
  report(state, total / static_cast<double>(state.iterations()),
         static_cast<double>(node_cost(doc.nodes.front(), kRate, channels).prepare_work));
}
BENCHMARK(BM_KindPrepare)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kNodeKindCount - 1, 1), {1, 2}})
    ->Unit(benchmark::kMicrosecond);

// One sample of one channel through one node of a mono simulation section,
// the section's copying included (16 nodes, per node).
void BM_KindSample(benchmark::State& state) {
  const auto kind = static_cast<std::size_t>(state.range(0));
  label(state, kind);
  constexpr int kCopies = 16;
  const GraphSpec doc = spec_of(graph_json(kind, kCopies, false));
  const ResolvedGraph g = ResolvedGraph::resolve(doc).value();
  auto section = rt::NodeSection::build_with({rt::kSimulationBlock, kRate, 1}, g.instantiate(kRate).value(), true);
  section->set_params(rt::ParamBlock(g.descriptors()));
  std::vector<double> x(rt::kSimulationBlock);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.3 * ((i * 7919) % 1000) / 1000.0 - 0.15;
  std::uint64_t pos = 0;
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    section->run(pos, rt::kSimulationBlock, kRate, 1, x);
    total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    pos += rt::kSimulationBlock;
  }
  const double per_sample = total / static_cast<double>(state.iterations()) / (kCopies * rt::kSimulationBlock);
  report(state, per_sample, node_cost(doc.nodes.front(), kRate, 1).sample_work_milli / 1000.0);
}
BENCHMARK(BM_KindSample)->DenseRange(0, kNodeKindCount - 1, 1)->Unit(benchmark::kMicrosecond);

// One node's pass through a request that takes a graph: its document
// copied (as the library hands it out) and read, the node resolved, and its
// summary made and written for a reply (64 nodes, per node).
void BM_KindResolve(benchmark::State& state) {
  const auto kind = static_cast<std::size_t>(state.range(0));
  label(state, kind);
  constexpr int kCopies = 64;
  const Json j = graph_json(kind, kCopies, false);
  const GraphSpec doc = spec_of(j);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const Json copy = j;
    auto read = GraphSpec::read(copy);
    auto g = ResolvedGraph::resolve(*read);
    auto d = write_summaries(g->describe());
    total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(d);
  }
  report(state, total / static_cast<double>(state.iterations()) / kCopies,
         static_cast<double>(resolve_cost(doc.nodes.front()).work));
}
BENCHMARK(BM_KindResolve)->DenseRange(0, kNodeKindCount - 1, 1)->Unit(benchmark::kMicrosecond);

// One node's share of the level match (64 nodes, per node).
void BM_KindMatch(benchmark::State& state) {
  const auto kind = static_cast<std::size_t>(state.range(0));
  label(state, kind);
  constexpr int kCopies = 64;
  const GraphSpec doc = spec_of(graph_json(kind, kCopies, false));
  const ResolvedGraph g = ResolvedGraph::resolve(doc).value();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto m = g.match_gain(kRate);
    total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(m);
  }
  report(state, total / static_cast<double>(state.iterations()) / kCopies,
         static_cast<double>(node_cost(doc.nodes.front(), kRate, 2).match_work));
}
BENCHMARK(BM_KindMatch)->DenseRange(0, kNodeKindCount - 1, 1)->Unit(benchmark::kMicrosecond);

// Memory a request takes fresh from the system: every page is faulted in
// and zeroed when first touched. The LAN's requests each start from memory
// handed back to the system (the gate trims the heap after each), so the
// buffers of their sections and nodes cost this; per byte.
void BM_FreshMemory(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  double total = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const auto t0 = Clock::now();
    std::vector<double> v(bytes / sizeof(double), 0.0);
    benchmark::DoNotOptimize(v.data());
    total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  }
  report(state, total / static_cast<double>(state.iterations()) / static_cast<double>(bytes),
         static_cast<double>(kFreshByteWorkMilli) / 1000.0);
}
BENCHMARK(BM_FreshMemory)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);

// A whole dry run of eight nodes of the kind (with a shaper and a DC
// blocker, so it simulates and arms): time and peak memory against the
// estimate.
void BM_KindDryRun(benchmark::State& state) {
  const auto kind = static_cast<std::size_t>(state.range(0));
  label(state, kind);
  const Json j = graph_json(kind, 8, true);
  CostTally tally(kRate);
  tally.add(spec_of(j));
  const Cost estimate = tally.dry_run();
  // The transform plans are made once per process, by the first simulation.
  (void)dry_run_value(graph_json(0, 1, true), kRate);
  double total = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    malloc_trim(0);  // from fresh memory, as a LAN request starts
    mirel::test::AllocScope scope;
    const auto t0 = Clock::now();
    auto r = dry_run_value(j, kRate);
    total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (!r || !r->accepted) state.SkipWithError("not accepted");
    peak = std::max(peak, scope.peak_bytes());
  }
  report(state, total / static_cast<double>(state.iterations()), static_cast<double>(estimate.work));
  state.counters["meas_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["est_MiB"] = static_cast<double>(estimate.bytes) / (1 << 20);
}
BENCHMARK(BM_KindDryRun)->DenseRange(0, kNodeKindCount - 1, 1)->Unit(benchmark::kMillisecond);

// The fixed part of a simulation: a graph of one shaper, each time from
// memory handed back to the system (as a LAN request starts).
void BM_SimulationFixed(benchmark::State& state) {
  const GraphSpec doc = spec_of(Json::parse(R"({"spec_version":"0.1.0","nodes":[{"type":"harmonic_shaper","h3_pct":1}]})"));
  const ResolvedGraph g = ResolvedGraph::resolve(doc).value();
  double total = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    malloc_trim(0);
    mirel::test::AllocScope scope;
    const auto t0 = Clock::now();
    auto r = g.simulate(kRate);
    total += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(r);
    peak = std::max(peak, scope.peak_bytes());
  }
  report(state, total / static_cast<double>(state.iterations()), static_cast<double>(kSimulationFixedWork));
  state.counters["meas_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["est_MiB"] = static_cast<double>(kSimulationFixedBytes) / (1 << 20);
}
BENCHMARK(BM_SimulationFixed)->Unit(benchmark::kMillisecond);

}  // namespace
