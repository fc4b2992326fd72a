// Arming: what a section holding a node that is not linear and
// time-invariant needs before it may play (a passing offline simulation, the
// protection limiter, a soft-start ramp), and the refusals with their
// "arm." check codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "policy/codes.hpp"

namespace mirel::rt {

// The four figures of a passing offline simulation.
struct SimulationProof {
  double peak = 0.0;
  double dc_offset = 0.0;
  double ultrasonic_ratio_db = 0.0;
  double level_db = 0.0;

  friend bool operator==(const SimulationProof&, const SimulationProof&) = default;
};

// The arming settings of a chain build. The all-zero value means no proof,
// no soft start and the limiter off.
struct Arming {
  std::optional<SimulationProof> proof;
  double soft_start_ms = 0.0;
  bool limiter = false;

  friend bool operator==(const Arming&, const Arming&) = default;
};

// Accepted soft-start times, inclusive.
inline constexpr double kSoftStartMinMs = 20.0;
inline constexpr double kSoftStartMaxMs = 500.0;

enum class ArmCode : std::uint8_t {
  NotSimulated = 0,
  NoLimiter = 1,
  SoftStartOutOfRange = 2,
};

// The "arm." family: names, English and Japanese message patterns.
const policy::CheckCodeFamily& arm_codes() noexcept;

// Why a section may not play.
class ArmRefused {
 public:
  struct NotSimulated { std::string node; };
  struct NoLimiter { std::string node; };
  struct SoftStartOutOfRange {};
  using Variant = std::variant<NotSimulated, NoLimiter, SoftStartOutOfRange>;

  ArmRefused(Variant v) : v_(std::move(v)) {}
  static ArmRefused not_simulated(std::string_view node) { return {NotSimulated{std::string(node)}}; }
  static ArmRefused no_limiter(std::string_view node) { return {NoLimiter{std::string(node)}}; }
  static ArmRefused soft_start_out_of_range() { return {SoftStartOutOfRange{}}; }

  const Variant& variant() const noexcept { return v_; }
  ArmCode code() const noexcept { return static_cast<ArmCode>(v_.index()); }
  // "arm.not_simulated", "arm.no_limiter", "arm.soft_start_out_of_range".
  std::string_view code_name() const noexcept;
  // The node named by the first two kinds; empty for the third.
  std::string_view node() const noexcept;
  std::string message_en() const;
  std::string message_ja() const;

  friend bool operator==(const ArmRefused& a, const ArmRefused& b) {
    return a.code() == b.code() && a.node() == b.node();
  }

 private:
  std::string message(std::string_view pattern) const;
  Variant v_;
};

}  // namespace mirel::rt
