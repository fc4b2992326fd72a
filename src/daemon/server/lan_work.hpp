// The LAN's share of the daemon. A peer on the network may have its graph
// resolved and simulated (a dry run, a save, a load, a chain, a start) only
// one request at a time across the daemon, whatever number of connections it
// holds, so that many requests at once cost what one does; and the large
// messages it sends are read and held only up to a share of memory at a time.
// Requests wait their turn in the order they came and are refused when the
// gate stops changing hands for long, or once a minute has passed since
// their message was read; the host app's requests never pass here.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "daemon/engine/chain_order.hpp"
#include "daemon/graph/cost.hpp"
#include "daemon/proto/rpc.hpp"
#include "daemon/server/connection.hpp"
#include "policy/result.hpp"

namespace mirel::daemon::engine {
class Engine;
}  // namespace mirel::daemon::engine

namespace mirel::daemon::server {

// Gives back to the system what the LAN's work left in the allocator, but
// only when there is something worth giving back. Trimming walks every
// arena and returns each free page range with its own call, and every core
// that runs one of the daemon's threads (the audio threads too) then takes
// a TLB flush: a few milliseconds of the whole process each time, far more
// than a small request costs. So it runs only when the resident size has
// grown by more than `worth` since the lowest it has been since the last
// trim: a burst of large requests that take turns on different connection
// threads still gives back what each of them held, while requests that
// reuse what is already resident never trim.
class GiveBack {
 public:
  // The resident size in bytes (`kUnknown` when it cannot be read), and
  // the trim itself.
  static constexpr std::uint64_t kUnknown = UINT64_MAX;
  struct System {
    std::function<std::uint64_t()> resident;
    std::function<void()> trim;
  };
  static constexpr std::uint64_t kWorth = std::uint64_t{16} << 20;
  // How often it trims when the resident size cannot be read.
  static constexpr std::chrono::seconds kUnknownEvery{1};

  explicit GiveBack(std::uint64_t worth = kWorth, System system = process());
  GiveBack(const GiveBack&) = delete;
  GiveBack& operator=(const GiveBack&) = delete;

  // After a piece of LAN work: trims when it is worth it. Never waits: a
  // trim already running elsewhere is enough.
  void after_work();
  std::uint64_t trims() const { return trims_.load(std::memory_order_relaxed); }

  // This process: /proc/self/statm and malloc_trim.
  static System process();

 private:
  std::uint64_t worth_;
  System system_;
  std::atomic<std::uint64_t> low_;  // the lowest resident size seen since the last trim
  std::atomic<std::chrono::steady_clock::rep> last_trim_{0};
  std::atomic<bool> trimming_{false};
  std::atomic<std::uint64_t> trims_{0};
};

// The daemon's one give-back, for every LAN gate.
GiveBack& lan_give_back();

// Lets requests in, in the order they came, while what they hold together
// stays within the gate's capacity (one request at a time at capacity 1).
// A hand-over wakes only the request whose turn it is.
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

  // How long a request may wait. It waits as long as the work ahead of it
  // keeps moving, each time for at most `hand_over` (an admitted request
  // of about a second of one core may take several seconds on a busy
  // machine), so a request is never refused while those ahead of it move;
  // and never longer than `most` from when its message was read, whatever
  // those ahead do, at this gate and the others it passes together.
  struct Waits {
    std::chrono::milliseconds hand_over;
    std::chrono::milliseconds most;
  };
  static constexpr Waits kWaits{std::chrono::seconds(10), std::chrono::seconds(60)};

  // What else, besides this gate changing hands, counts as the work ahead
  // of its waiters moving: another gate that those holding this one may be
  // waiting for. `give_back` runs as each pass is given back.
  struct Options {
    Waits waits = kWaits;
    std::uint64_t capacity = 1;
    const LanGate* ahead = nullptr;
    GiveBack* give_back = nullptr;
  };

  explicit LanGate(Options options);
  explicit LanGate(Waits waits = kWaits, std::uint64_t capacity = 1)
      : LanGate(Options{waits, capacity, nullptr, nullptr}) {}

  // A share of `weight` (at most the capacity) once every request that came
  // earlier has entered or given up and the share is free; none when the
  // wait runs out first. The minute counts from `wait.since`, and
  // `wait.meanwhile` runs about every `LanWait::kEvery` while it waits.
  std::optional<Pass> enter(std::uint64_t weight = 1, const LanWait& wait = {});

  // How many requests wait now.
  std::size_t waiting();

  // When the gate last changed hands.
  Clock::time_point last_moved() const;

 private:
  // A waiting request. The share is handed to it under the lock and it is
  // woken after the lock is let go, so it never wakes only to wait for the
  // lock; it is shared so that it outlives a wake that comes after it gave
  // up or took its share.
  struct Waiter {
    explicit Waiter(std::uint64_t w) : weight(w) {}
    std::uint64_t weight;
    bool granted = false;
    std::condition_variable turn;
  };
  using Woken = std::vector<std::shared_ptr<Waiter>>;

  void leave(std::uint64_t weight);
  // Hands the share to the first waiters in line while their shares fit;
  // under `m_`. Those handed one are to be woken once `m_` is let go.
  Woken hand_over();
  void moved(Clock::time_point at);

  Options options_;
  std::mutex m_;
  std::deque<std::shared_ptr<Waiter>> queue_;  // the waiting requests, in arrival order
  std::uint64_t used_ = 0;
  Clock::time_point changed_{};       // when a request last entered or left
  std::atomic<Clock::rep> moved_{0};  // `changed_`, read without the lock by the gate behind
};

// The daemon's one gate for LAN graph work.
LanGate& lan_gate();

// The gate for a LAN request, kept in `pass`: 1023 with "LAN からのグラフの
// 検証・読み込みは同時に1つまで（ほかの要求を処理中。少し待って送り直す）"
// when the wait runs out.
Result<void, proto::RpcError> enter_lan_gate(LanGate& gate, std::optional<LanGate::Pass>& pass,
                                             const LanWait& wait = {});

// The chain's turn for a LAN request that holds `pass` of `lan_gate()`. The
// host app goes first, however long its changes take, but a LAN request is
// answered within the minute of its message: while it waits behind the
// host it gives the pass back and lets go of its message (`wait.let_go`),
// its connection answers the peer (`wait.meanwhile`), and once the minute
// is spent it is refused with 1023 and "ホストアプリがチェーンを変更中で、
// LAN からの要求は1分待っても順番が来なかった（少し待って送り直す）". The
// pass is taken again in its turn at the gate before the request's own turn.
engine::Turn lan_turn(std::optional<LanGate::Pass>& pass, const LanWait& wait = {});

// The chain's turn for a LAN request that holds no share of `lan_gate()`
// (a "playback.set" of settings only): it waits behind the host as the one
// above does, within the same minute, and takes no share for its turn.
engine::Turn lan_turn(const LanWait& wait);

// Reading a LAN message into a request costs far more than its bytes (a
// megabyte of tiny nodes becomes tens of megabytes of parsed values), so
// the messages above `kLanReadFree` bytes are parsed, handled and answered
// only while their bytes fit, together, in `kLanReadBytes`; smaller ones,
// which cost little even all at once, never wait behind them.
inline constexpr std::size_t kLanReadFree = std::size_t{64} << 10;
inline constexpr std::uint64_t kLanReadBytes = std::uint64_t{1} << 20;

// The daemon's one gate for reading large LAN messages. Those who hold it
// may be waiting for `lan_gate()`, so its waiters count that gate's
// hand-overs as the work ahead of them moving.
LanGate& lan_read_gate();

// The share of `gate` for a LAN message of `bytes`, kept in `pass`; nothing
// for a message of at most `kLanReadFree`. 1023 with "LAN からの大きな要求は
// 合わせて 1 MiB ずつ順に読む（ほかの要求を処理中。少し待って送り直す）" when
// the wait runs out.
Result<void, proto::RpcError> enter_lan_read(LanGate& gate, std::size_t bytes, std::optional<LanGate::Pass>& pass,
                                             const LanWait& wait = {});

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
Result<void, proto::RpcError> admit_lan_save(const graph::GraphSpec& doc, std::optional<LanGate::Pass>& pass,
                                             const LanWait& wait = {});

// What a LAN "graph.load" of the saved graph `id` costs: the graph resolved
// once as the request reads it, then each slot that takes it reloaded (its
// whole chain, at the running session's internal rate; at 768000 when
// nothing plays, though a reload then is refused). Nothing is resolved here.
// Without `chains`, the slots are read as they stand now.
graph::Cost lan_load_cost(engine::Engine& engine, std::uint32_t id);
graph::Cost lan_load_cost(engine::Engine& engine, std::uint32_t id, std::span<const std::vector<std::uint32_t>> chains);

// A LAN "graph.load" of the saved graph `id`: its cost (`lan_load_cost`) is
// held to the LAN budget ("読み込み"), then the gate is entered into `pass`.
// The host may change the chain while the request waits for its turn, so
// the reload judges the chains it finds again with `check_lan_load`.
Result<void, proto::RpcError> admit_lan_load(engine::Engine& engine, std::uint32_t id, std::optional<LanGate::Pass>& pass,
                                             const LanWait& wait = {});

// The reload of `chains` with `id`, held to the LAN budget ("読み込み").
// Never waits.
Result<void, proto::RpcError> check_lan_load(engine::Engine& engine, std::uint32_t id,
                                             std::span<const std::vector<std::uint32_t>> chains);

// What loading the chain `ids` into slot "a" costs, at the running session's
// internal rate or, when nothing plays, at the costlier of the two (it is
// loaded when playback starts). Unknown ids cost nothing here; they are
// refused later in their own words.
graph::Cost lan_chain_cost(engine::Engine& engine, std::span<const std::uint32_t> ids);

// A LAN "playback.set" chain: its cost (`lan_chain_cost`) is held to the
// LAN budget ("再生"), then the gate is entered into `pass`. A session
// started or stopped meanwhile changes the cost, so the change judges it
// again with `check_lan_chain` in its turn.
Result<void, proto::RpcError> admit_lan_chain(engine::Engine& engine, std::span<const std::uint32_t> ids,
                                              std::optional<LanGate::Pass>& pass, const LanWait& wait = {});

// What loading the chain `ids` would cost ("再生"), held to the LAN budget:
// at the running session's internal rate or, when nothing plays, at the
// costlier of the two. Never waits.
Result<void, proto::RpcError> check_lan_chain(engine::Engine& engine, std::span<const std::uint32_t> ids);

// A LAN "playback.start": the remembered chain as it stands is costed as a
// LAN "playback.set" of it would be (nothing when some of it is missing: the
// start then plays without it), then the gate is entered into `pass`. The
// host may change the chain meanwhile, so the start checks the chain it
// reads again with `check_lan_chain` before it starts anything.
Result<void, proto::RpcError> admit_lan_start(engine::Engine& engine, std::optional<LanGate::Pass>& pass,
                                              const LanWait& wait = {});

// Frames a played section is costed for: the longest block a session uses.
inline constexpr std::uint64_t kLanLoadFrames = 65536;

}  // namespace mirel::daemon::server
