// Soundstage analysis of stereo streams: where each sound source sits between
// (and beyond) the two loudspeakers, which frequencies it occupies, how
// diffuse and how loud it is, and how long it has been present.
//
// Pure single-precision computation with no threads, locks or I/O. A stream
// analyzer allocates all of its buffers at construction; `observe` then runs
// without allocating, apart from the few small buffers of the per-window
// track assignment.
//
// Per analysed window (2048 frames at the analysis rate, hop 512):
//   1. pair statistics of the two channels, per bin       (spatial_pair.cpp)
//   2. lag hypotheses from the 4096-frame history, lag slots (spatial_pair.cpp)
//   3. the band x position field                          (spatial_field.cpp)
//   4. blob extraction into detections                    (spatial_extract.cpp)
//   5. tracking and the published blobs                   (spatial_track.cpp)
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "policy/analysis.hpp"
#include "rt/fft.hpp"

namespace mirel::dsp {

using cf32 = std::complex<float>;

inline constexpr std::size_t kSpatialWindow = 2048;   // short window, frames
inline constexpr std::size_t kSpatialHop = 512;       // frames between windows
inline constexpr std::size_t kSpatialHistory = 4096;  // long window / history ring (a power of two)
inline constexpr std::size_t kSpatialBins = kSpatialWindow / 2 + 1;       // 1025
inline constexpr std::size_t kSpatialLongBins = kSpatialHistory / 2 + 1;  // 2049
inline constexpr std::size_t kSpatialBands = 48;
inline constexpr std::size_t kSpatialCells = 128;  // position cells per band
inline constexpr std::size_t kSpatialFieldSize = kSpatialBands * kSpatialCells;
inline constexpr std::size_t kMaxLagHypotheses = 3;
inline constexpr std::size_t kMaxDetections = 24;
inline constexpr std::size_t kMaxTracks = 24;
inline constexpr std::size_t kMaxPublishedBlobs = 16;
inline constexpr std::uint8_t kNoBand = 0xFF;

// Normalised Gaussian of radius ceil(3 sigma): 2r+1 taps summing to 1.
std::vector<float> gaussian_kernel(float sigma);

// One half-band decimation stage. Each sample is written twice (at p and
// p + T) so the last T samples always lie contiguously from p, oldest first,
// and every output is one straight dot product.
struct HalfStage {
  std::vector<float> coeffs;       // T taps, T odd
  std::vector<float> left, right;  // 2T each
  std::size_t pos = 0;
  bool phase = false;

  // Design for input rate r (single precision throughout).
  static HalfStage design(std::uint32_t rate);

  // Takes one frame; returns true with an output frame for the first, third,
  // fifth ... frame it is given.
  bool push(float l, float r, float& out_l, float& out_r) noexcept;
};

// Exponentially smoothed per-bin powers and cross spectrum of a channel pair,
// with the bookkeeping of smoothing weights that says how many independent
// observations the smoothed values are worth.
class PairStats {
 public:
  struct Local {
    float left = 0.0f;
    float right = 0.0f;
    cf32 cross{};
  };

  explicit PairStats(std::size_t bins = kSpatialBins);

  // Folds in one window's spectra (left, right). Bins beyond the shorter of
  // the two spectra and this object's size are left alone.
  void update(std::span<const cf32> left, std::span<const cf32> right) noexcept;
  // Sums over bins max(j-2,0) <= k < min(j+3,n); zeros for an empty range.
  Local local(std::size_t j) const noexcept;
  // 1.0 while fresh, else min(S0 + 2(rho1 S1 + rho2 S2 + rho3 S3), 1).
  float variance_factor(const std::array<float, 3>& rho) const noexcept;
  // The next update starts over.
  void mark_fresh() noexcept { fresh_ = true; }

  bool fresh() const noexcept { return fresh_; }
  std::size_t bins() const noexcept { return power_left_.size(); }
  std::span<const float> power_left() const noexcept { return power_left_; }
  std::span<const float> power_right() const noexcept { return power_right_; }
  std::span<const cf32> cross() const noexcept { return cross_; }
  float s0() const noexcept { return s_[0]; }
  float s1() const noexcept { return s_[1]; }
  float s2() const noexcept { return s_[2]; }
  float s3() const noexcept { return s_[3]; }

 private:
  std::vector<float> power_left_, power_right_;
  std::vector<cf32> cross_;
  std::array<float, 4> s_{};  // S0..S3
  std::array<float, 3> w_{};  // weights of the newest three updates
  bool fresh_ = true;
};

// A proposed inter-channel delay. Positive lag: the left channel is later.
struct LagHypothesis {
  std::int64_t lag = 0;
  float fractional_lag = 0.0f;  // within +-0.5 of lag
  float strength = 0.0f;        // 0..1
  bool negative = false;        // inverted polarity
};

// Statistics of lag-aligned segments, kept across windows while a source's
// lag and polarity hold.
struct LagSlot {
  PairStats stats;
  std::int64_t lag = 0;
  std::uint64_t last_update = 0;  // windows count of the last update
  bool negative = false;
};

// One piece of one window's field: a candidate source.
struct Detection {
  std::array<float, 12> signature{};  // band groups of 4, unit length
  float pan = 0.0f;                   // -2..2
  float pan_width = 0.0f;
  float log_centroid = 0.0f;          // ln Hz
  float freq_lo_hz = 0.0f;
  float freq_hi_hz = 0.0f;
  float diffuse = 0.0f;               // 0..1
  float energy_db = 0.0f;
  float upper_share_db = 0.0f;        // 4-16 kHz share of the power
  float mid_high_excess_db = 0.0f;    // 7-10 kHz against its neighbours
  float mid_high_share_db = 0.0f;     // 7-10 kHz share of the power
  float score = 0.0f;                 // weight (direct energy)
};

// The band x position map (48 x 128 cells, index band*128 + cell) and the
// scratch of blob extraction.
struct BlobField {
  BlobField();

  // Accumulated across windows, decayed once per window.
  std::vector<float> direct, total, diffuse, linear;
  // One window's entries, zero between windows.
  std::vector<float> window_power, window_direct;
  std::vector<std::uint16_t> touched;  // capacity kSpatialFieldSize

  // Extraction scratch.
  std::vector<float> kernel1, kernel2;  // sigma 1 (7 taps), sigma 2 (13 taps)
  std::vector<float> pos_smoothed, smoothed;
  std::vector<std::uint8_t> visited;
  std::vector<std::uint16_t> stack, region;
  std::array<float, kSpatialCells> profile{};
  std::vector<std::uint16_t> splits;
  struct Segment {
    std::array<float, kSpatialBands> band_direct{};
    std::array<float, kSpatialBands> band_power{};
    float weight = 0, pan_moment = 0, pan_square = 0, total = 0, diffuse = 0, power = 0;
  };
  std::vector<Segment> segments;

  // Multiplies the accumulators by the decay factor.
  void decay(float factor) noexcept;
  // Adds power at a cell for the current window with the given directness.
  void enter(std::size_t index, float power, float directness) noexcept;
  // Compresses the window's entries into the accumulators and clears them.
  void compress() noexcept;
  // Smooths the field and refills `out` (capacity kMaxDetections) with the
  // window's detections, heaviest first. `decay` is the field decay factor.
  void extract(float decay, std::vector<Detection>& out) noexcept;
};

// Centre pan of position cell c: -2 + (c + 0.5)/32.
inline float cell_centre_pan(std::size_t c) noexcept {
  return -2.0f + (static_cast<float>(c) + 0.5f) / 32.0f;
}

// Least-cost assignment of n rows to distinct columns of an n x m (n <= m)
// row-major cost matrix: one column per row. Allocates its work arrays.
std::vector<std::optional<std::size_t>> hungarian(std::size_t n, std::size_t m,
                                                  std::span<const double> cost);

// Work arrays of the assignment, kept by a caller that assigns every window.
struct AssignmentWork {
  std::vector<double> u, v, minv;
  std::vector<std::size_t> p, way;
  std::vector<std::uint8_t> used;
  // Sizes the arrays for up to n rows and m columns.
  void reserve(std::size_t n, std::size_t m);
};

// The same assignment into `out` (size n); allocates nothing when `work` was
// reserved for at least n rows and m columns.
void hungarian(std::size_t n, std::size_t m, std::span<const double> cost, AssignmentWork& work,
               std::span<std::optional<std::size_t>> out) noexcept;

struct Track {
  std::uint32_t identity = 0;
  float pan = 0.0f, pan_velocity = 0.0f;
  float log_centroid = 0.0f, log_centroid_velocity = 0.0f;
  std::array<float, 12> signature{};
  std::uint32_t hits = 0;
  std::uint32_t misses = 0;
  Detection last;
  bool confirmed = false;
};

// Follows sources from window to window and publishes the confirmed ones.
class BlobTracker {
 public:
  BlobTracker();

  // Matches the window's detections (heaviest first, at most 24) to the
  // tracks, updates, removes and gives birth to tracks.
  void step(std::span<const Detection> detections) noexcept;
  // Refills `out` (at most 16 blobs, loudest first). `out` needs capacity for
  // 24 to stay free of allocation.
  void blobs(std::vector<policy::SoundstageBlob>& out) const noexcept;

  std::span<const Track> tracks() const noexcept { return tracks_; }
  std::uint32_t next_identity() const noexcept { return next_id_; }
  // For tests of the identity wrap.
  void set_next_identity(std::uint32_t id) noexcept { next_id_ = id == 0 ? 1 : id; }

 private:
  std::vector<Track> tracks_;
  std::uint32_t next_id_ = 1;
  // Per-window scratch, sized once for 24 x 24.
  std::vector<double> cost_, cost_t_;
  std::vector<std::optional<std::size_t>> assign_;
  std::vector<std::optional<std::size_t>> match_;
  std::vector<std::uint8_t> taken_;
  AssignmentWork work_;
};

// The complete analysis of one stereo stream.
class SpatialStreamAnalyzer {
 public:
  // Cannot fail; running out of memory ends the process.
  explicit SpatialStreamAnalyzer(std::uint32_t rate);
  SpatialStreamAnalyzer(SpatialStreamAnalyzer&&) noexcept = default;
  SpatialStreamAnalyzer& operator=(SpatialStreamAnalyzer&&) noexcept = default;

  // Interleaved stereo samples at the stream's rate (a trailing odd sample is
  // ignored, and so is a frame holding a sample that is not finite: it would
  // stay in the statistics and the field for good). True when at least one
  // window was analysed during the call.
  bool observe(std::span<const float> interleaved) noexcept;

  // Read between calls; they change only inside observe.
  std::span<const policy::SoundstageBlob> blobs() const noexcept { return published_; }
  std::uint64_t windows() const noexcept { return windows_; }

  // Set-up, for callers that show or check it.
  std::uint32_t input_rate() const noexcept { return input_rate_; }
  std::uint32_t analysis_rate() const noexcept { return analysis_rate_; }
  std::span<const HalfStage> stages() const noexcept { return stages_; }
  std::span<const std::uint8_t> band_map() const noexcept { return band_map_; }
  std::size_t max_lag() const noexcept { return max_lag_; }
  const std::array<float, 3>& overlap_correlations() const noexcept { return rho_; }
  float bin_correlation() const noexcept { return bin_corr_; }
  float field_decay() const noexcept { return field_decay_; }

  // Per-window state, for inspection.
  const PairStats& main_stats() const noexcept { return main_; }
  float main_variance_factor() const noexcept { return main_var_; }
  std::span<const LagHypothesis> lag_hypotheses() const noexcept { return hyps_; }
  std::span<const std::size_t> hypothesis_slots() const noexcept { return hyp_slots_; }
  std::span<const LagSlot, 3> slots() const noexcept { return slots_; }
  const std::array<float, 3>& slot_variance_factors() const noexcept { return slot_var_; }
  const BlobField& field() const noexcept { return field_; }
  std::span<const Detection> detections() const noexcept { return detections_; }
  const BlobTracker& tracker() const noexcept { return tracker_; }
  std::span<const cf32> short_spectrum_left() const noexcept { return spec_l_.span(); }
  std::span<const cf32> short_spectrum_right() const noexcept { return spec_r_.span(); }

 private:
  void take_frame(float l, float r) noexcept;
  void analyze_window() noexcept;
  void update_lag_hypotheses() noexcept;
  void fill_lag_slots() noexcept;
  void enter_field() noexcept;

  std::uint32_t input_rate_ = 0;
  std::uint32_t analysis_rate_ = 1;
  std::vector<HalfStage> stages_;

  std::vector<float> dec_l_, dec_r_;  // decimated frames of one chunk
  std::vector<float> frame_l_, frame_r_;
  std::size_t fill_ = 0;
  std::vector<float> short_win_, long_win_;
  std::vector<float> hist_l_, hist_r_;
  std::size_t hist_pos_ = 0;
  std::size_t hist_fill_ = 0;
  std::vector<std::uint8_t> band_map_;
  std::size_t max_lag_ = 0;
  std::array<float, 3> rho_{};
  float bin_corr_ = 0.0f;
  float field_decay_ = 0.0f;

  rt::RealFft<float> fft_short_, fft_long_;
  rt::AlignedBuffer<float> win_l_, win_r_;      // 2048
  rt::AlignedBuffer<cf32> spec_l_, spec_r_;     // 1025
  rt::AlignedBuffer<cf32> aspec_l_, aspec_r_;   // 1025, lag-aligned segments
  rt::AlignedBuffer<float> lwin_l_, lwin_r_;    // 4096
  rt::AlignedBuffer<cf32> lspec_l_, lspec_r_;   // 2049
  rt::AlignedBuffer<cf32> weighted_;            // 2049, overwritten by the inverse
  rt::AlignedBuffer<float> corr_;               // 4096

  PairStats main_;
  float main_var_ = 1.0f;
  std::vector<cf32> smooth_cross_;
  std::vector<float> smooth_pl_, smooth_pr_;
  std::vector<LagHypothesis> hyps_;
  std::vector<std::size_t> hyp_slots_;
  std::array<LagSlot, 3> slots_;
  std::array<float, 3> slot_var_{1.0f, 1.0f, 1.0f};

  BlobField field_;
  std::vector<Detection> detections_;
  BlobTracker tracker_;
  std::vector<policy::SoundstageBlob> published_;
  std::uint64_t windows_ = 0;
};

// The four stream analyzers of the audio path: 0 entry, 1 exit, 2 and 3 the
// shadow sections of slots "a" and "b" (which share one rate).
class SpatialSoundstageAnalyzer {
 public:
  SpatialSoundstageAnalyzer(std::uint32_t entry_rate, std::uint32_t exit_rate,
                            std::uint32_t shadow_rate);

  SpatialStreamAnalyzer& stream(std::size_t i) noexcept { return streams_[i]; }
  const SpatialStreamAnalyzer& stream(std::size_t i) const noexcept { return streams_[i]; }
  // Rates 0 (entry), 1 (exit) and 2 (both shadow streams).
  std::uint32_t rate(std::size_t i) const noexcept { return rates_[i]; }

  // Rebuild the affected stream analyzers for a new rate.
  void set_entry_rate(std::uint32_t rate);
  void set_exit_rate(std::uint32_t rate);
  void set_shadow_rate(std::uint32_t rate);

  // Rebuilds all four at their rates, forgetting tracks, statistics and blobs.
  void reset();

 private:
  std::array<SpatialStreamAnalyzer, 4> streams_;
  std::array<std::uint32_t, 3> rates_;
};

}  // namespace mirel::dsp
