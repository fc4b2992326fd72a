// Graph loading and A/B switching while a session runs. Sections are built
// on the calling thread and reach the exit callback only through the
// passthrough's swap ring; what the callback hands back is stashed at the
// next slot operation.
#include <algorithm>
#include <string>

#include "daemon/engine/engine.hpp"
#include "daemon/engine/simulate.hpp"

namespace mirel::daemon::engine {

namespace {

rt::SectionCtx context_of(const io::SectionSpec& spec) {
  return rt::SectionCtx{spec.block_frames, spec.internal_rate, spec.channels};
}

// The running passthrough and the shape of its section: what loading and
// switching slots need; not_running without either.
struct RunningSection {
  io::Passthrough* pt;
  io::SectionSpec spec;
};

Result<RunningSection, RpcError> running_section(Engine::RunningLock& held) {
  auto pt = Engine::session_of(held);
  if (!pt) return Err(std::move(pt).error());
  auto spec = (*pt)->section_spec();
  if (!spec) return Err(not_running());
  return RunningSection{*pt, *spec};
}

}  // namespace

Result<bool, RpcError> Engine::swap_to(io::Passthrough& pt, Slots& s, Slot slot, const rt::SectionCtx& ctx,
                                       double fade_ms) {
  const std::shared_ptr<io::Shared>& shared = pt.shared();
  // 1. The arming: only a slot with a proof and a non-linear node has one.
  const bool protection = shared->protection.load();
  const Entry& e = s.entry(slot);
  std::optional<rt::Arming> armed;
  if (e.proof && e.nodes.nonlinear()) armed = rt::Arming{e.proof, kSlotSoftStartMs, protection};

  // 2. The section: the cached one when it fits the session, else a new one.
  SectionPtr section = std::move(s.entry(slot).section);
  bool reused = section && section->context() == ctx;
  if (!reused) {
    section.reset();
    auto built = s.build_section(slot, ctx);
    if (!built) return Err(std::move(built).error());
    section = std::move(built).value();
  }

  // 3. A section with a non-linear node plays only when armed.
  if (section->first_non_lti()) {
    auto checked = rt::NodeSection::arm(std::move(*section), armed.value_or(rt::Arming{}));
    if (!checked) {
      const rt::ArmRefused& why = checked.error();
      return Err(RpcError(ErrorCode::not_armed)
                     .with_detail(std::string(why.code_name()) + ": " + why.message_en()));
    }
    section = std::make_unique<rt::NodeSection>(std::move(checked.value().section));
  }

  // 4. The offer. A refused section is released here, off the audio thread.
  auto offered = pt.begin_swap(std::move(section), fade_frames(fade_ms, ctx.rate));
  if (!offered) {
    const io::SwapError why = offered.error();
    const std::string text(io::swap_error_text(why));
    if (why == io::SwapError::NoQueue) return Err(RpcError(ErrorCode::not_running).with_detail(text));
    return Err(RpcError(ErrorCode::swap_rejected).with_detail(text));
  }

  // 5. The slot now plays: the chain factory follows it at the next open.
  s.set_live(slot);
  {
    auto g = live->lock();
    if (!g.poisoned()) *g = s.entry(slot).nodes;
  }
  {
    auto a = arming->lock();
    if (!a.poisoned()) *a = armed.value_or(rt::Arming{});
  }
  return reused;
}

Result<Engine::LoadOutcome, RpcError> Engine::load_graph(const graph::GraphSpec& doc, Slot slot, bool activate,
                                                         std::vector<std::uint32_t> sources, double fade_ms) {
  // 1. Resolution and simulation come before anything is touched.
  auto resolved = graph::ResolvedGraph::resolve(doc);
  if (!resolved) return Err(std::move(resolved).error());

  LoadOutcome out;
  out.slot = slot;
  out.selected = activate;
  {
    // 2, 3.
    auto held = lock();
    if (!held) return Err(std::move(held).error());
    auto run = running_section(*held);
    if (!run) return Err(std::move(run).error());
    io::Passthrough& pt = *run->pt;
    const rt::SectionCtx ctx = context_of(run->spec);
    const std::uint32_t internal_rate = pt.session().chain.internal_rate;

    // 4, 5.
    auto proof = check_simulate(*resolved, internal_rate);
    if (!proof) return Err(std::move(proof).error());
    if (resolved->nonlinear()) pt.shared()->protection.store(true);

    // 6.
    auto s_r = lock_slots();
    if (!s_r) return Err(std::move(s_r).error());
    SlotsLock s = std::move(s_r).value();
    s->stash(pt.reclaim_retired());
    auto gain = s->load(slot, std::move(resolved).value(), internal_rate, *proof, sources);
    if (!gain) return Err(std::move(gain).error());

    // 7.
    out.simulate = *proof;
    out.graph = s->entry(slot).nodes.describe();
    out.armed = s->arming_of(slot, pt.shared()->protection.load());
    out.match_gain_db = gain->gain_db;
    out.match_clamped = gain->clamped;

    // 8. The slot keeps its new graph whatever happens here.
    auto r = activate ? swap_to(pt, *s, slot, ctx, fade_ms) : s->prepare(slot, ctx);
    if (!r) return Err(std::move(r).error());
    out.reused = *r;
  }
  // 9.
  if (slot == Slot::a) remember_chain(sources);
  return out;
}

Result<Engine::SwitchOutcome, RpcError> Engine::select_slot(Slot slot, double fade_ms) {
  auto held = lock();
  if (!held) return Err(std::move(held).error());
  auto run = running_section(*held);
  if (!run) return Err(std::move(run).error());
  io::Passthrough& pt = *run->pt;
  const rt::SectionCtx ctx = context_of(run->spec);

  {
    auto s = lock_slots();
    if (!s) return Err(std::move(s).error());
    if ((*s)->entry(slot).nodes.nonlinear()) pt.shared()->protection.store(true);
  }

  auto s_r = lock_slots();
  if (!s_r) return Err(std::move(s_r).error());
  SlotsLock s = std::move(s_r).value();
  s->stash(pt.reclaim_retired());
  SwitchOutcome out;
  out.slot = slot;
  out.armed = s->arming_of(slot, pt.shared()->protection.load());
  auto r = swap_to(pt, *s, slot, ctx, fade_ms);
  if (!r) return Err(std::move(r).error());
  out.reused = *r;
  const Entry& e = s->entry(slot);
  out.graph = e.nodes.describe();
  out.match_gain_db = e.gain.gain_db;
  out.match_clamped = e.gain.clamped;
  return out;
}

Result<void, RpcError> Engine::set_match_enabled(bool on) {
  auto held = lock();
  if (!held) return Err(std::move(held).error());
  auto pt = session_of(*held);
  if (!pt) return Err(std::move(pt).error());
  (*pt)->shared()->level_match.store(on);
  return {};
}

Engine::SlotsOverview Engine::slots_summary() {
  SlotsOverview out;
  {
    auto held = running.lock();
    if (!held.poisoned() && held->has_value()) {
      io::Passthrough& pt = (*held)->passthrough;
      out.level_match = pt.shared()->level_match.load();
      auto retired = pt.reclaim_retired();
      auto s = slots.lock();
      if (!s.poisoned()) s->stash(std::move(retired));
    }
  }
  auto s = slots.lock();
  if (s.poisoned()) return out;
  for (Slot slot : kSlots) out.slots.push_back(s->summary(slot));
  return out;
}

Result<std::vector<Slot>, RpcError> Engine::replace_remote(std::uint32_t id, double fade_ms) {
  std::vector<std::pair<Slot, std::vector<std::uint32_t>>> todo;
  Slot live_slot = Slot::a;
  {
    auto s = lock_slots();
    if (!s) return Err(std::move(s).error());
    todo = (*s)->replacing(id, store);
    live_slot = (*s)->live();
  }
  if (todo.empty()) return std::vector<Slot>{};
  {
    auto held = lock();
    if (!held) return Err(std::move(held).error());
    if (!(*held)->has_value()) return Err(not_running());
  }
  // The live slot last, so the audible switch comes after the other slot is ready.
  std::stable_partition(todo.begin(), todo.end(), [&](const auto& t) { return t.first != live_slot; });
  std::vector<Slot> done;
  for (auto& [slot, sources] : todo) {
    auto doc = graph::compose(store, sources);
    if (!doc) return Err(std::move(doc).error());
    auto loaded = load_graph(*doc, slot, slot == live_slot, sources, fade_ms);
    if (!loaded) return Err(std::move(loaded).error());
    done.push_back(slot);
  }
  return done;
}

}  // namespace mirel::daemon::engine
