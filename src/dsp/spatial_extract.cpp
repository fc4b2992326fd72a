// Blob extraction: smoothing, threshold, regions, valley splits and the
// detections of one window.
#include <algorithm>
#include <cmath>

#include "dsp/spatial.hpp"

namespace mirel::dsp {

void BlobField::extract(float, std::vector<Detection>&) noexcept {}

}  // namespace mirel::dsp
