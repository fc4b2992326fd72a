// The timing of a session's measurement sweep: an exponential sine sweep
// from 20 Hz after half a second of silence, five seconds long, then a
// three-second tail, at -18 dBFS; and the program fades around it.
#pragma once

#include <cstdint>

namespace mirel::io {

// The sweep player's settings, in the player's own order, with its position
// (equal to `end` while idle).
struct SweepTiming {
  double rate = 0.0;
  std::uint64_t pre_silence = 0;  // frames
  std::uint64_t sweep_frames = 0; // even
  std::uint64_t fade_frames = 0;
  std::uint64_t end = 0;          // pre-silence + tail + sweep
  double phase_k = 0.0;           // 2 pi x 20 x T / ln(f_end / 20)
  double log_ratio = 0.0;         // ln(f_end / 20)
  double seconds = 5.0;
  double amplitude = 0.12589254117941673;  // -18 dBFS
  std::uint64_t position = 0;

  double f_end() const noexcept;
};

// The measurement state of an upstream, run by the exit callback.
struct MeasureRt {
  SweepTiming sweep;
  std::uint64_t fade_10ms = 1;   // program fade lengths in frames
  std::uint64_t fade_200ms = 0;
  bool fading_out = false;
  bool playing = false;
  bool fading_in = false;

  static MeasureRt make(double rate);
};

}  // namespace mirel::io
