// All-pass decorrelator: three all-pass stages per channel, detuned in
// opposite directions on the left and the right, so the channels differ in
// phase while each keeps a flat magnitude response.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "rt/node.hpp"
#include "rt/prim/stereo_io.hpp"

namespace mirel::rt::prim {

class AllpassDecorrelator final : public Node {
 public:
  static constexpr std::string_view kName = "allpass_decorrelator";
  static constexpr std::size_t kStages = 6;  // left 1..3, then right 1..3

  // The resolved values, unchanged: depth in [0, 1] sets the detune.
  AllpassDecorrelator(double depth, double low_cutoff_hz) noexcept;

  std::string_view name() const noexcept override { return kName; }
  PrepareResult prepare(const SectionCtx& ctx) override;
  void process(const ProcessCtx& ctx, BlockIo& io) noexcept override;
  void reset() noexcept override;

  // Centre frequency of each stage in Hz, as prepared (left 1..3, right 1..3).
  const std::array<double, kStages>& stage_hz() const noexcept { return stage_hz_; }

 private:
  // Stage i of the left channel and stage i of the right run side by side.
  std::array<SvfPair, 3> stages_{};
  Lanes two_k_{};
  double depth_, low_cutoff_hz_;
  std::array<SvfPairState, 3> states_{};
  std::array<double, kStages> stage_hz_{};
  std::uint16_t channels_ = 0;
};

}  // namespace mirel::rt::prim
