// The platform's absolute-time calls, answered by the clock seam.
#pragma once

#include <cstdint>

struct mach_timebase_info_data_t {
  std::uint32_t numer;
  std::uint32_t denom;
};

std::uint64_t mach_absolute_time();
// Fills the timebase; returns 0.
int mach_timebase_info(mach_timebase_info_data_t* info);
