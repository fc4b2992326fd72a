// Turning a resolved graph into runtime nodes for one rate.
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "daemon/graph/cost.hpp"
#include "daemon/graph/runtime.hpp"
#include "daemon/graph/resolve.hpp"
#include "dsp/biquad.hpp"
#include "policy/numeric.hpp"
#include "rt/prim/biquad.hpp"
#include "rt/prim/crosstalk.hpp"
#include "rt/prim/decorrelator.hpp"
#include "rt/prim/directional.hpp"
#include "rt/prim/elliptical.hpp"
#include "rt/prim/envelope.hpp"
#include "rt/prim/gain.hpp"
#include "rt/prim/harmonic.hpp"
#include "rt/prim/hysteresis.hpp"
#include "rt/prim/onepole.hpp"
#include "rt/prim/reflector.hpp"
#include "rt/prim/shaper.hpp"
#include "rt/prim/soundstage.hpp"

namespace mirel::daemon::graph {

namespace {

using policy::clamp_or;
using proto::ErrorCode;
using proto::RpcError;

// Builds the invalid_params error for a design check that failed at a rate outside the stored
// design rates. The detail is the family's text for the code with the rate appended, such as the
// text followed by " (44100 Hz)", and the reject reason is the family's name for the code.
RpcError rejection(const dsp::CheckCodeFamily& family, std::uint8_t code, std::uint32_t rate) {
  std::string detail(family.en(code));
  detail += " (";
  detail += std::to_string(rate);
  detail += " Hz)";
  return RpcError(ErrorCode::invalid_params).with_reject(family.name(code), std::move(detail));
}

}  // namespace

// Returns the coefficients stored at resolution when the rate is one of kDesignRates; b.coeffs is
// indexed in the same order as kDesignRates. At any other rate it redesigns the filter, counts the
// redesign on the work probe if one is set, and turns a failed check into a rejection that names
// the rate.
Result<rt::prim::BiquadCoeffs, RpcError> biquad_coeffs_for(const ResolvedNode::Biquad& b, std::uint32_t rate) {
  for (std::size_t i = 0; i < kDesignRates.size(); ++i)
    if (rate == kDesignRates[i]) return b.coeffs[i];
  if (WorkProbe* probe = work_probe()) ++probe->redesigned[static_cast<std::size_t>(NodeKind::Biquad)];
  // An absent gain_db is designed as 0 dB, so a shape without gain gets the same spec at every
  // rate.
  const dsp::BiquadReport r = dsp::check_biquad(dsp::BiquadSpec{b.cutoff_hz, b.q, b.gain_db.value_or(0.0), b.shape}, rate);
  if (!r.passed()) return Err(rejection(dsp::biquad_codes(), r.issue, rate));
  return r.coeffs();
}

// Follows the same pattern for the DC blocker's one-pole coefficient g: it is stored per design
// rate and redesigned at any other rate. An issue reported by the design is rejected with the
// one-pole code family.
Result<double, RpcError> dc_blocker_g_for(const ResolvedNode::DcBlocker& d, std::uint32_t rate) {
  for (std::size_t i = 0; i < kDesignRates.size(); ++i)
    if (rate == kDesignRates[i]) return d.g[i];
  if (WorkProbe* probe = work_probe()) ++probe->redesigned[static_cast<std::size_t>(NodeKind::DcBlocker)];
  const dsp::OnePoleDesign p = dsp::design_onepole(d.cutoff_hz, rate);
  if (p.issue != dsp::kNoIssue) return Err(rejection(dsp::onepole_codes(), p.issue, rate));
  return p.g;
}

// Builds one runtime node per resolved node, in order, so out[i] always belongs to nodes_[i]. The
// first node that fails to build ends the call with its error and the partial list is dropped.
// When a work probe is set, it counts this call and each node by kind.
Result<rt::NodeList, RpcError> ResolvedGraph::instantiate(std::uint32_t rate) const {
  rt::NodeList out;
  out.reserve(nodes_.size());
  WorkProbe* const probe = work_probe();
  if (probe) ++probe->instantiations;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const ResolvedNode& node = nodes_[i];
    if (probe) ++probe->instantiated[static_cast<std::size_t>(node.kind())];
    // The declarations come from the node and its index i. Only the first declared id reaches the
    // nodes that take one; with no declarations has_param is false and the id is 0.
    const std::vector<rt::ParamDecl> decls = ResolvedNode::params(node, i);
    const bool has_param = !decls.empty();
    const rt::ParamId id = has_param ? decls.front().id : rt::ParamId{0};

    // Picks the branch for the held alternative at compile time. Most scalar settings pass through
    // clamp_or with the range and fallback written at each call, for example -60 to 24 dB with a 0
    // dB fallback for a gain.
    Result<rt::NodePtr, RpcError> made = std::visit(
        [&](const auto& n) -> Result<rt::NodePtr, RpcError> {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, ResolvedNode::Gain>) {
            return rt::NodePtr(std::make_unique<rt::prim::Gain>(clamp_or(n.gain_db, -60.0, 24.0, 0.0), has_param, id));
          } else if constexpr (std::is_same_v<T, ResolvedNode::Biquad>) {
            // Biquad and DC blocker are the only kinds whose construction can fail here, because
            // only their design depends on the rate.
            auto c = biquad_coeffs_for(n, rate);
            if (!c) return Err(std::move(c).error());
            return rt::NodePtr(std::make_unique<rt::prim::Biquad>(*c));
          } else if constexpr (std::is_same_v<T, ResolvedNode::Waveshaper>) {
            return rt::NodePtr(std::make_unique<rt::prim::Waveshaper>(clamp_or(n.drive_db, -12.0, 48.0, 0.0),
                                                                      n.shape, has_param, id));
          } else if constexpr (std::is_same_v<T, ResolvedNode::DcBlocker>) {
            auto g = dc_blocker_g_for(n, rate);
            if (!g) return Err(std::move(g).error());
            return rt::NodePtr(std::make_unique<rt::prim::DcBlocker>(*g));
          } else if constexpr (std::is_same_v<T, ResolvedNode::OnePoleSmoother>) {
            return rt::NodePtr(std::make_unique<rt::prim::OnePoleSmoother>(clamp_or(n.time_ms, 0.01, 5000.0, 0.01)));
          } else if constexpr (std::is_same_v<T, ResolvedNode::EnvelopeFollower>) {
            return rt::NodePtr(std::make_unique<rt::prim::EnvelopeFollower>(
                clamp_or(n.attack_ms, 0.01, 5000.0, 0.01), clamp_or(n.release_ms, 0.01, 5000.0, 0.01),
                n.detector));
          } else if constexpr (std::is_same_v<T, ResolvedNode::SignalGain>) {
            return rt::NodePtr(std::make_unique<rt::prim::SignalGain>(clamp_or(n.depth_db, 0.0, 24.0, 0.0)));
          } else if constexpr (std::is_same_v<T, ResolvedNode::Hysteresis>) {
            // Width is clamped once and reused, so loop_k is derived from exactly the width the
            // node is given.
            const double width = clamp_or(n.width, 0.0, 1.0, 0.0);
            return rt::NodePtr(std::make_unique<rt::prim::Hysteresis>(clamp_or(n.drive_db, 0.0, 48.0, 0.0), width,
                                                                      rt::prim::Hysteresis::loop_k(width), has_param, id));
          } else if constexpr (std::is_same_v<T, ResolvedNode::HarmonicShaper>) {
            return rt::NodePtr(std::make_unique<rt::prim::HarmonicShaper>(
                clamp_or(n.h2_pct, 0.0, 20.0, 0.0), clamp_or(n.h3_pct, 0.0, 20.0, 0.0),
                clamp_or(n.h4_pct, 0.0, 20.0, 0.0), clamp_or(n.h5_pct, 0.0, 20.0, 0.0)));
          } else if constexpr (std::is_same_v<T, ResolvedNode::EllipticalEq>) {
            // This and the following spatial kinds receive their resolved values as they stand,
            // with no clamping at this step.
            return rt::NodePtr(std::make_unique<rt::prim::EllipticalEq>(n.mono_cutoff_hz, n.mono_q, n.high_side_gain_db,
                                                                        n.high_side_freq_hz, n.high_side_q, n.width));
          } else if constexpr (std::is_same_v<T, ResolvedNode::AllpassDecorrelator>) {
            return rt::NodePtr(std::make_unique<rt::prim::AllpassDecorrelator>(n.depth, n.low_cutoff_hz));
          } else if constexpr (std::is_same_v<T, ResolvedNode::CrosstalkCanceller>) {
            return rt::NodePtr(
                std::make_unique<rt::prim::CrosstalkCanceller>(n.band_low_hz, n.depth, n.speaker_angle_deg));
          } else if constexpr (std::is_same_v<T, ResolvedNode::DirectionalEq>) {
            return rt::NodePtr(std::make_unique<rt::prim::DirectionalEq>(n.height_gain_db, n.height_freq_hz, n.height_q,
                                                                         n.depth_cut_db));
          } else if constexpr (std::is_same_v<T, ResolvedNode::EarlyReflector>) {
            return rt::NodePtr(
                std::make_unique<rt::prim::EarlyReflector>(n.reflections_mix_db, n.damping_hz, n.room_scale));
          } else {
            // Makes a new alternative without its own branch a compile error, instead of letting
            // it fall into the SoundstageExtender construction.
            static_assert(std::is_same_v<T, ResolvedNode::SoundstageExtender>);
            return rt::NodePtr(std::make_unique<rt::prim::SoundstageExtender>(n.amount, n.outside_deg, n.push_from,
                                                                              n.speaker_angle_deg, n.xtc_beta));
          }
        },
        node.value);
    if (!made) return Err(std::move(made).error());
    out.push_back(std::move(made).value());
  }
  return out;
}

}  // namespace mirel::daemon::graph
