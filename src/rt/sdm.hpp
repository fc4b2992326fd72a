// The sigma-delta output path at run time: polyphase FIR interpolation to
// the modulator's rate, the rational family converter, and the 1-bit
// modulator stage that packs its bit stream as DoP.
//
// Everything is built off the audio thread; process() calls allocate
// nothing, lock nothing and never fail (a block that does not fit gives 0
// frames or silence and leaves the state untouched).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "policy/result.hpp"
#include "rt/node.hpp"

namespace mirel::rt {

// Integer-ratio polyphase interpolator over interleaved 64-bit samples. Row
// p of the branch table holds taps p, p + R, p + 2R, ... of the prototype;
// each channel keeps a doubled circular history so every dot product reads
// one contiguous stretch.
class GenericInterpolator {
 public:
  GenericInterpolator() = default;
  // "補間段の係数が空" for no taps, "補間比は 1 以上" for a ratio of 0,
  // "変換比とチャンネル数は 1 以上" for no channels.
  static Result<GenericInterpolator, PrepareError> make(std::span<const double> taps,
                                                        std::size_t ratio, std::size_t channels);

  // Interpolates whole frames of `in` by R into `out`; returns R x input
  // frames, or 0 (and changes nothing) when `out` cannot hold them.
  std::size_t process(std::span<const double> in, std::span<double> out) noexcept;
  // Forgets one channel's input history (as if it had been silent).
  void clear_channel(std::size_t channel) noexcept;

  std::size_t ratio() const noexcept { return ratio_; }
  std::size_t taps_per_branch() const noexcept { return branch_len_; }
  std::size_t channels() const noexcept { return channels_; }
  std::span<const double> branch(std::size_t p) const noexcept {
    return {branches_.data() + p * branch_len_, branch_len_};
  }

 private:
  std::vector<double> branches_;   // R x E
  std::vector<double> branches2_;  // the same, each coefficient twice (stereo)
  std::vector<double> history_;    // 2E frames x channels
  std::size_t ratio_ = 0;
  std::size_t branch_len_ = 0;
  std::size_t channels_ = 0;
  std::size_t pos_ = 0;
};

// The exit path's interpolator: two channels.
class StereoInterpolator : public GenericInterpolator {
 public:
  StereoInterpolator() = default;
  static Result<StereoInterpolator, PrepareError> make(std::span<const double> taps, std::size_t ratio);

 private:
  explicit StereoInterpolator(GenericInterpolator&& g) : GenericInterpolator(std::move(g)) {}
};

// Rational L/M converter between rate families on interleaved stereo.
// process() is asked for an exact number of output frames; input frames the
// outputs do not consume wait in a carry buffer of at most `max_block`
// frames for the next call.
class FamilyConverter {
 public:
  static constexpr std::size_t kChannels = 2;

  FamilyConverter() = default;
  // "変換比とチャンネル数は 1 以上" for L or M of 0, "ファミリー変換段の係数が空"
  // for no taps.
  static Result<FamilyConverter, PrepareError> make(std::span<const double> taps, std::uint64_t up,
                                                    std::uint64_t down, std::size_t max_block);

  // Writes n output frames and returns n, or returns 0 and changes nothing
  // when n is 0, `in` is not whole stereo frames, `out` is too small, the
  // carried and new frames do not suffice, or what would be left over
  // exceeds the carry buffer.
  std::size_t process(std::span<const double> in, std::size_t n, std::span<double> out) noexcept;

  // Input frames the next n outputs consume, from the current state.
  std::uint64_t frames_needed(std::size_t n) const noexcept;

  std::uint64_t up() const noexcept { return up_; }
  std::uint64_t down() const noexcept { return down_; }
  std::size_t taps_per_phase() const noexcept { return phase_len_; }
  std::size_t carried() const noexcept { return carried_; }
  std::size_t max_block() const noexcept { return max_block_; }

 private:
  void push(const double* frame) noexcept;

  std::vector<double> phases2_;  // L x G, each coefficient twice
  std::vector<double> history_;  // 2G frames x 2 channels
  std::vector<double> carry_;    // max_block x 2
  std::uint64_t up_ = 0;
  std::uint64_t down_ = 0;
  std::size_t phase_len_ = 0;
  std::size_t pos_ = 0;
  std::uint64_t phi_ = 0;
  std::size_t carried_ = 0;
  std::size_t max_block_ = 0;
};

// ---- 1-bit modulator and DoP ----

inline constexpr std::size_t kSdmMaxCoeffs = 8;
inline constexpr std::size_t kSdmMaxSections = 5;
// Loop-filter states beyond this magnitude mean the loop ran away.
inline constexpr double kSdmUnstableLevel = 10000.0;

// Clamp level of the loop filter for an order: 2 up to order 3, then 3, 4,
// 5, 6 for orders 4..7 and 8 for order 8. The offline measurements use the
// same levels, so what was measured is what plays.
double sdm_clamp_level(unsigned order) noexcept;

struct SdmConfig {
  unsigned order = 0;
  std::vector<double> feedback;                  // c_1..c_order
  std::vector<std::array<double, 2>> sections;   // [a1, a2] of the loop filter's poles
  double clamp = 0.0;                            // L
  double gain = 1.0;                             // A, input attenuation

  // InvalidConfig with the first failing rule's text.
  Result<void, PrepareError> check() const;
};

// One DoP frame per PCM frame: the interpolation ratio of the DoP path.
inline constexpr std::size_t kDopRatio = 16;
inline constexpr std::uint8_t kDopMarkerA = 0x05;
inline constexpr std::uint8_t kDopMarkerB = 0xFA;

// Interpolates a stereo PCM block to the DSD rate, runs one clamped 1-bit
// loop per channel and packs the bits as DoP words in place of the PCM.
// Error and section states and the DoP marker phase persist across blocks.
// The clamp bounds the loop for any finite input, but a NaN or an infinity
// would stay in it for good (all-zero bits: full-scale DC); a channel whose
// state is no longer finite after a block restarts from silence, and that
// block is given up.
class SdmStage {
 public:
  static constexpr std::size_t kChannels = 2;
  static constexpr std::size_t kChunkFrames = 128;

  SdmStage() = default;
  // max_frames: the largest PCM block (render capacity) in frames.
  static Result<SdmStage, PrepareError> make(const SdmConfig& config, std::span<const double> interp_taps,
                                             std::size_t ratio, std::size_t max_frames);

  // `block` holds frames x channels interleaved PCM samples at the exit rate;
  // on return it holds as many DoP frames (samples of 24-bit words / 2^23).
  // Returns false when the block's shape does not fit, or when a channel's
  // loop had to restart: the block is then zeroed and the caller counts a
  // silent block.
  bool process(double* block, std::size_t frames, std::size_t channels) noexcept;

  // The packed DSD bytes of the last block (MSB first in time), per channel.
  std::span<const std::uint8_t> dsd_bytes(std::size_t channel) const noexcept {
    return {planes_.data() + channel * plane_len_, last_bytes_};
  }
  std::uint8_t marker_phase() const noexcept { return marker_phase_; }
  const SdmConfig& config() const noexcept { return config_; }
  std::size_t ratio() const noexcept { return interp_.ratio(); }
  std::size_t max_frames() const noexcept { return max_frames_; }

 private:
  void modulate(const double* dsd, std::size_t samples, std::size_t byte_pos) noexcept;
  // Zeroes the loop state and interpolator history of every channel whose
  // loop state is not finite; true when any was.
  bool restart_unbounded_channels() noexcept;

  SdmConfig config_;
  StereoInterpolator interp_;
  std::vector<double> scaled_;     // one chunk of PCM x A
  std::vector<double> dsd_;        // one chunk at the DSD rate
  std::vector<std::uint8_t> planes_;
  std::size_t plane_len_ = 0;
  std::size_t last_bytes_ = 0;
  std::size_t max_frames_ = 0;
  // Loop state, per channel.
  std::array<std::array<double, kSdmMaxCoeffs>, kChannels> err_{};
  std::array<std::array<std::array<double, 2>, kSdmMaxSections>, kChannels> sec_{};
  std::array<double, kSdmMaxCoeffs> c_{};
  std::array<std::array<double, 2>, kSdmMaxSections> a_{};
  std::size_t ncoeffs_ = 0;
  std::size_t nsections_ = 0;
  std::uint8_t marker_phase_ = 0;
};

}  // namespace mirel::rt
