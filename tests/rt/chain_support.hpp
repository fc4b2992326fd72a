// Shared fixtures for the chain's tests: resampling kernels, configs and a
// small stand-in node.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string_view>
#include <vector>

#include "rt/chain.hpp"
#include "rt/node.hpp"
#include "rt/section.hpp"

namespace mirel::rt::test {

// Linear-phase windowed-sinc low-pass at the high rate of a stage with the
// given factor: 2 x half x factor + 1 taps, DC gain `gain`, cut-off at
// `cutoff` of the low rate's Nyquist frequency.
inline ChainKernel lowpass_kernel(std::uint64_t factor, std::uint32_t low, std::uint32_t high, std::size_t half,
                                  double gain, double cutoff = 0.9) {
  const std::size_t n = 2 * half * factor + 1;
  const double c = static_cast<double>(n - 1) / 2.0;
  const double fc = 0.5 * cutoff / static_cast<double>(factor);  // cycles per high-rate sample
  std::vector<double> h(n);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i) - c;
    const double s = x == 0.0 ? 1.0 : std::sin(2.0 * std::numbers::pi * fc * x) / (2.0 * std::numbers::pi * fc * x);
    const double t = static_cast<double>(i) / static_cast<double>(n - 1);
    const double w = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * t) + 0.08 * std::cos(4.0 * std::numbers::pi * t);
    h[i] = s * w;
    sum += h[i];
  }
  for (double& v : h) v *= gain / sum;
  return ChainKernel{std::move(h), factor, static_cast<std::uint32_t>(n - 1) / 2, low, high};
}

// A config with the kernels a chain from `input` to `exit` Hz needs.
inline ChainConfig config_for(std::uint32_t input, std::uint32_t exit, std::size_t half = 8, double cutoff = 0.9) {
  ChainConfig cfg;
  cfg.exit_rate = exit;
  auto rates = chain_rates(input, exit);
  if (!rates) return cfg;
  if (rates->ratio > 1) {
    cfg.entry_kernel = lowpass_kernel(rates->ratio, input, rates->internal_rate, half,
                                      static_cast<double>(rates->ratio), cutoff);
  }
  const StageRequest& q = rates->exit;
  if (q.kind != kStageNone) {
    const double gain = q.kind == kStageUpsample ? static_cast<double>(q.factor) : 1.0;
    // A decimating kernel cuts at the exit rate's Nyquist frequency.
    cfg.exit_kernel = lowpass_kernel(q.factor, q.low_rate, q.high_rate, half, gain, cutoff);
  }
  return cfg;
}

// Multiplies the main bus by a constant; its name is chosen by the test and
// its destruction can be counted.
struct Scale final : Node {
  Scale(double f, std::string_view n = "scale", int* deaths = nullptr) : factor(f), kind(n), destroyed(deaths) {}
  ~Scale() override {
    if (destroyed) ++*destroyed;
  }
  std::string_view name() const noexcept override { return kind; }
  PrepareResult prepare(const SectionCtx&) override { return NodeReport{}; }
  void process(const ProcessCtx&, BlockIo& io) noexcept override {
    copy_aux(io);
    for (std::size_t i = 0; i < io.samples(); ++i) io.outputs[kMainBus][i] = factor * io.inputs[kMainBus][i];
  }
  double factor;
  std::string_view kind;
  int* destroyed;
};

inline NodeList nodes_of(std::vector<NodePtr> v) {
  NodeList list;
  for (auto& n : v) list.push_back(std::move(n));
  return list;
}

inline NodeList scale_list(double f, int* deaths = nullptr) {
  NodeList l;
  l.push_back(std::make_unique<Scale>(f, "scale", deaths));
  return l;
}

// A built, armed section for `ctx` holding `nodes`.
inline std::unique_ptr<NodeSection> section_for(const SectionCtx& ctx, NodeList nodes, bool fuse = false) {
  auto built = NodeSection::build_with(ctx, std::move(nodes), fuse);
  if (!built) return nullptr;
  auto armed = NodeSection::arm(std::move(built).value(), Arming{});
  if (!armed) return nullptr;
  return std::make_unique<NodeSection>(std::move(armed.value().section));
}

inline std::vector<double> sine(std::size_t frames, std::uint16_t channels, double freq, double rate,
                                double amplitude, std::size_t offset = 0) {
  std::vector<double> v(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const double s = amplitude * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i + offset) / rate);
    for (std::size_t c = 0; c < channels; ++c) v[i * channels + c] = s;
  }
  return v;
}

}  // namespace mirel::rt::test
