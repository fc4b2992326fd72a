// Design of the FIR kernel behind every rate change: the entry stage (entry
// rate up to the internal rate), the exit stage (internal rate down or up to
// the exit rate), interpolation to a DSD rate and family conversion.
//
// design_stage is pure (no state, no threads, no I/O) and runs off the audio
// threads. A refusal is a one-byte code of the "resample." family.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dsp/check_codes.hpp"
#include "dsp/firdesign.hpp"
#include "dsp/resample_design.hpp"
#include "policy/result.hpp"

namespace mirel::dsp {

// Which rates a stage joins. `high` must equal `factor` x `low`; `rate` is
// the reference rate R of of_nyquist edges (the entry rate for entry and exit
// stages, the PCM rate for DSD interpolation, the source rate for family
// conversion).
struct StageSpec {
  std::uint64_t factor = 0;
  std::uint32_t rate = 0;
  std::uint32_t low = 0;
  std::uint32_t high = 0;

  bool operator==(const StageSpec&) const = default;
};

// Stage kind, one byte beside the StageSpec. Any byte outside 0..4 is designed
// like kFamilyConversion; kNoStage marks a stage callers do not design.
using StageKind = std::uint8_t;
inline constexpr StageKind kEntryStage = 0;        // honours everything
inline constexpr StageKind kExitDecimate = 1;      // mirror stop edge, gain 1
inline constexpr StageKind kExitInterpolate = 2;   // mirror stop edge, gain factor
inline constexpr StageKind kDsdInterpolate = 3;    // as kExitInterpolate
inline constexpr StageKind kFamilyConversion = 4;  // stop_hz honoured, solved taps
inline constexpr StageKind kNoStage = 255;

// Codes of the "resample." family; the value is the code.
enum class ResampleCode : std::uint8_t {
  no_transition_band = 0,
  rates_invalid = 1,
  taps_out_of_range = 2,
  taps_not_odd = 3,
  design_failed = 4,
  minimum_phase_failed = 5,
  not_finite = 6,
  phase_mismatch = 7,
  gain_not_unity = 8,
  image_leak = 9,
  stopband_too_high = 10,
  shape_out_of_range = 11,
};

inline constexpr std::size_t kResampleCodeCount = 12;

// The "resample." family: twelve codes, indexed by ResampleCode.
const CheckCodeFamily& resample_codes() noexcept;

// A designed kernel: taps at the `high` rate, normalised to `gain` at
// `reference_hz`, with finite taps, the declared phase symmetry and an image
// leak of -80 dB or better.
struct StageKernel {
  std::vector<double> taps;
  std::vector<Band> bands;   // the pass bands designed from, Hz
  double pass_hz = 0.0;      // resolved passband edge
  double stop_hz = 0.0;      // resolved stopband edge
  double gain = 1.0;         // 1 for decimation, factor otherwise
  double reference_hz = 0.0; // where the gain was normalised; 0 is DC
  double image_leak_db = 0.0;// worst stopband level relative to gain
  StageSpec spec;
  std::uint32_t latency = 0; // group delay in samples at the high rate
  FirPhase phase = FirPhase::linear;
  bool decimating = false;
};

Result<StageKernel, ResampleCode> design_stage(const ResampleDesign& design, const StageSpec& spec,
                                               StageKind kind);

// ---- the steps of design_stage, exposed for inspection and tests ----

// Pass bands for the given cutoff and shape (callers pass a shape only for
// entry stages).
Result<std::vector<Band>, ResampleCode> passbands(const std::optional<ResampleShape>& shape,
                                                  double cutoff);

// Tap count for transition width tw at `rate`, clamped to 1..2^20, made odd
// for linear phase (except 2^20, which stays even and is refused later).
std::uint64_t solve_taps(const ResampleDesign& design, std::uint32_t rate, double tw) noexcept;

struct AlignedTaps {
  std::uint64_t taps = 0;
  std::uint32_t latency = 0;
};
// Linear phase: rounds the half-length up to a multiple of `factor` so the
// delay is a whole number of low-rate samples. Minimum phase keeps n.
Result<AlignedTaps, ResampleCode> align_taps(std::uint64_t n, std::uint64_t factor, FirPhase phase) noexcept;

// Checks finite taps, phase symmetry, gain within 1e-9 relative of target
// (at DC when reference_hz is 0) and an image leak of at most -80 dB from
// `stop` to rate / 2. Gives the leak in dB.
Result<double, ResampleCode> check_kernel(std::span<const double> taps, double rate, FirPhase phase,
                                          double target, double reference_hz, double stop);

}  // namespace mirel::dsp
