/*
 * Keeps the newest N interleaved frames in a ring and turns them into windowed power spectra.
 * write advances pos_ and wraps it. add_power reads each channel from pos_ round to pos_, oldest
 * first, transforms it and adds each bin's power to the caller's array.
 */
#include "rt/hann_frames.hpp"

#include <cmath>
#include <numbers>

namespace mirel::rt {

HannFrames::HannFrames(std::size_t n, std::uint16_t channels)
    : n_(n), channels_(channels), fft_(n), window_(n), ring_(n * channels), frame_(n), spectrum_(n / 2 + 1) {
  for (std::size_t i = 0; i < n; ++i)
    window_[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
}

void HannFrames::write(const float* in, std::size_t frames) noexcept {
  float* dst = ring_.data() + pos_ * channels_;
  const std::size_t samples = frames * channels_;
  for (std::size_t i = 0; i < samples; ++i) dst[i] = in[i];
  pos_ += frames;
  // One subtraction is enough only because callers keep frames within room_to_end().
  if (pos_ >= n_) pos_ -= n_;
}

void HannFrames::add_power(double* power, std::size_t used_bins) noexcept {
  const float* ring = ring_.data();
  const double* w = window_.data();
  double* f = frame_.data();
  const std::size_t older = n_ - pos_;  // frames from pos_ to the end: the oldest
  for (std::uint16_t c = 0; c < channels_; ++c) {
    for (std::size_t i = 0; i < older; ++i) f[i] = static_cast<double>(ring[(pos_ + i) * channels_ + c]) * w[i];
    for (std::size_t i = 0; i < pos_; ++i)
      f[older + i] = static_cast<double>(ring[i * channels_ + c]) * w[older + i];
    fft_.forward(f, spectrum_.data());
    const std::complex<double>* s = spectrum_.data();
    for (std::size_t k = 0; k < used_bins; ++k) power[k] += s[k].real() * s[k].real() + s[k].imag() * s[k].imag();
  }
}

void HannFrames::clear() noexcept {
  ring_.zero();
  pos_ = 0;
}

}  // namespace mirel::rt
