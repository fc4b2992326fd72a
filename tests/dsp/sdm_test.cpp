/*
 * Tests the sigma-delta design layer: the code and DSD rate tables, NTF design refusals and shape,
 * the reference modulator's loop identity and clamp, the spectrum helper's scaling, and the
 * validation report for refused and accepted designs. Expectations are computed independently of
 * the library where possible. ntf_magnitude evaluates the NTF from its zeros and poles on the unit
 * circle. One test re-runs the NTF as a difference equation over the modulator's own error
 * sequence, and another multiplies the pole sections back into the denominator.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "dsp/sdm.hpp"

using namespace mirel::dsp;
using cd = std::complex<double>;

namespace {

// Computes |N(e^jw) / D(e^jw)| from the stored zeros and poles, with w in radians per sample (0 is
// DC, π is Nyquist). Only the first order entries of each array are used.
double ntf_magnitude(const Ntf& ntf, double w) {
  const cd e = std::polar(1.0, w);
  cd n{1.0}, d{1.0};
  for (unsigned k = 0; k < ntf.order; ++k) {
    n *= e - ntf.zeros[k];
    d *= e - ntf.poles[k];
  }
  return std::abs(n / d);
}

// Bitwise equality of two reports, NaN fields included.
[[maybe_unused]] bool same_report(const SdmReport& a, const SdmReport& b) {
  // The doubles are compared with memcmp because NaN never equals itself under ==, so identical
  // NaN fields would fail a field-by-field comparison. The function is maybe_unused since its only
  // caller sits in a block the sanitizer build leaves out.
  const double fa[] = {a.obg_requested, a.obg_measured, a.max_pole_radius, a.inband_ntf_db, a.msa,
                       a.msa_dbfs, a.attenuation_db, a.effective_snr_db, a.out_of_band_dbfs,
                       a.imd_band_dbfs, a.idle_tone_dbfs, a.idle_tone_hz, a.idle_tone_level,
                       a.clip_fraction, a.settle_us};
  const double fb[] = {b.obg_requested, b.obg_measured, b.max_pole_radius, b.inband_ntf_db, b.msa,
                       b.msa_dbfs, b.attenuation_db, b.effective_snr_db, b.out_of_band_dbfs,
                       b.imd_band_dbfs, b.idle_tone_dbfs, b.idle_tone_hz, b.idle_tone_level,
                       b.clip_fraction, b.settle_us};
  return std::memcmp(fa, fb, sizeof fa) == 0 && a.order == b.order && a.reject == b.reject &&
         a.rate_index == b.rate_index && a.accepted == b.accepted;
}

}  // namespace

TEST(SdmCodes, FamilyAndRateNames) {
  const auto& f = sdm_codes();
  EXPECT_EQ(f.prefix, "sdm.");
  // Ten codes, indices 0 to 9. Index 10 lies past the table and gives an empty name.
  ASSERT_EQ(f.size(), 10u);
  for (std::uint8_t c = 0; c < 10; ++c) {
    EXPECT_EQ(f.name(c).substr(0, 4), "sdm.") << int(c);
    EXPECT_FALSE(f.en(c).empty());
    EXPECT_FALSE(f.ja(c).empty());
  }
  EXPECT_EQ(f.name(0), "sdm.order_out_of_range");
  EXPECT_EQ(f.name(9), "sdm.exit_rate_fixed");
  EXPECT_EQ(f.ja(1),
            "帯域外利得（OBG）が許容範囲外です。1.5 を超えると変調器が発振・不安定になり、1.0 "
            "以下ではノイズシェーピング効果が得られません");
  EXPECT_EQ(f.en(5), "Required attenuation for this design exceeds the maximum limit (12 dB)");
  EXPECT_TRUE(f.name(10).empty());

  // Indices 0 to 3 are the 44.1 kHz family and 4 to 7 the 48 kHz family; each step doubles the
  // rate.
  const struct { const char* name; std::uint32_t rate; } kRates[] = {
      {"dsd64", 2822400},       {"dsd128", 5644800},      {"dsd256", 11289600},
      {"dsd512", 22579200},     {"dsd64fs48", 3072000},   {"dsd128fs48", 6144000},
      {"dsd256fs48", 12288000}, {"dsd512fs48", 24576000},
  };
  // Each index must round-trip through rate, name, name lookup and rate lookup.
  for (std::uint8_t i = 0; i < 8; ++i) {
    EXPECT_EQ(dsd_rate(i), kRates[i].rate);
    EXPECT_EQ(dsd_rate_name(i), kRates[i].name);
    EXPECT_EQ(dsd_rate_index(kRates[i].name), i);
    EXPECT_EQ(dsd_rate_index_of(kRates[i].rate), i);
  }
  EXPECT_EQ(dsd_rate(8), 0u);
  // Name lookup is exact, so upper-case DSD64 is not found, and 176400 is no DSD rate.
  EXPECT_FALSE(dsd_rate_index("DSD64").has_value());
  EXPECT_FALSE(dsd_rate_index_of(176400).has_value());
}

TEST(SdmDesign, Refusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The bounds by example: orders 2 and 8 pass while 1 and 9 fail; OBG 1.2 and 1.5 pass while
  // 1.19, 1.51 and NaN fail.
  const struct { unsigned order; std::uint8_t index; double obg; SdmReject code; } kCases[] = {
      {1, 0, 1.5, SdmReject::order_out_of_range},
      {9, 0, 1.5, SdmReject::order_out_of_range},
      {5, 0, 1.19, SdmReject::obg_out_of_range},
      {5, 0, 1.51, SdmReject::obg_out_of_range},
      {5, 0, nan, SdmReject::obg_out_of_range},
      // No such rate: nothing to solve for.
      {5, 8, 1.5, SdmReject::obg_unreachable},
  };
  for (const auto& c : kCases) {
    auto r = design(c.order, c.index, c.obg);
    ASSERT_FALSE(r.ok()) << c.order << " " << c.obg;
    EXPECT_EQ(r.error(), c.code) << c.order << " " << c.obg;
  }
  EXPECT_TRUE(design(2, 0, 1.2).ok());
  EXPECT_TRUE(design(8, 7, 1.5).ok());
}

TEST(SdmDesign, ShapeOfDesignedNtf) {
  // 4 × 2 × 2 = 16 designs across orders, both rate families and both OBG bounds.
  for (unsigned order : {2u, 3u, 5u, 8u}) {
    for (std::uint8_t index : {std::uint8_t{0}, std::uint8_t{6}}) {
      for (double obg : {1.2, 1.5}) {
        auto r = design(order, index, obg);
        ASSERT_TRUE(r.ok());
        const Ntf& n = *r;
        SCOPED_TRACE(testing::Message() << order << "/" << int(index) << "/" << obg);
        // num and den hold order coefficients with the leading 1 left out, which the product check
        // below relies on.
        ASSERT_EQ(n.den.size(), order);
        ASSERT_EQ(n.num.size(), order);
        EXPECT_NEAR(n.obg, obg, 1e-9);
        EXPECT_LT(n.cutoff, 0.4999);
        // Noise is pushed out of the audio band: deep at DC, the peak gain
        // near Nyquist, and every pole inside the unit circle.
        EXPECT_LT(ntf_magnitude(n, 0.0), order == 2 ? 0.05 : 1e-3);
        // OBG is the NTF's magnitude at Nyquist, so the requested value must appear there.
        EXPECT_NEAR(ntf_magnitude(n, std::numbers::pi), obg, 1e-3);
        for (const cd& p : n.poles) EXPECT_LT(std::abs(p), 1.0);
        const auto c = n.feedback_coeffs();
        ASSERT_EQ(c.size(), order);
        // The feedback coefficients are den − num, element by element.
        for (unsigned k = 0; k < order; ++k) EXPECT_NEAR(c[k], n.den[k] - n.num[k], 1e-9);
        // The sections multiply back to D(z).
        std::vector<double> prod{1.0};
        // Each section is 1 + s[0] z⁻¹ + s[1] z⁻². Convolving them in turn rebuilds D(z), whose
        // coefficient k + 1 must equal den[k].
        for (const auto& s : n.pole_sections()) {
          std::vector<double> next(prod.size() + 2, 0.0);
          for (std::size_t i = 0; i < prod.size(); ++i) {
            next[i] += prod[i];
            next[i + 1] += s[0] * prod[i];
            next[i + 2] += s[1] * prod[i];
          }
          prod = next;
        }
        for (unsigned k = 0; k < order; ++k) EXPECT_NEAR(prod[k + 1], n.den[k], 1e-9);
        // (order + 1) / 2 sections: 3 for order 5, 4 for order 8.
        EXPECT_EQ(n.pole_sections().size(), (order + 1) / 2);
      }
    }
  }
}

TEST(SdmDesign, OrderThreeRootsAndSections) {
  auto r = design(3, 0, 1.5);
  ASSERT_TRUE(r.ok());
  // w = 2π × 20000 × cos(π/6) / 2822400 ≈ 0.0386 rad, about 17.3 kHz. The middle zero sits at z =
  // 1, which is DC.
  const double w = 2 * std::numbers::pi * 20000 * std::cos(std::numbers::pi / 6) / 2822400;
  EXPECT_NEAR(std::arg(r->zeros[0]), w, 1e-15);
  EXPECT_NEAR(std::abs(r->zeros[1] - 1.0), 0.0, 1e-15);
  EXPECT_NEAR(std::arg(r->zeros[2]), -w, 1e-15);
  // Pair member, real pole, pair member; sections: the pair first.
  EXPECT_NEAR(r->poles[0].imag(), -r->poles[2].imag(), 1e-12);
  EXPECT_NE(r->poles[0].imag(), 0.0);
  EXPECT_LT(std::abs(r->poles[1].imag()), 1e-12);
  // The complex pair's section comes first; the real pole p gets a first-order section with
  // s[1][1] = 0 and s[1][0] = −p.
  const auto s = r->pole_sections();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NE(s[0][1], 0.0);
  EXPECT_EQ(s[1][1], 0.0);
  EXPECT_DOUBLE_EQ(s[1][0], -r->poles[1].real());
  // The 48 kHz family's zeros span the same 20 kHz, so sit at smaller angles.
  auto r48 = design(3, 4, 1.5);
  ASSERT_TRUE(r48.ok());
  // The same frequencies at 3072000 Hz give smaller angles than at 2822400 Hz.
  EXPECT_LT(std::arg(r48->zeros[0]), std::arg(r->zeros[0]));
}

TEST(ReferenceModulator, OutputIsInputPlusShapedError) {
  auto ntf = design(5, 0, 1.5);
  ASSERT_TRUE(ntf.ok());
  // No clamp, so the loop identity below holds exactly.
  ReferenceModulator m(*ntf, std::nullopt);
  const std::size_t n = 4000;
  std::vector<double> x(n), q(n), e(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = 0.4 * std::sin(2 * std::numbers::pi * 3000.0 * double(i) / 2822400.0);
    // The loop by hand: filter output y, t = x − y, decision q = sign(t), error e = q − t fed
    // back. So q − x = e − y.
    const double y = m.filter();
    const double t = x[i] - y;
    q[i] = t > 0 ? 1.0 : -1.0;
    e[i] = q[i] - t;
    m.push_error(e[i]);
  }
  EXPECT_FALSE(m.unstable());
  // q - x must equal NTF applied to e: run NTF as a difference equation.
  std::vector<double> shaped(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double v = e[i];
    // shaped[i] = e[i] + Σ num[k−1] e[i−k] − Σ den[k−1] shaped[i−k], that is N(z)/D(z) from zero
    // state. The k ≤ i test keeps indices in range for the first samples.
    for (unsigned k = 1; k <= 5 && k <= i; ++k) v += ntf->num[k - 1] * e[i - k] - ntf->den[k - 1] * shaped[i - k];
    shaped[i] = v;
  }
  for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(q[i] - x[i], shaped[i], 1e-6) << i;
}

TEST(ReferenceModulator, ClampBoundsTheLoopAndInstabilityIsSticky) {
  auto ntf = design(8, 0, 1.5);
  ASSERT_TRUE(ntf.ok());
  // Clamp level by order: 2 and 3 give 2, 4 gives 3, 7 gives 6, 8 gives 8.
  const double level = sdm_clamp_level(8);
  EXPECT_EQ(level, 8.0);
  EXPECT_EQ(sdm_clamp_level(2), 2.0);
  EXPECT_EQ(sdm_clamp_level(3), 2.0);
  EXPECT_EQ(sdm_clamp_level(4), 3.0);
  EXPECT_EQ(sdm_clamp_level(7), 6.0);

  // The same NTF and input go to both loops. One runs free through step; the other is clamped and
  // stepped by hand so its filter output can be watched.
  ReferenceModulator free_run(*ntf, std::nullopt), clamped(*ntf, level);
  double worst = 0;
  for (int i = 0; i < 20000; ++i) {
    // 1.5 times full scale at 1 kHz, enough to make the unclamped order-8 loop unstable.
    const double x = 1.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / 2822400.0);
    free_run.step(x);
    const double y = clamped.filter();
    // worst is the largest filter output magnitude, which the clamp must hold at or below its
    // level.
    worst = std::max(worst, std::abs(y));
    const double t = x - y;
    clamped.push_error((t > 0 ? 1.0 : -1.0) - t);
  }
  EXPECT_TRUE(free_run.unstable());
  EXPECT_GT(clamped.clamp_count(), 0u);
  EXPECT_LE(worst, level);
}

TEST(SdmSpectrum, SineOnABinShowsHalfItsSquaredAmplitude) {
  const std::size_t n = kNoiseWindowSamples;
  std::vector<double> x(n);
  // Exactly 93 cycles in the window puts the tone on bin 93. Amplitude 0.5 gives mean square 0.5²
  // / 2 = 0.125, which the power bin must match.
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.5 * std::sin(2 * std::numbers::pi * 93.0 * double(i) / double(n));
  const auto s = spectrum_of(x, 2822400);
  ASSERT_EQ(s.power.size(), n / 2 + 1);
  EXPECT_NEAR(s.power[93], 0.125, 1e-9);
  // The equivalent noise bandwidth is 1.5 bins, and a bin spans 2822400 / n Hz.
  EXPECT_NEAR(s.enbw, 1.5, 1e-9);
  EXPECT_DOUBLE_EQ(s.bin_hz, 2822400.0 / double(n));
  // A 100-sample input yields an empty spectrum.
  EXPECT_TRUE(spectrum_of(std::vector<double>(100), 2822400).power.empty());
}

TEST(SdmValidate, RefusedDesignsGiveCodeAndNaN) {
  const struct { unsigned order; double obg; SdmReject code; } kCases[] = {
      {9, 1.5, SdmReject::order_out_of_range},
      {5, 1.6, SdmReject::obg_out_of_range},
  };
  for (const auto& c : kCases) {
    // Rate index 2 is 11289600 Hz. A refused design still reports its fixed window sizes and the
    // request, while every measurement is NaN.
    const SdmReport r = validate(c.order, 2, c.obg);
    EXPECT_EQ(r.reject, c.code);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.msa_window_samples, 1000000u);
    EXPECT_EQ(r.noise_window_samples, 262144u);
    EXPECT_EQ(r.settle_samples, 16384u);
    EXPECT_EQ(r.idle_levels, 13u);
    EXPECT_EQ(r.order, c.order);
    EXPECT_EQ(r.obg_requested, c.obg);
    EXPECT_EQ(r.rate_index, 2);
    for (double f : {r.obg_measured, r.max_pole_radius, r.inband_ntf_db, r.msa, r.msa_dbfs,
                     r.attenuation_db, r.effective_snr_db, r.out_of_band_dbfs, r.imd_band_dbfs,
                     r.idle_tone_dbfs, r.idle_tone_hz, r.idle_tone_level, r.clip_fraction, r.settle_us})
      EXPECT_TRUE(std::isnan(f));
  }
}

TEST(SdmValidate, MultitoneAndSearchAreReproducible) {
  // Two calls must give bit-identical buffers, peak-normalised to exactly 1.0.
  const auto a = msa_stimulus(MsaStimulus::multitone, 2822400, 20000);
  const auto b = msa_stimulus(MsaStimulus::multitone, 2822400, 20000);
  ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);
  double peak = 0;
  for (double v : a) peak = std::max(peak, std::abs(v));
  EXPECT_DOUBLE_EQ(peak, 1.0);

  auto ntf = design(8, 0, 1.5);
  ASSERT_TRUE(ntf.ok());
  // The search uses a 1 kHz tone over 100000 samples. Its result lies strictly between 0 and the
  // ceiling and repeats exactly.
  const double m1 = max_stable_amplitude(*ntf, 0, MsaStimulus::tone_1k, 100000);
  EXPECT_GT(m1, 0.0);
  EXPECT_LT(m1, kMsaCeiling);
  EXPECT_EQ(m1, max_stable_amplitude(*ntf, 0, MsaStimulus::tone_1k, 100000));
}

#ifndef MIREL_SANITIZE_BUILD
// A full validation is seconds of work under the sanitizers; the normal build
// checks it end to end.
TEST(SdmValidate, FullReportIsPlausibleAndRepeatable) {
  // Order 5 at 2822400 Hz with OBG 1.5, the design the path tests also use.
  const SdmReport r = validate(5, 0, 1.5);
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.reject, SdmReject::none);
  EXPECT_NEAR(r.obg_measured, 1.5, 1e-9);
  EXPECT_GT(r.msa, 0.3);
  EXPECT_LE(r.msa, kMsaCeiling);
  EXPECT_NEAR(r.msa_dbfs, 20 * std::log10(r.msa), 1e-12);
  // Attenuation is the MSA in dBFS less 0.9 dB, capped at 0. For example, an MSA of 0.7 gives
  // −3.10 − 0.9 = −4.00 dB.
  EXPECT_NEAR(r.attenuation_db, std::min(r.msa_dbfs - 0.9, 0.0), 1e-12);
  EXPECT_GT(r.effective_snr_db, 100.0);
  EXPECT_LT(r.inband_ntf_db, -60.0);
  EXPECT_LT(r.max_pole_radius, 1.0);
  EXPECT_GT(r.settle_us, 0.0);
  EXPECT_GE(r.clip_fraction, 0.0);
  EXPECT_LT(r.out_of_band_dbfs, 10.0);
  EXPECT_LT(r.imd_band_dbfs, r.out_of_band_dbfs);
  EXPECT_LE(r.idle_tone_hz, 20000.0);
  // A second full run must match bit for bit, NaN fields included.
  EXPECT_TRUE(same_report(r, validate(5, 0, 1.5)));
}
#endif
