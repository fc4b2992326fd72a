#include "daemon/engine/simulate.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace mirel::daemon::engine {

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

Result<std::optional<rt::SimulationProof>, proto::RpcError> check_simulate(const graph::ResolvedGraph& nodes,
                                                                           std::uint32_t rate) {
  if (!nodes.nonlinear()) return std::optional<rt::SimulationProof>{};
  auto report = nodes.simulate(rate);
  if (!report) return Err(std::move(report).error());
  if (!report->has_value()) return std::optional<rt::SimulationProof>{};
  const rt::SimulationReport& r = **report;
  if (r.passed()) return r.proof();
  return Err(proto::RpcError(proto::ErrorCode::invalid_params)
                 .with_reject(rt::verdict_name(r.verdict), simulate_detail(r)));
}

}  // namespace mirel::daemon::engine
