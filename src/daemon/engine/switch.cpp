// Graph loading and A/B switching while a session runs. Sections are built
// on the calling thread and reach the exit callback only through the
// passthrough's swap ring; what the callback hands back is stashed at the
// next slot operation.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "clock/clock.hpp"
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

// How often a load checks its graph again when the session's internal rate
// or block length changed meanwhile, before it answers as a session in
// recovery does.
constexpr int kSessionTries = 3;
constexpr std::string_view kSessionKeptChanging =
    "内部レートが検証のあいだに変わり続けた（復帰が落ち着いてから読み込み直す）";

// A graph made ready for the running session: `running` held again, at a
// moment the session runs at the rate and block length that the proof and
// the section were made for.
struct Prepared {
  Engine::RunningLock held;
  RunningSection run;
  rt::SectionCtx ctx;
  std::uint32_t rate = 0;
  std::optional<rt::SimulationProof> proof;
  graph::GainMatch gain;
  // Untagged; none when the build failed (the hand-over builds it again and
  // answers its error, leaving the slot as it was).
  SectionPtr section;
};

// How long a load that activates waits for a hand-over still pending: the
// callback takes a request at its next period and crossfades for at most
// one fade; a request may just miss one period.
std::int64_t handover_wait_ns(const io::SessionInfo& session, double fade_ms, std::uint32_t internal_rate) {
  constexpr std::int64_t kNoPeriodNs = 50'000'000;  // the supervisor's tick
  const std::int64_t fade_ns =
      static_cast<std::int64_t>(fade_frames(fade_ms, internal_rate) * 1'000'000'000 / std::max(internal_rate, 1u));
  const std::int64_t period_ns =
      session.exit_rate == 0
          ? kNoPeriodNs
          : static_cast<std::int64_t>(std::uint64_t{session.exit_block_frames} * 1'000'000'000 / session.exit_rate);
  return fade_ns + 2 * std::min(period_ns, kNoPeriodNs * 4);
}

// Simulates the graph and builds its section with no engine lock held, so
// status, telemetry, selections and parameters of every client go on
// meanwhile; then takes `running` again and checks that the session still
// runs as it did. With `handover_fade_ms` (a load that may switch), a
// hand-over still pending is first waited for, a bounded time and without
// any engine lock, so that a change made just before does not refuse this
// one.
Result<Prepared, RpcError> prepare_for_session(Engine& e, const graph::ResolvedGraph& graph,
                                               std::optional<double> handover_fade_ms) {
  struct Done {
    std::uint32_t rate;
    rt::SectionCtx ctx;
    Result<std::optional<rt::SimulationProof>, RpcError> proof;
    graph::GainMatch gain;
    SectionPtr section;
  };
  std::optional<Done> done;
  bool waited = false;
  for (int tries = 0;;) {
    std::uint32_t rate = 0;
    rt::SectionCtx ctx;
    std::shared_ptr<io::Shared> busy;
    std::int64_t wait_ns = 0;
    {
      auto held = e.lock();
      if (!held) return Err(std::move(held).error());
      auto run = running_section(*held);
      if (!run) return Err(std::move(run).error());
      rate = run->pt->session().chain.internal_rate;
      ctx = context_of(run->spec);
      if (done && done->rate == rate && done->ctx == ctx) {
        if (!done->proof) return Err(std::move(done->proof).error());
        if (handover_fade_ms && !waited && run->pt->shared()->swap_busy()) {
          busy = run->pt->shared();
          wait_ns = handover_wait_ns(run->pt->session(), *handover_fade_ms, rate);
        } else {
          return Prepared{std::move(held).value(), *run, ctx, rate, *done->proof, done->gain,
                          std::move(done->section)};
        }
      } else if (tries == kSessionTries) {
        return Err(not_running().with_detail(std::string(kSessionKeptChanging)));
      }
    }
    if (busy) {
      // The session is checked again afterwards: it may have changed.
      namespace clk = platform::clock;
      const std::int64_t deadline = clk::now_ns() + wait_ns;
      while (busy->swap_busy() && clk::now_ns() < deadline) clk::sleep_for(std::chrono::milliseconds(1));
      waited = true;
      continue;
    }
    ++tries;
    if (graph.nonlinear()) e.pause(Engine::Pause::simulating);
    auto proof = check_simulate(graph, rate);
    SectionPtr section;
    graph::GainMatch gain{};
    if (proof) {
      gain = graph.match_gain(rate);
      auto built = build_graph_section(graph, gain, ctx);
      if (built) section = std::move(built).value();
    }
    done.emplace(Done{rate, ctx, std::move(proof), gain, std::move(section)});
  }
}

}  // namespace

Result<bool, RpcError> Engine::swap_to(io::Passthrough& pt, Slots& s, Slot slot, const rt::SectionCtx& ctx,
                                       double fade_ms, SectionPtr built_before) {
  const std::shared_ptr<io::Shared>& shared = pt.shared();
  // 1. The arming: only a slot with a proof and a non-linear node has one.
  const bool protection = shared->protection.load();
  const Entry& e = s.entry(slot);
  std::optional<rt::Arming> armed;
  if (e.proof && e.nodes.nonlinear()) armed = rt::Arming{e.proof, kSlotSoftStartMs, protection};

  // 2. The section: the cached one when it fits the session, else one
  // built for it before the locks were taken, else a new one.
  SectionPtr section = std::move(s.entry(slot).section);
  bool reused = section && section->context() == ctx;
  if (!reused) {
    section.reset();
    if (built_before && built_before->context() == ctx) {
      section = std::move(built_before);
    } else {
      auto built = s.build_section(slot, ctx);
      if (!built) return Err(std::move(built).error());
      section = std::move(built).value();
    }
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
                                                         std::vector<std::uint32_t> sources, double fade_ms,
                                                         Requester from) {
  // Slot "a" holds the remembered chain: its loads take their turn with
  // starts and chain changes.
  std::optional<ChainOrder::Hold> order;
  if (slot == Slot::a) {
    auto taken = playback_order.take(from);
    if (!taken) return Err(std::move(taken).error());
    order.emplace(std::move(taken).value());
  }
  // 1. Resolution comes before anything is touched, and without the
  // engine's lock.
  auto resolved = graph::ResolvedGraph::resolve(doc);
  if (!resolved) return Err(std::move(resolved).error());
  auto loaded =
      load_slot(std::move(resolved).value(), slot, LoadPlan{activate, false, std::nullopt}, std::move(sources), fade_ms);
  if (!loaded) return Err(std::move(loaded).error());
  return std::move(**loaded);
}

Result<std::optional<Engine::LoadOutcome>, RpcError> Engine::load_slot(graph::ResolvedGraph resolved, Slot slot,
                                                                       const LoadPlan& plan,
                                                                       std::vector<std::uint32_t> sources,
                                                                       double fade_ms) {
  LoadOutcome out;
  out.slot = slot;
  {
    // 2-4. Simulation and the section's build without the engine's lock,
    // then back under `running`, with the session as the graph was checked
    // for.
    const bool may_switch = plan.activate || plan.follow_live;
    auto ready_r = prepare_for_session(*this, resolved, may_switch ? std::optional<double>(fade_ms) : std::nullopt);
    if (!ready_r) return Err(std::move(ready_r).error());
    Prepared ready = std::move(ready_r).value();
    io::Passthrough& pt = *ready.run.pt;
    const rt::SectionCtx& ctx = ready.ctx;

    // 6.
    auto s_r = lock_slots();
    if (!s_r) return Err(std::move(s_r).error());
    SlotsLock s = std::move(s_r).value();
    s->stash(pt.reclaim_retired());
    // A load made since this one was asked for stands.
    if (plan.generation && s->entry(slot).generation != *plan.generation) return std::optional<LoadOutcome>{};
    // 5.
    if (resolved.nonlinear()) pt.shared()->protection.store(true);
    // What the slot holds now goes back into it when the load answers an
    // error: a load either takes effect or changes nothing of the slot, so
    // what "graph.slots" reports is what is heard.
    Entry kept = std::move(s->entry(slot));
    const auto refused = [&](RpcError why) -> Result<std::optional<LoadOutcome>, RpcError> {
      s->entry(slot) = std::move(kept);
      return Err(std::move(why));
    };
    auto gain = s->load(slot, std::move(resolved), ready.gain, ready.proof, sources);
    if (!gain) return refused(std::move(gain).error());
    if (ready.section) ready.section->set_tag(section_tag(slot, s->entry(slot).generation));

    // 7.
    out.simulate = ready.proof;
    out.graph = s->entry(slot).nodes.describe();
    out.armed = s->arming_of(slot, pt.shared()->protection.load());
    out.match_gain_db = gain->gain_db;
    out.match_clamped = gain->clamped;

    // 8. Which slot plays is decided here, under the same hold as the
    // hand-over.
    const bool activate = plan.follow_live ? s->live() == slot : plan.activate;
    out.selected = activate;
    Result<bool, RpcError> r = false;
    if (activate) {
      r = swap_to(pt, *s, slot, ctx, fade_ms, std::move(ready.section));
    } else if (ready.section) {
      s->entry(slot).section = std::move(ready.section);  // prepared for a later switch
    } else {
      r = s->prepare(slot, ctx);
    }
    if (!r) return refused(std::move(r).error());
    out.reused = *r;
  }
  // 9.
  if (slot == Slot::a) remember_chain(sources);
  return std::optional<LoadOutcome>(std::move(out));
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

Result<std::vector<Slot>, RpcError> Engine::replace_remote(std::uint32_t id, double fade_ms, const Turn& turn,
                                                           const ReloadAdmit& admit) {
  // It may reload slot "a", the remembered chain.
  auto order = playback_order.take(turn);
  if (!order) return Err(std::move(order).error());
  struct Reload {
    Slot slot;
    std::vector<std::uint32_t> sources;
    std::uint32_t generation;
  };
  std::vector<Reload> todo;
  Slot live_slot = Slot::a;
  {
    auto s = lock_slots();
    if (!s) return Err(std::move(s).error());
    for (auto& [slot, sources] : (*s)->replacing(id, store))
      todo.push_back(Reload{slot, std::move(sources), (*s)->entry(slot).generation});
    live_slot = (*s)->live();
  }
  if (todo.empty()) return std::vector<Slot>{};
  {
    auto held = lock();
    if (!held) return Err(std::move(held).error());
    if (!(*held)->has_value()) return Err(not_running());
  }
  // Judged in the turn, with the chains it will really reload: a chain the
  // host set while this request waited is among them. A slot loaded by
  // someone else after this is left as it is, not reloaded.
  if (admit) {
    std::vector<std::vector<std::uint32_t>> chains;
    for (const auto& t : todo) chains.push_back(t.sources);
    if (auto ok = admit(chains); !ok) return Err(std::move(ok).error());
  }
  // The live slot last, so the audible switch comes after the other slot is
  // ready. Whether a slot is switched in is decided again at its hand-over:
  // a selection made meanwhile stands.
  std::stable_partition(todo.begin(), todo.end(), [&](const Reload& t) { return t.slot != live_slot; });
  std::vector<Slot> done;
  for (auto& t : todo) {
    pause(Pause::remote_loading);
    auto resolved = graph::compose_resolved(store, t.sources);
    if (!resolved) return Err(std::move(resolved).error());
    auto loaded =
        load_slot(std::move(resolved).value(), t.slot, LoadPlan{false, true, t.generation}, t.sources, fade_ms);
    if (!loaded) return Err(std::move(loaded).error());
    // A slot loaded by someone else meanwhile keeps that load.
    if (*loaded) done.push_back(t.slot);
  }
  return done;
}

}  // namespace mirel::daemon::engine
