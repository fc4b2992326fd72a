// Soundstage analyzer: construction for a rate, decimation, windowing and the
// fixed order of the per-window steps.
#include "dsp/spatial.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace mirel::dsp {

namespace {

constexpr double kPi = std::numbers::pi;

// Rates above this are halved (while even) before analysis, which keeps the
// 2048/4096-point analyses' cost independent of the stream's rate.
constexpr std::uint32_t kMaxAnalysisRate = 88199;

// Periodic Hann: it divides by n rather than n-1, so w[0] is 0 and the peak of 1 falls at i = n/2.
// The constructor's neighbour-bin correlation relies on this exact shape. An n of 0 gives an empty
// window.
std::vector<float> periodic_hann(std::size_t n) {
  std::vector<float> w(n);
  for (std::size_t i = 0; i < n; ++i)
    w[i] = static_cast<float>((1.0 - std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(n))) / 2.0);
  return w;
}

}  // namespace

// Gaussian with r = ceil(3 sigma) taps on each side, normalised to sum 1. For example, sigma 1
// gives r = 3, which is seven taps. An r below zero yields the single tap {1}.
std::vector<float> gaussian_kernel(float sigma) {
  const int r = static_cast<int>(std::ceil(3.0f * sigma));
  std::vector<float> k;
  if (r < 0) return {1.0f};
  k.reserve(static_cast<std::size_t>(2 * r + 1));
  float sum = 0.0f;
  for (int i = -r; i <= r; ++i) {
    const float v = std::exp(-static_cast<float>(i * i) / (2.0f * sigma * sigma));
    k.push_back(v);
    sum += v;
  }
  for (float& v : k) v /= sum;
  return k;
}

// Decimate-by-2 stage design. The transition width t is what lies above 32 kHz below half the
// rate, but at least 1% of the rate. The tap count is ceil(5.5 r / t), clamped to 11..255 and
// forced odd. At 176400 Hz, t is 56200 and ceil(17.26) = 18 becomes 19 taps; at 96000 Hz the
// result is 33 taps.
HalfStage HalfStage::design(std::uint32_t rate) {
  const float r = static_cast<float>(rate);
  const float t = std::max(r / 2.0f - 32000.0f, 0.01f * r);
  float nf = std::ceil(5.5f * r / t);
  nf = std::min(std::max(nf, 11.0f), 255.0f);
  const std::size_t taps = static_cast<std::size_t>(nf) | 1u;
  const float m = static_cast<float>(taps - 1);
  const float pi = static_cast<float>(kPi);

  HalfStage s;
  s.coeffs.resize(taps);
  float sum = 0.0f;
  for (std::size_t k = 0; k < taps; ++k) {
    const float kf = static_cast<float>(k);
    const float x = kf - m / 2.0f;
    // Half-band sinc with a centre tap of 0.5. Because the tap count is odd, offsets are whole
    // numbers, so taps at even nonzero offsets from the centre are zero up to rounding.
    const float h = x == 0.0f ? 0.5f : std::sin(pi * x / 2.0f) / (pi * x);
    // Blackman window spanning all taps, with m = taps - 1.
    const float w = 0.42f - 0.5f * std::cos(2.0f * pi * kf / m) + 0.08f * std::cos(4.0f * pi * kf / m);
    s.coeffs[k] = h * w;
    sum += s.coeffs[k];
  }
  // Dividing by the tap sum gives unit gain at DC.
  for (float& c : s.coeffs) c /= sum;
  // Each delay line holds twice the tap count so that the last t inputs are always contiguous, as
  // push relies on.
  s.left.assign(2 * taps, 0.0f);
  s.right.assign(2 * taps, 0.0f);
  return s;
}

// Each input is written at both pos and pos + t, so after pos advances, [pos, pos + t) holds the
// last t inputs oldest first with no wrap. Only every second call computes an output, which
// decimates by 2; the other calls just store.
bool HalfStage::push(float l, float r, float& out_l, float& out_r) noexcept {
  const std::size_t t = coeffs.size();
  left[pos] = l;
  left[pos + t] = l;
  right[pos] = r;
  right[pos + t] = r;
  pos = pos + 1 == t ? 0 : pos + 1;
  const bool was = phase;
  phase = !phase;
  if (was) return false;
  // Four partial sums per channel keep the dependency chains short.
  const float* c = coeffs.data();
  const float* dl = left.data() + pos;
  const float* dr = right.data() + pos;
  float al[4] = {0, 0, 0, 0}, ar[4] = {0, 0, 0, 0};
  std::size_t k = 0;
  // Blocks of four taps. The odd tap count always leaves one or three taps for the tail loop; for
  // example, 19 taps give 16 in blocks and 3 in the tail.
  for (; k + 4 <= t; k += 4) {
    for (std::size_t u = 0; u < 4; ++u) {
      al[u] += c[k + u] * dl[k + u];
      ar[u] += c[k + u] * dr[k + u];
    }
  }
  for (; k < t; ++k) {
    al[0] += c[k] * dl[k];
    ar[0] += c[k] * dr[k];
  }
  out_l = (al[0] + al[1]) + (al[2] + al[3]);
  out_r = (ar[0] + ar[1]) + (ar[2] + ar[3]);
  return true;
}

SpatialStreamAnalyzer::SpatialStreamAnalyzer(std::uint32_t rate)
    : input_rate_(rate),
      fft_short_(kSpatialWindow),
      fft_long_(kSpatialHistory),
      win_l_(kSpatialWindow),
      win_r_(kSpatialWindow),
      spec_l_(kSpatialBins),
      spec_r_(kSpatialBins),
      aspec_l_(kSpatialBins),
      aspec_r_(kSpatialBins),
      lwin_l_(kSpatialHistory),
      lwin_r_(kSpatialHistory),
      lspec_l_(kSpatialLongBins),
      lspec_r_(kSpatialLongBins),
      weighted_(kSpatialLongBins),
      corr_(kSpatialHistory),
      main_(kSpatialBins) {
  // A rate of 0 is treated as 1. A halving stage is added while the rate exceeds 88199 and is
  // even. So 192000 gives two stages and analysis at 48000, 88200 gives one stage down to 44100,
  // and an odd rate above the limit is analysed unhalved.
  std::uint32_t r = std::max<std::uint32_t>(rate, 1);
  while (r > kMaxAnalysisRate && r % 2 == 0) {
    stages_.push_back(HalfStage::design(r));
    r /= 2;
  }
  analysis_rate_ = r;
  const double ar = static_cast<double>(r);

  dec_l_.reserve(kSpatialHistory);
  dec_r_.reserve(kSpatialHistory);
  frame_l_.assign(kSpatialWindow, 0.0f);
  frame_r_.assign(kSpatialWindow, 0.0f);
  short_win_ = periodic_hann(kSpatialWindow);
  long_win_ = periodic_hann(kSpatialHistory);
  hist_l_.assign(kSpatialHistory, 0.0f);
  hist_r_.assign(kSpatialHistory, 0.0f);

  // 48 equal steps of log frequency from 20 Hz to 16 kHz, cut short where
  // 0.45 x the analysis rate lies lower.
  band_map_.assign(kSpatialBins, kNoBand);
  const double fmax = std::min(0.45 * ar, 16000.0);
  // Bin 0 always stays kNoBand. The band is floor(48 log(f/20) / log 800); for example, 1 kHz
  // gives 48 x 0.585 = 28.1, so band 28.
  for (std::size_t k = 1; k < kSpatialBins; ++k) {
    const double f = static_cast<double>(k) * ar / static_cast<double>(kSpatialWindow);
    if (f >= 20.0 && f < fmax) {
      const double b = std::floor(std::log(f / 20.0) / std::log(800.0) * 48.0);
      band_map_[k] = static_cast<std::uint8_t>(std::min(b, 47.0));
    }
  }

  // Correlation of the short window with itself one, two and three hops on.
  double e = 0.0;
  // Squared, normalised overlap of the window with its own copy shifted by k hops, one value per
  // shift, for use by variance_factor.
  for (float w : short_win_) e += static_cast<double>(w) * w;
  for (std::size_t k = 1; k <= 3; ++k) {
    double s = 0.0;
    for (std::size_t n = 0; n + kSpatialHop * k < kSpatialWindow; ++n)
      s += static_cast<double>(short_win_[n]) * short_win_[n + kSpatialHop * k];
    rho_[k - 1] = static_cast<float>((s / e) * (s / e));
  }
  // How strongly five neighbouring bins of the short transform correlate.
  std::array<double, 5> rd{};
  // For the periodic Hann this comes to about 1, 2/3, 1/6, 0, 0 for d = 0..4, because the squared
  // window has only three Fourier terms.
  for (std::size_t d = 0; d < 5; ++d) {
    double re = 0.0, im = 0.0;
    for (std::size_t n = 0; n < kSpatialWindow; ++n) {
      const double w2 = static_cast<double>(short_win_[n]) * short_win_[n];
      const double ph = -2.0 * kPi * static_cast<double>(d * n) / static_cast<double>(kSpatialWindow);
      re += w2 * std::cos(ph);
      im += w2 * std::sin(ph);
    }
    rd[d] = std::hypot(re, im) / e;
  }
  // Mean of the squared correlation over all 25 pairs of five adjacent bins. With the values above
  // this is (5 + 8 x 4/9 + 6 x 1/36) / 25, about 0.35.
  double bc = 0.0;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) bc += rd[static_cast<std::size_t>(std::abs(i - j))] * rd[static_cast<std::size_t>(std::abs(i - j))];
  bin_corr_ = static_cast<float>(bc / 25.0);

  // Energy kept after one hop with a 0.2 s time constant.
  field_decay_ = static_cast<float>(std::exp((-static_cast<double>(kSpatialHop) / std::max(ar, 1.0)) / 0.2));
  // 20 ms of lag in samples (960 at 48 kHz), capped below half the history length.
  max_lag_ = std::min<std::size_t>(static_cast<std::size_t>(ar * 0.02), kSpatialHistory / 2 - 1);

  smooth_cross_.assign(kSpatialLongBins, cf32{});
  smooth_pl_.assign(kSpatialLongBins, 0.0f);
  smooth_pr_.assign(kSpatialLongBins, 0.0f);
  hyps_.reserve(kMaxLagHypotheses);
  hyp_slots_.reserve(kMaxLagHypotheses);
  detections_.reserve(2 * kMaxDetections);  // extraction keeps at most this many
  published_.reserve(kMaxTracks);
}

// Frames fill the window linearly at fill_, which observe keeps below kSpatialWindow. The history
// is a ring whose fill count saturates, marking when a full history is held.
void SpatialStreamAnalyzer::take_frame(float l, float r) noexcept {
  frame_l_[fill_] = l;
  frame_r_[fill_] = r;
  ++fill_;
  hist_l_[hist_pos_] = l;
  hist_r_[hist_pos_] = r;
  hist_pos_ = (hist_pos_ + 1) % kSpatialHistory;
  if (hist_fill_ < kSpatialHistory) ++hist_fill_;
}

// Returns true when at least one window was analysed. A trailing odd sample is ignored. A frame
// with a non-finite channel is dropped whole before decimation, so both channels stay aligned.
bool SpatialStreamAnalyzer::observe(std::span<const float> interleaved) noexcept {
  const std::size_t frames = interleaved.size() / 2;
  bool analysed = false;
  // The input is decimated in chunks that fit the decimated lists' fixed
  // capacity, so a long slice never makes them grow; the frames reach the
  // windows in the same order either way.
  std::size_t i = 0;
  while (i < frames) {
    dec_l_.clear();
    dec_r_.clear();
    for (; i < frames && dec_l_.size() < dec_l_.capacity(); ++i) {
      float l = interleaved[2 * i], r = interleaved[2 * i + 1];
      if (!std::isfinite(l) || !std::isfinite(r)) [[unlikely]] continue;
      bool out = true;
      // A frame continues through the cascade only while each stage yields an output; with two
      // stages, one input frame in four reaches the window.
      for (HalfStage& s : stages_) {
        if (!s.push(l, r, l, r)) {
          out = false;
          break;
        }
      }
      if (out) {
        dec_l_.push_back(l);
        dec_r_.push_back(r);
      }
    }
    for (std::size_t k = 0; k < dec_l_.size(); ++k) {
      take_frame(dec_l_[k], dec_r_[k]);
      if (fill_ == kSpatialWindow) {
        analyze_window();
        // Sliding by one hop keeps the last kSpatialWindow - kSpatialHop frames, so consecutive
        // windows overlap by that many frames.
        constexpr std::size_t keep = kSpatialWindow - kSpatialHop;
        std::copy(frame_l_.begin() + kSpatialHop, frame_l_.end(), frame_l_.begin());
        std::copy(frame_r_.begin() + kSpatialHop, frame_r_.end(), frame_r_.begin());
        fill_ = keep;
        analysed = true;
      }
    }
  }
  return analysed;
}

void SpatialStreamAnalyzer::analyze_window() noexcept {
  // The window is counted even when the short transform is unusable; in that case nothing else
  // runs.
  ++windows_;
  if (!fft_short_.valid()) return;
  for (std::size_t n = 0; n < kSpatialWindow; ++n) {
    win_l_[n] = frame_l_[n] * short_win_[n];
    win_r_[n] = frame_r_[n] * short_win_[n];
  }
  fft_short_.forward(win_l_.data(), spec_l_.data());
  fft_short_.forward(win_r_.data(), spec_r_.data());

  main_.update(spec_l_.span(), spec_r_.span());
  main_var_ = main_.variance_factor(rho_);

  // Hypotheses are rebuilt from scratch each window and stay empty until the history ring is full.
  hyps_.clear();
  hyp_slots_.clear();
  if (hist_fill_ == kSpatialHistory) {
    update_lag_hypotheses();
    fill_lag_slots();
  }
  // Every slot's variance factor is refreshed each window, before enter_field runs.
  for (std::size_t s = 0; s < slots_.size(); ++s) slot_var_[s] = slots_[s].stats.variance_factor(rho_);

  enter_field();

  // Detections belong to one window only; the tracker carries continuity across windows and
  // publishes into published_.
  detections_.clear();
  field_.extract(field_decay_, detections_);

  tracker_.step(detections_);
  tracker_.blobs(published_);
}

// Four streams: entry, exit, and two at the shadow rate, which share the single rates_[2].
SpatialSoundstageAnalyzer::SpatialSoundstageAnalyzer(std::uint32_t entry_rate, std::uint32_t exit_rate,
                                                     std::uint32_t shadow_rate)
    : streams_{SpatialStreamAnalyzer(entry_rate), SpatialStreamAnalyzer(exit_rate),
               SpatialStreamAnalyzer(shadow_rate), SpatialStreamAnalyzer(shadow_rate)},
      rates_{entry_rate, exit_rate, shadow_rate} {}

// Replacing the stream discards all of its state, including decimation filters and tracks.
void SpatialSoundstageAnalyzer::set_entry_rate(std::uint32_t rate) {
  rates_[0] = rate;
  streams_[0] = SpatialStreamAnalyzer(rate);
}

void SpatialSoundstageAnalyzer::set_exit_rate(std::uint32_t rate) {
  rates_[1] = rate;
  streams_[1] = SpatialStreamAnalyzer(rate);
}

// Both shadow streams are rebuilt so that they keep one common rate.
void SpatialSoundstageAnalyzer::set_shadow_rate(std::uint32_t rate) {
  rates_[2] = rate;
  streams_[2] = SpatialStreamAnalyzer(rate);
  streams_[3] = SpatialStreamAnalyzer(rate);
}

// Rebuilds every stream from the stored rates, clearing all state.
void SpatialSoundstageAnalyzer::reset() {
  streams_[0] = SpatialStreamAnalyzer(rates_[0]);
  streams_[1] = SpatialStreamAnalyzer(rates_[1]);
  streams_[2] = SpatialStreamAnalyzer(rates_[2]);
  streams_[3] = SpatialStreamAnalyzer(rates_[2]);
}

}  // namespace mirel::dsp
