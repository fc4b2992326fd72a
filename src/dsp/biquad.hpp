// Biquad design and checks: turns a biquad description (shape, cutoff, Q,
// gain) into the coefficient set of the state-variable filter, refuses
// descriptions that are out of range or numerically unusable, and scans the
// magnitude response for excessive or ultrasonic boosts. Also the one-pole
// coefficient of the DC blocker, and the "biquad." and "onepole." check-code
// tables. Pure functions, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "dsp/check_codes.hpp"
#include "rt/prim/svf.hpp"

namespace mirel::dsp {

// ------------------------------------------------------------- shapes

// The numeric value is the position in the list.
enum class BiquadShape : std::uint8_t { LowPass, HighPass, BandPass, Notch, AllPass, Bell, LowShelf, HighShelf };

inline constexpr std::array<std::string_view, 8> kBiquadShapeNames{
    "low_pass", "high_pass", "band_pass", "notch", "all_pass", "bell", "low_shelf", "high_shelf"};

std::string_view biquad_shape_name(BiquadShape s) noexcept;
// Exactly one of the eight names; anything else gives none.
std::optional<BiquadShape> parse_biquad_shape(std::string_view name) noexcept;
// Bell and the shelves use gain_db; the other shapes ignore it.
bool shape_needs_gain(BiquadShape s) noexcept;

// ------------------------------------------------------------- check codes

inline constexpr std::uint8_t kNoIssue = 255;

enum class BiquadCode : std::uint8_t {
  RateOutOfRange = 0,
  CutoffOutOfRange = 1,
  QOutOfRange = 2,
  GainOutOfRange = 3,
  Unstable = 4,
  ExcessiveGain = 5,
  UltrasonicBoost = 6,
};

enum class OnePoleCode : std::uint8_t {
  RateOutOfRange = 0,
  CutoffOutOfRange = 1,
  Unstable = 2,
};

const CheckCodeFamily& biquad_codes() noexcept;   // seven codes
const CheckCodeFamily& onepole_codes() noexcept;  // three codes
// The node-code families in publishing order: biquad, then one-pole.
std::span<const CheckCodeFamily* const> node_code_families() noexcept;

// ------------------------------------------------------------- biquad check

inline constexpr double kQMin = 0.05;
inline constexpr double kQMax = 40.0;
inline constexpr double kShapeGainLimitDb = 24.0;
inline constexpr double kPeakLimitDb = 20.0;
inline constexpr double kUltrasonicLimitDb = 0.1;
inline constexpr double kAudibleTopHz = 20000.0;
inline constexpr double kUltrasonicFromHz = 25000.0;  // exclusive
inline constexpr std::size_t kScanPoints = 4096;

struct BiquadSpec {
  double cutoff_hz = 1000.0;
  double q = 0.7071;
  double gain_db = 0.0;  // read only for bell and the shelves
  BiquadShape shape = BiquadShape::LowPass;
};

struct BiquadReport {
  double g = 1.0;
  double k = 1.0;
  double m0 = 1.0;
  double m1 = 0.0;
  double m2 = 0.0;
  double peak_db = 0.0;
  double peak_hz = 0.0;
  double audible_peak_db = 0.0;
  double ultrasonic_db = 0.0;
  std::uint32_t rate = 0;
  std::uint8_t issue = kNoIssue;

  bool passed() const noexcept { return issue == kNoIssue; }
  rt::prim::BiquadCoeffs coeffs() const noexcept { return {g, k, m0, m1, m2}; }
};

// The first five steps of the check: range checks and design. On a refusal
// the neutral set comes with the code (1 to 4); otherwise kNoIssue.
struct BiquadDesign {
  rt::prim::BiquadCoeffs coeffs = rt::prim::kNeutralBiquad;
  std::uint8_t issue = kNoIssue;
};
BiquadDesign design_biquad(const BiquadSpec& spec, std::uint32_t rate) noexcept;

// Magnitude of a coefficient set at frequency f for the rate: |m0 + m2| at
// or below 0 Hz, |m0| at or above Nyquist, 0 for a non-finite f or a
// degenerate denominator.
double biquad_magnitude(const rt::prim::BiquadCoeffs& c, double f, std::uint32_t rate) noexcept;

// Designs the biquad for `rate`, scans its response and fills `out`;
// returns out.ultrasonic_db. out.issue is kNoIssue when the set may be used.
double validate(BiquadReport& out, const BiquadSpec& spec, std::uint32_t rate) noexcept;
// The same, returning the report.
BiquadReport check_biquad(const BiquadSpec& spec, std::uint32_t rate) noexcept;

// ------------------------------------------------------------- one-pole

// g = tan(pi * cutoff / rate) of the DC blocker; issue is
// OnePoleCode::Unstable when g is not positive and finite, else kNoIssue.
struct OnePoleDesign {
  double g = 0.0;
  std::uint8_t issue = kNoIssue;
};
OnePoleDesign design_onepole(double cutoff_hz, std::uint32_t rate) noexcept;

}  // namespace mirel::dsp
