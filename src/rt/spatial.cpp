#include "rt/spatial.hpp"

#include <algorithm>

#include <boost/lockfree/spsc_queue.hpp>

namespace mirel::rt {

namespace {
constexpr std::size_t kChannels = 2;
constexpr std::size_t whole_frames(std::size_t samples) noexcept { return samples - samples % kChannels; }
}  // namespace

// Indexes are published with release and read with acquire ordering inside
// the queue.
class SpatialTapRing {
 public:
  explicit SpatialTapRing(std::size_t capacity) : q(capacity), capacity(capacity) {}
  boost::lockfree::spsc_queue<float> q;
  std::size_t capacity;
};

std::size_t SpatialTapProducer::push(std::span<const float> samples) noexcept {
  if (ring_->capacity == 0) return 0;
  // Only the consumer frees space, so what is free now stays free until the
  // push below has finished.
  const std::size_t n = std::min(whole_frames(ring_->q.write_available()), whole_frames(samples.size()));
  if (n == 0) return 0;
  return ring_->q.push(samples.data(), n);
}

std::size_t SpatialTapProducer::push_f64(std::span<const double> samples) noexcept {
  if (ring_->capacity == 0) return 0;
  std::size_t n = std::min(whole_frames(ring_->q.write_available()), whole_frames(samples.size()));
  std::size_t written = 0;
  float chunk[256];
  while (n > 0) {
    const std::size_t k = std::min<std::size_t>(n, 256);
    for (std::size_t i = 0; i < k; ++i) chunk[i] = static_cast<float>(samples[written + i]);
    written += ring_->q.push(chunk, k);
    n -= k;
  }
  return written;
}

std::size_t SpatialTapProducer::capacity() const noexcept { return ring_->capacity; }
std::size_t SpatialTapConsumer::capacity() const noexcept { return ring_->capacity; }

std::size_t SpatialTapConsumer::drain_into(std::vector<float>& out) {
  if (ring_->capacity == 0) return 0;
  const std::size_t avail = ring_->q.read_available();
  if (avail == 0) return 0;
  const std::size_t at = out.size();
  out.resize(at + avail);
  const std::size_t got = ring_->q.pop(out.data() + at, avail);
  out.resize(at + got);
  return got;
}

std::pair<SpatialTapProducer, SpatialTapConsumer> spatial_tap(std::size_t capacity_samples) {
  const std::size_t cap = whole_frames(std::min(capacity_samples, kSpatialTapMaxSamples));
  // The queue needs room for at least one element even when the tap holds none.
  auto ring = std::make_shared<SpatialTapRing>(std::max<std::size_t>(cap, 1));
  ring->capacity = cap;
  return {SpatialTapProducer(ring), SpatialTapConsumer(ring)};
}

}  // namespace mirel::rt
