/*
 * Encodes a TelemetryFrame into its fixed binary layout. encoded_size picks the length from which
 * optional sections are present. encode and encode_into zero a buffer of that length and hand it
 * to write_frame. write_frame stores every field at a fixed offset through Writer, whose
 * shift-based stores give little-endian bytes on any host. Bytes the frame never writes are
 * padding, unused blob slots and reserved header bytes, and they stay zero only because the buffer
 * was zeroed first.
 */
#include "daemon/engine/frame.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace mirel::daemon::engine {

namespace {

// Little-endian stores at fixed offsets of a frame buffer.
class Writer {
 public:
  // Offsets are not checked, so callers keep every store inside the buffer they sized.
  explicit Writer(std::uint8_t* base) noexcept : base_(base) {}
  void u8(std::size_t at, std::uint8_t v) noexcept { base_[at] = v; }
  void u16(std::size_t at, std::uint16_t v) noexcept {
    for (int i = 0; i < 2; ++i) base_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void u32(std::size_t at, std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) base_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void u64(std::size_t at, std::uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) base_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void f32(std::size_t at, float v) noexcept { u32(at, std::bit_cast<std::uint32_t>(v)); }
  // A run of f32 fields: on a little-endian host their bytes already are
  // the wire form, so they go in one copy.
  void f32s(std::size_t at, const float* v, std::size_t n) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(base_ + at, v, n * sizeof(float));
    } else {
      for (std::size_t i = 0; i < n; ++i) f32(at + 4 * i, v[i]);
    }
  }

 private:
  std::uint8_t* base_;
};

// Clamps instead of truncating: 5000000000 becomes 4294967295 rather than wrapping to a small
// number.
std::uint32_t sat32(std::uint64_t v) noexcept {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

// Each record is 44 bytes: a u32 id at +0, then ten f32 fields at +4 to +40. count must not exceed
// blobs.size(); the caller clamps it.
void write_blobs(Writer& w, std::size_t at, const std::vector<policy::SoundstageBlob>& blobs, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const policy::SoundstageBlob& b = blobs[i];
    const std::size_t r = at + i * kBlobBytes;
    w.u32(r, b.track_id);
    w.f32(r + 4, b.pan);
    w.f32(r + 8, b.outside);
    w.f32(r + 12, b.freq_centroid_hz);
    w.f32(r + 16, b.freq_lo_hz);
    w.f32(r + 20, b.freq_hi_hz);
    w.f32(r + 24, b.pan_width);
    w.f32(r + 28, b.diffuse);
    w.f32(r + 32, b.energy_db);
    w.f32(r + 36, b.presence);
    w.f32(r + 40, b.elevation_tendency);
  }
}

}  // namespace

std::size_t encoded_size(const TelemetryFrame& f) noexcept {
  // For example, spectrum only gives 240 + 2072 = 2312 bytes, and both sections give 3736, which
  // is kFrameMaxBytes.
  return kFrameBaseBytes + (f.spectrum ? kFrameSpectrumBytes : 0) + (f.soundstage ? kFrameSoundstageBytes : 0);
}

namespace {

// Writes every field into a zero-filled buffer of the frame's size.
void write_frame(const TelemetryFrame& f, std::uint8_t* buffer, std::size_t size) noexcept {
  Writer w(buffer);

  // Header.
  w.u8(0, 'O');
  w.u8(1, 'M');
  w.u8(2, 'T');
  w.u8(3, '1');
  w.u16(4, kFrameVersion);
  // The flags word has bit 0 for the spectrum and bit 1 for the soundstage, so both sections give
  // 3. The sections follow in that order.
  w.u16(6, static_cast<std::uint16_t>((f.spectrum ? 1u : 0u) | (f.soundstage ? 2u : 0u)));
  w.u32(8, static_cast<std::uint32_t>(size));
  w.u8(12, static_cast<std::uint8_t>(f.state));
  w.u8(13, f.fault_reason);

  // Base block.
  w.u64(16, f.seq);
  w.u64(24, f.uptime_ns);
  w.u64(32, f.entry_frames);
  w.u64(40, f.exit_frames);
  w.u64(48, f.starved_blocks);
  w.u64(56, f.fifo_overflows);
  w.u64(64, f.recoveries);
  w.u64(72, f.reopens);
  w.u64(80, f.silent_blocks);
  w.u64(88, f.over_blocks);
  w.f32(96, f.sample_peak_dbfs);
  w.f32(100, f.true_peak_dbtp);
  w.f32(104, f.limiter_gain_db);
  w.u32(108, f.entry_rate);
  w.u64(112, f.swaps_completed);
  w.u32(120, sat32(f.crossfade_frames_left));
  w.u32(124, sat32(f.refused_handovers));
  w.u8(128, f.probe_kind);
  // A depth of 300 is sent as 255.
  w.u8(129, static_cast<std::uint8_t>(std::min<std::uint32_t>(f.probe_depth, 255)));
  w.f32(132, f.probe_peak_dbfs);
  w.f32(136, f.probe_rms_dbfs);
  w.f32(140, f.probe_off_grid_share);
  w.u64(144, f.probe_windows);
  w.u64(152, f.float_windows);
  w.u8(160, f.live_slot);
  w.u8(161, f.level_match ? 1 : 0);
  w.f32(164, f.match_gain_db);
  w.u8(168, f.monitor_verdict);
  w.f32(172, f.band_edge_hz);
  w.f32(176, f.out_of_band_db);
  w.f32(180, f.expected_db);
  w.f32(184, f.in_band_db);
  w.u32(188, sat32(f.monitor_verdict5));
  w.u64(192, f.monitor_measurements);
  w.u64(200, f.monitor_verdict3);
  w.f32(208, f.wall_load);
  w.f32(212, f.wall_load_peak);
  w.f32(216, f.cpu_load);
  w.f32(220, f.cpu_load_peak);
  w.u64(224, f.entry_dropped_frames);
  w.u64(232, f.overloaded_blocks);

  std::size_t at = kFrameBaseBytes;
  if (f.spectrum) {
    const FrameSpectrum& s = *f.spectrum;
    // The spectrum section is the band count, two frame counts, then 256 entry levels at +24 and
    // 256 exit levels at +1048. That gives 1048 + 1024 = 2072 bytes.
    w.u64(at, kSpectrumBands);
    w.u64(at + 8, s.entry_frames);
    w.u64(at + 16, s.exit_frames);
    w.f32s(at + 24, s.entry.data(), kSpectrumBands);
    w.f32s(at + 1048, s.exit.data(), kSpectrumBands);
    at += kFrameSpectrumBytes;
  }
  if (f.soundstage) {
    const FrameSoundstage& s = *f.soundstage;
    // At most 16 blobs per set are written; any beyond the first 16 are dropped.
    const std::size_t n1 = std::min(s.set1.size(), kMaxBlobsPerSet);
    const std::size_t n2 = std::min(s.set2.size(), kMaxBlobsPerSet);
    w.u64(at, s.analyses);
    w.u16(at + 8, static_cast<std::uint16_t>(n1));
    w.u16(at + 10, static_cast<std::uint16_t>(n2));
    w.u8(at + 12, s.mode);
    write_blobs(w, at + 16, s.set1, n1);
    // Set 2 always starts at 16 + 16 × 44 = 720, whatever n1 is. Unused slots stay zero, and the
    // section ends at 16 + 32 × 44 = 1424.
    write_blobs(w, at + 16 + kMaxBlobsPerSet * kBlobBytes, s.set2, n2);
  }
}

}  // namespace

bool encode_into(const TelemetryFrame& f, std::span<std::uint8_t> out) noexcept {
  const std::size_t size = encoded_size(f);
  // The size check comes before the memset, so a wrong-sized span is left untouched.
  if (out.size() != size) return false;
  // Required, because write_frame skips gaps and unused slots.
  std::memset(out.data(), 0, size);
  write_frame(f, out.data(), size);
  return true;
}

std::vector<std::uint8_t> encode(const TelemetryFrame& f) {
  // The vector's value-initialised bytes play the role of encode_into's memset.
  std::vector<std::uint8_t> out(encoded_size(f));  // zero-filled by construction
  write_frame(f, out.data(), out.size());
  return out;
}

}  // namespace mirel::daemon::engine
