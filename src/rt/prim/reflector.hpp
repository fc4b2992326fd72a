// Early reflector: four damped early reflections of the side signal, added
// back to it with alternating signs. Mono content has no side signal and so
// passes untouched.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "rt/node.hpp"

namespace mirel::rt::prim {

class EarlyReflector final : public Node {
 public:
  static constexpr std::string_view kName = "early_reflector";
  static constexpr std::size_t kLineLength = 65536;
  static constexpr std::size_t kTaps = 4;

  // The resolved values, unchanged.
  EarlyReflector(double reflections_mix_db, double damping_hz, double room_scale) noexcept;

  std::string_view name() const noexcept override { return kName; }
  PrepareResult prepare(const SectionCtx& ctx) override;
  void process(const ProcessCtx& ctx, BlockIo& io) noexcept override;
  void reset() noexcept override;

  // The longest tap delay in samples at `rate` (also the reported tail):
  // what preparing for that rate gives, known before any node is made.
  static std::uint32_t largest_delay_for(double room_scale, std::uint32_t rate) noexcept;

  // Tap delays in samples, as prepared.
  const std::array<std::uint32_t, kTaps>& tap_delays() const noexcept { return delays_; }

 private:
  std::vector<double> line_;  // kLineLength samples once prepared
  double reflections_mix_db_, damping_hz_, room_scale_;
  double mix_ = 0.0;
  std::array<std::uint32_t, kTaps> delays_{};
  std::uint32_t largest_delay_ = 0;
  std::array<double, kTaps> coeffs_{};
  std::uint16_t write_pos_ = 0;
  std::array<double, kTaps> states_{};
  std::uint16_t channels_ = 0;
};

}  // namespace mirel::rt::prim
