/*
 * Designs biquad filters as g = tan(pi * cutoff / rate), damping k and three mix weights m0, m1,
 * m2, checks them by scanning their magnitude, and designs one-pole filters. `design_biquad` tests
 * cutoff, Q and gain in that order, and the first failure becomes the issue code. `validate`
 * builds on it: a refused design gets neutral coefficients, while a usable one is scanned over a
 * log-spaced grid for its overall, audible and ultrasonic peaks before the limits are applied. The
 * check-code tables are exposed as families for message lookup.
 */
#include "dsp/biquad.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace mirel::dsp {

namespace {

// The level of a zero magnitude and the starting value of every maximum, so any real level beats
// it.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Check-code tables: names, English and Japanese messages, indexed by code.
constexpr std::array<std::string_view, 7> kBiquadNames{
    "biquad.rate_out_of_range",
    "biquad.cutoff_out_of_range",
    "biquad.q_out_of_range",
    "biquad.gain_out_of_range",
    "biquad.unstable",
    "biquad.excessive_gain",
    "biquad.ultrasonic_boost",
};
// Same order as `kBiquadNames`: one code indexes the name, English and Japanese tables alike.
constexpr std::array<std::string_view, 7> kBiquadEnglish{
    "Design rate is 0. Specify an internal rate (705600 / 768000)",
    "The cutoff is at or below 0 Hz, or at or above Nyquist",
    "Q is out of range (0.05 to 40)",
    "The gain is out of range (+-24 dB)",
    "The coefficients are not finite (g and k must be positive and finite)",
    "The peak gain is too high",
    "It boosts above 25 kHz. That never becomes audible, yet it still reaches the DAC, the amplifier and the tweeter, so it is refused by default",
};
constexpr std::array<std::string_view, 7> kBiquadJapanese{
    "設計レートが 0。内部レート（705600 / 768000）を指定する",
    "遮断周波数が 0 以下、またはナイキスト以上",
    "Q が範囲外（0.05 〜 40）",
    "利得が範囲外（±24 dB）",
    "係数が有限でない（g・k は正の有限値でなければならない）",
    "ピーク利得が大きすぎる",
    "25 kHz 超を増幅している。可聴しないまま DAC → アンプ → ツイーターに入るため既定で拒否する",
};
constexpr std::array<std::string_view, 3> kOnePoleNames{
    "onepole.rate_out_of_range",
    "onepole.cutoff_out_of_range",
    "onepole.unstable",
};
constexpr std::array<std::string_view, 3> kOnePoleEnglish{
    "Design rate is 0. Specify an internal rate (705600 / 768000)",
    "The cutoff is out of range (0.05 Hz to Nyquist)",
    "The coefficients are not finite (g must be positive and finite)",
};
constexpr std::array<std::string_view, 3> kOnePoleJapanese{
    "設計レートが 0。内部レート（705600 / 768000）を指定する",
    "遮断周波数が範囲外（0.05 Hz 〜 ナイキスト）",
    "係数が有限でない（g は正の有限値でなければならない）",
};

// A family pairs its name prefix with its three parallel tables.
constexpr CheckCodeFamily kBiquadFamily{"biquad.", kBiquadNames, kBiquadEnglish, kBiquadJapanese};
constexpr CheckCodeFamily kOnePoleFamily{"onepole.", kOnePoleNames, kOnePoleEnglish, kOnePoleJapanese};
constexpr std::array<const CheckCodeFamily*, 2> kNodeFamilies{&kBiquadFamily, &kOnePoleFamily};

constexpr std::uint8_t code(BiquadCode c) noexcept { return static_cast<std::uint8_t>(c); }

// Zero magnitude maps to -inf dB instead of calling log10(0); for example, magnitude 2 gives about
// +6.02 dB.
double level_db(double magnitude) noexcept { return magnitude > 0.0 ? 20.0 * std::log10(magnitude) : -kInf; }

// The whole report is reset first, so no field from an earlier check survives a refusal. The
// neutral coefficients and -inf levels mean a refused report triggers neither limit.
void refuse(BiquadReport& out, std::uint32_t rate, std::uint8_t issue) noexcept {
  out = BiquadReport{};
  const rt::prim::BiquadCoeffs n = rt::prim::kNeutralBiquad;
  out.g = n.g;
  out.k = n.k;
  out.m0 = n.m0;
  out.m1 = n.m1;
  out.m2 = n.m2;
  out.peak_db = -kInf;
  out.peak_hz = 0.0;
  out.audible_peak_db = -kInf;
  out.ultrasonic_db = -kInf;
  out.rate = rate;
  out.issue = issue;
}

}  // namespace

// ------------------------------------------------------------- shapes

std::string_view biquad_shape_name(BiquadShape s) noexcept {
  // An enum value past the table, such as one cast from bad input, yields an empty view.
  const auto i = static_cast<std::size_t>(s);
  return i < kBiquadShapeNames.size() ? kBiquadShapeNames[i] : std::string_view{};
}

// Exact, case-sensitive match against each shape name in turn; an unknown name gives nullopt.
std::optional<BiquadShape> parse_biquad_shape(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kBiquadShapeNames.size(); ++i) {
    if (kBiquadShapeNames[i] == name) return static_cast<BiquadShape>(i);
  }
  return std::nullopt;
}

// Only these shapes read `gain_db`; for all others the gain stays 0 dB, so a = 1.
bool shape_needs_gain(BiquadShape s) noexcept {
  return s == BiquadShape::Bell || s == BiquadShape::LowShelf || s == BiquadShape::HighShelf;
}

// ------------------------------------------------------------- codes

const CheckCodeFamily& biquad_codes() noexcept { return kBiquadFamily; }
const CheckCodeFamily& onepole_codes() noexcept { return kOnePoleFamily; }
std::span<const CheckCodeFamily* const> node_code_families() noexcept { return kNodeFamilies; }

// ------------------------------------------------------------- design

BiquadDesign design_biquad(const BiquadSpec& spec, std::uint32_t rate) noexcept {
  BiquadDesign d;
  const double fs = static_cast<double>(rate);
  const double nyquist = fs / 2.0;
  const double fc = spec.cutoff_hz;
  // A rate of 0 has Nyquist 0, so every cutoff fails here.
  if (!(std::isfinite(fc) && fc > 0.0 && fc < nyquist)) {
    d.issue = code(BiquadCode::CutoffOutOfRange);
    return d;
  }
  const double q = spec.q;
  if (!(std::isfinite(q) && q >= kQMin && q <= kQMax)) {
    d.issue = code(BiquadCode::QOutOfRange);
    return d;
  }
  double gain_db = 0.0;
  if (shape_needs_gain(spec.shape)) {
    gain_db = spec.gain_db;
    if (!(std::isfinite(gain_db) && std::fabs(gain_db) <= kShapeGainLimitDb)) {
      d.issue = code(BiquadCode::GainOutOfRange);
      return d;
    }
  }

  // a is the square root of the linear gain: +12 dB gives a ≈ 1.995 and a * a ≈ 3.98, which is +12
  // dB in amplitude.
  const double g0 = std::tan(std::numbers::pi * fc / fs);
  const double a = std::pow(10.0, gain_db / 40.0);
  const double k0 = 1.0 / q;
  rt::prim::BiquadCoeffs c;
  switch (spec.shape) {
    case BiquadShape::LowPass: c = {g0, k0, 0.0, 0.0, 1.0}; break;
    case BiquadShape::HighPass: c = {g0, k0, 1.0, -k0, -1.0}; break;
    case BiquadShape::BandPass: c = {g0, k0, 0.0, k0, 0.0}; break;  // unity gain at the centre
    case BiquadShape::Notch: c = {g0, k0, 1.0, -k0, 0.0}; break;
    case BiquadShape::AllPass: c = {g0, k0, 1.0, -2.0 * k0, 0.0}; break;
    case BiquadShape::Bell: {
      // The bell's damping shrinks as a grows, and its band weight k * (a * a - 1) is 0 at 0 dB,
      // leaving a flat response.
      const double k = 1.0 / (q * a);
      c = {g0, k, 1.0, k * (a * a - 1.0), 0.0};
      break;
    }
    // The shelves move g by the square root of a, which shifts where the transition sits relative
    // to the cutoff.
    case BiquadShape::LowShelf: c = {g0 / std::sqrt(a), k0, 1.0, k0 * (a - 1.0), a * a - 1.0}; break;
    case BiquadShape::HighShelf: c = {g0 * std::sqrt(a), k0, a * a, k0 * a * (1.0 - a), 1.0 - a * a}; break;
    default:
      // Not one of the eight shapes: nothing usable can be designed.
      d.issue = code(BiquadCode::Unstable);
      return d;
  }
  // Even in-range inputs can produce coefficients the runtime check refuses, for example through
  // overflow; those are reported as unstable.
  if (!rt::prim::biquad_coeffs_usable(c)) {
    d.issue = code(BiquadCode::Unstable);
    return d;
  }
  d.coeffs = c;
  return d;
}

namespace {

// The magnitude once tan(pi * f / rate) is known, for 0 < f < Nyquist.
double magnitude_from_tan(const rt::prim::BiquadCoeffs& c, double tan_f) noexcept {
  // w is the analogue frequency relative to the cutoff. For a low-pass (m0 = m1 = 0, m2 = 1) at f
  // = cutoff, w = 1 and den = k², so the magnitude is 1/k = Q.
  const double w = tan_f / c.g;
  const double w2 = w * w;
  const double re = c.m0 * (1.0 - w2) + c.m2;
  const double im = w * (c.k * c.m0 + c.m1);
  const double one_minus = 1.0 - w2;
  const double kw = c.k * w;
  const double den = one_minus * one_minus + kw * kw;
  // A non-finite or zero denominator gives magnitude 0 instead of inf or NaN.
  if (!(std::isfinite(den) && den > 0.0)) return 0.0;
  return std::sqrt((re * re + im * im) / den);
}

// Log spacing from 10 Hz (i = 0) to 10 * span (last point). At 768000 Hz the span reaches 0.999 of
// Nyquist, so the last point is 383616 Hz.
double scan_frequency(std::size_t i, double span) noexcept {
  return 10.0 * std::pow(span, static_cast<double>(i) / static_cast<double>(kScanPoints - 1));
}

// The scan frequencies of one rate and tan(pi * f / rate) at each: the part
// of the scan that does not depend on the filter. Kept for the two internal
// rates, which every graph's biquads are checked at.
struct ScanGrid {
  std::array<double, kScanPoints> f;
  std::array<double, kScanPoints> tan_f;

  explicit ScanGrid(std::uint32_t rate) noexcept {
    const double fs = static_cast<double>(rate);
    const double span = 0.999 * (fs / 2.0) / 10.0;
    for (std::size_t i = 0; i < kScanPoints; ++i) {
      f[i] = scan_frequency(i, span);
      tan_f[i] = std::tan(std::numbers::pi * f[i] / fs);
    }
  }
};

// Only the two internal rates are cached, as function-local statics built on first use. Any other
// rate gets nullptr, and the scan then computes each point itself.
const ScanGrid* cached_grid(std::uint32_t rate) noexcept {
  if (rate == 705600) {
    static const ScanGrid g(705600);
    return &g;
  }
  if (rate == 768000) {
    static const ScanGrid g(768000);
    return &g;
  }
  return nullptr;
}

}  // namespace

double biquad_magnitude(const rt::prim::BiquadCoeffs& c, double f, std::uint32_t rate) noexcept {
  const double fs = static_cast<double>(rate);
  const double nyquist = fs / 2.0;
  if (!std::isfinite(f)) return 0.0;
  // At DC the response reduces to |m0 + m2| and at Nyquist to |m0|, so neither endpoint needs tan.
  if (f <= 0.0) return std::fabs(c.m0 + c.m2);
  if (f >= nyquist) return std::fabs(c.m0);
  return magnitude_from_tan(c, std::tan(std::numbers::pi * f / fs));
}

// Returns the ultrasonic level, which is also stored in `out`; a refused design returns -inf.
double validate(BiquadReport& out, const BiquadSpec& spec, std::uint32_t rate) noexcept {
  const BiquadDesign d = design_biquad(spec, rate);
  if (d.issue != kNoIssue) {
    refuse(out, rate, d.issue);
    return out.ultrasonic_db;
  }
  const rt::prim::BiquadCoeffs& c = d.coeffs;
  const double fs = static_cast<double>(rate);
  const double nyquist = fs / 2.0;
  const double span = 0.999 * nyquist / 10.0;
  const ScanGrid* grid = cached_grid(rate);

  // Levels are only computed where the magnitude can raise one of the
  // maxima: the level rises with the magnitude, so a magnitude below the one
  // that set a maximum cannot beat it.
  double peak = -kInf, peak_hz = 0.0, audible = -kInf, ultra = -kInf;
  double peak_mag = 0.0, audible_mag = 0.0, ultra_mag = 0.0;
  for (std::size_t i = 0; i < kScanPoints; ++i) {
    const double f = grid ? grid->f[i] : scan_frequency(i, span);
    double m;
    if (!std::isfinite(f)) {
      m = 0.0;
    } else if (f <= 0.0) {
      m = std::fabs(c.m0 + c.m2);
    } else if (f >= nyquist) {
      m = std::fabs(c.m0);
    } else {
      m = magnitude_from_tan(c, grid ? grid->tan_f[i] : std::tan(std::numbers::pi * f / fs));
    }
    const bool in_audible = f <= kAudibleTopHz;
    const bool in_ultra = f > kUltrasonicFromHz;
    // A magnitude below every maximum it could raise is skipped, which saves a log10 at most
    // points.
    if (!(m >= peak_mag || (in_audible && m >= audible_mag) || (in_ultra && m >= ultra_mag))) continue;
    const double level = level_db(m);
    if (in_audible && level > audible) {
      audible = level;
      audible_mag = m;
    }
    if (level > peak) {
      peak = level;
      peak_hz = f;
      peak_mag = m;
    }
    if (in_ultra && level > ultra) {
      ultra = level;
      ultra_mag = m;
    }
  }
  // Nyquist itself lies just past the scan.
  const double ln = std::isfinite(nyquist) ? level_db(std::fabs(c.m0)) : -kInf;

  out.g = c.g;
  out.k = c.k;
  out.m0 = c.m0;
  out.m1 = c.m1;
  out.m2 = c.m2;
  if (ln > peak) {
    out.peak_db = ln;
    out.peak_hz = nyquist;
  } else {
    out.peak_db = peak;
    out.peak_hz = peak_hz;
  }
  out.audible_peak_db = audible;
  // Nyquist counts as ultrasonic only when it lies above the ultrasonic threshold.
  out.ultrasonic_db = (nyquist > kUltrasonicFromHz && ln > ultra) ? ln : ultra;
  out.rate = rate;
  // Excessive peak gain wins over an ultrasonic boost when both limits are exceeded.
  if (out.peak_db > kPeakLimitDb) {
    out.issue = code(BiquadCode::ExcessiveGain);
  } else if (out.ultrasonic_db > kUltrasonicLimitDb) {
    out.issue = code(BiquadCode::UltrasonicBoost);
  } else {
    out.issue = kNoIssue;
  }
  return out.ultrasonic_db;
}

// A fresh report, filled in whether or not the design was refused.
BiquadReport check_biquad(const BiquadSpec& spec, std::uint32_t rate) noexcept {
  BiquadReport r;
  (void)validate(r, spec, rate);
  return r;
}

// ------------------------------------------------------------- one-pole

OnePoleDesign design_onepole(double cutoff_hz, std::uint32_t rate) noexcept {
  OnePoleDesign d;
  // Only the result is checked: a cutoff of 0 gives g = 0 and rate 0 divides by zero, and both are
  // marked Unstable; the range codes are not set here.
  d.g = std::tan(std::numbers::pi * cutoff_hz / static_cast<double>(rate));
  if (!(std::isfinite(d.g) && d.g > 0.0)) d.issue = static_cast<std::uint8_t>(OnePoleCode::Unstable);
  return d;
}

}  // namespace mirel::dsp
