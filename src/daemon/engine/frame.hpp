// One telemetry frame as the engine fills it, and its binary form: the
// message a subscribed connection receives, beginning with "OMT1".
//
// Layout (little-endian, buffer zero-filled): a 16-byte header, a base block
// up to byte 240, then the spectrum section (2072 bytes) and the soundstage
// section (1424 bytes) when present, in that order. Fields are written one
// by one at fixed offsets, never by copying in-memory records, so the bytes
// do not depend on the compiler's layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "policy/analysis.hpp"

namespace mirel::daemon::engine {

inline constexpr std::size_t kSpectrumBands = 256;
inline constexpr std::size_t kMaxBlobsPerSet = 16;
inline constexpr std::uint16_t kFrameVersion = 1;
inline constexpr std::size_t kFrameBaseBytes = 240;
inline constexpr std::size_t kFrameSpectrumBytes = 2072;
inline constexpr std::size_t kFrameSoundstageBytes = 1424;
inline constexpr std::size_t kBlobBytes = 44;
inline constexpr std::size_t kFrameMaxBytes = kFrameBaseBytes + kFrameSpectrumBytes + kFrameSoundstageBytes;

struct FrameSpectrum {
  std::array<float, kSpectrumBands> entry{};  // band levels, dB
  std::array<float, kSpectrumBands> exit{};
  std::uint64_t entry_frames = 0;  // spectrum frames produced so far
  std::uint64_t exit_frames = 0;
};

struct FrameSoundstage {
  std::uint8_t mode = 0;  // 0: entry (set 1) and exit (set 2); 1: slot A and slot B
  std::vector<policy::SoundstageBlob> set1;  // loudest first; only 16 are sent
  std::vector<policy::SoundstageBlob> set2;
  std::uint64_t analyses = 0;  // the larger of the two analysers' counts
};

// The latest soundstage result: the blob lists of the analysed pair.
struct SoundstageSnapshot {
  std::vector<policy::SoundstageBlob> first;   // entry, or slot A
  std::vector<policy::SoundstageBlob> second;  // exit, or slot B
  std::uint64_t time_ms = 0;                   // wall clock, ms since 1970
  std::uint64_t analyses = 0;                  // the larger of the two analysers' counts
  std::uint8_t mode = 0;                       // 0 entry and exit, 1 slots
};

// Engine state byte.
enum class FrameState : std::uint8_t { none = 0, running = 1, recovering = 2, stopped = 3 };

struct TelemetryFrame {
  std::optional<FrameSpectrum> spectrum;
  std::optional<FrameSoundstage> soundstage;
  std::uint64_t seq = 0;
  std::uint64_t uptime_ns = 0;

  // Counters.
  std::uint64_t entry_frames = 0;       // entry frames written into the FIFO
  std::uint64_t exit_frames = 0;
  std::uint64_t starved_blocks = 0;     // exit blocks starved by an empty FIFO
  std::uint64_t fifo_overflows = 0;
  std::uint64_t entry_dropped_frames = 0;
  std::uint64_t overloaded_blocks = 0;
  std::uint64_t recoveries = 0;         // recoveries started
  std::uint64_t reopens = 0;            // successful reopens
  std::uint64_t silent_blocks = 0;      // exit blocks output as silence
  std::uint64_t over_blocks = 0;        // blocks whose true peak exceeded the ceiling
  std::uint64_t swaps_completed = 0;
  std::uint64_t probe_windows = 0;
  std::uint64_t float_windows = 0;      // probe windows judged float
  std::uint64_t monitor_measurements = 0;
  std::uint64_t monitor_verdict3 = 0;

  // Exit meters.
  float sample_peak_dbfs = 0.0f;
  float true_peak_dbtp = 0.0f;
  float limiter_gain_db = 0.0f;

  std::uint32_t entry_rate = 0;
  std::uint64_t crossfade_frames_left = 0;  // written saturated to 32 bits
  std::uint64_t refused_handovers = 0;      // swaps refused on the audio thread; saturated likewise

  // Entry probe.
  std::uint8_t probe_kind = 0;    // 0 undecided, 1 integer, 2 float
  std::uint32_t probe_depth = 0;  // written saturated at 255
  float probe_peak_dbfs = 0.0f;
  float probe_rms_dbfs = 0.0f;
  float probe_off_grid_share = 0.0f;

  // Slots.
  std::uint8_t live_slot = 0;  // 0 a, 1 b, 2 bypass
  bool level_match = false;
  float match_gain_db = 0.0f;

  // Exit monitor.
  std::uint8_t monitor_verdict = 0;
  float band_edge_hz = 0.0f;
  float out_of_band_db = 0.0f;
  float expected_db = 0.0f;
  float in_band_db = 0.0f;
  std::uint64_t monitor_verdict5 = 0;  // written saturated to 32 bits

  // Loads.
  float wall_load = 0.0f;
  float wall_load_peak = 0.0f;
  float cpu_load = 0.0f;
  float cpu_load_peak = 0.0f;

  FrameState state = FrameState::none;
  std::uint8_t fault_reason = 0;  // while recovering: the passthrough's reason + 1
};

// 240, plus 2072 with spectra, plus 1424 with the soundstage.
std::size_t encoded_size(const TelemetryFrame& f) noexcept;
// Writes the frame into `out`, which must hold exactly encoded_size(f)
// bytes (anything else leaves it untouched and answers false).
bool encode_into(const TelemetryFrame& f, std::span<std::uint8_t> out) noexcept;
// The frame's bytes in one buffer of its final length.
std::vector<std::uint8_t> encode(const TelemetryFrame& f);

}  // namespace mirel::daemon::engine
