// Small enumerations shared by the node types and the graph model that
// builds them.
#pragma once

#include <cstdint>

namespace mirel::rt::prim {

// The waveshaper's transfer curve.
enum class ShaperKind : std::uint8_t { Tanh, Asymmetric };
// The envelope follower's detector.
enum class DetectorKind : std::uint8_t { Peak, Rms };

}  // namespace mirel::rt::prim
