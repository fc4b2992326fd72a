// Test signals of the offline simulation: a sine, an exponential sweep and a
// band-limited noise, each 262144 samples long at the reference level
// (-20 dBFS RMS). They are pure functions of the rate (and, for the noise, a
// fixed seed), so a graph's simulation report is the same on every run.
// Built off the audio thread; each call allocates its signal.
// Also the real-time player of the room-measurement sweep (SweepPlayer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mirel::rt {

// Samples per stimulus (2^18).
inline constexpr std::size_t kStimulusLength = 262144;

// The fixed seed of the noise stimulus.
inline constexpr std::uint64_t kNoiseSeed = 0x6D69'7265'6C5F'6E7AULL;

// xorshift64* (shifts 12, 25, 27; multiplier 0x2545F4914F6CDD1D). A zero
// state would stay zero forever, so it is replaced by the fixed seed.
class XorShift64Star {
 public:
  explicit XorShift64Star(std::uint64_t seed) noexcept : s_(seed ? seed : kNoiseSeed) {}
  std::uint64_t next() noexcept {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 0x2545F4914F6CDD1DULL;
  }
  // The upper 53 bits of the next value as a fraction in [0, 1).
  double next_unit() noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t s_;
};

// Whole cycles of the sine in kStimulusLength samples: about 1 kHz,
// max(round(262144000 / rate), 1), halves rounded away from zero.
std::uint64_t sine_cycles(std::uint32_t rate) noexcept;

// 0.1414213562373095 * sin(2 pi k n / N) with k = sine_cycles(rate).
std::vector<double> sine_stimulus(std::uint32_t rate);

// Exponential sweep from 20 Hz to 20 kHz over N samples, faded in and out
// over 1 ms each with raised-cosine ramps, mean removed, scaled to RMS 0.1.
std::vector<double> sweep_stimulus(std::uint32_t rate);

// Unit-magnitude random-phase spectrum on the bins from 20 Hz to 20 kHz,
// inverse-transformed, mean removed, scaled to RMS 0.1. All zeros when the
// transform is unavailable.
std::vector<double> noise_stimulus(std::uint32_t rate, std::uint64_t seed = kNoiseSeed);

// Removes the mean and scales to RMS 0.1; a signal without energy after the
// mean is removed is left at that.
void normalise_to_reference(std::vector<double>& x) noexcept;

// The timing and shape of a measurement sweep, worked out by the measurement
// set-up for the exit rate.
struct SweepConstants {
  double rate = 48000.0;
  std::uint64_t pre_frames = 0;    // silence before the sweep
  std::uint64_t sweep_frames = 0;  // S
  std::uint64_t fade_frames = 0;   // F: half-cosine fade at both ends of the sweep
  std::uint64_t end_frame = 0;     // pre-silence + sweep + tail
  double phase_k = 0.0;            // K = 2 pi f_start T / L
  double log_ratio = 1.0;          // L = ln(f_end / f_start)
  double duration_s = 1.0;         // T
  double amplitude = 0.0;          // linear
};

// Plays an exponential sine sweep sample by sample into the exit block: the
// pre-silence, the faded sweep, then silence until the end frame. Owned and
// run by the exit callback alone; fill allocates nothing and never fails.
class SweepPlayer {
 public:
  // Idle (position at the end frame) until start().
  explicit SweepPlayer(const SweepConstants& c) noexcept : c_(c), position_(c.end_frame) {}

  void start() noexcept { position_ = 0; }
  void stop() noexcept { position_ = c_.end_frame; }
  bool idle() const noexcept { return position_ >= c_.end_frame; }
  std::uint64_t position() const noexcept { return position_; }
  void set_position(std::uint64_t p) noexcept { position_ = p; }
  std::uint64_t end_frame() const noexcept { return c_.end_frame; }
  const SweepConstants& constants() const noexcept { return c_; }

  // The value at the current position; advances it unless at the end.
  double next() noexcept;

  // Fills floor(out.size() / channels) whole frames, the same value in every
  // channel of a frame; a shorter buffer (or channels 0) is left untouched.
  void fill(std::span<double> out, std::size_t channels) noexcept;

 private:
  SweepConstants c_;
  std::uint64_t position_;
};

}  // namespace mirel::rt
