// The three graph slots of level-matched A/B comparison: "a", "b" and
// "bypass" (which never holds a graph). Each keeps its resolved graph, the
// saved graphs it was composed from, its gain match, its simulation proof, a
// generation counted up by every load, and at most one prepared section for
// reuse. Every operation runs with the engine's `slots` lock held by the
// caller; building a section happens under it, off the audio thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/graph/gain_match.hpp"
#include "daemon/graph/resolve.hpp"
#include "daemon/graph/store.hpp"
#include "daemon/proto/rpc.hpp"
#include "policy/result.hpp"
#include "rt/arm.hpp"
#include "rt/node.hpp"
#include "rt/section.hpp"

namespace mirel::daemon::engine {

// Sections travel to the audio side and back as owned pointers.
using SectionPtr = std::unique_ptr<rt::NodeSection>;

enum class Slot : std::uint8_t { a = 0, b = 1, bypass = 2 };
inline constexpr std::array<Slot, 3> kSlots{Slot::a, Slot::b, Slot::bypass};

// "a", "b", "bypass": the names the control protocol carries.
std::string_view slot_name(Slot s) noexcept;
std::optional<Slot> slot_from_name(std::string_view name) noexcept;
// The names of a list of slots, in order (the reply of a remote reload).
std::vector<std::string> slot_names(std::span<const Slot> slots);

// The tag of every section built from a slot's load: it names the slot and
// the generation, so a section that comes back after a reload is stale.
constexpr std::uint64_t section_tag(Slot s, std::uint32_t generation) noexcept {
  return (static_cast<std::uint64_t>(generation) << 2) | (static_cast<std::uint64_t>(s) + 1);
}

// The soft start every armed slot section gets.
inline constexpr double kSlotSoftStartMs = 100.0;

struct Entry {
  // Present only when the slot's graph has a non-linear node and passed.
  std::optional<rt::SimulationProof> proof;
  std::unique_ptr<rt::NodeSection> section;
  graph::ResolvedGraph nodes;
  std::vector<std::uint32_t> sources;
  graph::GainMatch gain{0.0, 0.0, false, false};
  std::uint32_t generation = 0;
};

// One slot as "graph.slots" shows it.
struct SlotSummary {
  Slot slot = Slot::a;
  std::vector<graph::NodeSummary> graph;
  std::vector<std::uint32_t> sources;
  double match_gain_db = 0.0;
  bool match_clamped = false;
  bool match_measurable = false;
  bool live = false;
  bool cached = false;
};

// A section of `nodes` for `ctx`, with the graph's live parameters and the
// match gain `gain`, not tagged. Fusion is on. Needs no lock: a load builds
// it before it takes the engine's.
Result<SectionPtr, proto::RpcError> build_graph_section(const graph::ResolvedGraph& nodes,
                                                        const graph::GainMatch& gain, const rt::SectionCtx& ctx);

class Slots {
 public:
  Slots() = default;
  Slots(Slots&&) = default;
  Slots& operator=(Slots&&) = default;

  Entry& entry(Slot s) { return entries_[static_cast<std::size_t>(s)]; }
  const Entry& entry(Slot s) const { return entries_[static_cast<std::size_t>(s)]; }
  Slot live() const noexcept { return live_; }
  void set_live(Slot s) noexcept { live_ = s; }

  // Replaces the slot's graph, proof, gain and sources, counts its
  // generation up (wrapping) and drops its cached section. "bypass" is
  // refused and stays unchanged.
  Result<graph::GainMatch, proto::RpcError> load(Slot s, graph::ResolvedGraph nodes, std::uint32_t internal_rate,
                                                 std::optional<rt::SimulationProof> proof,
                                                 std::vector<std::uint32_t> sources);
  // The same with the graph's gain match at the session's rate already
  // worked out (a load computes it once, for its section and the slot).
  Result<graph::GainMatch, proto::RpcError> load(Slot s, graph::ResolvedGraph nodes, const graph::GainMatch& gain,
                                                 std::optional<rt::SimulationProof> proof,
                                                 std::vector<std::uint32_t> sources);

  // A fresh, tagged section of the slot's graph for `ctx`, with the graph's
  // live parameters and the slot's match gain. Fusion is on.
  Result<SectionPtr, proto::RpcError> build_section(Slot s, const rt::SectionCtx& ctx) const;

  // Leaves a section for `ctx` in the slot's cache: the cached one when its
  // context is `ctx` (answers true), else a new build (answers false). A
  // failed build leaves the cache empty.
  Result<bool, proto::RpcError> prepare(Slot s, const rt::SectionCtx& ctx);

  // Takes the sections the audio side handed back: one still current for
  // its slot goes into that slot's empty cache, every other is dropped here.
  void stash(std::vector<SectionPtr> retired);

  // The arming a section of the slot plays with: the proof, the slot soft
  // start and `limiter` when the slot holds a proof and a non-linear node;
  // else the empty arming.
  rt::Arming arming_of(Slot s, bool limiter) const;

  // Drops the cached section of a, b and bypass, in that order.
  void forget_sections();

  // For slots a then b: those that use a remote-origin saved graph other
  // than `id`, with their source lists where every such graph is replaced
  // by `id`. An id the library does not hold counts as not remote.
  std::vector<std::pair<Slot, std::vector<std::uint32_t>>> replacing(std::uint32_t id, graph::Store& store) const;

  SlotSummary summary(Slot s) const;

 private:
  std::array<Entry, 3> entries_{};
  Slot live_ = Slot::a;
};

}  // namespace mirel::daemon::engine
