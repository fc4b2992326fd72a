// Graph resolution: decides whether a graph document that reads correctly is
// also playable. It checks the format version and every number of every node
// against the ranges of its kind, designs and tests each biquad and DC blocker
// for both internal rates, and yields the tested `ResolvedGraph` from which
// node summaries, live-parameter declarations and runtime nodes are derived.
// Also `compose`, which joins saved graphs of the library into one document,
// and the "graph." check codes. Pure functions; any thread may call them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "daemon/graph/gain_match.hpp"
#include "daemon/graph/graph.hpp"
#include "daemon/graph/store.hpp"
#include "daemon/proto/rpc.hpp"
#include "dsp/biquad.hpp"
#include "policy/result.hpp"
#include "rt/node.hpp"
#include "rt/param.hpp"
#include "rt/prim/svf.hpp"
#include "rt/simulate.hpp"

namespace mirel::daemon::graph {

// The internal rates biquads and DC blockers are designed and tested for, in
// the order they are tested. Index 0 and 1 of every per-rate array below.
inline constexpr std::array<std::uint32_t, 2> kDesignRates{705600, 768000};

// ---------------------------------------------------------------------------
// The "graph." check codes

enum class GraphCode : std::uint8_t {
  Malformed = 0,    // "graph.malformed"
  AuxConflict = 1,  // "graph.aux_conflict"
};
const dsp::CheckCodeFamily& graph_codes() noexcept;

// ---------------------------------------------------------------------------
// Resolved nodes

// One node after the checks: the values it was read with (all in range), and
// for biquads and DC blockers the coefficients designed for both internal
// rates. Kinds without derived values share their document record.
struct ResolvedNode {
  using Gain = NodeSpec::Gain;
  struct Biquad {
    dsp::BiquadShape shape{};
    double cutoff_hz = 0;
    double q = 0;
    std::optional<double> gain_db;  // bell and the shelves only
    // The set designed for kDesignRates[i].
    std::array<rt::prim::BiquadCoeffs, 2> coeffs{};
    // Other rates: biquad_coeffs_for (graph_runtime.hpp), which checks.
    friend bool operator==(const Biquad&, const Biquad&) = default;
  };
  using Waveshaper = NodeSpec::Waveshaper;
  struct DcBlocker {
    double cutoff_hz = 0;
    // g = tan(pi * cutoff_hz / kDesignRates[i]).
    std::array<double, 2> g{};
    // Other rates: dc_blocker_g_for (graph_runtime.hpp), which checks.
    friend bool operator==(const DcBlocker&, const DcBlocker&) = default;
  };
  using OnePoleSmoother = NodeSpec::OnePoleSmoother;
  using EnvelopeFollower = NodeSpec::EnvelopeFollower;
  using SignalGain = NodeSpec::SignalGain;
  using Hysteresis = NodeSpec::Hysteresis;
  using HarmonicShaper = NodeSpec::HarmonicShaper;
  using EllipticalEq = NodeSpec::EllipticalEq;
  using AllpassDecorrelator = NodeSpec::AllpassDecorrelator;
  using CrosstalkCanceller = NodeSpec::CrosstalkCanceller;
  using DirectionalEq = NodeSpec::DirectionalEq;
  using EarlyReflector = NodeSpec::EarlyReflector;
  using SoundstageExtender = NodeSpec::SoundstageExtender;

  // Alternatives in NodeKind order: value.index() == size_t(kind()).
  using Variant = std::variant<Gain, Biquad, Waveshaper, DcBlocker, OnePoleSmoother, EnvelopeFollower,
                               SignalGain, Hysteresis, HarmonicShaper, EllipticalEq, AllpassDecorrelator,
                               CrosstalkCanceller, DirectionalEq, EarlyReflector, SoundstageExtender>;
  Variant value;

  NodeKind kind() const { return static_cast<NodeKind>(value.index()); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }
  friend bool operator==(const ResolvedNode&, const ResolvedNode&) = default;

  // The node as a document node (coefficients dropped).
  NodeSpec spec() const;
  // The client-facing description: kind name and resolved values (biquad
  // gain_db and crosstalk band_low_hz only when present, no elliptical Qs).
  NodeSummary describe() const;

  // The live-parameter declarations of `node` at position `index` of its
  // graph: one for gain ("gain_db" -60..24), waveshaper ("drive_db" -12..48)
  // and hysteresis ("drive_db" 0..48), defaulting to the node's value,
  // smoothed over 10 ms; none for every other kind.
  static std::vector<rt::ParamDecl> params(const ResolvedNode& node, std::uint64_t index);
};

// The live-parameter id of the node at `index`: index << 4. Indexes whose
// shift does not fit 32 bits give the largest multiple of 16 below 2^32.
rt::ParamId param_id(std::uint64_t index) noexcept;

// ---------------------------------------------------------------------------
// Resolved graphs

class ResolvedGraph {
 public:
  ResolvedGraph() = default;
  explicit ResolvedGraph(std::vector<ResolvedNode> nodes) : nodes_(std::move(nodes)) {}

  // Checks, in order: the version; then node by node in document order, the
  // ranges of its kind, and for biquads the gain presence and the checks at
  // 705600 then 768000, for DC blockers their coefficient at both rates. The
  // first failure is the answer (invalid_params: a detail text, or a
  // rejection {"reject_code", "detail"} for coefficient checks).
  static Result<ResolvedGraph, proto::RpcError> resolve(const GraphSpec& graph);

  const std::vector<ResolvedNode>& nodes() const noexcept { return nodes_; }
  std::size_t size() const noexcept { return nodes_.size(); }
  bool empty() const noexcept { return nodes_.empty(); }

  // One summary per node, in order.
  std::vector<NodeSummary> describe() const;
  // The declarations of all nodes in node order.
  std::vector<rt::ParamDecl> descriptors() const;
  // How many declarations descriptors() gives, and whether one has `id`,
  // without building them (for the live-parameter path, which must not
  // allocate).
  std::size_t param_count() const noexcept;
  bool declares(rt::ParamId id) const noexcept;
  // A node of a non-linear kind is present (simulation and arming need it).
  bool nonlinear() const noexcept;
  // A node of an aux-bus kind is present.
  bool uses_aux_bus() const noexcept;

  // The runtime nodes for `rate`, one per node in order, unprepared; gain,
  // waveshaper and hysteresis carry their live parameter. Biquads and DC
  // blockers take their tested coefficients at 705600 and 768000 and a set
  // designed and checked for `rate` at any other rate; a set that fails its
  // check there is refused (invalid_params rejection with the check's code).
  Result<rt::NodeList, proto::RpcError> instantiate(std::uint32_t rate) const;
  // The level-match gain of the linear response at `rate` (gain_match.hpp).
  GainMatch match_gain(std::uint32_t rate) const;
  // The offline simulation at `rate`: none for a graph without a non-linear
  // node; invalid_params for a rate that is not one of the eighteen or for
  // nodes that cannot be instantiated or built into a section.
  Result<std::optional<rt::SimulationReport>, proto::RpcError> simulate(std::uint32_t rate) const;

  friend bool operator==(const ResolvedGraph&, const ResolvedGraph&) = default;

 private:
  std::vector<ResolvedNode> nodes_;
};

// Resolves a read document and describes its nodes (the graph list's
// summaries; fits DescribeGraph).
Result<std::vector<NodeSummary>, proto::RpcError> describe_graph(const GraphSpec& graph);

// ---------------------------------------------------------------------------
// Composition

// Joins the saved graphs `ids` of `library`, in order, into one document
// (version "0.1.0", their nodes as read). Each id is fetched, read and
// resolved before the next is looked at; the first failure is the answer:
// unknown_graph for a missing id, invalid_params "graph.malformed: ..." for a
// document that no longer reads, resolution's error unchanged, or a
// "graph.aux_conflict" rejection when a second graph uses the aux bus. No ids
// give an empty document.
Result<GraphSpec, proto::RpcError> compose(Store& library, std::span<const std::uint32_t> ids);
// The same join with the same checks and answers, yielding the resolved
// graph of the joined nodes (what resolving the joined document gives)
// instead of the document: a load that composes resolves every node once.
Result<ResolvedGraph, proto::RpcError> compose_resolved(Store& library, std::span<const std::uint32_t> ids);

// ---------------------------------------------------------------------------
// Text helpers

// The shortest decimal text that reads back as `v`, without exponent
// ("-60", "0.05", "5000", "24.0001", "-0"); "NaN", "inf", "-inf".
std::string shortest_decimal(double v);

// Fixed-point text with `decimals` places; "NaN", "inf" and "-inf" for the
// values that have no digits.
std::string fixed_text(double v, int decimals);
// Scientific text with two decimals and a bare exponent: "1.20e-4",
// "3.50e2", "0.00e0"; "NaN", "inf" and "-inf".
std::string exponent_text(double v);

// The detail of a simulation that did not pass, one text wherever a graph is
// refused for it (dry run, start, load): "{message} (peak 1.234 / DC
// 1.20e-4 / >25 kHz -80.0 dB)".
std::string simulate_detail(const rt::SimulationReport& report);

}  // namespace mirel::daemon::graph
