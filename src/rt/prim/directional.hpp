// Directional equaliser: a height bell and a fixed 3.5 kHz depth dip, both
// on the side signal only, so centred sound keeps its timbre.
#pragma once

#include <cstdint>
#include <string_view>

#include "rt/node.hpp"
#include "rt/prim/svf.hpp"

namespace mirel::rt::prim {

class DirectionalEq final : public Node {
 public:
  static constexpr std::string_view kName = "directional_eq";

  // The resolved values, unchanged.
  DirectionalEq(double height_gain_db, double height_freq_hz, double height_q,
                double depth_cut_db) noexcept;

  std::string_view name() const noexcept override { return kName; }
  PrepareResult prepare(const SectionCtx& ctx) override;
  void process(const ProcessCtx& ctx, BlockIo& io) noexcept override;
  void reset() noexcept override;

  bool height_enabled() const noexcept { return height_enabled_; }
  bool depth_enabled() const noexcept { return depth_enabled_; }

 private:
  SvfCoeffs height_{};
  SvfCoeffs depth_{};
  double height_gain_db_, height_freq_hz_, height_q_, depth_cut_db_;
  SvfState height_state_{};
  SvfState depth_state_{};
  std::uint16_t channels_ = 0;
  bool height_enabled_ = false;
  bool depth_enabled_ = false;
};

}  // namespace mirel::rt::prim
