// What the LAN's protections cost a request beside what they protect,
// through the daemon's own message loop: the daemon's CPU a "status"
// message padded to just under and just over the size from which a LAN
// message takes a share of the read gate, on a daemon whose connections
// have done ordinary work; and a one-node dry run from 1 and from 15 LAN
// connections at once against the same from loop-back connections, which
// pass no gate. Reported per request: the process's CPU time (the client
// threads' own share is the same on both sides) and its context switches.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/server/connection.hpp"
#include "daemon/server/lan_work.hpp"
#include "daemon/server/startup.hpp"
#include "ws_harness.hpp"

namespace {

namespace ws = mirel::bench::ws;
using namespace mirel::daemon;

constexpr const char* kLanId = "bench-lan-gate";
constexpr const char* kToken = "bench-lan-gate-token";

double process_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

long context_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// The daemon's two listeners: the LAN's, and the loop-back's with its token.
struct Daemon {
  // The allocator set as the daemon sets it at start-up.
  bool tuned = (server::keep_arenas_trimmed(), true);
  ws::DaemonLoop lan{std::nullopt, ws::new_engine, /*remote=*/true, [] {
                       server::AcceptOptions options;
                       options.max_connections = 32;
                       options.serve.lan_identity = [] { return std::optional<std::string>(kLanId); };
                       return options;
                     }()};
  ws::DaemonLoop local{std::string(kToken), ws::new_engine, /*remote=*/false};

  std::unique_ptr<ws::Client> connect(bool from_lan) {
    if (from_lan) return std::make_unique<ws::Client>(lan.port, std::string("/?mirel=") + kLanId, false);
    return std::make_unique<ws::Client>(local.port, std::string("/?token=") + kToken, false);
  }
  static Daemon& one() {
    static Daemon d;
    return d;
  }
};

std::string dry_run(int biquads) {
  std::string nodes;
  for (int i = 0; i < biquads; ++i)
    nodes += std::string(i ? "," : "") + R"({"type":"biquad","shape":"low_pass","cutoff_hz":1000,"q":0.7071})";
  return R"({"jsonrpc":"2.0","method":"graph.validate","params":{"graph":{"spec_version":"0.1.0","nodes":[)" + nodes +
         R"(]},"internal_hz":768000},"id":1})";
}

// A "status" request of exactly `bytes`, padded with spaces.
std::string padded_status(std::size_t bytes) {
  std::string t = R"({"jsonrpc":"2.0","method":"status","id":1})";
  t.append(bytes - t.size(), ' ');
  return t;
}

// The CPU and context switches of the whole process over the timed loop,
// per request of all threads together; thread 0 reads both ends.
struct PerRequest {
  double cpu0 = 0;
  long switches0 = 0;
  std::uint64_t trims0 = 0;
  void start(const benchmark::State& state) {
    if (state.thread_index() != 0) return;
    cpu0 = process_cpu_s();
    switches0 = context_switches();
    trims0 = server::lan_give_back().trims();
  }
  void stop(benchmark::State& state) {
    if (state.thread_index() != 0) return;
    const double n = static_cast<double>(state.iterations()) * state.threads();
    state.counters["cpu_us_per_req"] = (process_cpu_s() - cpu0) * 1e6 / n;
    state.counters["switches_per_req"] = static_cast<double>(context_switches() - switches0) / n;
    state.counters["trims"] = static_cast<double>(server::lan_give_back().trims() - trims0);
  }
};

// 15 LAN connections each do one 300-biquad dry run (ordinary work that
// leaves free blocks in their threads' arenas), then send padded "status"
// messages in turn.
void BM_LanStatusPadded(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  Daemon& d = Daemon::one();
  std::vector<std::unique_ptr<ws::Client>> clients;
  for (int i = 0; i < 15; ++i) {
    clients.push_back(d.connect(true));
    clients.back()->round_trip(dry_run(300));
  }
  const std::string msg = padded_status(bytes);
  PerRequest per;
  per.start(state);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(clients[i++ % clients.size()]->round_trip(msg));
  per.stop(state);
}
BENCHMARK(BM_LanStatusPadded)->Arg(65536)->Arg(65537)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A one-node dry run, each benchmark thread on its own connection.
void BM_OneNodeDryRun(benchmark::State& state) {
  const bool from_lan = state.range(0) != 0;
  auto client = Daemon::one().connect(from_lan);
  static const std::string msg = dry_run(1);
  client->round_trip(msg);
  PerRequest per;
  per.start(state);
  for (auto _ : state) benchmark::DoNotOptimize(client->round_trip(msg));
  per.stop(state);
}
BENCHMARK(BM_OneNodeDryRun)
    ->ArgName("lan")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(15)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
