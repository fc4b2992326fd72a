/*
 * Gates playback on the offline simulation: a linear graph, or a simulation that produces no
 * report, yields an empty proof, and a passing report yields its proof.
 */
#include "daemon/engine/simulate.hpp"

namespace mirel::daemon::engine {

Result<std::optional<rt::SimulationProof>, proto::RpcError> check_simulate(const graph::ResolvedGraph& nodes,
                                                                           std::uint32_t rate) {
  if (!nodes.nonlinear()) return std::optional<rt::SimulationProof>{};
  auto report = nodes.simulate(rate);
  if (!report) return Err(std::move(report).error());
  if (!report->has_value()) return std::optional<rt::SimulationProof>{};
  const rt::SimulationReport& r = **report;
  if (r.passed()) return r.proof();
  return Err(proto::RpcError(proto::ErrorCode::invalid_params)
                 .with_reject(rt::verdict_name(r.verdict), graph::simulate_detail(r)));
}

}  // namespace mirel::daemon::engine
