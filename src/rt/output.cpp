/*
 * Meters, limits and quantizes each interleaved stereo exit block. design_true_peak_taps yields a
 * 145-tap prototype that build() stores tap-major, so measure() can run all four polyphase
 * branches over one history window per sample. process() meters first, then counts overs and moves
 * one per-block limiter gain according to the headroom mode and the protection flag, and
 * reduce_word_length() finishes with rounding and optional dither. History, write position, gain,
 * over count and dither state persist across calls, so blocks must arrive in stream order.
 */
#include "rt/output.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "policy/numeric.hpp"

namespace mirel::rt {

namespace {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();
constexpr double kKaiserBeta = 5.65326;  // 60 dB stop band

// Zeroth-order modified Bessel function of the first kind by its power
// series, stopping once a term falls below 1e-17 of the sum.
double bessel_i0(double y) noexcept {
  const double h = y / 2.0;
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k <= 63; ++k) {
    const double r = h / k;
    term *= r * r;
    sum += term;
    // Each term is (h/k)^2 times the previous one, so terms shrink once k exceeds y/2 and the loop
    // ends well before k = 63 for the beta used here.
    if (term < 1e-17 * sum) break;
  }
  return sum;
}

double to_db(double linear) noexcept { return linear > 0.0 ? 20.0 * std::log10(linear) : kMinusInf; }

}  // namespace

Result<std::vector<double>, PrepareError> design_true_peak_taps(std::uint32_t fs) {
  const double rate = static_cast<double>(fs);
  const double pass = 0.45 * rate;
  const double stop = rate - pass;
  if (!(pass < stop)) return policy::Err(PrepareError::invalid_config(kTruePeakNoTransition));
  const double over = 4.0 * rate;
  // Kaiser's order estimate (A - 8) / (2.285 dw) for A = 60 dB: the 0.1 fs transition at 4 fs is
  // dw = 0.157 rad, so 52 / 0.359 = 144.9, which is ceiled to 145 for any nonzero fs.
  const double estimate = std::ceil(52.0 / (2.285 * 2.0 * std::numbers::pi * (stop - pass) / over));
  const std::uint64_t n = std::max<std::uint64_t>(3, static_cast<std::uint64_t>(estimate));
  // Rounds the order to a multiple of 8, upward when n mod 8 is 2 or more (145 becomes 144, 150
  // becomes 152). 8m + 1 taps split into 2m + 1 for phase 0 and 2m for each other phase, which is
  // 37 and 36 here.
  std::uint64_t order = (n & 0b110) != 0 ? n + 8 : n;
  order -= order % 8;
  const std::uint64_t taps = order + 1;
  if (taps > OutputStage::kPhases * OutputStage::kPhaseTaps)
    return policy::Err(PrepareError::invalid_config(kTruePeakNoTransition));

  const double fc = ((pass + stop) / 2.0) / over;
  const double half = static_cast<double>(order) / 2.0;
  const double i0_beta = bessel_i0(kKaiserBeta);
  std::vector<double> h(taps);
  double sum = 0.0;
  for (std::uint64_t i = 0; i < taps; ++i) {
    const double x = static_cast<double>(i) - half;
    const double sinc = x == 0.0 ? 2.0 * fc : std::sin(2.0 * std::numbers::pi * fc * x) / (std::numbers::pi * x);
    const double r = x / half;
    const double w = bessel_i0(kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0_beta;
    h[i] = sinc * w;
    sum += h[i];
  }
  if (sum != 0.0)
    for (double& v : h) v *= 4.0 / sum;
  return h;
}

Result<OutputStage, PrepareError> OutputStage::build(const OutputStageSettings& settings, std::uint32_t fs,
                                                     std::size_t max_frames) {
  auto taps = design_true_peak_taps(fs);
  if (!taps) return policy::Err(std::move(taps).error());
  OutputStage st;
  st.settings_ = settings;
  st.max_frames_ = max_frames;
  // Tap i belongs to phase i mod 4 at slot i / 4, which in the tap-major
  // layout is simply index i; the slots past the last tap stay 0.
  std::copy(taps->begin(), taps->end(), st.taps_t_.begin());
  const double secs = settings.release_ms / 1000.0;
  // The 1 us floor keeps a zero or negative release from dividing by zero; 200 ms at 48 kHz gives
  // exp(-1/9600) = 0.999896 per frame.
  st.rho_ = std::exp(-1.0 / ((secs > 1e-6 ? secs : 1e-6) * static_cast<double>(fs)));
  return st;
}

double OutputStage::limiter_gain_db() const noexcept { return to_db(gain_); }

void OutputStage::measure(const double* x, std::size_t frames, double& sample_peak, double& true_peak) noexcept {
  double sp = 0.0;
  double tp = 0.0;
  const double* t = taps_t_.data();
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < kChannels; ++c) {
      const double v = x[f * kChannels + c];
      double* h = history_.data() + c * 2 * kPhaseTaps;
      // Writing both copies keeps the 37 values from pos_ onward contiguous without wrap-around;
      // pos_ steps down each frame, so w[0] is always the newest sample.
      h[pos_] = v;
      h[pos_ + kPhaseTaps] = v;
      sp = std::max(sp, std::fabs(v));
      const double* w = h + pos_;
      double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
      for (std::size_t j = 0; j < kPhaseTaps; ++j) {
        const double hj = w[j];
        a0 += t[j * 4 + 0] * hj;
        a1 += t[j * 4 + 1] * hj;
        a2 += t[j * 4 + 2] * hj;
        a3 += t[j * 4 + 3] * hj;
      }
      tp = std::max({tp, std::fabs(a0), std::fabs(a1), std::fabs(a2), std::fabs(a3)});
    }
    pos_ = pos_ == 0 ? kPhaseTaps - 1 : pos_ - 1;
  }
  sample_peak = sp;
  true_peak = tp;
}

void OutputStage::process(std::span<double> block) noexcept {
  const std::size_t n = block.size();
  // Such blocks are returned untouched, with no metering, limiting or requantisation.
  if (n == 0 || n / kChannels > max_frames_) return;
  const std::size_t frames = n / kChannels;

  double peak = 0.0;
  if (n % kChannels == 0) {
    double sp = 0.0, tp = 0.0;
    measure(block.data(), frames, sp, tp);
    // Metered before the gain below is applied, so the meters show the incoming level.
    peak = std::max(tp, sp);
    true_peak_db_ = to_db(peak);
    sample_peak_db_ = to_db(sp);
  } else {
    // A ragged block cannot be metered frame by frame.
    true_peak_db_ = kMinusInf;
    sample_peak_db_ = kMinusInf;
  }

  Headroom mode = settings_.headroom;
  double ceiling_db = settings_.ceiling_dbtp;
  if (protection_) {
    if (mode == Headroom::Off) ceiling_db = -1.0;
    mode = Headroom::Auto;
  }
  if (mode != Headroom::Off) {
    const double c = std::pow(10.0, ceiling_db / 20.0);
    if (peak > c) overs_ = policy::sat_add<std::uint64_t>(overs_, 1);
    if (mode == Headroom::Auto) {
      // Written so that a NaN ceiling leaves the target at 1.
      const double g = (peak > 0.0 && c < peak) ? c / peak : 1.0;
      // Example: a -1 dBTP ceiling is c = 0.891, and a 1.2 peak gives g = 0.743, which is taken at
      // once when it is below the current gain, so the scaled block peaks at c.
      if (g < gain_) {
        gain_ = g;  // instant attack
      } else {
        // Releases toward g over the whole block at once: from 0.743, with rho 0.999896 and 512
        // frames, rho^512 = 0.948 and the gain becomes 1 - 0.257 x 0.948 = 0.756.
        gain_ = g + (gain_ - g) * std::pow(rho_, static_cast<double>(frames));
      }
      if (gain_ < 1.0)
        for (double& v : block) v *= gain_;
    }
  }
  reduce_word_length(block);
}

void OutputStage::reduce_word_length(std::span<double> block) noexcept {
  double q;
  switch (settings_.depth) {
    case OutputDepth::Int24: q = 0x1p-23; break;
    case OutputDepth::Int32: q = 0x1p-31; break;
    default: return;  // float32 is never dithered
  }
  const double inv = 1.0 / q;
  const double lo = -inv;        // -1.0 in steps
  const double hi = inv - 1.0;   // 1 - q in steps
  if (settings_.dither == OutputDither::Tpdf) {
    for (double& v : block) {
      // Subtracting two uniform draws gives triangular noise of about plus or minus 1 step around
      // 0, added before rounding; the xorshift state carries on from kDitherSeed across blocks.
      const double u1 = static_cast<double>(next_dither()) / 4294967040.0;
      const double u2 = static_cast<double>(next_dither()) / 4294967040.0;
      v = q * policy::clamp_or(std::round(v * inv + (u1 - u2)), lo, hi, 0.0);
    }
  } else {
    // Int24 keeps 0.5 exactly (4194304 steps), while 1.0 clamps to 8388607 steps, which is 1 -
    // 2^-23.
    for (double& v : block) v = q * policy::clamp_or(std::round(v * inv), lo, hi, 0.0);
  }
}

}  // namespace mirel::rt
