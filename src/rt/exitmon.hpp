// Watches the signal that leaves for the exit device and judges, about once
// a second, whether the energy above the audio band (from a cutoff up to the
// exit's Nyquist frequency) stays near the floor the configuration leads one
// to expect, or whether aliasing, images or modulator noise leak out.
//
// Built off the audio thread; feeding, retuning and closing allocate
// nothing, take no lock and never fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rt/hann_frames.hpp"

namespace mirel::rt {

// What the audio I/O layer expects of the exit's out-of-band range.
struct MonitorBand {
  std::optional<double> expected_amplitude;  // linear noise amplitude (a quantisation step)
  double cutoff_hz = 0.0;                    // where the out-of-band range begins
  double offset_db = 0.0;                    // added to the in-band level for the expected level
  double limit_db = 0.0;                     // out-of-band level above which an excess is severe
  std::uint32_t reference_rate = 0;

  // Same cutoff, reference rate, offset and limit, and either both without
  // an expected amplitude or both with the same one.
  friend bool operator==(const MonitorBand&, const MonitorBand&) = default;
};

// Verdict codes of a measurement (4 is reserved for sigma-delta exits and
// never produced here).
enum class MonitorVerdict : std::uint8_t {
  NoSignal = 0,     // in-band level at most -90 dB or not finite
  NoBand = 1,       // no out-of-band bins
  Clean = 2,        // out-of-band level at most expected + 6 dB
  Severe = 3,       // above expected + 6 dB and above the limit
  Mild = 5,         // above expected + 6 dB but at most the limit
};

struct MonitorResult {
  double cutoff_hz = 0.0;
  double out_of_band_db = 0.0;
  double expected_db = 0.0;
  double in_band_db = 0.0;
  MonitorVerdict verdict = MonitorVerdict::NoBand;
};

class ExitMonitor {
 public:
  // Nothing for rate 0.
  static std::optional<ExitMonitor> make(std::uint32_t rate, const MonitorBand& band);

  // 4096 up to 48 kHz, else 4096 x the smallest power of two not below
  // ceil(rate / 48000), at most 32768.
  static std::size_t fft_size_for(std::uint32_t rate) noexcept;

  // Feeds an interleaved stereo 32-bit block; the result when a measurement
  // closed during this block.
  std::optional<MonitorResult> feed(std::span<const float> block) noexcept;

  // A different band replaces the current one, re-solves the ranges and
  // restarts the measurement and the ring; an equal band changes nothing.
  void retune(const MonitorBand& band) noexcept;

  // Ends the current measurement, stores and counts its result.
  MonitorResult close() noexcept;

  const MonitorBand& band() const noexcept { return band_; }
  std::size_t fft_size() const noexcept { return frames_buf_.size(); }
  std::size_t hop() const noexcept { return hop_; }
  std::size_t measurement_length() const noexcept { return length_; }
  // (first, end) bin ranges; an empty range is (bins, bins).
  std::pair<std::size_t, std::size_t> out_of_band_bins() const noexcept { return {oob_first_, oob_end_}; }
  std::pair<std::size_t, std::size_t> in_band_bins() const noexcept { return {inb_first_, inb_end_}; }
  double expected_floor_db() const noexcept { return floor_db_; }
  double bandwidth_ratio() const noexcept { return bw_ratio_; }

  const std::optional<MonitorResult>& latest() const noexcept { return latest_; }
  std::uint64_t measurements() const noexcept { return measurements_; }
  std::uint64_t severe_count() const noexcept { return severe_; }
  std::uint64_t mild_count() const noexcept { return mild_; }

 private:
  ExitMonitor(std::uint32_t rate, const MonitorBand& band, std::size_t n);
  void solve_bands() noexcept;
  void restart() noexcept;
  void transform() noexcept;
  double level_of(double sum) const noexcept;

  MonitorBand band_;
  std::uint32_t rate_;
  HannFrames frames_buf_;
  std::vector<double> power_;  // bins, sized at build
  std::size_t bins_;
  std::size_t hop_;
  std::size_t remaining_;
  std::size_t oob_first_ = 0, oob_end_ = 0;
  std::size_t inb_first_ = 0, inb_end_ = 0;
  std::size_t used_bins_ = 0;
  double floor_db_ = 0.0;
  double bw_ratio_ = 1.0;
  std::uint64_t elapsed_ = 0;
  std::uint64_t transforms_ = 0;
  double oob_sum_ = 0.0;
  double inb_sum_ = 0.0;
  std::size_t length_;
  std::optional<MonitorResult> latest_;
  std::uint64_t measurements_ = 0, severe_ = 0, mild_ = 0;
};

}  // namespace mirel::rt
