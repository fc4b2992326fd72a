#include "daemon/server/lan_work.hpp"

#include <malloc.h>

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

LanGate::Pass::~Pass() {
  if (!gate_) return;
  // What the request's work freed goes back to the system before the next
  // one is let in: the allocator keeps freed blocks in the arena of the
  // thread that used them, so requests that take turns on different
  // connection threads would otherwise hold the peak of each of them.
  malloc_trim(0);
  gate_->leave(weight_);
}

std::optional<LanGate::Pass> LanGate::enter(std::uint64_t weight) {
  weight = std::min(weight, capacity_);
  std::unique_lock lk(m_);
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  const Clock::time_point arrived = Clock::now();
  while (true) {
    if (queue_.front() == ticket && used_ + weight <= capacity_) {
      queue_.pop_front();
      used_ += weight;
      changed_ = Clock::now();
      lk.unlock();
      // The next in line may fit beside this one.
      changed_cv_.notify_all();
      return Pass(this, weight);
    }
    const Clock::time_point deadline = std::min(arrived + waits_.most, std::max(arrived, changed_) + waits_.hand_over);
    if (Clock::now() >= deadline) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
      lk.unlock();
      // The one behind may be first now.
      changed_cv_.notify_all();
      return std::nullopt;
    }
    changed_cv_.wait_until(lk, deadline);
  }
}

std::size_t LanGate::waiting() {
  std::lock_guard lk(m_);
  return queue_.size();
}

void LanGate::leave(std::uint64_t weight) {
  {
    std::lock_guard lk(m_);
    used_ -= weight;
    changed_ = Clock::now();
  }
  changed_cv_.notify_all();
}

LanGate& lan_gate() {
  static LanGate gate;
  return gate;
}

LanGate& lan_read_gate() {
  static LanGate gate(LanGate::kWaits, kLanReadBytes);
  return gate;
}

Result<void, RpcError> enter_lan_gate(LanGate& gate, std::optional<LanGate::Pass>& pass) {
  auto entered = gate.enter();
  if (!entered) return Err(RpcError(ErrorCode::remote_not_allowed).with_detail(std::string(kBusy)));
  pass.emplace(std::move(*entered));
  return {};
}

Result<void, RpcError> enter_lan_read(LanGate& gate, std::size_t bytes, std::optional<LanGate::Pass>& pass) {
  if (bytes <= kLanReadFree) return {};
  auto entered = gate.enter(bytes);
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

graph::Cost lan_load_cost(engine::Engine& engine, std::uint32_t id) {
  const auto section = playing_section(engine);
  const std::uint32_t rate = section ? section->internal_rate : graph::kDesignRates.back();
  const std::uint64_t frames = section ? section->block_frames : kLanLoadFrames;
  // The request reads and resolves the graph itself before it reloads
  // anything (its errors answer first).
  const std::uint32_t one[] = {id};
  graph::Cost cost = chain_tally(engine.store, one, rate).resolve();
  // The slots that take `id`, as the reload finds them: each remote-origin
  // graph of a slot's chain gives way to `id`.
  std::vector<std::vector<std::uint32_t>> reloads;
  {
    auto s = engine.slots.lock();
    if (s.poisoned()) return cost;
    for (engine::Slot slot : {engine::Slot::a, engine::Slot::b}) {
      const auto& sources = s->entry(slot).sources;
      const auto remote_other = [&](std::uint32_t src) { return src != id && engine.store.is_remote(src); };
      if (std::none_of(sources.begin(), sources.end(), remote_other)) continue;
      std::vector<std::uint32_t> next;
      for (auto src : sources) next.push_back(remote_other(src) ? id : src);
      reloads.push_back(std::move(next));
    }
  }
  for (const auto& chain : reloads) {
    cost = add(cost, chain_tally(engine.store, chain, rate).load(frames, 1));
    // Slot "a" remembers its chain.
    cost = add(cost, items_cost(chain.size()));
  }
  return cost;
}

Result<void, RpcError> admit_lan_load(engine::Engine& engine, std::uint32_t id, std::optional<LanGate::Pass>& pass) {
  const auto check = [&] { return check_lan_cost(lan_load_cost(engine, id), "読み込み"); };
  if (auto ok = check(); !ok) return ok;
  if (auto ok = enter_lan_gate(lan_gate(), pass); !ok) return ok;
  // Another LAN request may have changed the slots while this one waited.
  if (auto ok = check(); !ok) {
    pass.reset();
    return ok;
  }
  return {};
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
                                       std::optional<LanGate::Pass>& pass) {
  if (auto ok = check_lan_chain(engine, ids); !ok) return ok;
  return enter_lan_gate(lan_gate(), pass);
}

Result<void, RpcError> admit_lan_start(engine::Engine& engine, std::optional<LanGate::Pass>& pass) {
  // The chain as the start would find it now; a chain with a graph missing
  // is not loaded, so it costs nothing.
  auto view = engine.playback_view();
  if (!view) return Err(std::move(view).error());
  std::vector<std::uint32_t> ids;
  if (view->chain_missing.empty())
    for (const auto& r : view->chain) ids.push_back(r.graph);
  if (auto ok = check_lan_chain(engine, ids); !ok) return ok;
  return enter_lan_gate(lan_gate(), pass);
}

Result<void, RpcError> admit_lan_save(const graph::GraphSpec& doc, std::optional<LanGate::Pass>& pass) {
  // A save reads, resolves and describes the graph once, then stores it;
  // the rate plays no part in any of it.
  graph::CostTally tally(graph::kDesignRates.back());
  tally.add(doc);
  if (auto ok = check_lan_cost(tally.save(), "保存"); !ok) return ok;
  return enter_lan_gate(lan_gate(), pass);
}

}  // namespace mirel::daemon::server
