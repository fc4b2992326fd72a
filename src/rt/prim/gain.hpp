// Level node with an optional live "gain_db" parameter, smoothed by a 10 ms
// one-pole stepped once per frame.
#pragma once

#include <cstdint>
#include <string_view>

#include "rt/node.hpp"
#include "rt/param.hpp"

namespace mirel::rt::prim {

inline constexpr double kGainMinDb = -60.0;
inline constexpr double kGainMaxDb = 24.0;

// Clamps a gain in dB to [-60, 24]; NaN becomes 0 dB.
double clamp_gain_db(double db) noexcept;
// 10^(db/20).
double db_to_linear(double db) noexcept;

class Gain final : public Node {
 public:
  static constexpr std::string_view kName = "gain";

  // gain_db is clamped to [-60, 24] (NaN taken as 0). When has_param is set
  // the node follows the section's ParamBlock slot `id` while processing.
  Gain(double gain_db, bool has_param, ParamId id) noexcept;

  std::string_view name() const noexcept override { return kName; }
  PrepareResult prepare(const SectionCtx& ctx) override;
  void process(const ProcessCtx& ctx, BlockIo& io) noexcept override;
  void reset() noexcept override;
  bool transfer_state_from(Node& other) noexcept override;
  void* as_any() noexcept override { return this; }
  const void* as_any() const noexcept override { return this; }

  bool has_param() const noexcept { return has_param_ != 0; }
  ParamId param_id() const noexcept { return param_id_; }
  double gain_db() const noexcept { return gain_db_; }
  double current() const noexcept { return current_; }
  double target() const noexcept { return target_; }
  double coefficient() const noexcept { return coefficient_; }
  std::uint16_t channels() const noexcept { return channels_; }

 private:
  std::uint32_t has_param_ = 0;
  ParamId param_id_ = 0;
  double gain_db_ = 0.0;
  double current_ = 1.0;
  double target_ = 1.0;
  double coefficient_ = 1.0;
  std::uint16_t channels_ = 0;
};

}  // namespace mirel::rt::prim
