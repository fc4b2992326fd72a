// Biquad design and checks: every shape against its textbook analog
// prototype, the range rules, the response scan and the code tables.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "dsp/biquad.hpp"
#include "rt/param.hpp"
#include "rt/prim/biquad.hpp"

using namespace mirel::dsp;
using mirel::rt::prim::BiquadCoeffs;
using cplx = std::complex<double>;

namespace {

// Non-finite inputs that the range rules must refuse.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// Issue numbers as validate reports them. The code-table test below pins 1, 2 and 6 to their named
// entries.
constexpr std::uint8_t kCutoff = 1, kQ = 2, kGain = 3, kPeak = 5, kUltra = 6;

// The analog prototype of each shape in the usual cookbook form, at the
// normalised frequency s = j*tan(pi f/fs)/tan(pi fc/fs): the bilinear
// transform with the cutoff prewarped.
cplx prototype(const BiquadSpec& b, double f, double fs) {
  // At f = fc, s = j, so the low-pass becomes 1/(j/q), whose magnitude is q. For example, q 0.7071
  // gives about -3 dB.
  const cplx s{0.0, std::tan(M_PI * f / fs) / std::tan(M_PI * b.cutoff_hz / fs)};
  const double q = b.q;
  // a is the square root of the linear gain. For +6 dB, a is about 1.41, so a² is about 2, the
  // level a shelf reaches at its far end.
  const double a = std::pow(10.0, b.gain_db / 40.0);
  const double ra = std::sqrt(a);
  const cplx den = s * s + s / q + 1.0;
  switch (b.shape) {
    case BiquadShape::LowPass: return 1.0 / den;
    case BiquadShape::HighPass: return s * s / den;
    case BiquadShape::BandPass: return (s / q) / den;
    case BiquadShape::Notch: return (s * s + 1.0) / den;
    case BiquadShape::AllPass: return (s * s - s / q + 1.0) / den;
    case BiquadShape::Bell: return (s * s + s * a / q + 1.0) / (s * s + s / (a * q) + 1.0);
    case BiquadShape::LowShelf: return a * (s * s + ra / q * s + a) / (a * s * s + ra / q * s + 1.0);
    case BiquadShape::HighShelf: return a * (a * s * s + ra / q * s + 1.0) / (s * s + ra / q * s + a);
  }
  // Only reached for a shape value outside the listed enumerators.
  return 0.0;
}

// Complex response of the running node at f: DFT of its impulse response.
std::vector<double> impulse_response(const BiquadCoeffs& c, std::uint32_t rate, std::size_t n) {
  // One block of n frames on a single channel, carrying a unit impulse at sample 0. The 1e-8
  // tolerance below relies on the response having decayed within those n samples.
  mirel::rt::prim::Biquad node(c);
  EXPECT_TRUE(node.prepare({n, rate, 1}).ok());
  std::vector<double> in(n, 0.0), out(n);
  in[0] = 1.0;
  mirel::rt::ParamBlock params;
  mirel::rt::BlockIo io;
  io.inputs[0] = in.data();
  io.outputs[0] = out.data();
  io.frames = n;
  io.channels = 1;
  io.rate = rate;
  node.process({params, n, 0, rate}, io);
  return out;
}

cplx dft_at(const std::vector<double>& h, double f, double fs) {
  cplx acc = 0.0;
  const double w = -2.0 * M_PI * f / fs;
  // The discrete-time Fourier transform of h at f, summed directly at cost O(n) per frequency.
  for (std::size_t i = 0; i < h.size(); ++i) acc += h[i] * std::polar(1.0, w * static_cast<double>(i));
  return acc;
}

}  // namespace

// Both rates put Nyquist well above the 150 kHz probe. That probe therefore checks the ultrasonic
// band against the prototype too.
TEST(BiquadDesign, EveryShapeMatchesItsAnalogPrototype) {
  struct Case {
    BiquadSpec spec;
    std::uint32_t rate;
  } cases[] = {
      {{1000, 0.7071, 0, BiquadShape::LowPass}, 705600},
      {{3000, 2.0, 0, BiquadShape::HighPass}, 768000},
      {{1500, 1.5, 0, BiquadShape::BandPass}, 705600},
      {{5000, 0.8, 0, BiquadShape::Notch}, 768000},
      {{800, 0.6, 0, BiquadShape::AllPass}, 705600},
      {{1000, 3.0, 9.0, BiquadShape::Bell}, 705600},
      {{2500, 0.9, -12.0, BiquadShape::Bell}, 768000},
      {{300, 0.7071, 6.0, BiquadShape::LowShelf}, 705600},
      {{400, 0.5, -10.0, BiquadShape::LowShelf}, 768000},
      {{6000, 0.7071, -8.0, BiquadShape::HighShelf}, 705600},
      {{30000, 1.0, 4.0, BiquadShape::HighShelf}, 768000},
  };
  for (const auto& c : cases) {
    const auto name = std::string(biquad_shape_name(c.spec.shape));
    const BiquadDesign d = design_biquad(c.spec, c.rate);
    ASSERT_EQ(d.issue, kNoIssue) << name;
    const auto h = impulse_response(d.coeffs, c.rate, std::size_t{1} << 16);
    const double fs = c.rate;
    const double fc = c.spec.cutoff_hz;
    for (double f : {fc / 3.0, fc * 0.97, fc, fc * 2.2, 20000.0, 150000.0}) {
      const cplx want = prototype(c.spec, f, fs);
      const cplx got = dft_at(h, f, fs);
      EXPECT_NEAR(std::abs(got - want), 0.0, 1e-8 * (1.0 + std::abs(want))) << name << " at " << f << " Hz";
      // biquad_magnitude evaluates the coefficients directly, so it is held to a tighter tolerance
      // than the truncated DFT.
      EXPECT_NEAR(biquad_magnitude(d.coeffs, f, c.rate), std::abs(want), 1e-10 * (1.0 + std::abs(want)))
          << name << " at " << f << " Hz";
    }
    // The band-pass is unity at its centre; the all-pass everywhere.
    if (c.spec.shape == BiquadShape::BandPass || c.spec.shape == BiquadShape::AllPass) {
      EXPECT_NEAR(biquad_magnitude(d.coeffs, fc, c.rate), 1.0, 1e-12);
    }
  }
}

TEST(BiquadCheck, RangeRulesAndVerdicts) {
  struct Case {
    const char* what;
    BiquadSpec spec;
    std::uint32_t rate;
    std::uint8_t issue;
  } cases[] = {
      {"low-pass 1 kHz", {1000, 0.7071, 0, BiquadShape::LowPass}, 705600, kNoIssue},
      {"cutoff at Nyquist", {352800, 0.7071, 0, BiquadShape::LowPass}, 705600, kCutoff},
      {"cutoff just below Nyquist", {352799, 0.7071, 0, BiquadShape::LowPass}, 705600, kNoIssue},
      {"cutoff at Nyquist of 768k", {384000, 0.7071, 0, BiquadShape::HighPass}, 768000, kCutoff},
      {"cutoff 0", {0, 0.7071, 0, BiquadShape::LowPass}, 705600, kCutoff},
      {"cutoff negative", {-10, 0.7071, 0, BiquadShape::LowPass}, 705600, kCutoff},
      {"cutoff NaN", {kNaN, 0.7071, 0, BiquadShape::LowPass}, 705600, kCutoff},
      {"cutoff infinite", {kInf, 0.7071, 0, BiquadShape::LowPass}, 705600, kCutoff},
      {"rate 0", {1000, 0.7071, 0, BiquadShape::LowPass}, 0, kCutoff},
      {"Q 0.05", {1000, 0.05, 0, BiquadShape::LowPass}, 705600, kNoIssue},
      {"Q 40 resonates", {1000, 40.0, 0, BiquadShape::LowPass}, 705600, kPeak},
      {"Q 0.0499", {1000, 0.0499, 0, BiquadShape::LowPass}, 705600, kQ},
      {"Q 40.01", {1000, 40.01, 0, BiquadShape::LowPass}, 705600, kQ},
      {"Q NaN", {1000, kNaN, 0, BiquadShape::Notch}, 705600, kQ},
      {"bell +24 passes the gain rule", {1000, 1.0, 24.0, BiquadShape::Bell}, 705600, kPeak},
      {"bell +24.001", {1000, 1.0, 24.001, BiquadShape::Bell}, 705600, kGain},
      {"bell -24.001", {1000, 1.0, -24.001, BiquadShape::Bell}, 705600, kGain},
      {"shelf gain NaN", {1000, 1.0, kNaN, BiquadShape::LowShelf}, 705600, kGain},
      {"low-pass gain not examined", {1000, 0.7071, 100.0, BiquadShape::LowPass}, 705600, kNoIssue},
      {"notch gain NaN not examined", {1000, 0.7071, kNaN, BiquadShape::Notch}, 768000, kNoIssue},
      {"high shelf +6 at 10 kHz", {10000, 0.7071, 6.0, BiquadShape::HighShelf}, 705600, kUltra},
      {"low shelf +6 at 100 Hz", {100, 0.7071, 6.0, BiquadShape::LowShelf}, 705600, kNoIssue},
      {"high shelf cut", {10000, 0.7071, -6.0, BiquadShape::HighShelf}, 768000, kNoIssue},
      {"bell +6 at 40 kHz", {40000, 2.0, 6.0, BiquadShape::Bell}, 768000, kUltra},
      {"high-pass resonance at 30 kHz", {30000, 2.0, 0, BiquadShape::HighPass}, 705600, kUltra},
  };
  // issue is seeded with 77 so an unwritten field fails. The returned level must equal
  // ultrasonic_db and never be NaN.
  for (const auto& c : cases) {
    BiquadReport r;
    r.issue = 77;
    const double ret = validate(r, c.spec, c.rate);
    // Unary plus promotes the uint8_t values so failures print as numbers rather than characters.
    EXPECT_EQ(+r.issue, +c.issue) << c.what;
    EXPECT_EQ(r.rate, c.rate) << c.what;
    if (std::isnan(ret)) {
      ADD_FAILURE() << c.what << ": NaN ultrasonic level";
    } else {
      EXPECT_EQ(ret, r.ultrasonic_db) << c.what;
    }
    // Codes 1–4 refuse the spec outright. Codes 5 and 6 are verdicts on a designed filter, so the
    // report keeps the designed coefficients.
    if (c.issue >= 1 && c.issue <= 4) {
      // Refused before the scan: the neutral set and empty levels.
      EXPECT_EQ(r.coeffs(), mirel::rt::prim::kNeutralBiquad) << c.what;
      EXPECT_EQ(r.peak_db, -kInf);
      EXPECT_EQ(r.peak_hz, 0.0);
      EXPECT_EQ(r.audible_peak_db, -kInf);
      EXPECT_EQ(r.ultrasonic_db, -kInf);
    } else {
      EXPECT_EQ(r.coeffs(), design_biquad(c.spec, c.rate).coeffs) << c.what;
    }
  }
}

TEST(BiquadCheck, ReportedLevels) {
  // Low-pass: flat at the bottom, nothing ultrasonic, m0 = m1 = 0, m2 = 1.
  BiquadReport lp = check_biquad({1000, 0.7071, 0, BiquadShape::LowPass}, 705600);
  EXPECT_NEAR(lp.peak_db, 0.0, 1e-6);
  EXPECT_LT(lp.peak_hz, 100.0);
  EXPECT_NEAR(lp.audible_peak_db, lp.peak_db, 1e-12);
  EXPECT_LT(lp.ultrasonic_db, -50.0);
  EXPECT_EQ(lp.m0, 0.0);
  EXPECT_EQ(lp.m1, 0.0);
  EXPECT_EQ(lp.m2, 1.0);
  // g is the prewarped tan(pi fc/fs). m0, m1 and m2 weight the three outputs, and a low-pass takes
  // only the m2 output.
  EXPECT_EQ(lp.g, std::tan(M_PI * 1000.0 / 705600.0));

  // Bell +24 at Q 10 peaks at its centre.
  BiquadReport bell = check_biquad({1000, 10.0, 24.0, BiquadShape::Bell}, 705600);
  EXPECT_NEAR(bell.peak_db, 24.0, 0.05);
  EXPECT_NEAR(bell.peak_hz, 1000.0, 5.0);
  EXPECT_EQ(bell.peak_db, bell.audible_peak_db);

  // A high shelf keeps rising to Nyquist, which lies past the scan: the
  // Nyquist level decides the peak and the ultrasonic level.
  BiquadReport hs = check_biquad({10000, 0.7071, 6.0, BiquadShape::HighShelf}, 705600);
  EXPECT_EQ(hs.peak_hz, 352800.0);
  // At Nyquist the shelf reaches a², and 20·log10(a²) for a 6 dB spec gives 6 dB.
  EXPECT_DOUBLE_EQ(hs.peak_db, 20.0 * std::log10(std::pow(10.0, 6.0 / 40.0) * std::pow(10.0, 6.0 / 40.0)));
  EXPECT_EQ(hs.ultrasonic_db, hs.peak_db);
  EXPECT_LT(hs.audible_peak_db, hs.peak_db);

  // A notch never rises above 0 dB.
  for (double fc : {20.0, 1000.0, 100000.0, 352000.0}) {
    BiquadReport n = check_biquad({fc, 0.7071, 0, BiquadShape::Notch}, 705600);
    EXPECT_EQ(n.issue, kNoIssue) << fc;
    EXPECT_LE(n.peak_db, 1e-9) << fc;
  }
  // A low-pass has no level at Nyquist (m0 = 0).
  EXPECT_LT(check_biquad({200000, 0.7071, 0, BiquadShape::LowPass}, 705600).peak_hz, 352800.0);
}

TEST(BiquadCheck, MagnitudeEdgesAndOnePole) {
  const BiquadCoeffs c = design_biquad({1000, 0.7071, 6.0, BiquadShape::HighShelf}, 768000).coeffs;
  // Zero and negative frequencies give the DC level |m0 + m2|. Nyquist gives |m0|. NaN and
  // infinity give 0.
  EXPECT_EQ(biquad_magnitude(c, 0.0, 768000), std::fabs(c.m0 + c.m2));
  EXPECT_EQ(biquad_magnitude(c, -5.0, 768000), std::fabs(c.m0 + c.m2));
  EXPECT_EQ(biquad_magnitude(c, 384000.0, 768000), std::fabs(c.m0));
  EXPECT_EQ(biquad_magnitude(c, kNaN, 768000), 0.0);
  EXPECT_EQ(biquad_magnitude(c, kInf, 768000), 0.0);

  const OnePoleDesign dc = design_onepole(5.0, 705600);
  EXPECT_EQ(dc.g, std::tan(M_PI * 5.0 / 705600.0));
  EXPECT_EQ(dc.issue, kNoIssue);
  // Rate 0, cutoff 0 and NaN all give code 2, the non-finite-coefficient entry checked at the end.
  EXPECT_EQ(design_onepole(5.0, 0).issue, 2);
  EXPECT_EQ(design_onepole(0.0, 705600).issue, 2);
  EXPECT_EQ(design_onepole(kNaN, 768000).issue, 2);
}

TEST(BiquadShapeNames, RoundTripInOrder) {
  const char* names[] = {"low_pass", "high_pass", "band_pass", "notch", "all_pass", "bell", "low_shelf", "high_shelf"};
  for (int i = 0; i < 8; ++i) {
    const auto s = parse_biquad_shape(names[i]);
    ASSERT_TRUE(s.has_value()) << names[i];
    EXPECT_EQ(static_cast<int>(*s), i);
    EXPECT_EQ(biquad_shape_name(*s), names[i]);
    // Enum order matches the name order. Only indices 5 to 7 (bell and both shelves) need a gain.
    EXPECT_EQ(shape_needs_gain(*s), i >= 5);
  }
  // Parsing is exact: there is no case folding, no trimming and no aliases.
  for (const char* bad : {"", "Low_pass", "lowpass", "low_pass ", "peak"}) EXPECT_FALSE(parse_biquad_shape(bad)) << bad;
}

TEST(CheckCodes, FamiliesAreParallelTables) {
  const auto families = node_code_families();
  ASSERT_EQ(families.size(), 2u);
  EXPECT_EQ(families[0], &biquad_codes());
  EXPECT_EQ(families[1], &onepole_codes());
  EXPECT_EQ(biquad_codes().size(), 7u);
  EXPECT_EQ(onepole_codes().size(), 3u);
  for (const CheckCodeFamily* f : families) {
    // The English and Japanese lists run parallel to the names, index for index.
    ASSERT_EQ(f->english.size(), f->size());
    ASSERT_EQ(f->japanese.size(), f->size());
    for (std::uint8_t i = 0; i < f->size(); ++i) {
      EXPECT_EQ(f->name(i).substr(0, f->prefix.size()), f->prefix);
      EXPECT_FALSE(f->en(i).empty());
      EXPECT_FALSE(f->ja(i).empty());
    }
    // Codes past the end, including kNoIssue, give an empty name instead of failing.
    EXPECT_TRUE(f->name(static_cast<std::uint8_t>(f->size())).empty());
    EXPECT_TRUE(f->name(kNoIssue).empty());
  }
  // The code numbers used by the check name the right entries.
  EXPECT_EQ(biquad_codes().name(kCutoff), "biquad.cutoff_out_of_range");
  EXPECT_EQ(biquad_codes().name(kUltra), "biquad.ultrasonic_boost");
  EXPECT_EQ(biquad_codes().ja(kQ), "Q が範囲外（0.05 \u301c 40）");
  EXPECT_EQ(onepole_codes().name(static_cast<std::uint8_t>(OnePoleCode::Unstable)), "onepole.unstable");
  EXPECT_EQ(onepole_codes().en(2), "The coefficients are not finite (g must be positive and finite)");
}
