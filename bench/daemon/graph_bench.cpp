// Reading a 64-node graph document, against two baselines on the same value:
// a deep copy of the parsed JSON (the least any reader that keeps the data
// must do) and parsing its text. Ratios, not absolute times, are the figures.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

#include "daemon/graph/graph.hpp"
#include "daemon/graph/store.hpp"
#include "graph_docs.hpp"

namespace {

using mirel::daemon::graph::GraphSpec;
using mirel::daemon::graph::Json;

std::string document_text() { return mirel::bench::graph_document_text(64); }

void BM_ReadGraph64(benchmark::State& st) {
  const Json v = Json::parse(document_text());
  for (auto _ : st) {
    auto g = GraphSpec::read(v);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_ReadGraph64);

void BM_Baseline_CopyJson64(benchmark::State& st) {
  const Json v = Json::parse(document_text());
  for (auto _ : st) {
    Json copy = v;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Baseline_CopyJson64);

void BM_Baseline_ParseText64(benchmark::State& st) {
  const std::string text = document_text();
  for (auto _ : st) {
    Json v = Json::parse(text);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_Baseline_ParseText64);

// Listing a library of 200 saved graphs (copies under the lock), against
// copying the same documents without the library.
void BM_ListGraphs200(benchmark::State& st) {
  mirel::daemon::graph::Store store;
  const Json v = Json::parse(document_text());
  for (int i = 0; i < 200; ++i) (void)store.save_graph(std::nullopt, "g" + std::to_string(i), v, false);
  for (auto _ : st) {
    auto list = store.list_graphs();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListGraphs200);

void BM_Baseline_Copy200Documents(benchmark::State& st) {
  const Json v = Json::parse(document_text());
  std::vector<Json> docs(200, v);
  for (auto _ : st) {
    std::vector<Json> copy = docs;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Baseline_Copy200Documents);

}  // namespace
