// Names and classes of the node kinds and their enumerated settings.
#include "daemon/graph.hpp"

namespace mirel::daemon {

namespace {

// One row per node kind: its wire name, whether it makes a graph nonlinear, and whether it uses
// the aux bus.
struct KindInfo {
  std::string_view name;
  bool nonlinear;
  bool aux;
};

// Indexed by the NodeKind value cast to an index, so the rows must stay in the enum's order.
// kind_from_name returns the row index as the kind.
constexpr std::array<KindInfo, kNodeKindCount> kKinds{{
    {"gain", false, false},
    {"biquad", false, false},
    {"waveshaper", true, false},
    {"dc_blocker", false, false},
    {"one_pole_smoother", false, true},
    {"envelope_follower", false, true},
    {"signal_gain", true, true},
    {"hysteresis", true, false},
    {"harmonic_shaper", true, false},
    {"elliptical_eq", false, false},
    {"allpass_decorrelator", false, false},
    {"crosstalk_canceller", false, false},
    {"directional_eq", false, false},
    {"early_reflector", false, false},
    {"soundstage_extender", true, false},
}};

// Fails the build when a node alternative is added or removed without the table count following.
static_assert(std::variant_size_v<NodeSpec::Variant> == kNodeKindCount);

}  // namespace

std::string_view kind_name(NodeKind k) { return kKinds[static_cast<std::size_t>(k)].name; }

// A linear, exact and case-sensitive match; an unknown name gives nullopt.
std::optional<NodeKind> kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (kKinds[i].name == name) return static_cast<NodeKind>(i);
  return std::nullopt;
}

bool is_nonlinear(NodeKind k) { return kKinds[static_cast<std::size_t>(k)].nonlinear; }
bool uses_aux_bus(NodeKind k) { return kKinds[static_cast<std::size_t>(k)].aux; }

// Any shaper other than Tanh is named "asymmetric", and any detector other than Peak is named
// "rms".
std::string_view shaper_name(ShaperKind k) { return k == ShaperKind::Tanh ? "tanh" : "asymmetric"; }
std::string_view detector_name(DetectorKind k) { return k == DetectorKind::Peak ? "peak" : "rms"; }

// True as soon as one node's kind is nonlinear; a graph with no nodes is linear.
bool GraphSpec::nonlinear() const {
  for (const auto& n : nodes)
    if (is_nonlinear(n.kind())) return true;
  return false;
}

bool GraphSpec::uses_aux_bus() const {
  // Qualified because the member function of the same name would otherwise hide the free function.
  for (const auto& n : nodes)
    if (daemon::uses_aux_bus(n.kind())) return true;
  return false;
}

}  // namespace mirel::daemon
