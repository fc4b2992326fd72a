// Which resampling design a session's entry rate gets, the entry and exit
// stages designed from it, and what those stages will cost on this
// processor. The cost is reported against a budget of 0.6 of one core,
// never enforced.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dsp/resample.hpp"
#include "dsp/resample_design.hpp"
#include "io/error.hpp"
#include "policy/precision.hpp"
#include "policy/result.hpp"

namespace mirel::io {

// The saved design an entry came from: its logical name and display name.
struct ResampleOrigin {
  std::string saved;
  std::string saved_name;
  bool operator==(const ResampleOrigin&) const = default;
};

struct ResampleEntry {
  dsp::ResampleDesign design;
  std::vector<std::uint32_t> rates;  // empty: a catch-all
  std::optional<ResampleOrigin> origin;
};

// The design in force for one entry rate.
struct AppliedResample {
  dsp::ResampleDesign design;
  std::optional<ResampleOrigin> origin;
  // No entry covered the rate: the built-in default applies (and may have
  // its pass edge lowered for a 32 kHz stage, see stage_design).
  bool builtin_default = false;
};

struct ResampleSelection {
  std::vector<ResampleEntry> entries;

  // First entry listing the rate, else the first catch-all, else the
  // built-in default design.
  AppliedResample resolve(std::uint32_t entry_rate) const;
  // Replaces the design of the entry resolve() would pick (keeping its
  // rate list), or appends an entry for just this rate.
  void apply_at(std::uint32_t entry_rate, const dsp::ResampleDesign& design, std::optional<ResampleOrigin> origin);
};

// One FIR stage as the cost model sees it.
struct StageShape {
  bool partitioned = false;
  std::uint64_t partition = 0;  // power of two; 0 when direct
  std::uint64_t taps = 0;
  std::uint64_t factor = 0;
  std::uint32_t channels = 0;
  std::uint64_t rate = 0;       // the higher of the stage's two rates
  bool operator==(const StageShape&) const = default;
};

struct CpuLoad {
  double load = 0.0;    // fraction of one core
  double budget = 0.6;
  bool calibrated = false;
};

// The cost model: nanoseconds per FFT butterfly unit, per multiply-add of
// the partitioned convolver and per direct FIR multiply-add, for "f64" then
// "f32".
struct CpuGate {
  static constexpr std::array<double, 6> kBuiltin{1.2376, 1.6273, 1.281, 0.8642, 0.7831, 1.281};

  std::array<double, 6> coefficients = kBuiltin;
  std::uint64_t partition = 4096;
  std::uint32_t channels = 2;
  std::uint32_t exit_rate = 0;  // 0 until a session set it
  policy::Precision precision = policy::Precision::F64;
  bool calibrated = false;

  // A model on the six calibrated coefficients; any unusable one makes
  // load() fall back to the built-in set and report uncalibrated.
  static CpuGate with_coefficients(const std::array<double, 6>& c);
  // The coefficients from the start-up timings (ns): one upsampling block
  // per channel at 4096 and 262144 taps in each precision, and one direct
  // multiply-add. None when a timing is missing or a derived slope or
  // transform coefficient is not a positive finite number.
  static std::optional<std::array<double, 6>> derive(std::optional<double> fft4096_f64,
                                                     std::optional<double> fft262144_f64,
                                                     std::optional<double> fft4096_f32,
                                                     std::optional<double> fft262144_f32,
                                                     std::optional<double> direct);
  // derive() when it succeeds, else the built-in model marked uncalibrated.
  static CpuGate from_timings(std::optional<double> fft4096_f64, std::optional<double> fft262144_f64,
                              std::optional<double> fft4096_f32, std::optional<double> fft262144_f32,
                              std::optional<double> direct);

  CpuLoad load(std::span<const StageShape> shapes) const;
};

// Taps of the output stage's 4x true-peak interpolator (145 at every
// accepted rate); 0 for a rate outside the table.
std::uint64_t output_stage_taps(std::uint32_t exit_rate) noexcept;
StageShape output_stage_shape(std::uint32_t channels, std::uint32_t exit_rate) noexcept;

// The shape of one designed stage for a planning partition P0.
StageShape stage_shape(std::uint64_t taps, std::uint64_t factor, std::uint32_t low, std::uint32_t high,
                       dsp::StageKind kind, std::uint64_t partition, std::uint32_t channels) noexcept;

// A designed stage of a plan.
struct PlannedStage {
  dsp::StageKernel kernel;
  dsp::StageSpec spec;
  dsp::StageKind kind = dsp::kNoStage;
};

struct ResamplePlan {
  std::optional<PlannedStage> entry;
  std::optional<PlannedStage> exit;
  std::uint32_t entry_rate = 0;
  double image_guard_hz;        // +inf without an entry stage
  double worst_image_leak_db;   // -inf when nothing was designed
  double monitor_limit_db = -41.1;
  std::vector<StageShape> shapes;
  CpuLoad cpu;
};

// The design a stage whose lower rate is `low` runs. `builtin_default`
// marks a design that came from no entry of the selection: a stage whose low
// rate is below 40 kHz then uses a pass edge of 0.9 of Nyquist, since 20 kHz
// cannot be designed below half of 32 kHz.
dsp::ResampleDesign stage_design(const dsp::ResampleDesign& design, bool builtin_default, std::uint32_t low);

// Plans entry rate -> internal rate -> exit rate (the target, else the
// entry rate), designs both stages (each with stage_design) and runs the
// cost model.
Result<ResamplePlan, IoError> plan_and_guard_for(std::uint32_t entry_rate, std::optional<std::uint32_t> target,
                                                 const dsp::ResampleDesign& design, const CpuGate& gate,
                                                 bool builtin_default = false);
// The same with the resolved design of a selection.
Result<ResamplePlan, IoError> plan_and_guard_for(std::uint32_t entry_rate, std::optional<std::uint32_t> target,
                                                 const AppliedResample& applied, const CpuGate& gate);

// One row of the loads table: the planning partition and the load with it.
struct PartitionLoad {
  std::uint64_t partition = 0;
  CpuLoad cpu;
};
struct StageSummary {
  std::uint64_t taps = 0;
  std::uint64_t factor = 0;
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  dsp::StageKind kind = dsp::kNoStage;
};
// Loads for P0 = 4096, 8192, 16384, 32768 and 65536.
std::array<PartitionLoad, 5> loads_for_partitions(std::span<const StageSummary> stages, const CpuGate& gate);

struct EntryRate {
  std::uint64_t factor = 0;  // entry stage's upsampling factor
  std::uint32_t rate = 0;
  std::uint32_t base = 0;    // the family's base rate
  bool operator==(const EntryRate&) const = default;
};
std::array<EntryRate, 6> entry_rates();

// Block shape of an upstream at the internal rate.
struct RuntimeShape {
  std::uint64_t block_frames = 0;
  std::uint32_t channels = 0;

  // Block frames at the entry rate times (internal rate / entry rate),
  // saturating; a rate of 0 (or outside the table) counts as factor 1.
  static RuntimeShape from_spec(std::uint64_t entry_block_frames, std::uint32_t entry_rate, std::uint32_t channels);
};

}  // namespace mirel::io
