// The soundstage field: per-bin position estimate and accumulation into the
// band x position map.
#include <algorithm>
#include <cmath>

#include "dsp/spatial.hpp"

namespace mirel::dsp {

BlobField::BlobField()
    : direct(kSpatialFieldSize, 0.0f),
      total(kSpatialFieldSize, 0.0f),
      diffuse(kSpatialFieldSize, 0.0f),
      linear(kSpatialFieldSize, 0.0f),
      window_power(kSpatialFieldSize, 0.0f),
      window_direct(kSpatialFieldSize, 0.0f),
      kernel1(gaussian_kernel(1.0f)),
      kernel2(gaussian_kernel(2.0f)),
      pos_smoothed(kSpatialFieldSize, 0.0f),
      smoothed(kSpatialFieldSize, 0.0f),
      visited(kSpatialFieldSize, 0) {
  touched.reserve(kSpatialFieldSize);
  stack.reserve(kSpatialFieldSize);
  region.reserve(kSpatialFieldSize);
  splits.reserve(8);
  segments.reserve(8);
}

void BlobField::decay(float) noexcept {}
void BlobField::enter(std::size_t, float, float) noexcept {}
void BlobField::compress() noexcept {}

void SpatialStreamAnalyzer::enter_field() noexcept {}

}  // namespace mirel::dsp
