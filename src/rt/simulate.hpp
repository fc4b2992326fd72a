// Offline simulation of a node section: the sine, sweep and noise stimuli at
// the reference level are run through the section at its rate, and the
// outputs are tested for non-finite samples, peaks above full scale, DC and
// energy above 25 kHz. A section that holds a node which is not linear and
// time-invariant may only play with the four figures of a passing report as
// its proof (see arm.hpp).
//
// Runs on the calling thread, off the audio path: it allocates its signals
// and buffers per call and leaves the section reset, with zeroed buffers.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "policy/codes.hpp"
#include "rt/arm.hpp"
#include "rt/fft.hpp"
#include "rt/stimulus.hpp"

namespace mirel::rt {

class NodeSection;

// The "simulate." check codes; Pass is the no-issue byte.
enum class SimVerdict : std::uint8_t {
  NotFinite = 0,
  ExcessivePeak = 1,
  DcOffset = 2,
  UltrasonicEnergy = 3,
  NotRunnable = 4,
  Pass = 255,
};

const policy::CheckCodeFamily& simulate_codes() noexcept;
// "simulate.dc_offset" and so on; "pass" for Pass.
std::string_view verdict_name(SimVerdict v) noexcept;

// Limits of the verdict (each strictly exceeded to fail).
inline constexpr double kPeakLimit = 1.0;
inline constexpr double kDcLimit = 1e-4;
inline constexpr double kUltrasonicLimitDb = -12.0;
inline constexpr double kUltrasonicFromHz = 25000.0;  // exclusive
// Block length the stimuli are fed in.
inline constexpr std::size_t kSimulationBlock = 4096;

// The measurements of one recorded output.
struct StimulusResult {
  std::string_view name;  // "sine", "sweep", "noise"
  double peak = 0.0;
  double rms = 0.0;
  double mean = 0.0;
  double ultrasonic_ratio_db = 0.0;
  bool finite = true;

  friend bool operator==(const StimulusResult&, const StimulusResult&) = default;
};

struct SimulationReport {
  std::vector<StimulusResult> rows;  // sine, sweep, noise
  std::uint64_t length = kStimulusLength;
  std::uint64_t warmup_samples = 0;  // warm-up passes x length
  double peak = 0.0;                 // largest row peak
  double dc_offset = 0.0;            // |mean| of the sine row
  double ultrasonic_ratio_db = 0.0;  // largest row ratio
  double level_db = 0.0;             // sine output RMS over input RMS, dB
  std::uint32_t rate = 0;
  SimVerdict verdict = SimVerdict::NotRunnable;

  bool passed() const noexcept { return verdict == SimVerdict::Pass; }
  // The four figures that travel as the simulation proof; none unless the
  // report passed.
  std::optional<SimulationProof> proof() const noexcept;
};

// The periodic 4-term Blackman-Harris window of length n:
// 0.35875 - 0.48829 cos(2 pi i/n) + 0.14128 cos(4 pi i/n) - 0.01168 cos(6 pi i/n).
std::vector<double> blackman_harris(std::size_t n);

// Measures recorded outputs of one length; keeps its window, transform and
// buffers so that several outputs are measured without reallocating.
class OutputMeter {
 public:
  explicit OutputMeter(std::size_t n);

  // Energy of y (length n) above 25 kHz relative to its total, in dB, from
  // a forward transform of y under the window: -inf when there is no
  // energy or none above 25 kHz, +inf when the transform is unavailable or
  // y is not n samples long.
  double ultrasonic_ratio_db(std::span<const double> y, std::uint32_t rate) noexcept;

  // The row of one recorded output: the non-finite row (peak +inf, rms and
  // mean NaN, ratio +inf, finite false) as soon as one sample is not finite.
  StimulusResult measure(std::string_view name, std::span<const double> y, std::uint32_t rate) noexcept;

 private:
  std::size_t n_;
  std::vector<double> window_;
  RealFft<double> fft_;
  AlignedBuffer<double> in_;
  AlignedBuffer<std::complex<double>> spec_;
};

// Warm-up passes for a section's latency and tail: max(1, ceil((latency +
// tail) / N)).
std::uint64_t warmup_passes(std::uint32_t latency, std::uint32_t tail) noexcept;

// Fills the report's summary figures and verdict from its rows (first that
// applies: not finite, peak, DC, ultrasonic, else pass). A run that stopped
// early, or one without rows, is not_runnable with peak 0, DC 0 and both dB
// figures -inf; its rows stay as measured.
void summarise(SimulationReport& report, bool stopped) noexcept;

// Runs the three stimuli through a built mono section at its context's rate
// and reports. A section whose blocks cannot take 4096 mono frames (shorter
// buffers, more channels) is not runnable. The section's nodes are reset and
// its buffers zeroed before each stimulus and again at the end.
SimulationReport simulate_section(NodeSection& section);

}  // namespace mirel::rt
