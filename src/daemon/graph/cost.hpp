// What resolving, simulating and building a graph will cost, known from its
// document before any of it is resolved: the most memory it holds at once
// and the work it takes, so that a request from outside can be refused
// before it costs anything. Node kinds differ in cost by orders of
// magnitude (one soundstage extender prepares megabytes, one gain a few
// bytes; one hysteresis node prepares for tens of milliseconds), and a graph
// simulates for as many passes as the delays of all its nodes add up to, so
// neither a count of nodes nor a count of bytes sent says what a graph costs.
//
// Work is counted in nanoseconds of one core of the machine the figures were
// measured on: per node kind, what one preparation takes and what one
// sample of one channel takes to process, times how many preparations and
// samples the stages run. The figures are upper bounds of what the
// per-kind benchmark (bench/cost) measures; memory is sized from the nodes'
// own members and buffers. Pure functions; any thread may call them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "daemon/graph/graph.hpp"

namespace mirel::daemon::graph {

struct Cost {
  std::uint64_t bytes = 0;  // the most held at once
  std::uint64_t work = 0;   // nanoseconds of one core
  friend bool operator==(const Cost&, const Cost&) = default;
};

// Memory taken fresh from the system (the nodes' and the sections'
// buffers) costs its page faults and zeroing: thousandths of a nanosecond a
// byte. A LAN request starts from fresh memory: the gate hands what the
// previous one freed back to the system.
inline constexpr std::uint64_t kFreshByteWorkMilli = 3'300;

// What a dry run or a load costs besides its graph: the request's own
// reading and its reply (a dry run's lists every live parameter), the level
// match's grid, and handing its memory back afterwards.
inline constexpr std::uint64_t kRequestFixedWork = 2'000'000;

// What a simulation costs whatever its nodes: three stimuli made and
// measured, with their signals and the meter's buffers (fresh memory).
inline constexpr std::uint64_t kSimulationFixedWork = 85'000'000;
inline constexpr std::uint64_t kSimulationFixedBytes = std::uint64_t{16} << 20;

// What one node costs in a section of `channels` channels at `rate`:
// what preparing it holds (its own object and every buffer it allocates,
// with what preparation allocates only for a while; taken fresh, these bytes
// also cost kFreshByteWorkMilli each), the work of one preparation and of
// one sample of one channel, and the frames by which it delays and rings
// (what the simulation warms up for).
struct NodeCost {
  std::uint64_t bytes = 0;
  std::uint64_t prepare_work = 0;
  std::uint64_t sample_work_milli = 0;  // thousandths of a nanosecond
  // Its share of a level match.
  std::uint64_t match_work = 0;
  // Designing its coefficients for `rate` when that is not one of the two
  // rates resolution designs for: at each instantiation and level match.
  std::uint64_t redesign_work = 0;
  std::uint64_t delay = 0;
};
NodeCost node_cost(const NodeSpec& node, std::uint32_t rate, std::uint16_t channels);

// The memory of resolving one node and describing it in a reply, and the
// work of reading, resolving (biquads are designed and tested at both rates)
// and describing it.
Cost resolve_cost(const NodeSpec& node);

// Sums over the nodes of one or more graphs at one internal rate, in the
// order a composed chain would hold them. Sums saturate; a tally of a
// graph can be added many times (a chain naming one graph repeatedly).
class CostTally {
 public:
  explicit CostTally(std::uint32_t rate) : rate_(rate) {}

  void add(const NodeSpec& node);
  void add(const GraphSpec& graph) {
    for (const NodeSpec& n : graph.nodes) add(n);
  }
  void add(const CostTally& other, std::uint64_t times = 1);

  std::uint32_t rate() const noexcept { return rate_; }
  std::uint64_t nodes() const noexcept { return nodes_; }
  bool nonlinear() const noexcept { return nonlinear_; }

  // Reading, resolving and describing the nodes alone.
  Cost resolve() const { return resolve_part(); }
  // A save: the nodes read, resolved and described, and the document
  // stored.
  Cost save() const;
  // The dry run: resolve, simulate (a graph with a non-linear node only),
  // then build and arm a stereo section of 4096 frames. The simulation's
  // section is dropped before the arm stage builds its own.
  Cost dry_run() const;
  // A load into `builds` slots one after the other: each resolves,
  // simulates and builds a stereo section of `frames` frames that then
  // stays with its slot.
  Cost load(std::uint64_t frames, std::uint64_t builds) const;

 private:
  Cost resolve_part() const;
  Cost simulate_part() const;
  Cost build_part(std::uint64_t frames) const;

  std::uint32_t rate_;
  std::uint64_t nodes_ = 0;
  bool nonlinear_ = false;
  Cost resolve_;
  // Mono simulation section: node memory, preparation work, processing
  // work per sample, and the delays that set the warm-up passes.
  std::uint64_t mono_bytes_ = 0;
  std::uint64_t mono_prepare_ = 0;
  std::uint64_t mono_sample_milli_ = 0;
  std::uint64_t mono_delay_ = 0;
  // Stereo section as played or armed.
  std::uint64_t stereo_bytes_ = 0;
  std::uint64_t stereo_prepare_ = 0;
  // Level matches, and coefficients designed again at a rate resolution
  // does not design for.
  std::uint64_t match_ = 0;
  std::uint64_t redesign_ = 0;
};

// ---- Counting the work really done ------------------------------------------
// While a probe is installed, the graph stages count what they do, kind by
// kind, on every thread: tests hold each request path's passes against what
// its estimate counts. None is installed in the daemon; counting then costs
// one atomic load per stage.
struct WorkProbe {
  using Counts = std::array<std::atomic<std::uint64_t>, kNodeKindCount>;
  Counts resolved{};      // nodes resolved
  Counts matched{};       // nodes taken into a level match
  Counts instantiated{};  // runtime nodes made, for any section
  Counts simulated{};     // runtime nodes made for a simulation's section
  // Samples of one channel that simulations ran through nodes of the kind.
  Counts simulated_samples{};
  // Coefficients designed for a rate other than the two resolution designs
  // for.
  Counts redesigned{};
  std::atomic<std::uint64_t> simulations{0};
  // Level matches made (one per dry run and per load).
  std::atomic<std::uint64_t> matches{0};
  // Node lists made (one per section built, simulations' included).
  std::atomic<std::uint64_t> instantiations{0};
};
// Installs `probe` (null: none) for every thread.
void install_work_probe(WorkProbe* probe) noexcept;
// The installed probe, or null.
WorkProbe* work_probe() noexcept;

// What a request from the LAN may cost at most: 64 MiB and about one second
// of one core.
struct CostBudget {
  std::uint64_t bytes = std::uint64_t{64} << 20;
  std::uint64_t work = 1'000'000'000;
  bool admits(const Cost& c) const noexcept { return c.bytes <= bytes && c.work <= work; }
};
inline constexpr CostBudget kLanBudget{};

}  // namespace mirel::daemon::graph
