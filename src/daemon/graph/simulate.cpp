// The offline simulation of a resolved graph: its nodes, instantiated at the
// rate, run as a mono node section through the runtime's simulation.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon/graph/cost.hpp"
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
  rt::SimulationReport report = rt::simulate_section(section);
  if (WorkProbe* probe = work_probe()) {
    ++probe->simulations;
    // Every stimulus runs its warm-up passes and one recorded pass through
    // every node.
    const std::uint64_t samples = report.rows.size() * (report.warmup_samples + report.length);
    for (const ResolvedNode& n : nodes_) {
      ++probe->simulated[static_cast<std::size_t>(n.kind())];
      probe->simulated_samples[static_cast<std::size_t>(n.kind())] += samples;
    }
  }
  return std::optional<rt::SimulationReport>(std::move(report));
}

namespace {

const char* non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "inf" : "-inf";
}

}  // namespace

std::string fixed_text(double v, int decimals) {
  if (!std::isfinite(v)) return non_finite(v);
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string exponent_text(double v) {
  if (!std::isfinite(v)) return non_finite(v);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2e", v);
  std::string s(buf);
  // The C library pads the exponent to two digits and signs it; the figures
  // of a report carry it bare ("e-4", "e2").
  const std::size_t e = s.find('e');
  if (e == std::string::npos) return s;
  const int exp = std::atoi(s.c_str() + e + 1);
  return s.substr(0, e + 1) + std::to_string(exp);
}

std::string simulate_detail(const rt::SimulationReport& r) {
  const auto code = static_cast<std::uint8_t>(r.verdict);
  std::string out(rt::simulate_codes().en(code));
  out += " (peak " + fixed_text(r.peak, 3) + " / DC " + exponent_text(r.dc_offset) + " / >25 kHz " +
         fixed_text(r.ultrasonic_ratio_db, 1) + " dB)";
  return out;
}

}  // namespace mirel::daemon::graph
