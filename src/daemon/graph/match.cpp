// Level matching: the analytic mean power change of a graph's gains,
// biquads and DC blockers over a logarithmic grid of the audible band.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <type_traits>
#include <variant>

#include "daemon/graph/cost.hpp"
#include "daemon/graph/gain_match.hpp"
#include "daemon/graph/runtime.hpp"
#include "daemon/graph/resolve.hpp"
#include "policy/numeric.hpp"

namespace mirel::daemon::graph {

namespace {

// The grid and tan(pi f / rate) at each of its frequencies, shared by every
// filter of the graph (the filters differ only in the g the tangent is
// divided by).
struct Grid {
  std::array<double, kMatchGridPoints> f{};
  std::array<double, kMatchGridPoints> tan_w{};
  double nyquist = 0.0;
};

void fill_grid(Grid& grid, std::uint32_t rate, double fmax) noexcept {
  const double fs = static_cast<double>(rate);
  grid.nyquist = fs / 2.0;
  const double span = fmax / kMatchLowHz;
  for (std::size_t j = 0; j < kMatchGridPoints; ++j) {
    const double f = kMatchLowHz * std::pow(span, static_cast<double>(j) / static_cast<double>(kMatchGridPoints - 1));
    grid.f[j] = f;
    grid.tan_w[j] = std::tan(std::numbers::pi * f / fs);
  }
}

bool positive_finite(double v) noexcept { return std::isfinite(v) && v > 0.0; }

// Multiplies the power by the biquad's squared magnitude; false when the
// set cannot be evaluated.
bool apply_biquad(std::array<double, kMatchGridPoints>& p, const Grid& grid, const rt::prim::BiquadCoeffs& c) noexcept {
  const auto [g, k, m0, m1, m2] = c;
  if (!positive_finite(g) || !positive_finite(k) || !std::isfinite(m0) || !std::isfinite(m1) || !std::isfinite(m2))
    return false;
  for (std::size_t j = 0; j < kMatchGridPoints; ++j) {
    const double f = grid.f[j];
    double mag;
    if (!std::isfinite(f)) {
      mag = 0.0;
    } else if (f <= 0.0) {
      mag = std::fabs(m0 + m2);
    } else if (f >= grid.nyquist) {
      mag = std::fabs(m0);
    } else {
      const double w = grid.tan_w[j] / g;
      const double one_minus = 1.0 - w * w;
      const double re = m2 + m0 * one_minus;
      const double im = w * (m1 + k * m0);
      const double den = one_minus * one_minus + (k * w) * (k * w);
      mag = positive_finite(den) ? std::sqrt((re * re + im * im) / den) : 0.0;
    }
    p[j] *= mag * mag;
  }
  return true;
}

// The same for the DC blocker's one-pole high-pass.
bool apply_highpass(std::array<double, kMatchGridPoints>& p, const Grid& grid, double g) noexcept {
  if (!positive_finite(g)) return false;
  for (std::size_t j = 0; j < kMatchGridPoints; ++j) {
    const double f = grid.f[j];
    double mag;
    if (!std::isfinite(f) || f <= 0.0) {
      mag = 0.0;
    } else if (f >= grid.nyquist) {
      mag = 1.0;
    } else {
      const double r = grid.tan_w[j] / g;
      mag = std::fabs(r) / std::sqrt(r * r + 1.0);
    }
    p[j] *= mag * mag;
  }
  return true;
}

}  // namespace

GainMatch ResolvedGraph::match_gain(std::uint32_t rate) const {
  if (nodes_.empty()) return GainMatch{0.0, 0.0, false, true};
  const double fmax = std::min(0.98 * static_cast<double>(rate) / 2.0, kMatchHighHz);
  if (rate == 0 || !(fmax > kMatchLowHz)) return GainMatch::not_measurable();

  Grid grid;
  fill_grid(grid, rate, fmax);
  std::array<double, kMatchGridPoints> p;
  p.fill(1.0);

  WorkProbe* const probe = work_probe();
  if (probe) ++probe->matches;
  for (const ResolvedNode& node : nodes_) {
    if (probe) ++probe->matched[static_cast<std::size_t>(node.kind())];
    bool ok = true;
    if (const auto* gain = node.get_if<ResolvedNode::Gain>()) {
      if (!std::isfinite(gain->gain_db)) return GainMatch::not_measurable();
      const double factor = std::pow(10.0, gain->gain_db / 10.0);
      for (double& v : p) v *= factor;
    } else if (const auto* bq = node.get_if<ResolvedNode::Biquad>()) {
      const auto c = biquad_coeffs_for(*bq, rate);
      ok = c.ok() && apply_biquad(p, grid, *c);
    } else if (const auto* dc = node.get_if<ResolvedNode::DcBlocker>()) {
      const auto g = dc_blocker_g_for(*dc, rate);
      ok = g.ok() && apply_highpass(p, grid, *g);
    }
    // Every other kind counts as flat: the stereo-image and control-bus
    // nodes leave the mono level alone, and non-linear nodes are left out.
    if (!ok) return GainMatch::not_measurable();
  }

  double sum = 0.0;
  for (double v : p) sum += v;
  const double mean = sum / static_cast<double>(kMatchGridPoints);
  if (!positive_finite(mean)) return GainMatch::not_measurable();
  GainMatch m;
  m.response_db = 10.0 * std::log10(mean);
  m.gain_db = policy::clamp_or(-m.response_db, -kMatchLimitDb, kMatchLimitDb, 0.0);
  m.clamped = std::fabs(-m.response_db - m.gain_db) > 1e-9;
  m.measurable = true;
  return m;
}

}  // namespace mirel::daemon::graph
