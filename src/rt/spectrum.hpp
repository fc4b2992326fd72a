// Band levels of an audio stream for the telemetry's spectrum section: 256
// bands spaced logarithmically from 20 Hz to 20 kHz, from half-overlapping
// Hann-windowed transforms of the stereo stream, scaled so that a sine reads
// its peak amplitude in dB.
//
// Built off the audio thread (buffers and the transform plan), fed on a
// real-time thread: observe and set_enabled allocate nothing, take no lock
// and never fail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "rt/hann_frames.hpp"

namespace mirel::rt {

inline constexpr std::size_t kSpectrumBands = 256;

class SpectrumAnalyzer {
 public:
  using Levels = std::array<float, kSpectrumBands>;

  // Nothing for rate 0.
  static std::optional<SpectrumAnalyzer> make(std::uint32_t rate);

  // Transform length for a rate: 2048 up to 48 kHz, 4096 up to 96 kHz,
  // 8192 up to 192 kHz, 16384 up to 384 kHz, 32768 above.
  static std::size_t fft_size_for(std::uint32_t rate) noexcept;

  // Follows the requested state; a change resets the analyzer (ring zeroed,
  // levels minus infinity, frame count 0, N fresh frames before the next
  // levels).
  void set_enabled(bool wanted) noexcept;
  bool enabled() const noexcept { return enabled_; }

  // Feeds an interleaved stereo 32-bit block. True when at least one new set
  // of levels was computed during this call. A disabled analyzer or a block
  // without a whole frame does nothing.
  bool observe(std::span<const float> block) noexcept;

  // Back to the state at build, enabled flag kept.
  void reset() noexcept;

  const Levels& levels() const noexcept { return levels_; }
  // Transforms completed since the last reset (saturating).
  std::uint64_t frame_count() const noexcept { return frames_; }
  std::uint32_t rate() const noexcept { return rate_; }
  std::size_t fft_size() const noexcept { return frames_buf_.size(); }
  // Band i as (first bin, end bin excluded); an empty band is (N/2+1, N/2+1).
  std::pair<std::uint32_t, std::uint32_t> band(std::size_t i) const noexcept { return bands_[i]; }

 private:
  SpectrumAnalyzer(std::uint32_t rate, std::size_t n);
  void transform() noexcept;

  std::uint32_t rate_;
  HannFrames frames_buf_;
  std::array<std::pair<std::uint32_t, std::uint32_t>, kSpectrumBands> bands_{};
  std::size_t used_bins_ = 0;   // bins that any band reads
  std::vector<double> power_;   // used_bins_ entries
  std::size_t remaining_ = 0;   // frames until the next transform
  Levels levels_{};
  std::uint64_t frames_ = 0;
  bool enabled_ = false;
};

}  // namespace mirel::rt
