// Pair statistics, the lag search over the long history and the lag slots.
#include <algorithm>
#include <cmath>

#include "dsp/spatial.hpp"

namespace mirel::dsp {

PairStats::PairStats(std::size_t bins) : power_left_(bins, 0.0f), power_right_(bins, 0.0f), cross_(bins, cf32{}) {}

void PairStats::update(std::span<const cf32> left, std::span<const cf32> right) noexcept {
  const float a = fresh_ ? 1.0f : 0.1f;
  const float c = 1.0f - a;
  if (fresh_) {
    s_ = {1.0f, 0.0f, 0.0f, 0.0f};
    w_ = {1.0f, 0.0f, 0.0f};
    fresh_ = false;
  } else {
    const float c2 = c * c;
    s_[0] = c2 * s_[0] + a * a;
    s_[1] = c2 * s_[1] + a * c * w_[0];
    s_[2] = c2 * s_[2] + a * c * w_[1];
    s_[3] = c2 * s_[3] + a * c * w_[2];
    w_[2] = c * w_[1];
    w_[1] = c * w_[0];
    w_[0] = a;
  }
  const std::size_t n = std::min({bins(), left.size(), right.size()});
  // Complex values as (re, im) float pairs, which lets the loop vectorise.
  const float* l = reinterpret_cast<const float*>(left.data());
  const float* r = reinterpret_cast<const float*>(right.data());
  float* x = reinterpret_cast<float*>(cross_.data());
  float* pl = power_left_.data();
  float* pr = power_right_.data();
  for (std::size_t k = 0; k < n; ++k) {
    const float lr = l[2 * k], li = l[2 * k + 1], rr = r[2 * k], ri = r[2 * k + 1];
    pl[k] = a * (lr * lr + li * li) + c * pl[k];
    pr[k] = a * (rr * rr + ri * ri) + c * pr[k];
    x[2 * k] = a * (lr * rr + li * ri) + c * x[2 * k];
    x[2 * k + 1] = a * (li * rr - lr * ri) + c * x[2 * k + 1];
  }
}

PairStats::Local PairStats::local(std::size_t j) const noexcept {
  Local out;
  const std::size_t n = bins();
  const std::size_t lo = j >= 2 ? j - 2 : 0;
  const std::size_t hi = std::min(j + 3, n);
  for (std::size_t k = lo; k < hi; ++k) {
    out.left += power_left_[k];
    out.right += power_right_[k];
    out.cross += cross_[k];
  }
  return out;
}

float PairStats::variance_factor(const std::array<float, 3>& rho) const noexcept {
  if (fresh_) return 1.0f;
  return std::min(s_[0] + 2.0f * (rho[0] * s_[1] + rho[1] * s_[2] + rho[2] * s_[3]), 1.0f);
}

namespace {

// Below this largest smoothed cross magnitude the history counts as silence.
constexpr float kLagSilence = 0.0004194304f;
constexpr float kMinPeak = 0.15f;

// |z| without the library's overflow-guarded hypot: the spectra here stay far
// from the float range's ends, and this runs on every bin of every window.
inline float mag(cf32 z) noexcept { return std::sqrt(z.real() * z.real() + z.imag() * z.imag()); }

}  // namespace

// Coherence-weighted cross-correlation over the history proposes up to three
// inter-channel delays, each with its polarity.
void SpatialStreamAnalyzer::update_lag_hypotheses() noexcept {
  constexpr std::size_t N = kSpatialHistory;
  // Oldest first: from the history position to the end, then from the start.
  const std::size_t first = N - hist_pos_;
  for (std::size_t n = 0; n < first; ++n) {
    lwin_l_[n] = hist_l_[hist_pos_ + n] * long_win_[n];
    lwin_r_[n] = hist_r_[hist_pos_ + n] * long_win_[n];
  }
  for (std::size_t n = first; n < N; ++n) {
    lwin_l_[n] = hist_l_[n - first] * long_win_[n];
    lwin_r_[n] = hist_r_[n - first] * long_win_[n];
  }
  if (!fft_long_.valid()) return;
  fft_long_.forward(lwin_l_.data(), lspec_l_.data());
  fft_long_.forward(lwin_r_.data(), lspec_r_.data());

  {
    const float* l = reinterpret_cast<const float*>(lspec_l_.data());
    const float* r = reinterpret_cast<const float*>(lspec_r_.data());
    float* x = reinterpret_cast<float*>(smooth_cross_.data());
    float* pl = smooth_pl_.data();
    float* pr = smooth_pr_.data();
    for (std::size_t k = 0; k < kSpatialLongBins; ++k) {
      const float lr = l[2 * k], li = l[2 * k + 1], rr = r[2 * k], ri = r[2 * k + 1];
      x[2 * k] = 0.75f * x[2 * k] + 0.25f * (lr * rr + li * ri);
      x[2 * k + 1] = 0.75f * x[2 * k + 1] + 0.25f * (li * rr - lr * ri);
      pl[k] = 0.75f * pl[k] + 0.25f * (lr * lr + li * li);
      pr[k] = 0.75f * pr[k] + 0.25f * (rr * rr + ri * ri);
    }
  }
  float largest = 0.0f;
  for (std::size_t k = 0; k < kSpatialLongBins; ++k) largest = std::max(largest, mag(smooth_cross_[k]));
  if (!(largest > kLagSilence)) return;

  const float ar = static_cast<float>(analysis_rate_);
  const float bw = ar / static_cast<float>(N);
  const std::size_t k0 = static_cast<std::size_t>(std::ceil(50.0f / bw));
  const std::size_t k1 = std::min(static_cast<std::size_t>(std::floor(std::min(0.45f * ar, 16000.0f) / bw)), N / 2 - 1);
  weighted_.zero();
  const float floor = largest * 0.00001f;
  float sum = 0.0f;
  for (std::size_t k = k0; k <= k1; ++k) {
    const float m = mag(smooth_cross_[k]);
    if (m > floor) {
      const float g = std::min(m / std::max(std::sqrt(smooth_pl_[k] * smooth_pr_[k]), 1e-30f), 1.0f);
      weighted_[k] = smooth_cross_[k] * (g / m);
      sum += g;
    }
  }
  if (!(sum > 0.0f)) return;
  fft_long_.inverse(weighted_.data(), corr_.data());
  const float scale = 1.0f / (2.0f * sum);

  const auto L = static_cast<std::int64_t>(max_lag_);
  // Negative lags are read from the end of the array (N is a power of two).
  auto c = [&](std::int64_t tau) { return scale * corr_[static_cast<std::size_t>(tau) & (N - 1)]; };
  float peak = 0.0f;
  for (std::int64_t t = -L; t <= L; ++t) peak = std::max(peak, std::abs(c(t)));
  if (peak < kMinPeak) return;

  const float theta = std::max(0.3f * peak, kMinPeak);
  struct Place {
    float score;
    LagHypothesis h;
  };
  std::array<Place, kMaxLagHypotheses> places{};
  std::size_t used = 0;
  for (std::int64_t t = -L; t <= L; ++t) {
    const float v = c(t);
    const float a = std::abs(v), am = std::abs(c(t - 1)), ap = std::abs(c(t + 1));
    if (!(a >= theta && a >= am && a > ap)) continue;
    const float den = am - 2.0f * a + ap;
    float d = 0.0f;
    if (std::abs(den) > 1e-12f) d = std::clamp(0.5f * (am - ap) / den, -0.5f, 0.5f);
    const float frac = static_cast<float>(t) + d;
    // 0.02 per millisecond of delay, 0.005 for inverted polarity.
    const float score = a - 0.02f * std::abs(frac) / (ar / 1000.0f) - (v < 0.0f ? 0.005f : 0.0f);
    std::size_t at = 0;
    while (at < used && !(score > places[at].score)) ++at;
    if (at == kMaxLagHypotheses) continue;
    for (std::size_t k = std::min(used, kMaxLagHypotheses - 1); k > at; --k) places[k] = places[k - 1];
    places[at] = {score, {t, frac, std::min(a, 1.0f), v < 0.0f}};
    used = std::min(used + 1, kMaxLagHypotheses);
  }
  for (std::size_t k = 0; k < used; ++k) hyps_.push_back(places[k].h);
}

// Each hypothesis feeds a slot with spectra of history segments aligned by its
// lag, so a source that reaches one channel later still shows as coherent.
void SpatialStreamAnalyzer::fill_lag_slots() noexcept {
  constexpr std::size_t N = kSpatialHistory;
  for (std::size_t k = 0; k < hyps_.size(); ++k) {
    const LagHypothesis& h = hyps_[k];
    const auto tau = h.lag;
    const std::size_t back_l = kSpatialWindow + static_cast<std::size_t>(std::max<std::int64_t>(-tau, 0));
    const std::size_t back_r = kSpatialWindow + static_cast<std::size_t>(std::max<std::int64_t>(tau, 0));
    const std::size_t start_l = (hist_pos_ + 2 * N - back_l) % N;
    const std::size_t start_r = (hist_pos_ + 2 * N - back_r) % N;
    for (std::size_t n = 0; n < kSpatialWindow; ++n) {
      win_l_[n] = hist_l_[(start_l + n) & (N - 1)] * short_win_[n];
      win_r_[n] = hist_r_[(start_r + n) & (N - 1)] * short_win_[n];
    }
    fft_short_.forward(win_l_.data(), aspec_l_.data());
    fft_short_.forward(win_r_.data(), aspec_r_.data());

    std::size_t chosen = slots_.size();
    for (std::size_t s = 0; s < slots_.size(); ++s) {
      const LagSlot& sl = slots_[s];
      if (sl.last_update != windows_ && !sl.stats.fresh() && sl.negative == h.negative &&
          windows_ - sl.last_update < 5 && std::abs(sl.lag - tau) <= 1) {
        chosen = s;
        break;
      }
    }
    if (chosen == slots_.size()) {
      for (std::size_t s = 0; s < slots_.size(); ++s) {
        if (slots_[s].last_update == windows_) continue;
        if (chosen == slots_.size() || slots_[s].last_update < slots_[chosen].last_update) chosen = s;
      }
      // At most three hypotheses each take a different slot, so one is free.
      if (chosen == slots_.size()) {
        hyps_.resize(k);
        return;
      }
      slots_[chosen].stats.mark_fresh();
    }
    LagSlot& sl = slots_[chosen];
    sl.negative = h.negative;
    sl.lag = tau;
    sl.last_update = windows_;
    sl.stats.update(aspec_l_.span(), aspec_r_.span());
    hyp_slots_.push_back(chosen);
  }
}

}  // namespace mirel::dsp
