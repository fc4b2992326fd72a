// Spatial taps: single-producer single-consumer rings of interleaved stereo
// 32-bit samples that carry audio from the real-time callbacks to the
// soundstage analysis without ever blocking an audio thread. The producer
// keeps only whole frames; what does not fit is dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace mirel::rt {

class SpatialTapRing;

// Largest capacity a tap holds, in samples (requests at or above 524288
// are held to this).
inline constexpr std::size_t kSpatialTapMaxSamples = 524286;

// The writing end; lives on exactly one real-time thread.
class SpatialTapProducer {
 public:
  explicit SpatialTapProducer(std::shared_ptr<SpatialTapRing> ring) noexcept : ring_(std::move(ring)) {}

  // Writes as many whole frames as fit (free space and input each rounded
  // down to whole frames) and drops the rest; answers the samples written.
  // Never blocks, never allocates.
  std::size_t push(std::span<const float> samples) noexcept;
  // The same for 64-bit samples, converted while writing.
  std::size_t push_f64(std::span<const double> samples) noexcept;

  std::size_t capacity() const noexcept;

 private:
  std::shared_ptr<SpatialTapRing> ring_;
};

// The reading end; lives on one non-real-time thread.
class SpatialTapConsumer {
 public:
  explicit SpatialTapConsumer(std::shared_ptr<SpatialTapRing> ring) noexcept : ring_(std::move(ring)) {}

  // Appends every available sample, oldest first, to `out` and frees that
  // space; answers the samples appended. May allocate (the list grows).
  std::size_t drain_into(std::vector<float>& out);

  std::size_t capacity() const noexcept;

 private:
  std::shared_ptr<SpatialTapRing> ring_;
};

// A tap holding `capacity_samples` rounded down to an even number (and held
// below 524288). Off the audio thread.
std::pair<SpatialTapProducer, SpatialTapConsumer> spatial_tap(std::size_t capacity_samples);

}  // namespace mirel::rt
