// The last processing step of a PCM exit: sample-peak and 4x oversampled
// true-peak metering of every block, a count of blocks over the ceiling, an
// optional protection limiter holding the true peak below the ceiling, and
// word-length reduction to the exit format with optional TPDF dither.
//
// Built once per session open (off the audio thread); process() runs on the
// exit device's IO thread and allocates nothing, takes no lock and never
// fails. The stage holds no heap memory, so moving it is cheap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "policy/result.hpp"
#include "rt/node.hpp"

namespace mirel::rt {

using policy::Result;

enum class OutputDepth : std::uint8_t { Int24, Int32, Float32 };
enum class OutputDither : std::uint8_t { Off, Tpdf };
// Off: no metering against the ceiling, no limiter. Detect: count overs
// only. Auto: the protection limiter.
enum class Headroom : std::uint8_t { Off, Detect, Auto };

struct OutputStageSettings {
  OutputDepth depth = OutputDepth::Float32;
  OutputDither dither = OutputDither::Off;
  Headroom headroom = Headroom::Detect;
  double ceiling_dbtp = -1.0;
  double release_ms = 200.0;
  friend bool operator==(const OutputStageSettings&, const OutputStageSettings&) = default;
};

// The refusal when the interpolator's pass edge 0.45 fs is not below its
// stop edge 0.55 fs (only a zero rate gets there).
inline constexpr const char* kTruePeakNoTransition = "遷移幅が取れない（入口レートが通過帯域の2倍以下）";

// The 4x true-peak interpolator's prototype for exit rate fs, designed at
// 4 fs: Kaiser-windowed sinc (60 dB, beta 5.65326) with cutoff 1/8 of the
// oversampled rate, taps summing to 4. 145 taps at every rate.
Result<std::vector<double>, PrepareError> design_true_peak_taps(std::uint32_t fs);

class OutputStage {
 public:
  static constexpr std::size_t kPhases = 4;
  static constexpr std::size_t kPhaseTaps = 37;
  static constexpr std::uint16_t kChannels = 2;
  static constexpr std::uint32_t kDitherSeed = 2654435769u;

  // Designs the interpolator for exit rate fs and derives the limiter's
  // release coefficient. Blocks of more than max_frames frames are left
  // untouched by process().
  static Result<OutputStage, PrepareError> build(const OutputStageSettings& settings, std::uint32_t fs,
                                                 std::size_t max_frames = std::numeric_limits<std::size_t>::max());

  // Copied from the shared state before every block: forces the limiter on
  // (with a -1 dBTP ceiling when the settings' headroom is off).
  void set_protection(bool on) noexcept { protection_ = on; }
  bool protection() const noexcept { return protection_; }

  // One interleaved stereo block of 64-bit floats, changed in place.
  void process(std::span<double> block) noexcept;

  // Meters of the last processed block.
  double true_peak_dbtp() const noexcept { return true_peak_db_; }
  double sample_peak_dbfs() const noexcept { return sample_peak_db_; }
  // Blocks whose peak exceeded the ceiling since build.
  std::uint64_t overs() const noexcept { return overs_; }
  double limiter_gain() const noexcept { return gain_; }
  double limiter_gain_db() const noexcept;

  const OutputStageSettings& settings() const noexcept { return settings_; }
  double release_coefficient() const noexcept { return rho_; }
  // Phase p's coefficient j (the prototype's tap 4 j + p; 0 past its end).
  double coefficient(std::size_t phase, std::size_t j) const noexcept { return taps_t_[j * kPhases + phase]; }

 private:
  OutputStage() = default;
  void measure(const double* x, std::size_t frames, double& sample_peak, double& true_peak) noexcept;
  void reduce_word_length(std::span<double> block) noexcept;
  std::uint32_t next_dither() noexcept {
    std::uint32_t v = dither_state_;
    v ^= v << 13;
    v ^= v >> 17;
    v ^= v << 5;
    dither_state_ = v;
    return v;
  }

  OutputStageSettings settings_;
  // Stored tap-major (4 phases side by side) so the four dot products of a
  // frame run together over one pass of the history.
  std::array<double, kPhases * kPhaseTaps> taps_t_{};
  // Each channel's 37 newest samples stored twice: a contiguous window of
  // 37 starting at pos_ always holds them newest first.
  std::array<double, kChannels * 2 * kPhaseTaps> history_{};
  std::size_t pos_ = kPhaseTaps - 1;
  std::size_t max_frames_ = 0;
  double rho_ = 0.0;
  double gain_ = 1.0;
  double true_peak_db_ = -std::numeric_limits<double>::infinity();
  double sample_peak_db_ = -std::numeric_limits<double>::infinity();
  std::uint64_t overs_ = 0;
  std::uint32_t dither_state_ = kDitherSeed;
  bool protection_ = false;
};

}  // namespace mirel::rt
