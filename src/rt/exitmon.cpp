/*
 * Measures, over roughly one second of stereo exit audio, the mean power in an out-of-band bin
 * range and in an in-band range (20 Hz up to the lower of Nyquist and 20 kHz), and turns the two
 * into a verdict. feed hands frames to the Hann frame ring, whose hop countdown calls transform;
 * transform adds each range's power to running sums. Once measurement_length frames have passed,
 * close converts the sums to dB, compares them with the expected level and restarts the sums.
 * solve_bands must run after any band change, since transform and close read the ranges and floor
 * it sets.
 */
#include "rt/exitmon.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "policy/numeric.hpp"

namespace mirel::rt {

namespace {
constexpr std::uint16_t kChannels = 2;
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// Truncation toward zero of a finite, non-negative bin position, saturated
// so a huge cutoff cannot overflow the conversion.
std::size_t bin_floor(double x) noexcept {
  // The negated test also sends NaN to 0.
  if (!(x > 0.0)) return 0;
  if (x >= 1e18) return static_cast<std::size_t>(1e18);
  return static_cast<std::size_t>(x);
}
}  // namespace

std::size_t ExitMonitor::fft_size_for(std::uint32_t rate) noexcept {
  if (rate <= 48000) return 4096;
  // Ceiling division: 96000 gives 2 and a size of 8192, 192000 gives 4 and 16384, and from 384000
  // up the size stays at the 32768 cap.
  const std::uint32_t ratio = (rate + 47999) / 48000;
  std::size_t pow2 = 1;
  while (pow2 < ratio) pow2 <<= 1;
  return std::min<std::size_t>(4096 * pow2, 32768);
}

std::optional<ExitMonitor> ExitMonitor::make(std::uint32_t rate, const MonitorBand& band) {
  if (rate == 0) return std::nullopt;
  return ExitMonitor(rate, band, fft_size_for(rate));
}

// At 48 kHz with n = 4096 the hop is max(4096, 12000) = 12000 frames and a measurement spans 48000
// frames, so about four transforms feed each one; the hop is never shorter than the transform.
ExitMonitor::ExitMonitor(std::uint32_t rate, const MonitorBand& band, std::size_t n)
    : band_(band),
      rate_(rate),
      frames_buf_(n, kChannels),
      power_(n / 2 + 1, 0.0),
      bins_(n / 2 + 1),
      hop_(std::max<std::size_t>(n, std::max<std::size_t>(rate, n) / 4)),
      remaining_(hop_),
      length_(std::max<std::size_t>(rate, n)) {
  solve_bands();
}

void ExitMonitor::solve_bands() noexcept {
  const double n = static_cast<double>(frames_buf_.size());
  const double b = static_cast<double>(rate_) / n;
  const double ny = static_cast<double>(rate_) / 2.0;
  const double cutoff = band_.cutoff_hz;

  // A range that cannot be formed stays (bins, bins). At 48 kHz with n = 4096 the bin width is
  // 11.71875 Hz, so a 20000 Hz cutoff gives bins 1706 to 2049, with the Nyquist bin included; bin
  // 0 is never used.
  oob_first_ = oob_end_ = bins_;
  if (std::isfinite(cutoff) && cutoff < ny) {
    const std::size_t first = std::max<std::size_t>(1, bin_floor(cutoff / b));
    const std::size_t end = std::min(bins_, bin_floor(ny / b) + 1);
    if (end > first) oob_first_ = first, oob_end_ = end;
  }

  inb_first_ = inb_end_ = bins_;
  const double top = std::min(ny, 20000.0);
  if (top > 20.0) {
    const std::size_t first = std::max<std::size_t>(1, bin_floor(20.0 / b));
    const std::size_t end = std::min(bins_, bin_floor(top / b) + 1);
    if (end > first) inb_first_ = first, inb_end_ = end;
  }

  // Kept at 1 or more, so it can only raise the expected level.
  bw_ratio_ = band_.reference_rate == 0
                  ? 1.0
                  : std::max(1.0, (ny - cutoff) / (static_cast<double>(band_.reference_rate) / 2.0));

  // The floor stays -inf without a positive expected amplitude or an out-of-band range.
  floor_db_ = kMinusInf;
  if (band_.expected_amplitude && *band_.expected_amplitude > 0.0 && oob_first_ < oob_end_) {
    const double share = static_cast<double>(oob_end_ - oob_first_) / static_cast<double>(bins_ - 1);
    floor_db_ = 20.0 * std::log10(std::sqrt(share) * *band_.expected_amplitude * 0.5 * std::sqrt(2.0));
  }

  // Highest bin either range reads; transform clears and fills only this many bins.
  used_bins_ = 0;
  if (oob_first_ < oob_end_) used_bins_ = oob_end_;
  if (inb_first_ < inb_end_) used_bins_ = std::max(used_bins_, inb_end_);
}

void ExitMonitor::retune(const MonitorBand& band) noexcept {
  if (band == band_) return;
  band_ = band;
  solve_bands();
  restart();
  // Unlike close, a retune also empties the ring, so audio taken under the old band is not
  // measured.
  frames_buf_.clear();
  remaining_ = hop_;
}

void ExitMonitor::restart() noexcept {
  elapsed_ = 0;
  transforms_ = 0;
  oob_sum_ = 0.0;
  inb_sum_ = 0.0;
}

std::optional<MonitorResult> ExitMonitor::feed(std::span<const float> block) noexcept {
  const std::size_t total = block.size() / kChannels;
  const bool oob_empty = oob_first_ >= oob_end_;
  // With no out-of-band range nothing is transformed and the measurement closes on elapsed frames
  // alone; otherwise it waits for at least one transform, even past length_.
  if (!oob_empty) frames_buf_.feed(block.data(), total, remaining_, hop_, [this]() noexcept { transform(); });
  elapsed_ = policy::sat_add<std::uint64_t>(elapsed_, total);
  if (elapsed_ >= length_ && (transforms_ > 0 || oob_empty)) return close();
  return std::nullopt;
}

void ExitMonitor::transform() noexcept {
  std::fill(power_.begin(), power_.begin() + static_cast<std::ptrdiff_t>(used_bins_), 0.0);
  frames_buf_.add_power(power_.data(), used_bins_);
  double oob = 0.0, inb = 0.0;
  for (std::size_t k = oob_first_; k < oob_end_; ++k) oob += power_[k];
  for (std::size_t k = inb_first_; k < inb_end_; ++k) inb += power_[k];
  oob_sum_ += oob / kChannels;
  inb_sum_ += inb / kChannels;
  ++transforms_;
}

double ExitMonitor::level_of(double sum) const noexcept {
  if (!(sum > 0.0) || transforms_ == 0) return kMinusInf;
  const double n = static_cast<double>(frames_buf_.size());
  // Mean power per transform, square-rooted and scaled by the transform length; a non-positive sum
  // or no transforms gives -inf.
  const double v = std::sqrt(sum / static_cast<double>(transforms_)) * 4.0 / (n * std::sqrt(1.5));
  return v > 0.0 ? 20.0 * std::log10(v) : kMinusInf;
}

MonitorResult ExitMonitor::close() noexcept {
  MonitorResult r;
  r.cutoff_hz = band_.cutoff_hz;
  r.in_band_db = level_of(inb_sum_);
  r.out_of_band_db = level_of(oob_sum_);
  // With no in-band signal the in-band term is -inf, so the floor sets the expected level.
  r.expected_db = std::max(r.in_band_db + band_.offset_db + 10.0 * std::log10(bw_ratio_), floor_db_);
  if (oob_first_ >= oob_end_) {
    r.verdict = MonitorVerdict::NoBand;
  } else if (!std::isfinite(r.in_band_db) || r.in_band_db <= -90.0) {
    r.verdict = MonitorVerdict::NoSignal;
  } else if (r.out_of_band_db > r.expected_db + 6.0) {
    r.verdict = r.out_of_band_db <= band_.limit_db ? MonitorVerdict::Mild : MonitorVerdict::Severe;
  } else {
    r.verdict = MonitorVerdict::Clean;
  }
  latest_ = r;
  measurements_ = policy::sat_add<std::uint64_t>(measurements_, 1);
  if (r.verdict == MonitorVerdict::Severe) severe_ = policy::sat_add<std::uint64_t>(severe_, 1);
  if (r.verdict == MonitorVerdict::Mild) mild_ = policy::sat_add<std::uint64_t>(mild_, 1);
  // Only the sums and counts restart; the frame ring and its countdown run on.
  restart();
  return r;
}

}  // namespace mirel::rt
