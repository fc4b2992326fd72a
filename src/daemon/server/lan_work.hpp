// The LAN's share of graph work: a peer on the network may have its graph
// resolved and simulated (a dry run, a load, a chain) only one request at a
// time across the daemon, whatever number of connections it holds, so that
// many requests at once cost what one does. A request that finds another
// running waits a short while and is then refused; the host app's requests
// never pass here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "daemon/graph/cost.hpp"
#include "daemon/proto/rpc.hpp"
#include "policy/result.hpp"

namespace mirel::daemon::engine {
class Engine;
}  // namespace mirel::daemon::engine

namespace mirel::daemon::server {

class LanGate {
 public:
  // Held while one request's graph work runs; leaving frees the gate.
  class Pass {
   public:
    Pass(Pass&& o) noexcept : gate_(o.gate_) { o.gate_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    ~Pass();

   private:
    friend class LanGate;
    explicit Pass(LanGate* g) : gate_(g) {}
    LanGate* gate_;
  };

  // A LAN request waits at most this long for the gate.
  static constexpr std::chrono::milliseconds kWait{1000};

  explicit LanGate(std::chrono::milliseconds wait = kWait) : wait_(wait) {}

  // The gate, after waiting at most the gate's wait; none while still busy.
  std::optional<Pass> enter();

 private:
  void leave();

  std::chrono::milliseconds wait_;
  std::mutex m_;
  std::condition_variable free_;
  bool busy_ = false;
};

// The daemon's one gate for LAN graph work.
LanGate& lan_gate();

// The gate for a LAN request, kept in `pass`: 1023 with "LAN からのグラフの
// 検証・読み込みは同時に1つまで（ほかの要求を処理中。少し待って送り直す）"
// when another request keeps it past the wait.
Result<void, proto::RpcError> enter_lan_gate(LanGate& gate, std::optional<LanGate::Pass>& pass);

// A LAN request's graph held to the LAN budget before anything of it is
// resolved: 1023 with "LAN から{action}できるグラフは見積もりでメモリ 64 MiB・
// 計算 1.0 秒（1コア）まで（このグラフは {m} MiB・{s} 秒）", where `action`
// names the request ("検証", "読み込み", "再生").
Result<void, proto::RpcError> check_lan_cost(const graph::Cost& cost, std::string_view action,
                                             const graph::CostBudget& budget = graph::kLanBudget);

// What a LAN "graph.load" of the saved graph `id` costs: the graph resolved
// once as the request reads it, then each slot that takes it reloaded (its
// whole chain, at the running session's internal rate; at 768000 when
// nothing plays, though a reload then is refused). Nothing is resolved here.
graph::Cost lan_load_cost(engine::Engine& engine, std::uint32_t id);

// A LAN "graph.load" of the saved graph `id`: its cost (`lan_load_cost`) is
// held to the LAN budget ("読み込み"), then the gate is entered into `pass`.
Result<void, proto::RpcError> admit_lan_load(engine::Engine& engine, std::uint32_t id, std::optional<LanGate::Pass>& pass);

// What loading the chain `ids` into slot "a" costs, at the running session's
// internal rate or, when nothing plays, at the costlier of the two (it is
// loaded when playback starts). Unknown ids cost nothing here; they are
// refused later in their own words.
graph::Cost lan_chain_cost(engine::Engine& engine, std::span<const std::uint32_t> ids);

// A LAN "playback.set" chain: its cost (`lan_chain_cost`) is held to the
// LAN budget ("再生"), then the gate is entered into `pass`.
Result<void, proto::RpcError> admit_lan_chain(engine::Engine& engine, std::span<const std::uint32_t> ids,
                                              std::optional<LanGate::Pass>& pass);

// Frames a played section is costed for: the longest block a session uses.
inline constexpr std::uint64_t kLanLoadFrames = 65536;

}  // namespace mirel::daemon::server
