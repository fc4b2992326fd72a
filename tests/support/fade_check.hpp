// Checks that a played channel ends in a release fade rather than a cut: the
// program (a 0.25 sine) plays at full level up to a 10 ms fade whose last
// millisecond (at 48 kHz) is nearly silent, then silence follows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace mirel::test {

inline void expect_faded_end(const std::vector<float>& channel, std::size_t min_silence) {
  std::size_t end = channel.size();
  while (end > 0 && channel[end - 1] == 0.0f) --end;
  ASSERT_GT(end, 4800u);
  EXPECT_GE(channel.size() - end, min_silence);
  auto peak = [&](std::size_t from, std::size_t to) {
    float m = 0.0f;
    for (std::size_t i = from; i < to; ++i) m = std::max(m, std::fabs(channel[i]));
    return m;
  };
  EXPECT_GT(peak(end - 4800, end - 960), 0.24f);
  EXPECT_LT(peak(end - 48, end), 0.01f);
}

}  // namespace mirel::test
