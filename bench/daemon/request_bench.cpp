// Reading an "engine.start" request that carries a 64-node graph (about 6 KB):
// the strict reader with the envelope against a bare parse of the same text.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "daemon/proto/rpc.hpp"

namespace {

// The request body has 64 nodes that cycle through four node kinds by i % 4, so there are 16 of
// each; for example, i = 5 yields a gain node with gain_db -1.25.
std::string start_request() {
  // ordered_json keeps keys in insertion order, so the dumped text lists members exactly as
  // written here.
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  for (int i = 0; i < 64; ++i) {
    nlohmann::ordered_json n;
    switch (i % 4) {
      case 0:
        // The cutoff differs per bell node; for example, i = 8 gives 1008.
        n = {{"type", "biquad"}, {"shape", "bell"}, {"cutoff_hz", 1000.0 + i}, {"q", 0.707},
             {"gain_db", -1.5}};
        break;
      case 1: n = {{"type", "gain"}, {"gain_db", -0.25 * i}}; break;
      case 2: n = {{"type", "dc_blocker"}, {"cutoff_hz", 5.0}}; break;
      default:
        n = {{"type", "crosstalk_canceller"}, {"depth", 0.5}, {"speaker_angle_deg", 30},
             {"band_low_hz", 200.0}};
    }
    nodes.push_back(n);
  }
  nlohmann::ordered_json params = {{"graph", {{"spec_version", "0.1.0"}, {"nodes", nodes}}},
                                   {"entry", "Orvek Mirel"},
                                   {"exit", "Sim Output"},
                                   {"precision", "f64"},
                                   {"partition", 4096}};
  nlohmann::ordered_json req = {
      {"jsonrpc", "2.0"}, {"method", "engine.start"}, {"params", params}, {"id", 42}};
  // dump(1) indents one space per level, so both readers must also skip newlines and indentation.
  return req.dump(1);
}

const std::string& text() {
  // Built once, on first call; both benchmarks read this same string.
  static const std::string t = start_request();
  return t;
}

// The floor: a plain JSON parse with no envelope checks.
void BM_BareParse(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text());
    benchmark::DoNotOptimize(v);
  }
  state.counters["bytes"] = static_cast<double>(text().size());
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMicrosecond);

void BM_ReadRequest(benchmark::State& state) {
  for (auto _ : state) {
    auto r = mirel::daemon::proto::read_request(text());
    // A failed read flags the run instead of timing an error path.
    if (!r) state.SkipWithError("request did not read");
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(text().size());
}
BENCHMARK(BM_ReadRequest)->Unit(benchmark::kMicrosecond);

}  // namespace
