// Loading a workspace of 1000 saved graphs (8 nodes each) into a library,
// against the least any loader must do: reading every file and parsing it
// with the plain JSON library. The files stay in the page cache between
// runs (warm cache). Each ingest after the first rescans: it replaces every
// entry in place, which is the same work as a first load plus the lookups.
//
// Opening a workspace whose drafts file holds one draft of 8,000,000
// numbers (what a 16 MB "graph.set_draft" stores: 56 MB of pretty text),
// with the peak memory the opening adds (counter "peak_MiB"), against the
// plain JSON library reading the same file. Goal: well under 5 s and under
// 400 MiB for the whole daemon's start-up.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon/graph/store.hpp"
#include "daemon/server/stderr_log.hpp"
#include "daemon/workspace/library.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = mirel::daemon::workspace;

constexpr int kGraphs = 1000;

std::string bundle_text(int i) {
  const char* nodes[] = {
      R"({"type": "gain", "gain_db": -3.0})",
      R"({"type": "biquad", "shape": "bell", "cutoff_hz": 1000.0, "q": 0.7, "gain_db": 2.0})",
      R"({"type": "elliptical_eq", "mono_cutoff_hz": 150.0, "width": 1.2})",
      R"({"type": "crosstalk_canceller", "amount": 0.5, "delay_us": 30.0, "highpass_hz": 200.0})",
      R"({"type": "soundstage_extender", "amount": 0.8, "outside_deg": 40.0})",
      R"({"type": "waveshaper", "shape": "tanh", "drive_db": 6.0})",
      R"({"type": "harmonic_shaper", "h2_pct": 1.0, "h3_pct": 2.0})",
      R"({"type": "early_reflector", "level_db": -24.0, "damping_hz": 5000.0, "size": 1.1})",
  };
  std::string s = R"({"spec_version": "0.1.0", "kind": "graph-bundle", "name": "Graph )" + std::to_string(i) +
                  R"(", "requires": [], "graph": {"spec_version": "0.1.0", "nodes": [)";
  for (int n = 0; n < 8; ++n) {
    if (n) s += ", ";
    s += nodes[n];
  }
  return s + "]}}";
}

struct Folder {
  fs::path root;
  Folder() {
    root = fs::temp_directory_path() / ("mirel-ws-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "graphs");
    for (int i = 0; i < kGraphs; ++i)
      std::ofstream(root / "graphs" / ("graph-" + std::to_string(i) + ".json"), std::ios::binary) << bundle_text(i);
  }
  ~Folder() { fs::remove_all(root); }
};

Folder& folder() {
  static Folder f;
  return f;
}

void BM_Ingest1000(benchmark::State& st) {
  mirel::daemon::server::set_log_sink([](std::string_view) {});
  auto w = ws::Workspace::open(folder().root).value();
  mirel::daemon::graph::Store store;
  for (auto _ : st) {
    auto r = ws::ingest(*w, store);
    if (r.graphs != kGraphs) st.SkipWithError("not every graph was merged");
    benchmark::DoNotOptimize(r);
  }
  mirel::daemon::server::set_log_sink(nullptr);
}
BENCHMARK(BM_Ingest1000)->Unit(benchmark::kMillisecond);

// Baseline: list, read and parse the same files with the JSON library alone.
void BM_PlainReadAndParse1000(benchmark::State& st) {
  const fs::path dir = folder().root / "graphs";
  for (auto _ : st) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::ifstream f(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      auto v = nlohmann::json::parse(ss.str());
      n += v.size();
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_PlainReadAndParse1000)->Unit(benchmark::kMillisecond);

constexpr std::size_t kDraftNumbers = 8'000'000;

struct LargeDrafts {
  fs::path root;
  LargeDrafts() {
    root = fs::temp_directory_path() / ("mirel-ws-drafts-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "drafts");
    std::ofstream f(root / "drafts" / "graph-drafts.json", std::ios::binary);
    f << "{\n  \"big\": [\n";
    for (std::size_t i = 0; i + 1 < kDraftNumbers; ++i) f << "    0,\n";
    f << "    0\n  ]\n}";
  }
  ~LargeDrafts() { fs::remove_all(root); }
};

LargeDrafts& large_drafts() {
  static LargeDrafts d;
  return d;
}

// A "kB" line of /proc/self/status, in MiB.
double status_mib(std::string_view field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(field)) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return 0.0;
}

// The peak the body adds over what is resident before it: the peak is
// reset first (where the system allows it).
template <class Body>
double added_peak(Body&& body) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const double before = status_mib("VmRSS");
  body();
  return status_mib("VmHWM") - before;
}

void BM_OpenLargeDrafts(benchmark::State& st) {
  const fs::path root = large_drafts().root;
  double peak = 0.0;
  for (auto _ : st) {
    peak = std::max(peak, added_peak([&] {
      auto w = ws::Workspace::open(root).value();
      if (w->drafts_problem()) st.SkipWithError("the drafts file was not read");
      benchmark::DoNotOptimize(w);
    }));
  }
  st.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_OpenLargeDrafts)->Unit(benchmark::kMillisecond)->Iterations(3);

// Baseline: the same file read and parsed with the JSON library alone.
void BM_PlainParseLargeDrafts(benchmark::State& st) {
  const fs::path file = large_drafts().root / "drafts" / "graph-drafts.json";
  double peak = 0.0;
  for (auto _ : st) {
    peak = std::max(peak, added_peak([&] {
      std::ifstream f(file, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      auto v = nlohmann::json::parse(ss.str());
      benchmark::DoNotOptimize(v);
    }));
  }
  st.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_PlainParseLargeDrafts)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
