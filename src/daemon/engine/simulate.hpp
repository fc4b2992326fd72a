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
// with {"reject_code": the verdict's code, "detail": `graph::simulate_detail`}.
// An error of the simulation itself is passed on unchanged.
Result<std::optional<rt::SimulationProof>, proto::RpcError> check_simulate(const graph::ResolvedGraph& nodes,
                                                                           std::uint32_t rate);

}  // namespace mirel::daemon::engine
