// The "graph.list" reply over a library of 200 saved graphs of 8 nodes each,
// against copying the library alone (what the list holds its lock for). The
// difference is the reading, resolving and describing done without a lock.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "daemon/graph/store.hpp"
#include "daemon/server/graph_methods.hpp"
#include "graph_docs.hpp"

namespace {

using mirel::daemon::graph::Json;
using mirel::daemon::graph::Store;

void fill(Store& store) {
  const Json doc = Json::parse(mirel::bench::graph_document_text(8));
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
