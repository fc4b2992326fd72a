/*
 * Splits each interleaved stereo stream into half-overlapping Hann frames of a rate-dependent
 * length and turns each finished frame into 256 band levels in dB. The constructor fixes each
 * band's bin range once. observe hands frames to the HannFrames ring and runs transform whenever
 * the ring completes one. transform sums the band's power over both channels, scales it and stores
 * the result in levels_. set_enabled and reset share remaining_, levels_ and frames_ with observe,
 * so a reset restarts the count of fresh frames.
 */
#include "rt/spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mirel::rt {

namespace {
constexpr std::uint16_t kChannels = 2;
constexpr float kMinusInf = -std::numeric_limits<float>::infinity();
}  // namespace

std::size_t SpectrumAnalyzer::fft_size_for(std::uint32_t rate) noexcept {
  // Up to 384 kHz the bin width stays between about 11.7 and 23.4 Hz; for example 48000 / 2048 is
  // 23.4375 Hz and 96000 / 4096 is also 23.4375 Hz.
  if (rate <= 48000) return 2048;
  if (rate <= 96000) return 4096;
  if (rate <= 192000) return 8192;
  if (rate <= 384000) return 16384;
  return 32768;
}

std::optional<SpectrumAnalyzer> SpectrumAnalyzer::make(std::uint32_t rate) {
  // A zero rate would make the bin width zero and every band bound a division by zero.
  if (rate == 0) return std::nullopt;
  return SpectrumAnalyzer(rate, fft_size_for(rate));
}

SpectrumAnalyzer::SpectrumAnalyzer(std::uint32_t rate, std::size_t n)
    : rate_(rate), frames_buf_(n, kChannels), remaining_(n) {
  const double b = static_cast<double>(rate) / static_cast<double>(n);
  const std::int64_t bins = static_cast<std::int64_t>(n / 2 + 1);
  for (std::size_t i = 0; i < kSpectrumBands; ++i) {
    const double di = static_cast<double>(i);
    const double f_lo = 20.0 * std::pow(1000.0, di / 256.0);
    const double f_hi = 20.0 * std::pow(1000.0, (di + 1.0) / 256.0);
    // Bin 0 (DC) is never read; end is exclusive and is capped at the N/2+1 bins of the real
    // transform.
    std::int64_t first = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(f_lo / b)));
    std::int64_t end = std::min<std::int64_t>(bins, static_cast<std::int64_t>(std::floor(f_hi / b)) + 1);
    // At 48 kHz (b = 23.4375 Hz), band 0 spans 20 to about 20.55 Hz, giving first 1 and end 1. Its
    // centre, about 20.27 Hz, rounds to bin 1, so it reads bins 1 to 4.
    if (std::max<std::int64_t>(0, end - first) < 4) {
      // Narrow bands at the low end read four bins around their centre, so
      // neighbouring bands may share bins rather than stay empty.
      const std::int64_t u = std::max<std::int64_t>(
          1, static_cast<std::int64_t>(std::round(20.0 * std::pow(1000.0, (di + 0.5) / 256.0) / b)));
      // Centres below bin 4 start at bin 1, which keeps the window off bin 0 and off negative
      // bins.
      first = u < 4 ? 1 : u - 2;
      end = std::min<std::int64_t>(bins, first + 4);
    }
    // A band that lies wholly above the last bin, as at low rates, is marked empty and transform
    // skips it.
    if (first >= end) first = end = bins;
    bands_[i] = {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end)};
    if (first < end) used_bins_ = std::max(used_bins_, static_cast<std::size_t>(end));
  }
  // Only bins up to the highest band end are summed, so power_ holds no more than those.
  power_.assign(used_bins_, 0.0);
  levels_.fill(kMinusInf);
}

void SpectrumAnalyzer::set_enabled(bool wanted) noexcept {
  // Only a real change resets, so repeating the same state keeps the frames gathered so far.
  if (wanted == enabled_) return;
  enabled_ = wanted;
  reset();
}

void SpectrumAnalyzer::reset() noexcept {
  frames_buf_.clear();
  remaining_ = frames_buf_.size();
  levels_.fill(kMinusInf);
  frames_ = 0;
}

bool SpectrumAnalyzer::observe(std::span<const float> block) noexcept {
  const std::size_t total = block.size() / kChannels;
  // An odd trailing sample, which is half a frame, is ignored.
  if (!enabled_ || total == 0) return false;
  bool fresh = false;
  // The hop is N/2, which gives the half overlap; the callback may fire more than once in one call
  // when the block spans several hops.
  frames_buf_.feed(block.data(), total, remaining_, frames_buf_.size() / 2, [this, &fresh]() noexcept {
    transform();
    fresh = true;
  });
  return fresh;
}

void SpectrumAnalyzer::transform() noexcept {
  // Cleared before add_power fills it for this frame.
  std::fill(power_.begin(), power_.end(), 0.0);
  frames_buf_.add_power(power_.data(), used_bins_);
  const double n = static_cast<double>(frames_buf_.size());
  // 4 / N undoes the window's coherent gain of one half so a sine reads its
  // peak amplitude; sqrt(1.5) removes the Hann noise bandwidth of 1.5 bins.
  const double scale = 4.0 / (n * std::sqrt(1.5));
  for (std::size_t i = 0; i < kSpectrumBands; ++i) {
    const auto [first, end] = bands_[i];
    if (first >= end) continue;
    double sum = 0.0;
    for (std::uint32_t k = first; k < end; ++k) sum += power_[k];
    // Dividing by kChannels averages the two channels' power before the square root.
    const double v = scale * std::sqrt(sum / kChannels);
    levels_[i] = v > 0.0 ? static_cast<float>(20.0 * std::log10(v)) : kMinusInf;
  }
  if (frames_ != std::numeric_limits<std::uint64_t>::max()) ++frames_;
}

}  // namespace mirel::rt
