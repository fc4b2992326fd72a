#include "dsp/resample.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <exception>
#include <limits>
#include <new>
#include <numbers>
#include <vector>

#include "policy/numeric.hpp"
#include "rt/fft.hpp"

namespace mirel::dsp {

namespace {

constexpr std::array<std::string_view, kResampleCodeCount> kNames{
    "resample.no_transition_band", "resample.rates_invalid",
    "resample.taps_out_of_range",  "resample.taps_not_odd",
    "resample.design_failed",      "resample.minimum_phase_failed",
    "resample.not_finite",         "resample.phase_mismatch",
    "resample.gain_not_unity",     "resample.image_leak",
    "resample.stopband_too_high",  "resample.shape_out_of_range",
};

constexpr std::array<std::string_view, kResampleCodeCount> kEnglish{
    "Passband is too wide for the entry rate. Lower the passband edge to prevent aliasing",
    "Sample rate or conversion ratio is invalid (zero or not an integer ratio)",
    "Filter taps out of range (exceeds real-time processing limit or too short)",
    "Linear phase requires an odd number of taps to maintain integer sample group delay",
    "Window method failed to generate coefficients. Please check cutoff frequency and tap count",
    "Conversion to minimum phase failed",
    "Filter coefficients contain invalid values (NaN or Inf)",
    "Declared phase type disagrees with coefficient symmetry (linear phase must be symmetric, "
    "minimum phase asymmetric)",
    "Passband gain deviates from unity (0 dB)",
    "Insufficient stopband attenuation causes aliasing in the audible band. Use a stronger window "
    "or increase tap count",
    "Stopband edge is too high. It must not exceed the first image frequency (sample rate - "
    "passband)",
    "Shaping frequency must be within the valid band (above 0 and below passband top), or "
    "transition width must be positive",
};

constexpr std::array<std::string_view, kResampleCodeCount> kJapanese{
    "入力サンプリングレートに対して通過帯域が広すぎます。折り返し雑音（エイリアシング）を防ぐため、通過帯域の上限周波数を下げてください",
    "サンプリングレートまたは変換比が不正です（0、または整数比ではありません）",
    "タップ数が許容範囲外です（リアルタイム処理の負荷上限を超えているか、フィルタ長が不足しています）",
    "直線位相フィルタではタップ数を奇数にしてください（群遅延を整数サンプルに保つため）",
    "窓関数法でフィルタ係数を生成できませんでした（遮断周波数やタップ数の設定値を見直してください）",
    "最小位相フィルタへの変換に失敗しました",
    "フィルタ係数に不正な値（非数または無限大）が含まれています",
    "指定された位相タイプとフィルタ係数の対称性が一致しません（直線位相は対称、最小位相は非対称である必要があります）",
    "通過帯域のゲインが目標値（0 dB）からずれています",
    "阻止域の減衰量が不足しています。折り返しノイズが可聴帯域に混入するのを防ぐため、減衰量の大きい窓関数を選ぶかタップ数を増やしてください",
    "阻止域の開始周波数が高すぎます。折り返し歪みが発生する周波数（レート − 通過帯域）以下に設定してください",
    "整形の周波数が有効帯域外（0 より大きく通過帯域の上端より下である必要があります）か、遷移幅が 0 以下です",
};

// 2.285 * 2 pi: the Kaiser estimate per unit of normalised transition width.
constexpr CheckCodeFamily kResampleFamily{"resample.", kNames, kEnglish, kJapanese};

constexpr double kKaiserEstimate = 14.357078426905355;

bool positive_finite(double x) noexcept { return std::isfinite(x) && x > 0.0; }

// Up to 2^20, the tap cap: larger (or non-finite) counts saturate there.
std::uint64_t clamp_taps(double v) noexcept {
  if (!std::isfinite(v) || v >= static_cast<double>(kMaxTaps)) return kMaxTaps;
  if (v < 1.0) return 1;
  return static_cast<std::uint64_t>(v);
}

std::size_t next_pow2(std::size_t n) noexcept {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

double shape_transition(const ResampleShape& s) noexcept {
  if (const auto* hp = std::get_if<ResampleShape::HighPass>(&s.form)) return hp->transition_hz;
  return std::get<ResampleShape::BandStop>(s.form).transition_hz;
}

}  // namespace

const CheckCodeFamily& resample_codes() noexcept { return kResampleFamily; }

Result<std::vector<Band>, ResampleCode> passbands(const std::optional<ResampleShape>& shape,
                                                  double cutoff) {
  if (!shape) return std::vector<Band>{{0.0, cutoff}};
  if (const auto* hp = std::get_if<ResampleShape::HighPass>(&shape->form)) {
    if (positive_finite(hp->cutoff_hz) && hp->cutoff_hz < cutoff && positive_finite(hp->transition_hz))
      return std::vector<Band>{{hp->cutoff_hz, cutoff}};
    return Err(ResampleCode::shape_out_of_range);
  }
  const auto& bs = std::get<ResampleShape::BandStop>(shape->form);
  if (positive_finite(bs.low_hz) && bs.low_hz < cutoff && positive_finite(bs.high_hz) &&
      bs.high_hz > bs.low_hz && bs.high_hz < cutoff && positive_finite(bs.transition_hz))
    return std::vector<Band>{{0.0, bs.low_hz}, {bs.high_hz, cutoff}};
  return Err(ResampleCode::shape_out_of_range);
}

std::uint64_t solve_taps(const ResampleDesign& design, std::uint32_t rate, double tw) noexcept {
  const double a = design.stopband_db;
  const double fs = static_cast<double>(rate);
  std::uint64_t n = kMaxTaps;
  if (tw > 0.0) {
    double v;
    if (design.window == ResampleWindow::kaiser) {
      // std::max keeps a NaN depth, which then saturates at the cap.
      v = std::ceil(std::max(a - 8.0, 1.0) / (kKaiserEstimate * tw / fs)) + 1.0;
    } else {
      const double d = to_fir(design.window, a).transition_coefficient();
      v = std::ceil(d * fs / tw);
    }
    n = clamp_taps(v);
  }
  if (design.phase == FirPhase::linear && n % 2 == 0 && n != kMaxTaps) ++n;
  return n;
}

Result<AlignedTaps, ResampleCode> align_taps(std::uint64_t n, std::uint64_t factor,
                                             FirPhase phase) noexcept {
  if (phase == FirPhase::minimum) return AlignedTaps{n, 0};
  if (factor == 0) return Err(ResampleCode::rates_invalid);
  if (n == 0) return Err(ResampleCode::taps_out_of_range);
  const std::uint64_t half = (n - 1) / 2;
  const std::uint64_t q = half / factor + (half % factor != 0 ? 1 : 0);
  std::uint64_t m = 0;
  std::uint64_t twice = 0;
  // Huge factors must not wrap around into a small count.
  if (!policy::checked_mul(q, factor, m) || !policy::checked_mul(m, 2, twice) || twice >= kMaxTaps)
    return Err(ResampleCode::taps_out_of_range);
  const std::uint64_t aligned = twice + 1;
  const auto latency = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(m, std::numeric_limits<std::uint32_t>::max()));
  return AlignedTaps{aligned, latency};
}

namespace {

// |H(f)| straight from the taps (Horner's rule on the unit circle): exact to
// rounding at any frequency, for the places the transform grid misses.
double magnitude_at(std::span<const double> taps, double rate, double f) noexcept {
  const double w = 2.0 * std::numbers::pi * f / rate;
  const double zr = std::cos(w), zi = -std::sin(w);
  // Four interleaved chains in z^4 (taps r, r + 4, ...) keep the
  // multipliers busy; they are joined with z^r at the end.
  const double z2r = zr * zr - zi * zi, z2i = 2.0 * zr * zi;
  const double z4r = z2r * z2r - z2i * z2i, z4i = 2.0 * z2r * z2i;
  const std::size_t n = taps.size();
  double re[4] = {0.0, 0.0, 0.0, 0.0}, im[4] = {0.0, 0.0, 0.0, 0.0};
  std::size_t m = n / 4;
  for (std::size_t j = m; j-- > 0;) {
    for (std::size_t r = 0; r < 4; ++r) {
      const double a = re[r] * z4r - im[r] * z4i + taps[4 * j + r];
      im[r] = re[r] * z4i + im[r] * z4r;
      re[r] = a;
    }
  }
  // Taps past the last whole group of four: h[4m + t] z^(4m + t).
  double tr = 0.0, ti = 0.0;
  for (std::size_t i = n; i-- > 4 * m;) {
    const double a = tr * zr - ti * zi + taps[i];
    ti = tr * zi + ti * zr;
    tr = a;
  }
  // z^(4m) by repeated squaring.
  double pr = 1.0, pi = 0.0, br = z4r, bi = z4i;
  for (std::size_t e = m; e > 0; e >>= 1) {
    if (e & 1) {
      const double a = pr * br - pi * bi;
      pi = pr * bi + pi * br;
      pr = a;
    }
    const double a = br * br - bi * bi;
    bi = 2.0 * br * bi;
    br = a;
  }
  // sum_r z^r chain_r by Horner over r, then the tail times z^(4m).
  double sr = 0.0, si = 0.0;
  for (std::size_t r = 4; r-- > 0;) {
    const double a = sr * zr - si * zi + re[r];
    si = sr * zi + si * zr + im[r];
    sr = a;
  }
  sr += tr * pr - ti * pi;
  si += tr * pi + ti * pr;
  return std::hypot(sr, si);
}

// Largest |H(f)| over stop <= f <= rate / 2. A transform grid of at least
// four points per stop-band lobe finds the lobes; the edge is evaluated
// directly, and each lobe whose grid sample could hide the worst peak is
// refined by a golden-section search on the direct response. The result is
// the true maximum to well within 0.01 dB.
Result<double, ResampleCode> stopband_peak(std::span<const double> taps, double rate, double stop) {
  const std::size_t n = taps.size();
  const std::size_t p = std::clamp<std::size_t>(8 * next_pow2(n), 65536, std::size_t{1} << 22);
  rt::RealFft<double> fft;
  try {
    fft = rt::RealFft<double>(p);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return Err(ResampleCode::not_finite);
  }
  rt::AlignedBuffer<double> padded(p);
  rt::AlignedBuffer<std::complex<double>> spec(fft.bins());
  std::copy(taps.begin(), taps.end(), padded.begin());
  fft.forward(padded.data(), spec.data());

  // The points looked at, in rising frequency: the edge, then every bin
  // above it up to and including rate / 2.
  const double step = rate / static_cast<double>(p);
  const double nyquist = rate / 2.0;
  std::size_t first = static_cast<std::size_t>(std::floor(stop / step)) + 1;
  while (first < spec.size() && static_cast<double>(first) * step <= stop) ++first;
  std::size_t last = spec.size();
  while (last > first && static_cast<double>(last - 1) * step > nyquist) --last;
  const std::size_t count = 1 + (last > first ? last - first : 0);
  std::vector<double> freq(count), level(count);
  freq[0] = stop;
  level[0] = magnitude_at(taps, rate, stop);
  for (std::size_t k = first; k < last; ++k) {
    freq[k - first + 1] = static_cast<double>(k) * step;
    level[k - first + 1] = std::sqrt(std::norm(spec[k]));
  }
  double best = 0.0;
  for (double v : level) {
    if (!std::isfinite(v)) return v;
    best = std::max(best, v);
  }

  // Every local maximum of the samples is a lobe whose top may lie between
  // two samples. A parabola through the logarithms of three samples
  // estimates the top to a few hundredths of a dB at four samples per lobe
  // (a lobe's logarithm is close to a parabola there).
  auto vertex = [](double h, double y0, double y1, double y2, double& top) {
    const double d = y0 - 2.0 * y1 + y2;
    if (!(d < 0.0)) {
      top = y1;
      return 0.0;
    }
    const double u = (y0 - y2) / (2.0 * d);
    top = y1 - d * u * u / 2.0;
    return h * u;
  };
  struct Lobe {
    std::size_t i;
    double top;
  };
  std::vector<Lobe> lobes;
  for (std::size_t i = 0; i < level.size(); ++i) {
    const bool left = i == 0 || level[i] >= level[i - 1];
    const bool right = i + 1 == level.size() || level[i] >= level[i + 1];
    if (!left || !right || !(level[i] > 0.0)) continue;
    double top = std::log(level[i]);
    if (i > 0 && i + 1 < level.size() && level[i - 1] > 0.0 && level[i + 1] > 0.0 && freq[i - 1] != stop)
      vertex(step, std::log(level[i - 1]), top, std::log(level[i + 1]), top);
    lobes.push_back({i, top});
  }
  std::sort(lobes.begin(), lobes.end(), [](const Lobe& a, const Lobe& b) { return a.top > b.top; });

  // The highest estimates are then placed by direct evaluation: a parabola
  // through the grid, then one through three direct samples a quarter step
  // apart around it. Lobes whose estimate is more than 0.1 dB below the best
  // direct value cannot hold the maximum; past the first 32, the estimates'
  // own error bounds what is left unrefined to well under 0.1 dB.
  constexpr double kEstimateSlack = 0.011512925464970229;  // 0.1 dB in nepers
  constexpr std::size_t kRefinedLobes = 32;
  const double log_best = best > 0.0 ? std::log(best) : -std::numeric_limits<double>::infinity();
  double log_floor = log_best;
  for (std::size_t r = 0; r < lobes.size() && r < kRefinedLobes; ++r) {
    const std::size_t i = lobes[r].i;
    if (!(lobes[r].top + kEstimateSlack > log_floor)) break;
    const double lo = freq[i > 0 ? i - 1 : i];
    const double hi = freq[i + 1 < freq.size() ? i + 1 : i];
    double x = freq[i];
    if (i > 0 && i + 1 < freq.size() && freq[i - 1] != stop && level[i - 1] > 0.0 && level[i + 1] > 0.0) {
      double unused = 0.0;
      x += vertex(step, std::log(level[i - 1]), std::log(level[i]), std::log(level[i + 1]), unused);
    }
    x = std::clamp(x, lo, hi);
    const double y = magnitude_at(taps, rate, x);
    best = std::max(best, y);
    const double q = step / 4.0;
    if (x - q >= lo && x + q <= hi && y > 0.0) {
      const double yl = magnitude_at(taps, rate, x - q), yr = magnitude_at(taps, rate, x + q);
      best = std::max({best, yl, yr});
      if (yl > 0.0 && yr > 0.0) {
        double unused = 0.0;
        const double x2 = std::clamp(x + vertex(q, std::log(yl), std::log(y), std::log(yr), unused), lo, hi);
        best = std::max(best, magnitude_at(taps, rate, x2));
      }
    } else {
      // At the edge of the band: a short golden-section search instead.
      double a = lo, b = hi;
      for (int it = 0; it < 24 && b - a > 1e-9 * step; ++it) {
        const double m1 = b - 0.6180339887498949 * (b - a), m2 = a + 0.6180339887498949 * (b - a);
        if (magnitude_at(taps, rate, m1) >= magnitude_at(taps, rate, m2)) b = m2; else a = m1;
      }
      best = std::max(best, magnitude_at(taps, rate, (a + b) / 2.0));
    }
    log_floor = std::max(log_floor, std::log(best));
  }
  return best;
}

}  // namespace

Result<double, ResampleCode> check_kernel(std::span<const double> taps, double rate, FirPhase phase,
                                          double target, double reference_hz, double stop) {
  const std::size_t n = taps.size();
  if (n < 1 || n > kMaxTaps) return Err(ResampleCode::taps_out_of_range);
  for (double v : taps)
    if (!std::isfinite(v)) return Err(ResampleCode::not_finite);

  double peak = 0.0;
  for (double v : taps) peak = std::max(peak, std::fabs(v));
  bool symmetric = true;
  for (std::size_t i = 0; i < n / 2; ++i) {
    if (std::fabs(taps[i] - taps[n - 1 - i]) > peak * 1e-12) {
      symmetric = false;
      break;
    }
  }
  if (phase == FirPhase::linear && !symmetric) return Err(ResampleCode::phase_mismatch);
  if (phase == FirPhase::minimum && n >= 2 && symmetric) return Err(ResampleCode::phase_mismatch);

  const double gain = reference_hz == 0.0 ? accurate_sum(taps) : gain_at(taps, rate, reference_hz);
  if (!std::isfinite(gain) || std::fabs(gain - target) > std::max(std::fabs(target), 1.0) * 1e-9)
    return Err(ResampleCode::gain_not_unity);

  if (stop >= rate / 2.0) return Err(ResampleCode::no_transition_band);

  auto worst = stopband_peak(taps, rate, stop);
  if (!worst) return Err(worst.error());
  const double largest = worst.value();
  if (!std::isfinite(largest)) return Err(ResampleCode::not_finite);
  const double leak = largest == 0.0 ? -std::numeric_limits<double>::infinity()
                                     : 20.0 * std::log10(largest) - 20.0 * std::log10(std::fabs(target));
  if (!(leak <= -80.0)) return Err(ResampleCode::image_leak);
  return leak;
}

Result<StageKernel, ResampleCode> design_stage(const ResampleDesign& design, const StageSpec& spec,
                                               StageKind kind_byte) {
  const StageKind kind = kind_byte <= kFamilyConversion ? kind_byte : kFamilyConversion;

  // 1. Rates, with the product checked before anything is sized from it.
  std::uint64_t product = 0;
  if (spec.low == 0 || spec.high == 0 || spec.rate == 0 ||
      !policy::checked_mul(spec.factor, spec.low, product) || product != spec.high)
    return Err(ResampleCode::rates_invalid);
  const double low = static_cast<double>(spec.low);
  const double high = static_cast<double>(spec.high);

  // 2. Pass edge: below low / 2, so its mirror lies above it.
  const double pass = design.pass_hz.resolve(spec.rate);
  if (!positive_finite(pass) || !std::isfinite(design.stopband_db) || !(low - pass > pass))
    return Err(ResampleCode::no_transition_band);
  const double mirror = low - pass;

  // 3. Stop edge: the mirror unless the stage honours an explicit one.
  double stop = mirror;
  const bool mirror_only = kind == kExitDecimate || kind == kExitInterpolate || kind == kDsdInterpolate;
  if (!mirror_only && design.stop_hz) {
    stop = design.stop_hz->resolve(spec.rate);
    if (!std::isfinite(stop)) return Err(ResampleCode::no_transition_band);
    if (stop > mirror) return Err(ResampleCode::stopband_too_high);
    if (stop <= pass) return Err(ResampleCode::no_transition_band);
  }

  // 4. Cutoff halfway between the edges, without overflowing.
  constexpr double kHalfMax = std::numeric_limits<double>::max() / 2.0;
  const double cutoff = (pass > kHalfMax || stop > kHalfMax) ? pass / 2.0 + stop / 2.0 : (pass + stop) / 2.0;

  // 5. Pass bands; only entry stages are shaped.
  const std::optional<ResampleShape> shape = kind == kEntryStage ? design.shape : std::nullopt;
  auto bands = passbands(shape, cutoff);
  if (!bands) return Err(bands.error());

  // 6. Transition width.
  double tw = stop - pass;
  if (shape) tw = std::min(tw, shape_transition(*shape));
  if (!positive_finite(tw)) return Err(ResampleCode::no_transition_band);

  // 7. Tap count: fixed counts are compared at full width before any use.
  std::uint64_t n = 0;
  const auto* fixed = std::get_if<TapsChoice::Fixed>(&design.taps.form);
  if (kind == kEntryStage && fixed != nullptr) {
    n = fixed->taps;
  } else {
    n = solve_taps(design, spec.high, tw);
  }
  if (n < 1 || n > kMaxTaps) return Err(ResampleCode::taps_out_of_range);
  if (design.phase == FirPhase::linear && n % 2 == 0) return Err(ResampleCode::taps_not_odd);

  // 8. Whole-sample delay at the low rate.
  auto aligned = align_taps(n, spec.factor, design.phase);
  if (!aligned) return Err(aligned.error());

  // 9. Windowed-sinc design.
  auto designed = design_bands(spec.high, aligned->taps, bands.value(), to_fir(design.window, design.stopband_db),
                               design.phase);
  if (!designed) {
    switch (designed.error()) {
      case FirDesignError::taps_out_of_range: return Err(ResampleCode::taps_out_of_range);
      case FirDesignError::minimum_phase_failed: return Err(ResampleCode::minimum_phase_failed);
      case FirDesignError::design_failed: break;
    }
    return Err(ResampleCode::design_failed);
  }
  std::vector<double> taps = std::move(designed).value();

  // 10. Stage gain: 1 for decimation, the factor where zeros are stuffed.
  const double target = kind == kExitDecimate ? 1.0 : static_cast<double>(spec.factor);
  const double reference = bands_reference_hz(bands.value());
  const double measured = reference == 0.0 ? accurate_sum(taps) : gain_at(taps, high, reference);
  if (!std::isfinite(measured) || measured < 1e-12) return Err(ResampleCode::gain_not_unity);
  const double scale = target / measured;
  for (double& v : taps) v *= scale;

  // 11. Checks.
  auto leak = check_kernel(taps, high, design.phase, target, reference, stop);
  if (!leak) return Err(leak.error());

  // 12.
  StageKernel k;
  k.taps = std::move(taps);
  k.bands = std::move(bands).value();
  k.pass_hz = pass;
  k.stop_hz = stop;
  k.gain = target;
  k.reference_hz = reference;
  k.image_leak_db = leak.value();
  k.spec = spec;
  k.latency = aligned->latency;
  k.phase = design.phase;
  k.decimating = kind == kExitDecimate;
  return k;
}

}  // namespace mirel::dsp
