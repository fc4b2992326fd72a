// Envelope follower: measures the level of the main signal and writes it onto
// the auxiliary bus as a linear amplitude; the main signal passes unchanged.
#pragma once

#include <cstdint>
#include <string_view>

#include "rt/node.hpp"
#include "rt/prim/kinds.hpp"

namespace mirel::rt::prim {

// What the follower smooths: the rectified signal (Peak) or its square (Rms,
// reported as the square root of the smoothed value).

class EnvelopeFollower final : public Node {
 public:
  static constexpr std::string_view kName = "envelope_follower";

  // Times in milliseconds; a time of 0 makes that direction instantaneous.
  EnvelopeFollower(double attack_ms, double release_ms, DetectorKind detector) noexcept
      : attack_ms_(attack_ms), release_ms_(release_ms), detector_(detector) {}

  std::string_view name() const noexcept override { return kName; }
  PrepareResult prepare(const SectionCtx& ctx) override;
  void process(const ProcessCtx& ctx, BlockIo& io) noexcept override;
  void reset() noexcept override { envelope_ = 0.0; }
  bool transfer_state_from(Node& other) noexcept override;
  void* as_any() noexcept override { return this; }
  const void* as_any() const noexcept override { return this; }

  double attack_ms() const noexcept { return attack_ms_; }
  double release_ms() const noexcept { return release_ms_; }
  DetectorKind detector() const noexcept { return detector_; }
  double attack_coefficient() const noexcept { return attack_coeff_; }
  double release_coefficient() const noexcept { return release_coeff_; }
  // The running envelope in the detector's domain (squared for Rms).
  double envelope() const noexcept { return envelope_; }

 private:
  double attack_ms_;
  double release_ms_;
  double attack_coeff_ = 0.0;
  double release_coeff_ = 0.0;
  double envelope_ = 0.0;
  std::uint16_t channels_ = 0;
  DetectorKind detector_;
};

}  // namespace mirel::rt::prim
