// Level shaping of the main signal: the waveshaper (a static saturation
// curve compensated at the reference level, with a live drive) and signal
// gain (pulls the main level down by the control signal on the auxiliary
// bus, the "sag" of a level-dependent gain).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "rt/node.hpp"
#include "rt/prim/kinds.hpp"
#include "rt/param.hpp"

namespace mirel::rt::prim {

// The waveshaper curve: Tanh is symmetric; Asymmetric is tanh(z) for z >= 0
// and 0.5*tanh(2z) below, so the negative half saturates at -0.5.

double shaper_curve(ShaperKind shape, double z) noexcept;

class Waveshaper final : public Node {
 public:
  static constexpr std::string_view kName = "waveshaper";
  static constexpr std::size_t kTableSize = 121;  // -12 dB to 48 dB in 0.5 dB steps
  static constexpr double kMinDriveDb = -12.0;
  static constexpr double kMaxDriveDb = 48.0;

  // drive_db as resolved (the caller clamps it to [-12, 48]); when
  // has_param is set, the live value of `param` in the section's block
  // replaces drive_db on every block.
  Waveshaper(double drive_db, ShaperKind shape, bool has_param, ParamId param) noexcept
      : has_param_(has_param ? 1u : 0u), param_(param), drive_db_(drive_db), shape_(shape) {}

  std::string_view name() const noexcept override { return kName; }
  PrepareResult prepare(const SectionCtx& ctx) override;
  void process(const ProcessCtx& ctx, BlockIo& io) noexcept override;
  void reset() noexcept override;
  bool is_lti() const noexcept override { return false; }
  bool transfer_state_from(Node& other) noexcept override;
  void* as_any() noexcept override { return this; }
  const void* as_any() const noexcept override { return this; }

  // Compensation gain at drive_db from the table (1 before prepare).
  double compensation_at(double drive_db) const noexcept;

  const std::vector<double>& table() const noexcept { return table_; }
  bool has_param() const noexcept { return has_param_ != 0; }
  ParamId param_id() const noexcept { return param_; }
  ShaperKind shape() const noexcept { return shape_; }
  double drive_db() const noexcept { return drive_db_; }
  double drive_current() const noexcept { return drive_current_; }
  double drive_target() const noexcept { return drive_target_; }
  double compensation_current() const noexcept { return comp_current_; }
  double compensation_target() const noexcept { return comp_target_; }

 private:
  void update_targets() noexcept;

  std::vector<double> table_;
  std::uint32_t has_param_;
  ParamId param_;
  double drive_db_;
  double drive_current_ = 1.0;
  double drive_target_ = 1.0;
  double drive_coeff_ = 1.0;
  double comp_current_ = 1.0;
  double comp_target_ = 1.0;
  double comp_coeff_ = 1.0;
  std::uint16_t channels_ = 0;
  ShaperKind shape_;
};

class SignalGain final : public Node {
 public:
  static constexpr std::string_view kName = "signal_gain";
  static constexpr std::size_t kTableSize = 257;

  // depth_db: the attenuation applied once the control level reaches twice
  // the reference (the caller clamps it to [0, 24]).
  explicit SignalGain(double depth_db) noexcept : depth_db_(depth_db) {}

  std::string_view name() const noexcept override { return kName; }
  PrepareResult prepare(const SectionCtx& ctx) override;
  void process(const ProcessCtx& ctx, BlockIo& io) noexcept override;
  bool is_lti() const noexcept override { return false; }

  // Linear gain for a control level (what one frame gets); 1 when unprepared.
  double gain_for(double level) const noexcept;

  double depth_db() const noexcept { return depth_db_; }
  const std::vector<double>& table() const noexcept { return table_; }

 private:
  std::vector<double> table_;
  double depth_db_;
  std::uint16_t channels_ = 0;
};

}  // namespace mirel::rt::prim
