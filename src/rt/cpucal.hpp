// Start-up measurements of how fast this processor runs the two kinds of FIR
// work of the runtime, for the CPU cost model: one block of the partitioned
// upsampling convolver, and one multiply-add of a direct polyphase FIR.
//
// Both run on the calling thread, time with the raw monotonic clock (a
// reading that goes backwards counts as 0 ns) and take the minimum over
// their timed runs after a warm-up, so they report the undisturbed cost.
// They allocate only before timing starts.
#pragma once

#include <cstdint>

#include "policy/precision.hpp"
#include "policy/result.hpp"
#include "rt/node.hpp"

namespace mirel::rt {

// Nanoseconds of one upsampling block per channel: an upsampler by 16 with
// a unit-impulse kernel of `taps` taps, 2 channels, blocks of 256 input
// frames (partition 4096) in `precision`; half the fastest of 60 timed
// calls after 20 untimed ones. Fails when the upsampler cannot be built
// (0 taps: "リサンプル段の係数が空").
Result<double, PrepareError> measure_fft(std::uint64_t taps, policy::Precision precision);

// Nanoseconds of one multiply-add of a direct polyphase FIR interpolator
// (16 branches of 64 taps, stereo, 256 input frames per run): the fastest of
// 25 timed runs after 5 untimed ones, divided by the 524288 multiply-adds
// of a run.
double measure_direct();

}  // namespace mirel::rt
