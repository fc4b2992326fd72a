// One-pole smoother: a topology-preserving one-pole low-pass on the
// auxiliary bus, smoothing whatever control signal it carries; the main
// signal passes unchanged.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "rt/node.hpp"

namespace mirel::rt::prim {

class OnePoleSmoother final : public Node {
 public:
  static constexpr std::string_view kName = "one_pole_smoother";

  // time_ms is the time constant: the cutoff is 1/(2*pi*time_ms/1000) Hz.
  explicit OnePoleSmoother(double time_ms) noexcept : time_ms_(time_ms) {}

  std::string_view name() const noexcept override { return kName; }
  PrepareResult prepare(const SectionCtx& ctx) override;
  void process(const ProcessCtx& ctx, BlockIo& io) noexcept override;
  void reset() noexcept override;
  bool transfer_state_from(Node& other) noexcept override;
  void* as_any() noexcept override { return this; }
  const void* as_any() const noexcept override { return this; }

  double time_ms() const noexcept { return time_ms_; }
  // G = g/(1 + g), 1 when the cutoff reaches (almost) Nyquist.
  double coefficient() const noexcept { return g_; }
  const std::vector<double>& states() const noexcept { return state_; }

 private:
  std::vector<double> state_;
  double time_ms_;
  double g_ = 1.0;
  std::uint16_t channels_ = 0;
};

}  // namespace mirel::rt::prim
