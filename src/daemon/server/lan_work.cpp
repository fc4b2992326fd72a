#include "daemon/server/lan_work.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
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

// "64", "539.2": MiB with one decimal when it has one.
std::string mib_text(std::uint64_t bytes) {
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  char buf[64];
  if (mib == static_cast<double>(static_cast<std::uint64_t>(mib)) && mib < 1e15)
    std::snprintf(buf, sizeof buf, "%.0f", mib);
  else
    std::snprintf(buf, sizeof buf, "%.1f", mib);
  return buf;
}

std::string seconds_text(std::uint64_t ns) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ns) / 1e9);
  return buf;
}

}  // namespace

LanGate::Pass::~Pass() {
  if (!gate_) return;
  // What the request's work freed goes back to the system before the next
  // one is let in: the allocator keeps freed blocks in the arena of the
  // thread that used them, so requests that take turns on different
  // connection threads would otherwise hold the peak of each of them.
  malloc_trim(0);
  gate_->leave();
}

std::optional<LanGate::Pass> LanGate::enter() {
  std::unique_lock lk(m_);
  if (!free_.wait_for(lk, wait_, [&] { return !busy_; })) return std::nullopt;
  busy_ = true;
  return Pass(this);
}

void LanGate::leave() {
  {
    std::lock_guard lk(m_);
    busy_ = false;
  }
  free_.notify_one();
}

LanGate& lan_gate() {
  static LanGate gate;
  return gate;
}

Result<void, RpcError> enter_lan_gate(LanGate& gate, std::optional<LanGate::Pass>& pass) {
  auto entered = gate.enter();
  if (!entered) return Err(RpcError(ErrorCode::remote_not_allowed).with_detail(std::string(kBusy)));
  pass.emplace(std::move(*entered));
  return {};
}

Result<void, RpcError> check_lan_cost(const graph::Cost& cost, std::string_view action,
                                      const graph::CostBudget& budget) {
  if (budget.admits(cost)) return {};
  std::string text(kCost1);
  text += action;
  text += kCost2;
  text += mib_text(budget.bytes);
  text += kCost3;
  text += seconds_text(budget.work);
  text += kCost4;
  text += mib_text(cost.bytes);
  text += kCost5;
  text += seconds_text(cost.work);
  text += kCost6;
  return Err(RpcError(ErrorCode::remote_not_allowed).with_detail(std::move(text)));
}

namespace {

// The internal rate a load would simulate at: the running session's, or
// none when nothing plays.
std::optional<std::uint32_t> playing_rate(engine::Engine& engine) {
  auto s = engine.session();
  if (!s || s->chain.internal_rate_hz == 0) return std::nullopt;
  return s->chain.internal_rate_hz;
}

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

Result<void, RpcError> admit_lan_load(engine::Engine& engine, std::uint32_t id, std::optional<LanGate::Pass>& pass) {
  // The slots that take `id`, as the reload finds them: each remote-origin
  // graph of a slot's chain gives way to `id`.
  const auto remote_other = [&](std::uint32_t src) {
    if (src == id) return false;
    auto g = engine.store.get_graph(src);
    return g.ok() && g->origin == graph::Origin::Remote;
  };
  const auto check = [&]() -> Result<void, RpcError> {
    const std::uint32_t rate = playing_rate(engine).value_or(graph::kDesignRates.back());
    graph::Cost cost;
    for (const auto& slot : engine.slots_summary().slots) {
      if (slot.slot == engine::Slot::bypass || slot.sources.empty()) continue;
      if (std::none_of(slot.sources.begin(), slot.sources.end(), remote_other)) continue;
      std::vector<std::uint32_t> next;
      for (auto src : slot.sources) next.push_back(remote_other(src) ? id : src);
      cost = add(cost, chain_tally(engine.store, next, rate).load(kLanLoadFrames, 1));
    }
    return check_lan_cost(cost, "読み込み");
  };
  if (auto ok = check(); !ok) return ok;
  if (auto ok = enter_lan_gate(lan_gate(), pass); !ok) return ok;
  // Another LAN request may have changed the slots while this one waited.
  if (auto ok = check(); !ok) {
    pass.reset();
    return ok;
  }
  return {};
}

Result<void, RpcError> admit_lan_chain(engine::Engine& engine, std::span<const std::uint32_t> ids,
                                       std::optional<LanGate::Pass>& pass) {
  graph::Cost cost;
  if (auto rate = playing_rate(engine)) {
    cost = chain_tally(engine.store, ids, *rate).load(kLanLoadFrames, 1);
  } else {
    for (auto rate : graph::kDesignRates) {
      const graph::Cost c = chain_tally(engine.store, ids, rate).load(kLanLoadFrames, 1);
      cost = graph::Cost{std::max(cost.bytes, c.bytes), std::max(cost.work, c.work)};
    }
  }
  if (auto ok = check_lan_cost(cost, "再生"); !ok) return ok;
  return enter_lan_gate(lan_gate(), pass);
}

}  // namespace mirel::daemon::server
