/*
 * Derives a sweep's frame counts, log ratio and phase constant from the sample rate, along with
 * the program fade lengths.
 */
#include "io/measure.hpp"

#include <algorithm>
#include <cmath>

namespace mirel::io {

double SweepTiming::f_end() const noexcept { return 20.0 * std::exp(log_ratio); }

MeasureRt MeasureRt::make(double fs) {
  MeasureRt m;
  SweepTiming& s = m.sweep;
  // At 44100 Hz, 95% of Nyquist is 20947.5, so the sweep ends at 20 kHz.
  const double f_end = std::min(0.95 * fs / 2.0, 20000.0);
  s.rate = fs;
  s.pre_silence = static_cast<std::uint64_t>(std::floor(fs / 2.0));
  std::uint64_t len = static_cast<std::uint64_t>(std::floor(5.0 * fs));
  if (len % 2 == 1) len += 1;
  s.sweep_frames = len;
  s.fade_frames = std::min(static_cast<std::uint64_t>(std::floor(0.01 * fs)), len / 4);
  s.end = s.pre_silence + static_cast<std::uint64_t>(std::floor(3.0 * fs)) + len;
  s.log_ratio = std::log(f_end / 20.0);
  s.phase_k = 628.3185307179587 / s.log_ratio;
  s.seconds = 5.0;
  // A position equal to end means the player starts idle.
  s.position = s.end;  // idle
  m.fade_10ms = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::floor(0.01 * fs)));
  m.fade_200ms = static_cast<std::uint64_t>(std::floor(0.2 * fs));
  return m;
}

}  // namespace mirel::io
