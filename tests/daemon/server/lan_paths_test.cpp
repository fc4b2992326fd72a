// Every request a LAN peer may send that resolves, simulates or builds a
// graph, node kind by node kind, through the router as a LAN connection
// sends it: the work it really does (each pass of the graph stages counted
// on the real stages, at the kinds' figures) and the most memory it holds
// are never above the estimate its admission is held to.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../engine/engine_support.hpp"
#include "alloc_counter.hpp"
#include "daemon/graph/cost.hpp"
#include "daemon/server/lan_work.hpp"
#include "daemon/server/router.hpp"
#include "kind_nodes.hpp"

namespace mirel::daemon::server {
namespace lan_paths_test {

using graph::Cost;
using graph::NodeKind;

// Each kind with the values that cost it most, a few times (a DC blocker
// after the non-linear kinds, so that their simulation passes).
constexpr int kCopies[graph::kNodeKindCount] = {8, 8, 1, 8, 8, 8, 1, 1, 1, 8, 8, 8, 8, 4, 2};
static_assert(mirel::test::kCostliestNodeCount == graph::kNodeKindCount);

Json kind_doc(std::size_t kind) {
  const bool nonlinear = graph::is_nonlinear(static_cast<NodeKind>(kind));
  return Json::parse(
      mirel::test::kind_graph_text(kind, kCopies[kind], nonlinear ? R"({"type":"dc_blocker","cutoff_hz":10})" : ""));
}

Json chain_of(std::uint32_t id) { return Json{{"chain", Json::array({Json{{"graph", id}}})}}; }
Json sources_of(std::uint32_t id) { return Json{{"sources", Json::array({Json{{"graph", id}}})}}; }

class LanPaths : public engine::testing::EngineOnHal {
 protected:
  void SetUp() override {
    EngineOnHal::SetUp();
    lan_.remote = true;
    ASSERT_TRUE(call(host_, "playback.set", Json{{"settings", Json{{"input", "Sim Input"}}}}).ok());
    auto started = start(params());
    ASSERT_TRUE(started.ok()) << proto::debug_text(started.error());
    graph::install_work_probe(&probe_);
  }
  void TearDown() override {
    graph::install_work_probe(nullptr);
    EngineOnHal::TearDown();
  }

  // One request as the message loop runs it, with the refresh after a change.
  MethodResult call(ConnectionState& from, const char* method, Json params) {
    proto::Request r;
    r.method = method;
    r.params = std::move(params);
    auto out = dispatch(r, shared_, from, shutdown_);
    if (out && changes_state(method)) engine.refresh_playback();
    return out;
  }

  // Two copies of the kind's graph saved from the LAN.
  std::pair<std::uint32_t, std::uint32_t> save_twice(const Json& doc) {
    const auto one = engine.store.save_graph(std::nullopt, "one", doc, true)->id;
    const auto two = engine.store.save_graph(std::nullopt, "two", doc, true)->id;
    return {one, two};
  }

  // The work the stages did since the probe was last cleared, at the
  // kinds' figures (memory taken fresh); the stereo sections were built for
  // `frames`, `own` of them not by the request's graph.
  std::uint64_t counted_work(const graph::GraphSpec& doc, std::uint64_t frames, std::uint64_t own = 0,
                             std::uint32_t rate = 768000) {
    const auto fresh = [](std::uint64_t bytes) { return bytes * graph::kFreshByteWorkMilli / 1000; };
    std::uint64_t w = 0;
    for (std::size_t k = 0; k < graph::kNodeKindCount; ++k) {
      const graph::NodeSpec* node = nullptr;
      for (const auto& n : doc.nodes)
        if (static_cast<std::size_t>(n.kind()) == k) node = &n;
      if (probe_.resolved[k] + probe_.instantiated[k] == 0) continue;
      if (!node) {
        ADD_FAILURE() << "work on a kind the graph does not hold: " << graph::kNodeKindNames[k];
        continue;
      }
      const std::uint64_t built = probe_.instantiated[k] - probe_.simulated[k];
      const graph::NodeCost mono = graph::node_cost(*node, rate, 1);
      const graph::NodeCost stereo = graph::node_cost(*node, rate, 2);
      w += probe_.redesigned[k] * stereo.redesign_work;
      w += probe_.resolved[k] * graph::resolve_cost(*node).work + probe_.matched[k] * stereo.match_work;
      w += probe_.simulated[k] * (2 * mono.prepare_work + fresh(mono.bytes)) +
           probe_.simulated_samples[k] * mono.sample_work_milli / 1000;
      w += built * (2 * stereo.prepare_work + fresh(stereo.bytes));
    }
    w += probe_.simulations * graph::kSimulationFixedWork;
    // Each dry run and each load matches levels once, beside its own reading
    // and reply.
    w += probe_.matches * graph::kRequestFixedWork;
    // Every stereo section's own buffers: four of frames x 2 samples.
    const std::uint64_t sections = probe_.instantiations - probe_.simulations - own;
    w += sections * fresh(frames * 2 * 4 * sizeof(double));
    return w;
  }

  void clear_probe() {
    for (auto* counts : {&probe_.resolved, &probe_.matched, &probe_.instantiated, &probe_.simulated,
                         &probe_.simulated_samples, &probe_.redesigned})
      for (auto& c : *counts) c = 0;
    probe_.simulations = 0;
    probe_.matches = 0;
    probe_.instantiations = 0;
  }

  // The exit callback takes the last hand-over and ends its crossfade.
  void settle() { cycles(2); }

  // Runs `request` for each kind: the estimate taken just before it, then
  // the work and memory it did against it.
  // The running session's block, inside.
  std::uint64_t block() {
    auto held = engine.running.lock();
    return (*held)->passthrough.section_spec()->block_frames;
  }

  template <class Prepare, class Request>
  void each_kind(Prepare prepare, Request request, std::optional<std::uint64_t> frames = std::nullopt) {
    for (std::size_t kind = 0; kind < graph::kNodeKindCount; ++kind) {
      SCOPED_TRACE(graph::kNodeKindNames[kind]);
      const Json doc = kind_doc(kind);
      const graph::GraphSpec spec = graph::GraphSpec::read(doc).value();
      settle();  // the clock stands still: nothing may wait for a hand-over
      const Cost estimate = prepare(doc);
      settle();
      clear_probe();
      std::size_t peak = 0;
      {
        test::AllocScope scope;
        auto r = request(doc);
        ASSERT_TRUE(r.ok()) << proto::debug_text(r.error());
        peak = scope.peak_bytes();
      }
      EXPECT_GT(probe_.resolved[static_cast<std::size_t>(spec.nodes.front().kind())].load(), 0u);
      EXPECT_LE(counted_work(spec, frames.value_or(block())), estimate.work);
      EXPECT_LE(peak, estimate.bytes);
    }
  }

  // The dry run's section.
  static constexpr std::uint64_t kDryRunBlock = 4096;
  std::shared_ptr<engine::Engine> shared_{std::shared_ptr<engine::Engine>(), &engine};
  ConnectionState host_;
  ConnectionState lan_;
  ShutdownFlag shutdown_{false};
  graph::WorkProbe probe_;
};

TEST_F(LanPaths, DryRunAndSave) {
  each_kind(
      [](const Json& doc) {
        graph::CostTally t(768000);
        t.add(graph::GraphSpec::read(doc).value());
        return t.dry_run();
      },
      [&](const Json& doc) { return call(lan_, "graph.validate", Json{{"graph", doc}, {"internal_hz", 768000}}); },
      kDryRunBlock);
  each_kind(
      [](const Json& doc) {
        graph::CostTally t(768000);
        t.add(graph::GraphSpec::read(doc).value());
        return t.save();
      },
      [&](const Json& doc) { return call(lan_, "graph.save", Json{{"name", "x"}, {"graph", doc}}); });
}

// A saved graph from the LAN that takes the place of the other copy in slot
// "a", and in slots "a" and "b".
TEST_F(LanPaths, LoadIntoOneAndBothSlots) {
  for (bool both : {false, true}) {
    SCOPED_TRACE(both ? "both slots" : "one slot");
    std::uint32_t incoming = 0;
    each_kind(
        [&](const Json& doc) {
          const auto [one, two] = save_twice(doc);
          EXPECT_TRUE(call(host_, "playback.set", chain_of(two)).ok());
          if (both) {
            Json b = sources_of(two);
            b["slot"] = "b";
            b["select"] = false;
            EXPECT_TRUE(call(host_, "graph.load", b).ok());
          }
          settle();
          incoming = one;
          return lan_load_cost(engine, one);
        },
        [&](const Json&) { return call(lan_, "graph.load", sources_of(incoming)); });
  }
}

TEST_F(LanPaths, ChainSetAndStarted) {
  std::uint32_t id = 0;
  each_kind(
      [&](const Json& doc) {
        id = save_twice(doc).first;
        const std::uint32_t ids[] = {id};
        return lan_chain_cost(engine, ids);
      },
      [&](const Json&) { return call(lan_, "playback.set", chain_of(id)); });

  // Started: the remembered chain loads once the session runs.
  for (std::size_t kind = 0; kind < graph::kNodeKindCount; ++kind) {
    SCOPED_TRACE(graph::kNodeKindNames[kind]);
    const Json doc = kind_doc(kind);
    const graph::GraphSpec spec = graph::GraphSpec::read(doc).value();
    id = save_twice(doc).first;
    ASSERT_TRUE(stop_session().ok());
    ASSERT_TRUE(call(host_, "playback.set", chain_of(id)).ok());
    const std::uint32_t ids[] = {id};
    const Cost estimate = lan_chain_cost(engine, ids);
    clear_probe();
    auto r = engine::testing::while_advancing([&] { return call(lan_, "playback.start", Json::object()); });
    ASSERT_TRUE(r.ok()) << proto::debug_text(r.error());
    ASSERT_TRUE((*r)["chain_error"].is_null()) << (*r)["chain_error"].dump();
    // The session's first section is the start's own.
    EXPECT_LE(counted_work(spec, block(), 1), estimate.work);
  }
}

// A session of the 32 kHz family runs inside at 512000, a rate resolution
// does not design biquads and DC blockers for: each section and level match
// designs them again.
TEST_F(LanPaths, ChainSetAtARateResolutionDoesNotDesignFor) {
  ASSERT_TRUE(stop_session().ok());
  proto::StartParams p = params();
  p.rate_hz = 32000;
  p.follow_input_rate = false;
  auto started = start(p);
  ASSERT_TRUE(started.ok()) << proto::debug_text(started.error());
  for (NodeKind kind : {NodeKind::Biquad, NodeKind::DcBlocker}) {
    SCOPED_TRACE(graph::kNodeKindNames[static_cast<std::size_t>(kind)]);
    const Json doc = kind_doc(static_cast<std::size_t>(kind));
    const graph::GraphSpec spec = graph::GraphSpec::read(doc).value();
    const std::uint32_t id = save_twice(doc).first;
    settle();
    const std::uint32_t ids[] = {id};
    const Cost estimate = lan_chain_cost(engine, ids);
    clear_probe();
    auto r = call(lan_, "playback.set", chain_of(id));
    ASSERT_TRUE(r.ok()) << proto::debug_text(r.error());
    EXPECT_GT(probe_.redesigned[static_cast<std::size_t>(kind)].load(), 0u);
    EXPECT_LE(counted_work(spec, block(), 0, 512000), estimate.work);
  }
}

}  // namespace lan_paths_test
}  // namespace mirel::daemon::server
