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

Result<void, RpcError> admit_lan_chain(engine::Engine& engine, std::span<const std::uint32_t> ids,
                                       std::optional<LanGate::Pass>& pass) {
  if (auto ok = check_lan_cost(lan_chain_cost(engine, ids), "再生"); !ok) return ok;
  return enter_lan_gate(lan_gate(), pass);
}

}  // namespace mirel::daemon::server
