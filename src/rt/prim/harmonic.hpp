// Harmonic shaper: adds the 2nd to 5th harmonics of a sine at the reference
// level in exact proportions (Chebyshev terms). Stateless. The even terms
// also add DC, which a DC blocker after it is expected to remove.
#pragma once

#include <cstdint>
#include <string_view>

#include "rt/node.hpp"

namespace mirel::rt::prim {

class HarmonicShaper final : public Node {
 public:
  static constexpr std::string_view kName = "harmonic_shaper";

  // Percentages of the fundamental at the reference level (the caller
  // clamps each to [0, 20]); a term is added only when its percentage is > 0.
  HarmonicShaper(double h2_pct, double h3_pct, double h4_pct, double h5_pct) noexcept
      : h2_pct_(h2_pct), h3_pct_(h3_pct), h4_pct_(h4_pct), h5_pct_(h5_pct) {}

  std::string_view name() const noexcept override { return kName; }
  PrepareResult prepare(const SectionCtx& ctx) override;
  void process(const ProcessCtx& ctx, BlockIo& io) noexcept override;
  bool is_lti() const noexcept override { return false; }
  void* as_any() noexcept override { return this; }
  const void* as_any() const noexcept override { return this; }

  // One sample through the shaper.
  double shape(double x) const noexcept;

  double h2_pct() const noexcept { return h2_pct_; }
  double h3_pct() const noexcept { return h3_pct_; }
  double h4_pct() const noexcept { return h4_pct_; }
  double h5_pct() const noexcept { return h5_pct_; }

 private:
  double h2_pct_;
  double h3_pct_;
  double h4_pct_;
  double h5_pct_;
  std::uint16_t channels_ = 0;
};

}  // namespace mirel::rt::prim
