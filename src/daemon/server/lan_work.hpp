// The LAN's share of the daemon. A peer on the network may have its graph
// resolved and simulated (a dry run, a save, a load, a chain, a start) only
// one request at a time across the daemon, whatever number of connections it
// holds, so that many requests at once cost what one does; and the large
// messages it sends are read and held only up to a share of memory at a time.
// Requests wait their turn in the order they came and are refused when the
// gate stops changing hands for long; the host app's requests never pass here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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

// Lets requests in, in the order they came, while what they hold together
// stays within the gate's capacity (one request at a time at capacity 1).
class LanGate {
 public:
  using Clock = std::chrono::steady_clock;

  // Held while one request's work runs; leaving gives its share back.
  class Pass {
   public:
    Pass(Pass&& o) noexcept : gate_(o.gate_), weight_(o.weight_) { o.gate_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    ~Pass();

   private:
    friend class LanGate;
    Pass(LanGate* g, std::uint64_t weight) : gate_(g), weight_(weight) {}
    LanGate* gate_;
    std::uint64_t weight_;
  };

  // How long a request may wait. It waits as long as the gate keeps
  // changing hands, each time for at most `hand_over` (an admitted request
  // of about a second of one core may take several seconds on a busy
  // machine), so a request is never refused while those ahead of it move;
  // and never longer than `most` in all, whatever those ahead do.
  struct Waits {
    std::chrono::milliseconds hand_over;
    std::chrono::milliseconds most;
  };
  static constexpr Waits kWaits{std::chrono::seconds(10), std::chrono::seconds(60)};

  explicit LanGate(Waits waits = kWaits, std::uint64_t capacity = 1) : waits_(waits), capacity_(capacity) {}

  // A share of `weight` (at most the capacity) once every request that came
  // earlier has entered or given up and the share is free; none when the
  // wait runs out first.
  std::optional<Pass> enter(std::uint64_t weight = 1);

  // How many requests wait now.
  std::size_t waiting();

 private:
  void leave(std::uint64_t weight);

  Waits waits_;
  std::uint64_t capacity_;
  std::mutex m_;
  std::condition_variable changed_cv_;
  std::deque<std::uint64_t> queue_;  // tickets of the waiting requests, in arrival order
  std::uint64_t next_ticket_ = 0;
  std::uint64_t used_ = 0;
  Clock::time_point changed_{};  // when a request last entered or left
};

// The daemon's one gate for LAN graph work.
LanGate& lan_gate();

// The gate for a LAN request, kept in `pass`: 1023 with "LAN からのグラフの
// 検証・読み込みは同時に1つまで（ほかの要求を処理中。少し待って送り直す）"
// when the wait runs out.
Result<void, proto::RpcError> enter_lan_gate(LanGate& gate, std::optional<LanGate::Pass>& pass);

// Reading a LAN message into a request costs far more than its bytes (a
// megabyte of tiny nodes becomes tens of megabytes of parsed values), so
// the messages above `kLanReadFree` bytes are parsed, handled and answered
// only while their bytes fit, together, in `kLanReadBytes`; smaller ones,
// which cost little even all at once, never wait behind them.
inline constexpr std::size_t kLanReadFree = std::size_t{64} << 10;
inline constexpr std::uint64_t kLanReadBytes = std::uint64_t{1} << 20;

// The daemon's one gate for reading large LAN messages.
LanGate& lan_read_gate();

// The share of `gate` for a LAN message of `bytes`, kept in `pass`; nothing
// for a message of at most `kLanReadFree`. 1023 with "LAN からの大きな要求は
// 合わせて 1 MiB ずつ順に読む（ほかの要求を処理中。少し待って送り直す）" when
// the wait runs out.
Result<void, proto::RpcError> enter_lan_read(LanGate& gate, std::size_t bytes, std::optional<LanGate::Pass>& pass);

// A LAN request's graph held to the LAN budget before anything of it is
// resolved: 1023 with "LAN から{action}できるグラフは見積もりでメモリ 64 MiB・
// 計算 1.0 秒（1コア）まで（このグラフは {m} MiB・{s} 秒）", where `action`
// names the request ("検証", "保存", "読み込み", "再生"). A figure over its
// limit is written with as many decimals as it takes to read as over it.
Result<void, proto::RpcError> check_lan_cost(const graph::Cost& cost, std::string_view action,
                                             const graph::CostBudget& budget = graph::kLanBudget);

// A LAN "graph.save" of `doc`, already held to the library's limits: what
// resolving and describing it costs is held to the LAN budget ("保存"), then
// the gate is entered into `pass`. Nothing is resolved here.
Result<void, proto::RpcError> admit_lan_save(const graph::GraphSpec& doc, std::optional<LanGate::Pass>& pass);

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

// What loading the chain `ids` would cost ("再生"), held to the LAN budget:
// at the running session's internal rate or, when nothing plays, at the
// costlier of the two. Never waits.
Result<void, proto::RpcError> check_lan_chain(engine::Engine& engine, std::span<const std::uint32_t> ids);

// A LAN "playback.start": the remembered chain as it stands is costed as a
// LAN "playback.set" of it would be (nothing when some of it is missing: the
// start then plays without it), then the gate is entered into `pass`. The
// host may change the chain meanwhile, so the start checks the chain it
// reads again with `check_lan_chain` before it starts anything.
Result<void, proto::RpcError> admit_lan_start(engine::Engine& engine, std::optional<LanGate::Pass>& pass);

// Frames a played section is costed for: the longest block a session uses.
inline constexpr std::uint64_t kLanLoadFrames = 65536;

}  // namespace mirel::daemon::server
