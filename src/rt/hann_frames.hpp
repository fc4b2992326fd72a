// The measuring half shared by the spectrum analyzer and the exit monitor: a
// ring of the newest N interleaved 32-bit frames, a periodic Hann window of
// length N and a real forward transform, turning "the last N frames" into
// power per bin summed over the channels.
//
// Everything is sized at construction (off the audio thread); writing,
// transforming and clearing allocate nothing and take no lock.
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>

#include "rt/fft.hpp"

namespace mirel::rt {

class HannFrames {
 public:
  // Transform length n (>= 2), `channels` interleaved channels (>= 1).
  HannFrames(std::size_t n, std::uint16_t channels);

  std::size_t size() const noexcept { return n_; }
  std::size_t bins() const noexcept { return n_ / 2 + 1; }
  std::uint16_t channels() const noexcept { return channels_; }

  // Frames that can be written before the ring wraps.
  std::size_t room_to_end() const noexcept { return n_ - pos_; }

  // Copies `frames` whole frames (at most room_to_end()) into the ring and
  // advances the write position, wrapping at N.
  void write(const float* interleaved, std::size_t frames) noexcept;

  // Writes `frames` interleaved frames in turn, counting `countdown` down by
  // each frame written; whenever it reaches 0 it is set to `hop` and
  // `on_due()` runs (with the ring holding the newest N frames at that point).
  template <class F>
  void feed(const float* interleaved, std::size_t frames, std::size_t& countdown, std::size_t hop,
            F&& on_due) noexcept {
    while (frames > 0) {
      const std::size_t chunk = std::min({frames, countdown, room_to_end()});
      write(interleaved, chunk);
      interleaved += chunk * channels_;
      frames -= chunk;
      countdown -= chunk;
      if (countdown == 0) {
        countdown = hop;
        on_due();
      }
    }
  }

  // For each channel: the N newest frames, oldest first, times the window,
  // transformed; re^2 + im^2 of bins [0, used_bins) is ADDED to power.
  void add_power(double* power, std::size_t used_bins) noexcept;

  // Ring zeroed, write position 0.
  void clear() noexcept;

 private:
  std::size_t n_;
  std::uint16_t channels_;
  std::size_t pos_ = 0;
  RealFft<double> fft_;
  AlignedBuffer<double> window_;
  AlignedBuffer<float> ring_;  // n x channels, interleaved
  AlignedBuffer<double> frame_;
  AlignedBuffer<std::complex<double>> spectrum_;
};

}  // namespace mirel::rt
