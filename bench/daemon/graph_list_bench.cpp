// The "graph.list" reply, written as the text the connection sends, over a
// library of N saved graphs of eight biquads each. Baselines in the same run:
// copying the library alone (what the list holds its lock for), and writing
// the saved documents alone, which every reply carries and which sets how
// fast the reply can grow with the library.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "daemon/graph/store.hpp"
#include "daemon/server/graph_methods.hpp"
#include "policy/jsonio.hpp"

namespace {

using mirel::daemon::graph::Json;
using mirel::daemon::graph::Store;

// Eight biquads of every shape, the kind of graph a user keeps.
Json biquad_document() {
  return Json::parse(R"({"spec_version":"0.1.0","nodes":[
    {"type":"biquad","shape":"high_pass","cutoff_hz":30,"q":0.7},
    {"type":"biquad","shape":"low_shelf","cutoff_hz":120,"q":0.7,"gain_db":2},
    {"type":"biquad","shape":"bell","cutoff_hz":250,"q":1.4,"gain_db":-3},
    {"type":"biquad","shape":"notch","cutoff_hz":600,"q":8},
    {"type":"biquad","shape":"bell","cutoff_hz":2500,"q":2,"gain_db":1.5},
    {"type":"biquad","shape":"all_pass","cutoff_hz":4000,"q":0.7},
    {"type":"biquad","shape":"high_shelf","cutoff_hz":8000,"q":0.7,"gain_db":-2},
    {"type":"biquad","shape":"low_pass","cutoff_hz":20000,"q":0.7}]})");
}

void fill(Store& store, std::int64_t n) {
  const Json doc = biquad_document();
  for (std::int64_t i = 0; i < n; ++i)
    (void)store.save_graph(std::nullopt, "Graph " + std::to_string(i), doc, false);
}

void BM_GraphList(benchmark::State& st) {
  Store store;
  fill(store, st.range(0));
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto reply = mirel::daemon::server::graph_list(store, nullptr);
    auto text = mirel::policy::write_compact(*reply);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  st.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GraphList)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_Baseline_CopyLibrary(benchmark::State& st) {
  Store store;
  fill(store, st.range(0));
  for (auto _ : st) {
    auto copies = store.list_graphs();
    benchmark::DoNotOptimize(copies);
  }
}
BENCHMARK(BM_Baseline_CopyLibrary)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_Baseline_WriteDocuments(benchmark::State& st) {
  Store store;
  fill(store, st.range(0));
  for (auto _ : st) {
    auto copies = store.list_graphs();
    Json docs = Json::array();
    for (auto& g : *copies) docs.push_back(std::move(g.graph));
    auto text = mirel::policy::write_compact(docs);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Baseline_WriteDocuments)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace
