// Magnetic hysteresis saturation: a magnetisation model with memory (the
// output depends on whether the field is rising or falling), compensated at
// the reference level, with a live drive.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "rt/node.hpp"
#include "rt/param.hpp"

namespace mirel::rt::prim {

class Hysteresis final : public Node {
 public:
  static constexpr std::string_view kName = "hysteresis";
  static constexpr std::size_t kTableSize = 49;  // 0 dB to 48 dB in 1 dB steps
  static constexpr double kMinDriveDb = 0.0;
  static constexpr double kMaxDriveDb = 48.0;

  // Magnetisation and previous field of one channel.
  struct ChannelState {
    double m = 0.0;
    double h_prev = 0.0;
  };

  // Loop width parameter for a width in [0, 1]: 1e-4 + 0.3 x reference peak x width.
  static double loop_k(double width) noexcept { return 1e-4 + 0.04242640687119285 * width; }

  // drive_db and width as resolved (the caller clamps them to [0, 48] and
  // [0, 1]); k the loop width parameter (normally loop_k(width)). When
  // has_param is set, the live value of `param` replaces drive_db on every block.
  Hysteresis(double drive_db, double width, double k, bool has_param, ParamId param) noexcept
      : has_param_(has_param ? 1u : 0u), param_(param), drive_db_(drive_db), width_(width), k_(k) {}

  std::string_view name() const noexcept override { return kName; }
  PrepareResult prepare(const SectionCtx& ctx) override;
  void process(const ProcessCtx& ctx, BlockIo& io) noexcept override;
  void reset() noexcept override;
  bool is_lti() const noexcept override { return false; }
  bool transfer_state_from(Node& other) noexcept override;
  void* as_any() noexcept override { return this; }
  const void* as_any() const noexcept override { return this; }

  // The Langevin function L(xe) = coth(xe) - 1/xe and its slope, with the
  // series form near zero where the closed form cancels.
  static void langevin(double xe, double& l, double& slope) noexcept;
  // One model step for field h: returns the new magnetisation, updates s.
  static double step(ChannelState& s, double h, double k) noexcept;

  // Compensation gain at drive_db from the table (1 before prepare).
  double compensation_at(double drive_db) const noexcept;

  const std::vector<double>& table() const noexcept { return table_; }
  const std::vector<ChannelState>& states() const noexcept { return state_; }
  bool has_param() const noexcept { return has_param_ != 0; }
  ParamId param_id() const noexcept { return param_; }
  double drive_db() const noexcept { return drive_db_; }
  double width() const noexcept { return width_; }
  double k() const noexcept { return k_; }
  double drive_current() const noexcept { return drive_current_; }
  double drive_target() const noexcept { return drive_target_; }
  double compensation_current() const noexcept { return comp_current_; }
  double compensation_target() const noexcept { return comp_target_; }

 private:
  void update_targets() noexcept;

  std::vector<double> table_;
  std::vector<ChannelState> state_;
  std::uint32_t has_param_;
  ParamId param_;
  double drive_db_;
  double width_;
  double k_;
  double drive_current_ = 1.0;
  double drive_target_ = 1.0;
  double drive_coeff_ = 1.0;
  double comp_current_ = 1.0;
  double comp_target_ = 1.0;
  double comp_coeff_ = 1.0;
  std::uint16_t channels_ = 0;
};

}  // namespace mirel::rt::prim
