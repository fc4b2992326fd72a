/*
 * Names the slots, loads graphs into them and keeps each slot's cache of one built section. A load
 * counts the generation up and empties the cache, build_section tags each section with its slot
 * and generation, and prepare fills the cache for a context. stash takes sections back from the
 * audio side and keeps one only when its tag matches the slot's current generation and that cache
 * is empty. replacing and summary only read entries.
 */
#include "daemon/engine/slots.hpp"

#include <algorithm>

#include "rt/param.hpp"

namespace mirel::daemon::engine {

using proto::ErrorCode;
using proto::RpcError;

namespace {
// The order matches the enum values 0, 1 and 2, so slot_name indexes this array by the enum.
constexpr std::array<std::string_view, 3> kSlotNames{"a", "b", "bypass"};
}  // namespace

std::string_view slot_name(Slot s) noexcept { return kSlotNames[static_cast<std::size_t>(s)]; }

std::optional<Slot> slot_from_name(std::string_view name) noexcept {
  for (Slot s : kSlots) {
    if (slot_name(s) == name) return s;
  }
  return std::nullopt;
}

std::vector<std::string> slot_names(std::span<const Slot> slots) {
  std::vector<std::string> out;
  out.reserve(slots.size());
  for (Slot s : slots) out.emplace_back(slot_name(s));
  return out;
}

Result<graph::GainMatch, RpcError> Slots::load(Slot s, graph::ResolvedGraph nodes, std::uint32_t internal_rate,
                                               std::optional<rt::SimulationProof> proof,
                                               std::vector<std::uint32_t> sources) {
  // Bypass skips the gain measurement; the overload below refuses it anyway.
  const graph::GainMatch gain = s == Slot::bypass ? graph::GainMatch{} : nodes.match_gain(internal_rate);
  return load(s, std::move(nodes), gain, proof, std::move(sources));
}

Result<graph::GainMatch, RpcError> Slots::load(Slot s, graph::ResolvedGraph nodes, const graph::GainMatch& gain,
                                               std::optional<rt::SimulationProof> proof,
                                               std::vector<std::uint32_t> sources) {
  if (s == Slot::bypass) {
    return Err(RpcError(ErrorCode::invalid_params)
                   .with_detail("素通しのスロットにはグラフを載せられない（そういうスロット）"));
  }
  Entry& e = entry(s);
  e.nodes = std::move(nodes);
  e.proof = proof;
  e.gain = gain;
  e.sources = std::move(sources);
  e.generation += 1;  // unsigned: wraps at 2^32
  // Dropping the cache keeps prepare from reusing a section of the previous graph.
  e.section.reset();
  return gain;
}

Result<SectionPtr, RpcError> build_graph_section(const graph::ResolvedGraph& graph, const graph::GainMatch& gain,
                                                 const rt::SectionCtx& ctx) {
  auto nodes = graph.instantiate(ctx.rate);
  if (!nodes) return Err(std::move(nodes).error());
  // The true argument turns fusion on.
  auto built = rt::NodeSection::build_with(ctx, std::move(nodes).value(), true);
  if (!built) {
    return Err(RpcError(ErrorCode::invalid_params).with_detail("グラフを組めない: " + built.error().display()));
  }
  auto section = std::make_unique<rt::NodeSection>(std::move(built).value());
  // The graph's own declarations, so live parameters address this slot.
  section->set_params(rt::ParamBlock(graph.descriptors()));
  section->set_gain_db(gain.gain_db);  // a non-finite gain counts as 0 dB
  return section;
}

Result<SectionPtr, RpcError> Slots::build_section(Slot s, const rt::SectionCtx& ctx) const {
  const Entry& e = entry(s);
  auto section = build_graph_section(e.nodes, e.gain, ctx);
  if (!section) return Err(std::move(section).error());
  (*section)->set_tag(section_tag(s, e.generation));
  return section;
}

Result<bool, RpcError> Slots::prepare(Slot s, const rt::SectionCtx& ctx) {
  Entry& e = entry(s);
  // An equal context means the cached section can be reused; true tells the caller nothing was
  // built.
  if (e.section && e.section->context() == ctx) return true;
  // Reset before building, so a failed build leaves the cache empty rather than holding a section
  // for another context.
  e.section.reset();
  auto built = build_section(s, ctx);
  if (!built) return Err(std::move(built).error());
  e.section = std::move(built).value();
  return false;
}

void Slots::stash(std::vector<SectionPtr> retired) {
  for (SectionPtr& section : retired) {
    if (!section) continue;
    for (Slot s : kSlots) {
      Entry& e = entry(s);
      // A tag that still matches means no load happened since the section was built; a filled
      // cache is never overwritten.
      if (section->tag() == section_tag(s, e.generation) && !e.section) {
        e.section = std::move(section);
        break;
      }
    }
    // Whatever was not kept is released with `retired`, on this thread.
  }
}

rt::Arming Slots::arming_of(Slot s, bool limiter) const {
  const Entry& e = entry(s);
  // A proof alone does not arm the section: the graph must also hold a non-linear node.
  if (e.proof && e.nodes.nonlinear()) return rt::Arming{e.proof, kSlotSoftStartMs, limiter};
  return rt::Arming{};
}

void Slots::forget_sections() {
  for (Slot s : kSlots) entry(s).section.reset();
}

std::vector<std::pair<Slot, std::vector<std::uint32_t>>> Slots::replacing(std::uint32_t id,
                                                                          graph::Store& store) const {
  const auto remote_other = [&](std::uint32_t src) { return src != id && store.is_remote(src); };
  std::vector<std::pair<Slot, std::vector<std::uint32_t>>> out;
  for (Slot s : {Slot::a, Slot::b}) {
    const Entry& e = entry(s);
    if (e.sources.empty()) continue;
    if (std::none_of(e.sources.begin(), e.sources.end(), remote_other)) continue;
    std::vector<std::uint32_t> next;
    next.reserve(e.sources.size());
    // Example: id 7 and sources [3, 5] with 3 remote give [7, 5]; a slot with no remote source
    // other than id is left out, and bypass is never considered.
    for (std::uint32_t src : e.sources) next.push_back(remote_other(src) ? id : src);
    out.emplace_back(s, std::move(next));
  }
  return out;
}

SlotSummary Slots::summary(Slot s) const {
  const Entry& e = entry(s);
  SlotSummary out;
  out.slot = s;
  out.graph = e.nodes.describe();
  out.sources = e.sources;
  out.match_gain_db = e.gain.gain_db;
  out.match_clamped = e.gain.clamped;
  out.match_measurable = e.gain.measurable;
  // Marks the summarised slot as the one set live by set_live.
  out.live = live_ == s;
  out.cached = e.section != nullptr;
  return out;
}

}  // namespace mirel::daemon::engine
