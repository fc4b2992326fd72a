// What a node writes for a block it cannot process, so the main output never
// keeps stale samples from an earlier block.
#pragma once

#include <algorithm>
#include <cstring>

#include "rt/node.hpp"

namespace mirel::rt::prim {

// Copies the main input to the main output (the signal passes unchanged);
// silence when there is no main input; nothing when there is no output.
inline void pass_main_through(BlockIo& io) noexcept {
  double* out = io.outputs[kMainBus];
  if (out == nullptr) return;
  const double* in = io.inputs[kMainBus];
  const std::size_t n = io.samples();
  if (in == nullptr) {
    std::fill(out, out + n, 0.0);
  } else if (in != out) {
    std::memmove(out, in, n * sizeof(double));
  }
}

}  // namespace mirel::rt::prim
