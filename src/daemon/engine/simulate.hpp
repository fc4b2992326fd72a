// The offline simulation gate of playback: a graph with a non-linear node
// may only play after its simulation passed, and the proof travels with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/graph/resolve.hpp"
#include "daemon/proto/rpc.hpp"
#include "policy/result.hpp"
#include "rt/arm.hpp"
#include "rt/simulate.hpp"

namespace mirel::daemon::engine {

// No proof for a graph without a non-linear node (nothing is simulated);
// the proof of a passing simulation; a failing verdict is invalid_params
// with {"reject_code": the verdict's code, "detail": its English message and
// the figures}. An error of the simulation itself is passed on unchanged.
Result<std::optional<rt::SimulationProof>, proto::RpcError> check_simulate(const graph::ResolvedGraph& nodes,
                                                                           std::uint32_t rate);

// "{message} (peak 1.234 / DC 1.20e-4 / >25 kHz -80.0 dB)".
std::string simulate_detail(const rt::SimulationReport& report);

// Fixed-point text with `decimals` places; "NaN", "inf" and "-inf" for the
// values that have no digits.
std::string fixed_text(double v, int decimals);
// Scientific text with two decimals and a bare exponent: "1.20e-4",
// "3.50e2", "0.00e0".
std::string exponent_text(double v);

}  // namespace mirel::daemon::engine
