// The offline simulation of a resolved graph: its nodes, instantiated at the
// rate, run as a mono node section through the runtime's simulation.
#include <string>

#include "daemon/graph/resolve.hpp"
#include "policy/rate.hpp"
#include "rt/param.hpp"
#include "rt/section.hpp"
#include "rt/simulate.hpp"

namespace mirel::daemon::graph {

namespace {
using proto::ErrorCode;
using proto::RpcError;
}  // namespace

Result<std::optional<rt::SimulationReport>, RpcError> ResolvedGraph::simulate(std::uint32_t rate) const {
  if (!nonlinear()) return std::optional<rt::SimulationReport>{};
  if (!policy::SampleRate::make(rate))
    return Err(RpcError(ErrorCode::invalid_params).with_detail("内部レートが不正: " + std::to_string(rate)));

  auto nodes = instantiate(rate);
  if (!nodes) return Err(std::move(nodes).error());
  auto built = rt::NodeSection::build_with(rt::SectionCtx{rt::kSimulationBlock, rate, 1}, std::move(nodes).value(), true);
  if (!built)
    return Err(RpcError(ErrorCode::invalid_params).with_detail("グラフを組めない: " + built.error().display()));
  rt::NodeSection section = std::move(built).value();
  // The section runs with the graph's own live parameters at their
  // defaults, as a slot's section would start.
  section.set_params(rt::ParamBlock(descriptors()));
  return std::optional<rt::SimulationReport>(rt::simulate_section(section));
}

}  // namespace mirel::daemon::graph
