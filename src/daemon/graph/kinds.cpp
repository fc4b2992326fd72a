// Names and classes of the node kinds and their enumerated settings.
#include "daemon/graph/graph.hpp"

namespace mirel::daemon::graph {

namespace {

// Classes of each kind, indexed like kNodeKindNames.
struct KindInfo {
  bool nonlinear;
  bool aux;
};

constexpr std::array<KindInfo, kNodeKindCount> kKinds{{
    {false, false},  // gain
    {false, false},  // biquad
    {true, false},  // waveshaper
    {false, false},  // dc_blocker
    {false, true},  // one_pole_smoother
    {false, true},  // envelope_follower
    {true, true},  // signal_gain
    {true, false},  // hysteresis
    {true, false},  // harmonic_shaper
    {false, false},  // elliptical_eq
    {false, false},  // allpass_decorrelator
    {false, false},  // crosstalk_canceller
    {false, false},  // directional_eq
    {false, false},  // early_reflector
    {true, false},  // soundstage_extender
}};

static_assert(std::variant_size_v<NodeSpec::Variant> == kNodeKindCount);

}  // namespace

std::string_view kind_name(NodeKind k) { return kNodeKindNames[static_cast<std::size_t>(k)]; }

std::optional<NodeKind> kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNodeKindNames.size(); ++i)
    if (kNodeKindNames[i] == name) return static_cast<NodeKind>(i);
  return std::nullopt;
}

bool is_nonlinear(NodeKind k) { return kKinds[static_cast<std::size_t>(k)].nonlinear; }
bool uses_aux_bus(NodeKind k) { return kKinds[static_cast<std::size_t>(k)].aux; }

std::string_view shaper_name(ShaperKind k) { return kShaperNames[static_cast<std::size_t>(k)]; }
std::string_view detector_name(DetectorKind k) { return kDetectorNames[static_cast<std::size_t>(k)]; }

bool GraphSpec::nonlinear() const {
  for (const auto& n : nodes)
    if (is_nonlinear(n.kind())) return true;
  return false;
}

bool GraphSpec::uses_aux_bus() const {
  for (const auto& n : nodes)
    if (graph::uses_aux_bus(n.kind())) return true;
  return false;
}

}  // namespace mirel::daemon::graph
