// The "graph.list" reply over a library of 200 saved graphs of 8 nodes each,
// against copying the library alone (what the list holds its lock for). The
// difference is the reading, resolving and describing done without a lock.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "daemon/graph/store.hpp"
#include "daemon/server/graph_methods.hpp"

namespace {

using mirel::daemon::graph::Json;
using mirel::daemon::graph::Store;

void fill(Store& store) {
  const char* nodes[] = {
      R"({"type":"gain","gain_db":-3})",
      R"({"type":"biquad","shape":"bell","cutoff_hz":1000,"q":0.7,"gain_db":2})",
      R"({"type":"elliptical_eq","mono_cutoff_hz":150,"width":1.2})",
      R"(["crosstalk_canceller",0.5,30,200])",
      R"({"type":"soundstage_extender","amount":0.8,"outside_deg":40})",
      R"({"type":"waveshaper","shape":"tanh","drive_db":6})",
      R"({"type":"harmonic_shaper","h2_pct":1,"h3_pct":2})",
      R"(["early_reflector",-24,5000,1.1])",
  };
  std::string text = R"({"spec_version":"0.1.0","nodes":[)";
  for (int i = 0; i < 8; ++i) text += std::string(i ? "," : "") + nodes[i];
  text += "]}";
  const Json doc = Json::parse(text);
  for (int i = 0; i < 200; ++i) (void)store.save_graph(std::nullopt, "Graph " + std::to_string(i), doc, false);
}

void BM_CopyLibrary200(benchmark::State& st) {
  Store store;
  fill(store);
  for (auto _ : st) {
    auto copies = store.list_graphs();
    benchmark::DoNotOptimize(copies);
  }
}
BENCHMARK(BM_CopyLibrary200)->Unit(benchmark::kMillisecond);

void BM_GraphList200(benchmark::State& st) {
  Store store;
  fill(store);
  for (auto _ : st) {
    auto reply = mirel::daemon::server::graph_list(store, nullptr);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_GraphList200)->Unit(benchmark::kMillisecond);

}  // namespace
