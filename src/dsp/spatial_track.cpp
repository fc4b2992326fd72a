// Tracking of detections across windows and the published blobs.
#include <algorithm>
#include <cmath>

#include "dsp/spatial.hpp"

namespace mirel::dsp {

std::vector<std::optional<std::size_t>> hungarian(std::size_t n, std::size_t, std::span<const double>) {
  return std::vector<std::optional<std::size_t>>(n);
}

BlobTracker::BlobTracker() { tracks_.reserve(kMaxTracks); }

void BlobTracker::step(std::span<const Detection>) {}

void BlobTracker::blobs(std::vector<policy::SoundstageBlob>& out) const noexcept { out.clear(); }

}  // namespace mirel::dsp
