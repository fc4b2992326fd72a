// The binary telemetry frame: golden bytes written from the layout table by
// an independent script (frame_golden.py), and each field at its offset.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "daemon/engine/frame.hpp"

namespace mirel::daemon::engine {
namespace {

// Used for every level field of the stopped frames, so the golden files cover how infinity is
// encoded.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Reads the whole file as raw bytes. A missing file records a failure and yields an empty vector,
// so the comparison that follows fails instead of crashing.
std::vector<std::uint8_t> golden(const std::string& name) {
  std::ifstream in(std::string(MIREL_TESTS_DIR) + "/daemon/engine/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Only the sequence and uptime carry values here; every level is negative infinity and all other
// fields keep their defaults.
TelemetryFrame stopped() {
  TelemetryFrame f;
  f.seq = 7;
  f.uptime_ns = 123456789;
  f.sample_peak_dbfs = f.true_peak_dbtp = kNegInf;
  f.probe_peak_dbfs = f.probe_rms_dbfs = kNegInf;
  f.out_of_band_db = f.expected_db = f.in_band_db = kNegInf;
  return f;
}

// Every field varies with i, so each blob's bytes differ and a shifted offset shows in the golden
// comparison. For i = 8 the second field is 0 and the third is 0.5.
policy::SoundstageBlob blob(std::uint32_t track, int i) {
  return {track,
          (i - 8) / 8.0f,
          i / 16.0f,
          100.0f * (i + 1),
          50.0f * (i + 1),
          200.0f * (i + 1),
          0.0625f * i,
          0.5f,
          -10.0f - i,
          1.0f,
          0.25f};
}

// Every base field gets a distinct value, and two are out of their wire range:
// crossfade_frames_left goes into 4 bytes and probe_depth into 1 byte. Set 1 gets 17 blobs, one
// more than are sent.
TelemetryFrame running() {
  TelemetryFrame f;
  f.seq = 42;
  f.uptime_ns = 5000000000;
  f.entry_frames = 101;
  f.exit_frames = 102;
  f.starved_blocks = 103;
  f.fifo_overflows = 104;
  f.recoveries = 105;
  f.reopens = 106;
  f.silent_blocks = 107;
  f.over_blocks = 108;
  f.sample_peak_dbfs = -1.5f;
  f.true_peak_dbtp = -0.75f;
  f.limiter_gain_db = -2.25f;
  f.entry_rate = 44100;
  f.swaps_completed = 109;
  // 5000000000 is above the 4294967295 that the 4-byte slot at offset 120 can hold.
  f.crossfade_frames_left = 5000000000;  // saturates
  f.refused_handovers = 3;
  f.probe_kind = 1;
  f.probe_depth = 300;  // saturates at 255
  f.probe_peak_dbfs = -6.0f;
  f.probe_rms_dbfs = -20.5f;
  f.probe_off_grid_share = 0.125f;
  f.probe_windows = 110;
  f.float_windows = 111;
  f.live_slot = 1;
  f.level_match = true;
  f.match_gain_db = 3.5f;
  f.monitor_verdict = 4;
  f.band_edge_hz = 22050.0f;
  f.out_of_band_db = -90.5f;
  f.expected_db = -100.25f;
  f.in_band_db = -30.0f;
  f.monitor_verdict5 = 7;
  f.monitor_measurements = 112;
  f.monitor_verdict3 = 113;
  f.wall_load = 0.5f;
  f.wall_load_peak = 0.75f;
  f.cpu_load = 0.25f;
  f.cpu_load_peak = 0.375f;
  f.entry_dropped_frames = 114;
  f.overloaded_blocks = 115;
  f.state = FrameState::running;
  FrameSoundstage s;
  s.mode = 1;
  // Track ids are 1 to 17 for set 1 and 100 to 102 for set 2.
  for (int i = 0; i < 17; ++i) s.set1.push_back(blob(i + 1, i));
  for (int i = 0; i < 3; ++i) s.set2.push_back(blob(100 + i, i));
  s.analyses = 77;
  f.soundstage = std::move(s);
  return f;
}

TEST(Frame, GoldenBytes) {
  EXPECT_EQ(encode(stopped()), golden("frame_stopped.bin"));

  TelemetryFrame with_spectra = stopped();
  FrameSpectrum s;
  // Every bin of both spectra is negative infinity, so this golden file differs from the first
  // only by the spectrum section.
  s.entry.fill(kNegInf);
  s.exit.fill(kNegInf);
  with_spectra.spectrum = s;
  EXPECT_EQ(encode(with_spectra), golden("frame_stopped_spectrum.bin"));

  const std::vector<std::uint8_t> bytes = encode(running());
  EXPECT_EQ(bytes, golden("frame_running_soundstage.bin"));
  // Seventeen blobs in set 1: sixteen sent, count 16.
  EXPECT_EQ(bytes[240 + 8], 16);
  // 240 is the base block's size. Set 2's count sits two bytes after set 1's and holds all 3
  // blobs.
  EXPECT_EQ(bytes[240 + 10], 3);
}

// With both optional sections present the frame reaches the largest size the encoder can produce.
TEST(Frame, SizesAndSectionBits) {
  TelemetryFrame f = running();
  f.spectrum = FrameSpectrum{};
  const std::vector<std::uint8_t> full = encode(f);
  ASSERT_EQ(full.size(), kFrameMaxBytes);
  EXPECT_EQ(kFrameMaxBytes, 3736u);
  // Byte 6 holds the section bits. 3 means both spectrum and soundstage are present.
  EXPECT_EQ(full[6], 3);
  // Bytes 8 and 9 hold the total length, low byte first: 3736 is 0x0E98, stored as 0x98 then 0x0E.
  EXPECT_EQ(full[8] | full[9] << 8, 3736);
  // The soundstage follows the spectrum.
  EXPECT_EQ(full[240 + 2072], 77);
  // The analyses count 77 opens the soundstage section, and the mode byte, 1 in running(), sits 12
  // bytes into it.
  EXPECT_EQ(full[240 + 2072 + 12], 1);

  // A 100-byte buffer cannot hold this frame's 3736 bytes. encode_into reports failure, and the
  // first byte keeps its 0xAA fill.
  std::vector<std::uint8_t> wrong(100, 0xAA);
  EXPECT_FALSE(encode_into(f, wrong));
  EXPECT_EQ(wrong[0], 0xAA);
}

// Every field of the base block alone: its bytes, and only those, change.
TEST(Frame, EachFieldAtItsOffset) {
  // Each entry gives a field's offset and width in the 240-byte base block, and a setter that
  // moves it off its default.
  struct Field {
    std::size_t offset;
    std::size_t width;
    std::function<void(TelemetryFrame&)> set;
  };
  // Integer setters use all ones and float setters use -1.0f, so the encoding changes. Values
  // wider than their slot, such as ~0ull into the 4 bytes at 120, 124 and 188 or ~0u into the byte
  // at 129, must still change every byte of the slot.
  const Field fields[] = {
      {12, 1, [](auto& f) { f.state = FrameState::stopped; }},
      {13, 1, [](auto& f) { f.fault_reason = 6; }},
      {16, 8, [](auto& f) { f.seq = ~0ull; }},
      {24, 8, [](auto& f) { f.uptime_ns = ~0ull; }},
      {32, 8, [](auto& f) { f.entry_frames = ~0ull; }},
      {40, 8, [](auto& f) { f.exit_frames = ~0ull; }},
      {48, 8, [](auto& f) { f.starved_blocks = ~0ull; }},
      {56, 8, [](auto& f) { f.fifo_overflows = ~0ull; }},
      {64, 8, [](auto& f) { f.recoveries = ~0ull; }},
      {72, 8, [](auto& f) { f.reopens = ~0ull; }},
      {80, 8, [](auto& f) { f.silent_blocks = ~0ull; }},
      {88, 8, [](auto& f) { f.over_blocks = ~0ull; }},
      {96, 4, [](auto& f) { f.sample_peak_dbfs = -1.0f; }},
      {100, 4, [](auto& f) { f.true_peak_dbtp = -1.0f; }},
      {104, 4, [](auto& f) { f.limiter_gain_db = -1.0f; }},
      {108, 4, [](auto& f) { f.entry_rate = ~0u; }},
      {112, 8, [](auto& f) { f.swaps_completed = ~0ull; }},
      {120, 4, [](auto& f) { f.crossfade_frames_left = ~0ull; }},
      {124, 4, [](auto& f) { f.refused_handovers = ~0ull; }},
      {128, 1, [](auto& f) { f.probe_kind = 0xFF; }},
      {129, 1, [](auto& f) { f.probe_depth = ~0u; }},
      {132, 4, [](auto& f) { f.probe_peak_dbfs = -1.0f; }},
      {136, 4, [](auto& f) { f.probe_rms_dbfs = -1.0f; }},
      {140, 4, [](auto& f) { f.probe_off_grid_share = -1.0f; }},
      {144, 8, [](auto& f) { f.probe_windows = ~0ull; }},
      {152, 8, [](auto& f) { f.float_windows = ~0ull; }},
      {160, 1, [](auto& f) { f.live_slot = 0xFF; }},
      {161, 1, [](auto& f) { f.level_match = true; }},
      {164, 4, [](auto& f) { f.match_gain_db = -1.0f; }},
      {168, 1, [](auto& f) { f.monitor_verdict = 0xFF; }},
      {172, 4, [](auto& f) { f.band_edge_hz = -1.0f; }},
      {176, 4, [](auto& f) { f.out_of_band_db = -1.0f; }},
      {180, 4, [](auto& f) { f.expected_db = -1.0f; }},
      {184, 4, [](auto& f) { f.in_band_db = -1.0f; }},
      {188, 4, [](auto& f) { f.monitor_verdict5 = ~0ull; }},
      {192, 8, [](auto& f) { f.monitor_measurements = ~0ull; }},
      {200, 8, [](auto& f) { f.monitor_verdict3 = ~0ull; }},
      {208, 4, [](auto& f) { f.wall_load = -1.0f; }},
      {212, 4, [](auto& f) { f.wall_load_peak = -1.0f; }},
      {216, 4, [](auto& f) { f.cpu_load = -1.0f; }},
      {220, 4, [](auto& f) { f.cpu_load_peak = -1.0f; }},
      {224, 8, [](auto& f) { f.entry_dropped_frames = ~0ull; }},
      {232, 8, [](auto& f) { f.overloaded_blocks = ~0ull; }},
  };
  // The default frame encodes to the base block alone, with no optional section. It is the
  // reference each changed frame is compared against.
  const std::vector<std::uint8_t> plain = encode(TelemetryFrame{});
  ASSERT_EQ(plain.size(), 240u);
  for (const Field& field : fields) {
    TelemetryFrame f;
    field.set(f);
    const std::vector<std::uint8_t> bytes = encode(f);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // Gaps that belong to no field, such as bytes 14 to 15 and 130 to 131, count as outside
      // every field, so they must stay as in the default.
      const bool inside = i >= field.offset && i < field.offset + field.width;
      // -1.0f is 0xBF800000: its two low bytes are zero.
      const bool may_stay = inside && field.width == 4 && i < field.offset + 2 && bytes[field.offset + 3] == 0xBF;
      // may_stay needs the top byte to be 0xBF, so it excuses only the two zero low bytes of a
      // little-endian -1.0f. A 4-byte integer field set to all ones still has all four bytes
      // checked.
      if (inside && !may_stay) {
        EXPECT_NE(bytes[i], plain[i]) << "field at " << field.offset << ", byte " << i;
      } else if (!inside) {
        EXPECT_EQ(bytes[i], plain[i]) << "field at " << field.offset << " touched byte " << i;
      }
    }
  }
}

}  // namespace
}  // namespace mirel::daemon::engine
