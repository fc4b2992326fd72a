#include "daemon/server/lan_work.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "daemon/engine/engine.hpp"
#include "daemon/graph/resolve.hpp"
#include "policy/numeric.hpp"

namespace mirel::daemon::server {

using proto::ErrorCode;
using proto::RpcError;

namespace {

constexpr std::string_view kBusy =
    "LAN からのグラフの検証・読み込みは同時に1つまで（ほかの要求を処理中。少し待って送り直す）";
constexpr std::string_view kCost1 = "LAN から";
constexpr std::string_view kCost2 = "できるグラフは見積もりでメモリ ";
constexpr std::string_view kCost3 = " MiB・計算 ";
constexpr std::string_view kCost4 = " 秒（1コア）まで（このグラフは ";
constexpr std::string_view kCost5 = " MiB・";
constexpr std::string_view kCost6 = " 秒）";

constexpr std::string_view kReadBusy =
    "LAN からの大きな要求は合わせて 1 MiB ずつ順に読む（ほかの要求を処理中。少し待って送り直す）";

constexpr std::string_view kHostChanging =
    "ホストアプリがチェーンを変更中で、LAN からの要求は1分待っても順番が来なかった（少し待って送り直す）";

// `value` with `decimals` decimals, or with as many more as it takes for a
// value over `limit` to read as over it (1.012 against 1.0 reads "1.01",
// never "1.0").
std::string figure_text(double value, double limit, int decimals) {
  char buf[64];
  for (int d = decimals;; ++d) {
    std::snprintf(buf, sizeof buf, "%.*f", d, value);
    if (!(value > limit) || d >= 20 || std::strtod(buf, nullptr) > limit) return buf;
  }
}

// Raises `a` to `v` when it is lower; the value it held.
template <class T>
T raise_to(std::atomic<T>& a, T v) {
  T prev = a.load(std::memory_order_relaxed);
  while (prev < v && !a.compare_exchange_weak(prev, v, std::memory_order_relaxed)) {
  }
  return prev;
}

// Lowers `a` to `v` when it is higher; the value it held.
template <class T>
T lower_to(std::atomic<T>& a, T v) {
  T prev = a.load(std::memory_order_relaxed);
  while (prev > v && !a.compare_exchange_weak(prev, v, std::memory_order_relaxed)) {
  }
  return prev;
}

double mib_of(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// "64", "539.2": MiB with one decimal when it has one.
std::string mib_text(std::uint64_t bytes, std::uint64_t limit) {
  const double mib = mib_of(bytes);
  const bool whole = mib == static_cast<double>(static_cast<std::uint64_t>(mib)) && mib < 1e15;
  return figure_text(mib, mib_of(limit), whole ? 0 : 1);
}

std::string seconds_text(std::uint64_t ns, std::uint64_t limit) {
  return figure_text(static_cast<double>(ns) / 1e9, static_cast<double>(limit) / 1e9, 1);
}

}  // namespace

GiveBack::GiveBack(std::uint64_t worth, System system) : worth_(worth), system_(std::move(system)) {
  low_.store(system_.resident(), std::memory_order_relaxed);
}

void GiveBack::after_work() {
  using Clock = std::chrono::steady_clock;
  const std::uint64_t now = system_.resident();
  const Clock::rep at = Clock::now().time_since_epoch().count();
  if (now == kUnknown) {
    // Nothing tells whether it is worth it: trim, but at a bounded rate.
    if (at - last_trim_.load(std::memory_order_relaxed) < Clock::duration(kUnknownEvery).count()) return;
  } else {
    const std::uint64_t low = lower_to(low_, now);
    if (now <= low || now - low <= worth_) return;
  }
  if (trimming_.exchange(true, std::memory_order_acquire)) return;
  system_.trim();
  trims_.fetch_add(1, std::memory_order_relaxed);
  last_trim_.store(at, std::memory_order_relaxed);
  low_.store(system_.resident(), std::memory_order_relaxed);
  trimming_.store(false, std::memory_order_release);
}

GiveBack::System GiveBack::process() {
  // The file stays open: reading it again costs a microsecond or two.
  static const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return System{[] {
                  char buf[128];
                  const ssize_t n = fd < 0 ? -1 : ::pread(fd, buf, sizeof buf - 1, 0);
                  if (n <= 0) return kUnknown;
                  buf[n] = '\0';
                  unsigned long long size = 0, resident = 0;
                  if (std::sscanf(buf, "%llu %llu", &size, &resident) != 2) return kUnknown;
                  return static_cast<std::uint64_t>(resident) * page;
                },
                [] { malloc_trim(0); }};
}

GiveBack& lan_give_back() {
  static GiveBack give_back;
  return give_back;
}

LanGate::Pass::~Pass() {
  if (!gate_) return;
  // What the request's work freed goes back to the system, when it is worth
  // it, before the next one is let in: the allocator keeps freed blocks in
  // the arena of the thread that used them, so requests that take turns on
  // different connection threads would otherwise hold the peak of each.
  if (gate_->options_.give_back) gate_->options_.give_back->after_work();
  gate_->leave(weight_);
}

LanGate::LanGate(Options options) : options_(options) {}

std::optional<LanGate::Pass> LanGate::enter(std::uint64_t weight, const LanWait& wait) {
  weight = std::min(weight, options_.capacity);
  std::unique_lock lk(m_);
  if (queue_.empty() && used_ + weight <= options_.capacity) {
    used_ += weight;
    moved(Clock::now());
    return Pass(this, weight);
  }
  const auto me = std::make_shared<Waiter>(weight);
  queue_.push_back(me);
  const Clock::time_point arrived = Clock::now();
  const Clock::time_point most = wait.since.value_or(arrived) + options_.waits.most;
  while (!me->granted) {
    Clock::time_point last = std::max(arrived, changed_);
    if (options_.ahead) last = std::max(last, options_.ahead->last_moved());
    const Clock::time_point deadline = std::min(most, last + options_.waits.hand_over);
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), me));
      // Those behind may be first now, and fit.
      const Woken woken = hand_over();
      lk.unlock();
      for (const auto& w : woken) w->turn.notify_one();
      return std::nullopt;
    }
    me->turn.wait_until(lk, wait.meanwhile ? std::min(deadline, now + LanWait::kEvery) : deadline);
    if (me->granted || !wait.meanwhile) continue;
    // A share handed over meanwhile is seen as `granted` when it looks again.
    lk.unlock();
    wait.meanwhile();
    lk.lock();
  }
  return Pass(this, weight);
}

std::size_t LanGate::waiting() {
  std::lock_guard lk(m_);
  return queue_.size();
}

LanGate::Woken LanGate::hand_over() {
  Woken woken;
  while (!queue_.empty() && used_ + queue_.front()->weight <= options_.capacity) {
    woken.push_back(std::move(queue_.front()));
    queue_.pop_front();
    used_ += woken.back()->weight;
    woken.back()->granted = true;
    moved(Clock::now());
  }
  return woken;
}

void LanGate::moved(Clock::time_point at) {
  changed_ = at;
  raise_to(moved_, at.time_since_epoch().count());
}

LanGate::Clock::time_point LanGate::last_moved() const {
  return Clock::time_point(Clock::duration(moved_.load(std::memory_order_relaxed)));
}

void LanGate::leave(std::uint64_t weight) {
  std::unique_lock lk(m_);
  used_ -= weight;
  moved(Clock::now());
  const Woken woken = hand_over();
  lk.unlock();
  for (const auto& w : woken) w->turn.notify_one();
}

LanGate& lan_gate() {
  static LanGate gate(LanGate::Options{LanGate::kWaits, 1, nullptr, &lan_give_back()});
  return gate;
}

LanGate& lan_read_gate() {
  static LanGate gate(LanGate::Options{LanGate::kWaits, kLanReadBytes, &lan_gate(), &lan_give_back()});
  return gate;
}

Result<void, RpcError> enter_lan_gate(LanGate& gate, std::optional<LanGate::Pass>& pass, const LanWait& wait) {
  auto entered = gate.enter(1, wait);
  if (!entered) return Err(RpcError(ErrorCode::remote_not_allowed).with_detail(std::string(kBusy)));
  pass.emplace(std::move(*entered));
  return {};
}

namespace {

// A LAN turn, holding `pass` of `lan_gate()` or no share at all (none).
// Behind the host it gives the share back and lets go of the message,
// answers the peer meanwhile and ends with the minute. The turn outlives
// the call that made it, so it keeps its own copy of the wait, whose minute
// is fixed now when the message's is not known: taking the share again
// never starts it anew.
engine::Turn lan_turn_holding(std::optional<LanGate::Pass>* pass, const LanWait& wait) {
  auto copy = std::make_shared<LanWait>(wait);
  copy->since = wait.since.value_or(engine::Turn::Clock::now());
  std::shared_ptr<const LanWait> w = std::move(copy);
  engine::Turn turn(engine::Requester::lan);
  turn.until = *w->since + LanGate::kWaits.most;
  turn.leave = [pass, w] {
    if (pass) pass->reset();
    if (w->let_go) w->let_go();
  };
  turn.enter = [pass, w]() -> Result<void, RpcError> {
    if (!pass) return {};
    return enter_lan_gate(lan_gate(), *pass, *w);
  };
  turn.still_waiting = [w, until = turn.until]() -> Result<void, RpcError> {
    if (w->meanwhile) w->meanwhile();
    if (engine::Turn::Clock::now() >= until)
      return Err(RpcError(ErrorCode::remote_not_allowed).with_detail(std::string(kHostChanging)));
    return {};
  };
  return turn;
}

}  // namespace

engine::Turn lan_turn(std::optional<LanGate::Pass>& pass, const LanWait& wait) {
  return lan_turn_holding(&pass, wait);
}

engine::Turn lan_turn(const LanWait& wait) { return lan_turn_holding(nullptr, wait); }

Result<void, RpcError> enter_lan_read(LanGate& gate, std::size_t bytes, std::optional<LanGate::Pass>& pass,
                                      const LanWait& wait) {
  if (bytes <= kLanReadFree) return {};
  auto entered = gate.enter(bytes, wait);
  if (!entered) return Err(RpcError(ErrorCode::remote_not_allowed).with_detail(std::string(kReadBusy)));
  pass.emplace(std::move(*entered));
  return {};
}

Result<void, RpcError> check_lan_cost(const graph::Cost& cost, std::string_view action,
                                      const graph::CostBudget& budget) {
  if (budget.admits(cost)) return {};
  std::string text(kCost1);
  text += action;
  text += kCost2;
  text += mib_text(budget.bytes, budget.bytes);
  text += kCost3;
  text += seconds_text(budget.work, budget.work);
  text += kCost4;
  text += mib_text(cost.bytes, budget.bytes);
  text += kCost5;
  text += seconds_text(cost.work, budget.work);
  text += kCost6;
  return Err(RpcError(ErrorCode::remote_not_allowed).with_detail(std::move(text)));
}

namespace {

// The section a load would be checked and built for: the running
// session's internal rate and block, or none when nothing plays.
std::optional<io::SectionSpec> playing_section(engine::Engine& engine) {
  auto held = engine.lock();
  if (!held) return std::nullopt;
  auto pt = engine::Engine::session_of(*held);
  if (!pt) return std::nullopt;
  auto spec = (*pt)->section_spec();
  if (!spec || spec->internal_rate == 0) return std::nullopt;
  return spec;
}

// What each element of a chain costs besides its graph: looked up in the
// library, remembered, written into "playback.json", shown in the reply and
// looked up again by the refresh after the change.
constexpr graph::Cost kChainItemCost{512, 4'000};

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return policy::checked_mul(a, b, out) ? out : UINT64_MAX;
}

graph::Cost items_cost(std::size_t n) { return graph::Cost{sat_mul(n, kChainItemCost.bytes), sat_mul(n, kChainItemCost.work)}; }

// The tally of a chain of saved graphs at `rate`, each distinct graph read
// once and counted as often as the chain names it; unknown ids and documents
// that no longer read count nothing (the load refuses them in its own words).
graph::CostTally chain_tally(graph::Store& store, std::span<const std::uint32_t> ids, std::uint32_t rate) {
  std::map<std::uint32_t, std::uint64_t> times;
  for (auto id : ids) ++times[id];
  graph::CostTally total(rate);
  for (const auto& [id, n] : times) {
    auto saved = store.get_graph(id);
    if (!saved) continue;
    auto doc = graph::GraphSpec::read(saved->graph);
    if (!doc) continue;
    graph::CostTally one(rate);
    one.add(*doc);
    total.add(one, n);
  }
  return total;
}

graph::Cost add(const graph::Cost& a, const graph::Cost& b) {
  return graph::Cost{policy::sat_add(a.bytes, b.bytes), policy::sat_add(a.work, b.work)};
}

}  // namespace

graph::Cost lan_load_cost(engine::Engine& engine, std::uint32_t id,
                          std::span<const std::vector<std::uint32_t>> chains) {
  const auto section = playing_section(engine);
  const std::uint32_t rate = section ? section->internal_rate : graph::kDesignRates.back();
  const std::uint64_t frames = section ? section->block_frames : kLanLoadFrames;
  // The request reads and resolves the graph itself before it reloads
  // anything (its errors answer first).
  const std::uint32_t one[] = {id};
  graph::Cost cost = chain_tally(engine.store, one, rate).resolve();
  for (const auto& chain : chains) {
    cost = add(cost, chain_tally(engine.store, chain, rate).load(frames, 1));
    // Slot "a" remembers its chain.
    cost = add(cost, items_cost(chain.size()));
  }
  return cost;
}

graph::Cost lan_load_cost(engine::Engine& engine, std::uint32_t id) {
  // The slots that take `id`, as the reload would find them now.
  std::vector<std::vector<std::uint32_t>> reloads;
  {
    auto s = engine.slots.lock();
    if (!s.poisoned())
      for (auto& [slot, chain] : s->replacing(id, engine.store)) reloads.push_back(std::move(chain));
  }
  return lan_load_cost(engine, id, reloads);
}

Result<void, RpcError> check_lan_load(engine::Engine& engine, std::uint32_t id,
                                      std::span<const std::vector<std::uint32_t>> chains) {
  return check_lan_cost(lan_load_cost(engine, id, chains), "読み込み");
}

Result<void, RpcError> admit_lan_load(engine::Engine& engine, std::uint32_t id, std::optional<LanGate::Pass>& pass,
                                      const LanWait& wait) {
  if (auto ok = check_lan_cost(lan_load_cost(engine, id), "読み込み"); !ok) return ok;
  return enter_lan_gate(lan_gate(), pass, wait);
}

graph::Cost lan_chain_cost(engine::Engine& engine, std::span<const std::uint32_t> ids) {
  graph::Cost cost;
  if (auto section = playing_section(engine)) {
    cost = chain_tally(engine.store, ids, section->internal_rate).load(section->block_frames, 1);
  } else {
    for (auto rate : graph::kDesignRates) {
      const graph::Cost c = chain_tally(engine.store, ids, rate).load(kLanLoadFrames, 1);
      cost = graph::Cost{std::max(cost.bytes, c.bytes), std::max(cost.work, c.work)};
    }
  }
  return add(cost, items_cost(ids.size()));
}

Result<void, RpcError> check_lan_chain(engine::Engine& engine, std::span<const std::uint32_t> ids) {
  return check_lan_cost(lan_chain_cost(engine, ids), "再生");
}

Result<void, RpcError> admit_lan_chain(engine::Engine& engine, std::span<const std::uint32_t> ids,
                                       std::optional<LanGate::Pass>& pass, const LanWait& wait) {
  if (auto ok = check_lan_chain(engine, ids); !ok) return ok;
  return enter_lan_gate(lan_gate(), pass, wait);
}

Result<void, RpcError> admit_lan_start(engine::Engine& engine, std::optional<LanGate::Pass>& pass,
                                       const LanWait& wait) {
  // The chain as the start would find it now; a chain with a graph missing
  // is not loaded, so it costs nothing.
  auto view = engine.playback_view();
  if (!view) return Err(std::move(view).error());
  std::vector<std::uint32_t> ids;
  if (view->chain_missing.empty())
    for (const auto& r : view->chain) ids.push_back(r.graph);
  if (auto ok = check_lan_chain(engine, ids); !ok) return ok;
  return enter_lan_gate(lan_gate(), pass, wait);
}

Result<void, RpcError> admit_lan_save(const graph::GraphSpec& doc, std::optional<LanGate::Pass>& pass,
                                      const LanWait& wait) {
  // A save reads, resolves and describes the graph once, then stores it;
  // the rate plays no part in any of it.
  graph::CostTally tally(graph::kDesignRates.back());
  tally.add(doc);
  if (auto ok = check_lan_cost(tally.save(), "保存"); !ok) return ok;
  return enter_lan_gate(lan_gate(), pass, wait);
}

}  // namespace mirel::daemon::server
