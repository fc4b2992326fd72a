// What each request a LAN peer may send costs against its estimate, per node
// kind: the dry run ("graph.validate"), "graph.save", a "graph.load" of a
// saved graph that reloads one slot and one that reloads both, a
// "playback.set" of a chain and a "playback.start" of the remembered chain.
// Each request goes through the router as a LAN connection sends it, with
// the refresh the message loop runs after a change, on a session of
// simulated devices whose clock stands still (the exit callback runs only
// between requests, when the benchmark runs its cycles). Measured: the CPU
// time of the calling thread and the most memory it held; "est/meas" must
// stay at or above 1 and near it on the reference machine (release build).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "alloc_counter.hpp"
#include "clock/clock.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/graph/cost.hpp"
#include "daemon/graph/resolve.hpp"
#include "daemon/server/lan_work.hpp"
#include "daemon/server/router.hpp"
#include "hal/sim.hpp"
#include "kind_nodes.hpp"

namespace {

using namespace mirel;
using namespace mirel::daemon;
namespace hal = mirel::platform::hal;
namespace clk = mirel::platform::clock;
using graph::Cost;
using graph::CostTally;
using Json = policy::Json;

// Each kind as often as one graph from the LAN holds it (fewer of the kinds
// whose memory would not let two slots take it), a DC blocker after the
// non-linear kinds so that their simulation passes.
constexpr int kCopies[graph::kNodeKindCount] = {256, 256, 4, 256, 256, 256, 4, 1, 4, 256, 256, 256, 256, 24, 6};
static_assert(mirel::test::kCostliestNodeCount == graph::kNodeKindCount);

Json path_graph(std::size_t kind) {
  const bool nonlinear = graph::is_nonlinear(static_cast<graph::NodeKind>(kind));
  return Json::parse(
      mirel::test::kind_graph_text(kind, kCopies[kind], nonlinear ? R"({"type":"dc_blocker","cutoff_hz":10})" : ""));
}

// A running session on simulated devices (48 kHz, so 768000 inside) with
// the manual clock standing still, and a LAN connection's record.
struct LanSession {
  LanSession() {
    clk::set_mode(clk::Mode::manual);
    hal::sim::install({hal::DeviceBuilder("Sim Output").outputs({2}).rates({48000}).rate(48000).buffer(512)
                           .default_output(),
                       hal::DeviceBuilder("Sim Input").inputs({2}).rates({48000}).rate(48000).buffer(512)});
    engine = std::make_shared<engine::Engine>();
    output = hal::sim::find("Sim Output");
    lan.remote = true;
    host_call("playback.set", Json{{"settings", Json{{"input", "Sim Input"}, {"output", "Sim Output"}}}});
    ok = start(host).first.ok() && ok;
  }
  ~LanSession() {
    engine.reset();
    hal::sim::uninstall();
    clk::set_mode(clk::Mode::realtime);
  }

  // One request as the message loop runs it: the method, then after a
  // change the refresh of the stored playback settings.
  server::MethodResult call(server::ConnectionState& from, const char* method, Json params) {
    proto::Request req{"2.0", method, std::move(params), Json(1)};
    auto r = server::dispatch(req, engine, from, shutdown);
    if (r && server::changes_state(method)) engine->refresh_playback();
    return r;
  }
  // A host request that prepares a measurement; a failure spoils the run.
  void host_call(const char* method, Json params) { ok = call(host, method, std::move(params)).ok() && ok; }

  // `method` from `from`, with the clock moved on while the request waits
  // for it (a start's first open, a stop's fade out); the result and the
  // calling thread's CPU time.
  std::pair<server::MethodResult, std::int64_t> advancing(server::ConnectionState& from, const char* method) {
    auto done = std::async(std::launch::async, [&] {
      const std::int64_t t0 = clk::thread_cpu_ns().value_or(0);
      auto r = call(from, method, Json::object());
      return std::make_pair(std::move(r), clk::thread_cpu_ns().value_or(0) - t0);
    });
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
      clk::advance(std::chrono::milliseconds(5));
    return done.get();
  }
  std::pair<server::MethodResult, std::int64_t> start(server::ConnectionState& from) {
    return advancing(from, "playback.start");
  }
  // The host's "playback.stop"; false when nothing played.
  bool stop() { return advancing(host, "playback.stop").first.ok(); }
  // Lets the exit callback take the last hand-over and finish its
  // crossfade, takes back what it retired and hands the memory back to the
  // system: the next request starts from fresh memory, as the first of a
  // LAN peer's does.
  void settle() {
    ok = hal::sim::run_cycles(output, 2) && ok;
    (void)engine->slots_summary();
    malloc_trim(0);
  }

  std::uint32_t save(const Json& g, const char* name) {
    auto r = call(lan, "graph.save", Json{{"name", name}, {"graph", g}});
    return r ? (*r)["graph_id"].get<std::uint32_t>() : 0;
  }

  std::shared_ptr<engine::Engine> engine;
  server::ConnectionState host;
  server::ConnectionState lan;
  server::ShutdownFlag shutdown{false};
  AudioObjectID output = 0;
  bool ok = true;
};

struct Measured {
  double cpu_ns = 0;
  std::size_t peak = 0;
};

// Runs `request` once per iteration, between `before` steps that are not
// measured; the least CPU time and the most memory seen.
template <class Before, class Request>
void measure(benchmark::State& state, LanSession& s, const Cost& estimate, Before before, Request request) {
  double least = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    before();
    state.ResumeTiming();
    mirel::test::AllocScope scope;
    const std::int64_t t0 = clk::thread_cpu_ns().value_or(0);
    if (!request()) {
      state.SkipWithError("the request failed");
      return;
    }
    const double cpu = static_cast<double>(clk::thread_cpu_ns().value_or(0) - t0);
    if (!s.ok) {
      state.SkipWithError("preparing the request failed");
      return;
    }
    least = least == 0 ? cpu : std::min(least, cpu);
    peak = std::max(peak, scope.peak_bytes());
  }
  state.counters["meas_ms"] = least / 1e6;
  state.counters["est_ms"] = static_cast<double>(estimate.work) / 1e6;
  state.counters["est/meas"] = least > 0 ? static_cast<double>(estimate.work) / least : 0;
  state.counters["meas_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["est_MiB"] = static_cast<double>(estimate.bytes) / (1 << 20);
}

enum Path : int { validate, save, load_one, load_both, set_chain, start_chain };
const char* const kPathNames[] = {"graph.validate", "graph.save", "graph.load 1 slot",
                                  "graph.load 2 slots", "playback.set", "playback.start"};

void BM_LanPath(benchmark::State& state) {
  const auto path = static_cast<Path>(state.range(0));
  const auto kind = static_cast<std::size_t>(state.range(1));
  state.SetLabel(std::string(kPathNames[path]) + " " + std::string(graph::kNodeKindNames[kind]));
  LanSession s;
  if (!s.ok) {
    state.SkipWithError("the session did not start");
    return;
  }
  const Json g = path_graph(kind);
  CostTally tally(768000);
  tally.add(graph::GraphSpec::read(g).value());
  // Two saved copies of the graph from the LAN, so that each load replaces
  // the other.
  const std::uint32_t ids[2] = {s.save(g, "one"), s.save(g, "two")};
  const auto ok = [](const server::MethodResult& r) { return r.ok(); };
  const auto chain = [&](std::uint32_t id) { return Json{{"chain", Json::array({Json{{"graph", id}}})}}; };
  const auto sources = [&](std::uint32_t id) { return Json{{"sources", Json::array({Json{{"graph", id}}})}}; };
  int turn = 0;

  switch (path) {
    case validate:
      measure(state, s, tally.dry_run(), [&] { s.settle(); },
              [&] { return ok(s.call(s.lan, "graph.validate", Json{{"graph", g}, {"internal_hz", 768000}})); });
      break;
    case save: {
      std::optional<std::uint32_t> made;
      measure(
          state, s, tally.save(),
          [&] {
            if (made) s.host_call("graph.forget_saved", Json{{"graph_id", *made}});
            made.reset();
          },
          [&] {
            auto r = s.call(s.lan, "graph.save", Json{{"name", "x"}, {"graph", g}});
            if (r) made = (*r)["graph_id"].get<std::uint32_t>();
            return ok(r);
          });
      break;
    }
    case load_one:
    case load_both: {
      // Slot "a" (and with both, slot "b") holds the other copy.
      s.host_call("playback.set", chain(ids[1]));
      if (path == load_both) {
        Json b = sources(ids[1]);
        b["slot"] = "b";
        b["select"] = false;
        s.host_call("graph.load", b);
      }
      measure(state, s, server::lan_load_cost(*s.engine, ids[0]), [&] { s.settle(); },
              [&] { return ok(s.call(s.lan, "graph.load", sources(ids[turn++ % 2]))); });
      break;
    }
    case set_chain: {
      const std::uint32_t one[] = {ids[0]};
      measure(state, s, server::lan_chain_cost(*s.engine, one), [&] { s.settle(); },
              [&] { return ok(s.call(s.lan, "playback.set", chain(ids[turn++ % 2]))); });
      break;
    }
    case start_chain: {
      // A start costs something of its own; what the chain adds is the
      // start with the chain less the start without one, just before it.
      double least = 0;
      const std::uint32_t one[] = {ids[0]};
      const Cost estimate = [&] {
        (void)s.stop();
        return server::lan_chain_cost(*s.engine, one);
      }();
      for (auto _ : state) {
        (void)s.stop();  // none runs the first time
        s.host_call("playback.set", Json{{"chain", Json::array()}});
        auto [r0, bare] = s.start(s.lan);
        s.ok = s.stop() && s.ok;
        s.host_call("playback.set", chain(ids[0]));
        auto [r, cpu] = s.start(s.lan);
        if (!s.ok || !r0 || !r || !(*r)["chain_error"].is_null()) {
          state.SkipWithError("the start failed");
          return;
        }
        const double added = static_cast<double>(cpu - bare);
        least = least == 0 ? added : std::min(least, added);
      }
      state.counters["meas_ms"] = least / 1e6;
      state.counters["est_ms"] = static_cast<double>(estimate.work) / 1e6;
      state.counters["est/meas"] = least > 0 ? static_cast<double>(estimate.work) / least : 0;
      break;
    }
  }
}
BENCHMARK(BM_LanPath)
    ->ArgsProduct({benchmark::CreateDenseRange(validate, start_chain, 1),
                   benchmark::CreateDenseRange(0, graph::kNodeKindCount - 1, 1)})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
