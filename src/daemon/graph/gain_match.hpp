// Level matching between graphs: the mean power change of a graph's linear
// response over the audible band, and the gain that cancels it within
// +/-12 dB, so that comparing two slots is not won by loudness alone.
#pragma once

#include <cstddef>
#include <limits>

namespace mirel::daemon::graph {

inline constexpr double kMatchLimitDb = 12.0;
inline constexpr std::size_t kMatchGridPoints = 1024;
inline constexpr double kMatchLowHz = 20.0;
inline constexpr double kMatchHighHz = 20000.0;

struct GainMatch {
  double gain_db = 0.0;      // clamp(-response_db, -12, +12)
  double response_db = 0.0;  // mean power change over the grid, dB
  bool clamped = false;      // the gain had to be limited
  bool measurable = true;    // the response could be computed

  static GainMatch not_measurable() noexcept {
    return {0.0, -std::numeric_limits<double>::infinity(), false, false};
  }
  friend bool operator==(const GainMatch&, const GainMatch&) = default;
};

}  // namespace mirel::daemon::graph
