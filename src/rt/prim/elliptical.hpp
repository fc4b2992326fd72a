// Elliptical equaliser: works on the side signal of a stereo pair. It
// high-passes the side below mono_cutoff_hz (centring the bass), optionally
// shelves the side's highs and scales the stereo width; the mid signal is
// never touched.
#pragma once

#include <cstdint>
#include <string_view>

#include "rt/node.hpp"
#include "rt/prim/svf.hpp"

namespace mirel::rt::prim {

class EllipticalEq final : public Node {
 public:
  static constexpr std::string_view kName = "elliptical_eq";

  // The resolved values, unchanged. width 0 gives mono output, 1 keeps the
  // filtered side, 2 doubles it.
  EllipticalEq(double mono_cutoff_hz, double mono_q, double high_side_gain_db,
               double high_side_freq_hz, double high_side_q, double width) noexcept;

  std::string_view name() const noexcept override { return kName; }
  PrepareResult prepare(const SectionCtx& ctx) override;
  void process(const ProcessCtx& ctx, BlockIo& io) noexcept override;
  void reset() noexcept override;

  bool shelf_enabled() const noexcept { return shelf_enabled_; }

 private:
  double mono_cutoff_hz_, mono_q_, high_side_gain_db_, high_side_freq_hz_, high_side_q_, width_;
  SvfCoeffs high_pass_{};
  SvfCoeffs shelf_{};
  SvfState high_pass_state_{};
  SvfState shelf_state_{};
  std::uint16_t channels_ = 0;
  bool shelf_enabled_ = false;
};

}  // namespace mirel::rt::prim
