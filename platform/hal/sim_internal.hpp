// Pieces shared by the simulator's source files; not for users of the layer.
#pragma once

#include <vector>

#include "hal/sim.hpp"

namespace mirel::platform::hal::wav {
// A 44-byte float32 WAV header for data_bytes of samples.
std::vector<unsigned char> header_f32(UInt32 channels, UInt32 rate, UInt64 data_bytes);
}  // namespace mirel::platform::hal::wav
