// Crosstalk canceller: subtracts from each channel a delayed, low-passed copy
// of the opposite channel (the path round a spherical head to the far ear),
// which widens the image beyond the loudspeakers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "rt/node.hpp"
#include "rt/prim/stereo_io.hpp"

namespace mirel::rt::prim {

class CrosstalkCanceller final : public Node {
 public:
  static constexpr std::string_view kName = "crosstalk_canceller";
  static constexpr std::size_t kLineLength = 1024;

  // The resolved values, unchanged. band_low_hz, when given, high-passes the
  // cancelling signal so the bass is left alone.
  CrosstalkCanceller(std::optional<double> band_low_hz, double depth,
                     double speaker_angle_deg) noexcept;

  std::string_view name() const noexcept override { return kName; }
  PrepareResult prepare(const SectionCtx& ctx) override;
  void process(const ProcessCtx& ctx, BlockIo& io) noexcept override;
  void reset() noexcept override;

  // The interaural delay in samples at `rate` for a speaker angle: what
  // preparing for that rate gives, known before any node is made.
  static std::uint32_t delay_for(double speaker_angle_deg, std::uint32_t rate) noexcept;

  // Interaural delay in samples, as prepared (also the reported tail).
  std::uint32_t delay() const noexcept { return delay_; }

 private:
  std::optional<double> band_low_hz_;
  bool high_pass_enabled_ = false;
  SvfPair high_pass_{};
  double high_pass_k_ = 0.0;
  std::array<double, kLineLength> line_left_{};
  std::array<double, kLineLength> line_right_{};
  double depth_;
  double speaker_angle_deg_;
  std::uint32_t delay_ = 1;
  double normalisation_ = 1.0;
  SvfPair shadow_{};
  std::uint32_t write_pos_ = 0;
  // Lane 0 feeds the left output, lane 1 the right.
  SvfPairState low_pass_state_{}, high_pass_state_{};
  std::uint16_t channels_ = 0;
};

}  // namespace mirel::rt::prim
