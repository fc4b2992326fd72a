#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/resample.hpp"
#include "rt/fft.hpp"

using namespace mirel::dsp;

namespace {

constexpr StageSpec kEntry44{16, 44100, 44100, 705600};
constexpr StageSpec kEntry48{16, 48000, 48000, 768000};
// Exit from 705.6 kHz down to 88.2 kHz (entry 44.1 kHz).
constexpr StageSpec kExitDown{8, 44100, 88200, 705600};

ResampleCode code_of(const ResampleDesign& d, const StageSpec& s, StageKind k) {
  auto r = design_stage(d, s, k);
  EXPECT_FALSE(r.ok());
  return r.ok() ? ResampleCode{255} : r.error();
}

// Worst level relative to `gain`, in dB, over [lo, hi] on a fine grid.
double worst_db(const std::vector<double>& taps, double rate, double gain, double lo, double hi) {
  const std::size_t p = 1 << 18;
  mirel::rt::RealFft<double> fft(p);
  auto spec = fft.forward(std::span<const double>(taps));
  double worst = 0;
  for (std::size_t k = 0; k < spec.size(); ++k) {
    const double f = double(k) * rate / double(p);
    if (f >= lo && f <= hi) worst = std::max(worst, std::abs(spec[k]));
  }
  return 20 * std::log10(worst / gain);
}


// |H(f)| by a plain direct sum of the taps, independent of the library.
double direct_mag(const std::vector<double>& taps, double rate, double f) {
  const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * f / rate);
  std::complex<double> acc = 0, zn = 1;
  for (std::size_t n = 0; n < taps.size(); ++n) {
    if (n % 256 == 0) zn = std::polar(1.0, -2.0 * std::numbers::pi * f * double(n) / rate);
    acc += taps[n] * zn;
    zn *= z;
  }
  return std::abs(acc);
}

// The true worst stop-band level relative to `gain`, in dB: a direct sum at
// 64 points per lobe over the first 60 lobes past the edge (where the worst
// usually sits), and a transform of 32 points per lobe over the rest.
double dense_worst_db(const std::vector<double>& taps, double rate, double gain, double stop) {
  const double lobe = rate / double(taps.size());
  double worst = 0;
  for (double f = stop; f <= std::min(stop + 60 * lobe, rate / 2); f += lobe / 64)
    worst = std::max(worst, direct_mag(taps, rate, f));
  std::size_t p = 1;
  while (p < 32 * taps.size()) p <<= 1;
  mirel::rt::RealFft<double> fft(p);
  auto spec = fft.forward(std::span<const double>(taps));
  for (std::size_t k = 0; k < spec.size(); ++k)
    if (double(k) * rate / double(p) >= stop) worst = std::max(worst, std::abs(spec[k]));
  return 20 * std::log10(worst / gain);
}
}  // namespace

TEST(DesignStage, DefaultEntryStages) {
  struct Case {
    StageSpec spec;
    std::size_t n;
    std::uint32_t latency;
    double stop;
  };
  for (const Case& c : {Case{kEntry44, 1345, 672, 24100}, Case{kEntry48, 769, 384, 28000}}) {
    SCOPED_TRACE(c.spec.low);
    auto r = design_stage(ResampleDesign{}, c.spec, kEntryStage);
    ASSERT_TRUE(r.ok()) << int(r.error());
    const StageKernel& k = *r;
    EXPECT_EQ(k.taps.size(), c.n);
    EXPECT_EQ(k.latency, c.latency);
    EXPECT_EQ(k.latency % 16, 0u);
    EXPECT_EQ(k.pass_hz, 20000.0);
    EXPECT_EQ(k.stop_hz, c.stop);
    EXPECT_EQ(k.gain, 16.0);
    EXPECT_EQ(k.reference_hz, 0.0);
    ASSERT_EQ(k.bands.size(), 1u);
    EXPECT_EQ(k.bands[0], Band(0.0, (20000 + c.stop) / 2));
    EXPECT_EQ(k.phase, FirPhase::linear);
    EXPECT_FALSE(k.decimating);
    EXPECT_EQ(k.spec, c.spec);
    EXPECT_NEAR(accurate_sum(k.taps), 16.0, 16e-9);
    for (std::size_t i = 0; i < k.taps.size(); ++i) ASSERT_EQ(k.taps[i], k.taps[k.taps.size() - 1 - i]);
    // The reported leak is the measured one, and the stopband reaches
    // close to the requested 120 dB.
    const double measured = worst_db(k.taps, c.spec.high, 16.0, c.stop, c.spec.high / 2.0);
    EXPECT_LE(k.image_leak_db, -80.0);
    EXPECT_NEAR(k.image_leak_db, measured, 0.5);
    EXPECT_LE(measured, -118.0);
  }
}

TEST(DesignStage, TapSolving) {
  ResampleDesign d;
  // 112 / (14.357... x 4100 / 705600) = 1342.5 -> 1343 + 1 = 1344, made odd.
  EXPECT_EQ(solve_taps(d, 705600, 4100), 1345u);
  d.phase = FirPhase::minimum;
  EXPECT_EQ(solve_taps(d, 705600, 4100), 1344u);
  d.phase = FirPhase::linear;
  d.window = ResampleWindow::hann;
  EXPECT_EQ(solve_taps(d, 705600, 4100), 535u);  // ceil(3.1 x 705600 / 4100) = 534
  // Degenerate widths saturate at the cap, which stays even.
  EXPECT_EQ(solve_taps(d, 705600, 0), 1u << 20);
  EXPECT_EQ(solve_taps(d, 705600, 1e-9), 1u << 20);
  EXPECT_EQ(solve_taps(d, 705600, std::nan("")), 1u << 20);
  d.window = ResampleWindow::kaiser;
  d.stopband_db = std::nan("");
  EXPECT_EQ(solve_taps(d, 705600, 4100), 1u << 20);
  // A shallow design needs very few taps; never fewer than one.
  d.stopband_db = 0;
  EXPECT_EQ(solve_taps(d, 705600, 300000), 3u);

  struct Align {
    std::uint64_t n, factor, taps;
    std::uint32_t latency;
  };
  for (const Align& a : {Align{1345, 16, 1345, 672}, Align{751, 16, 769, 384}, Align{1, 16, 1, 0},
                         Align{3, 16, 33, 16}, Align{1048545, 16, 1048545, 524272}}) {
    auto r = align_taps(a.n, a.factor, FirPhase::linear);
    ASSERT_TRUE(r.ok()) << a.n;
    EXPECT_EQ(r->taps, a.taps) << a.n;
    EXPECT_EQ(r->latency, a.latency) << a.n;
  }
  // Rounding up may cross the cap; huge factors must not wrap around.
  for (std::uint64_t factor : {std::uint64_t{16}, std::uint64_t{1} << 33, ~std::uint64_t{0}}) {
    auto r = align_taps(1048575, factor, FirPhase::linear);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ResampleCode::taps_out_of_range);
  }
  auto m = align_taps(4096, 16, FirPhase::minimum);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->taps, 4096u);
  EXPECT_EQ(m->latency, 0u);
}

TEST(DesignStage, EachRefusalCode) {
  using C = ResampleCode;
  ResampleDesign d;
  // Rates.
  EXPECT_EQ(code_of(d, {16, 44100, 44100, 705601}, kEntryStage), C::rates_invalid);
  EXPECT_EQ(code_of(d, {16, 0, 44100, 705600}, kEntryStage), C::rates_invalid);
  EXPECT_EQ(code_of(d, {0, 44100, 44100, 0}, kEntryStage), C::rates_invalid);
  // factor x low wraps to exactly `high` without overflow checking.
  EXPECT_EQ(code_of(d, {(std::uint64_t{1} << 63) + 8, 44100, 2, 16}, kEntryStage), C::rates_invalid);

  // Pass edge at or above low / 2; no usable number.
  ResampleDesign wide;
  wide.pass_hz = FreqSpec::hz(24000);
  EXPECT_EQ(code_of(wide, kEntry48, kEntryStage), C::no_transition_band);
  wide.pass_hz = FreqSpec::of_nyquist(1.0, 0);
  EXPECT_EQ(code_of(wide, kEntry48, kEntryStage), C::no_transition_band);
  wide.pass_hz = FreqSpec::hz(std::nan(""));
  EXPECT_EQ(code_of(wide, kEntry48, kEntryStage), C::no_transition_band);
  wide.pass_hz = FreqSpec::hz(-1);
  EXPECT_EQ(code_of(wide, kEntry48, kEntryStage), C::no_transition_band);
  ResampleDesign deep;
  deep.stopband_db = std::numeric_limits<double>::infinity();
  EXPECT_EQ(code_of(deep, kEntry48, kEntryStage), C::no_transition_band);

  // Explicit stop edge: too high for kinds 0 and 4, ignored by 1 to 3;
  // at or below the pass edge refused.
  ResampleDesign high_stop;
  high_stop.stop_hz = FreqSpec::hz(28001);
  EXPECT_EQ(code_of(high_stop, kEntry48, kEntryStage), C::stopband_too_high);
  EXPECT_EQ(code_of(high_stop, kEntry48, kFamilyConversion), C::stopband_too_high);
  EXPECT_EQ(code_of(high_stop, kEntry48, 77), C::stopband_too_high);
  for (StageKind k : {kExitDecimate, kExitInterpolate, kDsdInterpolate}) {
    auto r = design_stage(high_stop, kEntry48, k);
    ASSERT_TRUE(r.ok()) << int(k);
    EXPECT_EQ(r->stop_hz, 28000.0);
  }
  high_stop.stop_hz = FreqSpec::hz(20000);
  EXPECT_EQ(code_of(high_stop, kEntry48, kEntryStage), C::no_transition_band);
  high_stop.stop_hz = FreqSpec::hz(std::numeric_limits<double>::infinity());
  EXPECT_EQ(code_of(high_stop, kEntry48, kEntryStage), C::no_transition_band);

  // Shapes out of range on an entry stage; ignored elsewhere.
  const ResampleShape bad_shapes[] = {
      {ResampleShape::HighPass{24000, 100}},  // at the cutoff (20000 + 28000) / 2
      {ResampleShape::HighPass{20, 0}},
      {ResampleShape::HighPass{0, 10}},
      {ResampleShape::BandStop{5000, 4000, 100}},
      {ResampleShape::BandStop{5000, 25000, 100}},
      {ResampleShape::BandStop{5000, 6000, std::nan("")}},
  };
  for (const auto& s : bad_shapes) {
    ResampleDesign shaped;
    shaped.shape = s;
    EXPECT_EQ(code_of(shaped, kEntry48, kEntryStage), C::shape_out_of_range);
    EXPECT_TRUE(design_stage(shaped, kEntry48, kExitInterpolate).ok());
  }

  // Fixed tap counts, compared at full width.
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1048577}, ~std::uint64_t{0},
                          (std::uint64_t{1} << 32) + 1345}) {
    ResampleDesign fixed;
    fixed.taps = TapsChoice::fixed(n);
    EXPECT_EQ(code_of(fixed, kEntry44, kEntryStage), C::taps_out_of_range) << n;
  }
  ResampleDesign even;
  even.taps = TapsChoice::fixed(4096);
  EXPECT_EQ(code_of(even, kEntry44, kEntryStage), C::taps_not_odd);
  // Rounding the half-length up to the factor crosses the cap.
  even.taps = TapsChoice::fixed(1048575);
  EXPECT_EQ(code_of(even, kEntry44, kEntryStage), C::taps_out_of_range);

  // A factor of 1 puts the cutoff on the Nyquist frequency of the kernel.
  EXPECT_EQ(code_of(d, {1, 48000, 48000, 48000}, kExitInterpolate), C::design_failed);

  // A weak window cannot reach -80 dB.
  ResampleDesign weak;
  weak.window = ResampleWindow::hann;
  EXPECT_EQ(code_of(weak, kEntry44, kEntryStage), C::image_leak);
}

TEST(CheckKernel, Refusals) {
  using C = ResampleCode;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto code = [](std::vector<double> taps, FirPhase phase, double target, double ref, double stop) {
    auto r = check_kernel(taps, 48000, phase, target, ref, stop);
    return r.ok() ? ResampleCode{255} : r.error();
  };
  EXPECT_EQ(code({}, FirPhase::linear, 1, 0, 20000), C::taps_out_of_range);
  EXPECT_EQ(code({0.5, nan, 0.5}, FirPhase::linear, 1, 0, 20000), C::not_finite);
  EXPECT_EQ(code({0.25, 0.5, 0.25 + 1e-9}, FirPhase::linear, 1, 0, 20000), C::phase_mismatch);
  EXPECT_EQ(code({0.25, 0.5, 0.25}, FirPhase::minimum, 1, 0, 20000), C::phase_mismatch);
  EXPECT_EQ(code({0, 0, 0, 0}, FirPhase::minimum, 1, 0, 20000), C::phase_mismatch);
  EXPECT_EQ(code({0.25, 0.5, 0.25}, FirPhase::linear, 1 + 2e-9, 0, 20000), C::gain_not_unity);
  EXPECT_EQ(code({0.25, 0.5, 0.25}, FirPhase::linear, 1, 0, 24000), C::no_transition_band);
  EXPECT_EQ(code({0.25, 0.5, 0.25}, FirPhase::linear, 1, 0, 20000), C::image_leak);
  // Symmetry is judged relative to the peak: an asymmetry below
  // peak x 1e-12 still counts as symmetric (and the check goes on).
  const double peak = 1e6;
  std::vector<double> nearly{1, peak, 1 + 1e-7};
  auto r = check_kernel(nearly, 48000, FirPhase::linear, peak + 2, 0, 20000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), C::image_leak);
}

TEST(DesignStage, KindsAndGains) {
  // Decimation sums to 1; interpolation (and unknown kinds) to the factor.
  struct Case {
    StageKind kind;
    double gain;
    bool decimating;
  };
  for (const Case& c : {Case{kExitDecimate, 1.0, true}, Case{kExitInterpolate, 8.0, false},
                        Case{kDsdInterpolate, 8.0, false}, Case{kFamilyConversion, 8.0, false},
                        Case{200, 8.0, false}}) {
    auto r = design_stage(ResampleDesign{}, kExitDown, c.kind);
    ASSERT_TRUE(r.ok()) << int(c.kind);
    EXPECT_EQ(r->gain, c.gain);
    EXPECT_EQ(r->decimating, c.decimating);
    EXPECT_NEAR(accurate_sum(r->taps), c.gain, c.gain * 1e-9);
    EXPECT_EQ(r->stop_hz, 88200 - 20000.0);
    EXPECT_EQ(r->latency % 8, 0u);
  }
  // Fixed taps and shapes belong to entry stages only.
  ResampleDesign fixed;
  fixed.taps = TapsChoice::fixed(4097);
  auto entry = design_stage(fixed, kEntry44, kEntryStage);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->taps.size(), 4097u);
  EXPECT_EQ(entry->latency, 2048u);
  auto conv = design_stage(fixed, kEntry44, kFamilyConversion);
  ASSERT_TRUE(conv.ok());
  EXPECT_EQ(conv->taps.size(), 1345u);
}

TEST(DesignStage, ShapedEntryStages) {
  // Band-stop: two bands, normalised at DC.
  ResampleDesign bs;
  bs.shape = ResampleShape{ResampleShape::BandStop{1000, 3000, 500}};
  auto a = design_stage(bs, kEntry48, kEntryStage);
  ASSERT_TRUE(a.ok()) << int(a.error());
  ASSERT_EQ(a->bands.size(), 2u);
  EXPECT_EQ(a->bands[0], Band(0, 1000));
  EXPECT_EQ(a->bands[1], Band(3000, 24000));
  EXPECT_EQ(a->reference_hz, 0.0);
  EXPECT_NEAR(accurate_sum(a->taps), 16.0, 16e-9);
  // The narrower shape transition sets the length: 112 / (14.357 x 500 / 768000).
  EXPECT_GT(a->taps.size(), 11000u);
  EXPECT_LT(gain_at(a->taps, 768000, 2000) / 16.0, 1e-4);

  // High-pass: normalised at the midpoint of its single band.
  ResampleDesign hp;
  hp.shape = ResampleShape{ResampleShape::HighPass{2000, 1000}};
  auto b = design_stage(hp, kEntry48, kEntryStage);
  ASSERT_TRUE(b.ok()) << int(b.error());
  EXPECT_EQ(b->reference_hz, 13000.0);
  EXPECT_NEAR(gain_at(b->taps, 768000, 13000), 16.0, 16e-9);
  EXPECT_LT(gain_at(b->taps, 768000, 0) / 16.0, 1e-5);
}

TEST(DesignStage, MinimumPhaseStages) {
  ResampleDesign d;
  d.phase = FirPhase::minimum;
  auto r = design_stage(d, kEntry44, kEntryStage);
  ASSERT_TRUE(r.ok()) << int(r.error());
  EXPECT_EQ(r->latency, 0u);
  EXPECT_EQ(r->taps.size(), 1344u);  // even counts are fine without a centre
  EXPECT_EQ(r->phase, FirPhase::minimum);
  EXPECT_NEAR(accurate_sum(r->taps), 16.0, 16e-9);
  EXPECT_LE(r->image_leak_db, -80.0);
  // A fixed even count passes unchanged.
  d.taps = TapsChoice::fixed(4096);
  auto f = design_stage(d, kEntry44, kEntryStage);
  ASSERT_TRUE(f.ok()) << int(f.error());
  EXPECT_EQ(f->taps.size(), 4096u);
  // A single tap has no symmetry to judge but leaks far above -80 dB.
  d.taps = TapsChoice::fixed(1);
  EXPECT_EQ(code_of(d, kEntry44, kEntryStage), ResampleCode::image_leak);
}

#ifndef MIREL_SANITIZE_BUILD
// The longest kernel the factor allows: its gain has to hold to 1e-9 across
// a million taps.
TEST(DesignStage, LongestLinearKernelKeepsItsGain) {
  ResampleDesign d;
  d.taps = TapsChoice::fixed(1048545);
  auto r = design_stage(d, kEntry44, kEntryStage);
  ASSERT_TRUE(r.ok()) << int(r.error());
  EXPECT_EQ(r->taps.size(), 1048545u);
  EXPECT_EQ(r->latency, 524272u);
  EXPECT_NEAR(accurate_sum(r->taps), 16.0, 16e-9);
}
#endif

TEST(ResampleCodes, TablesAreComplete) {
  const CheckCodeFamily& f = resample_codes();
  EXPECT_EQ(f.prefix, "resample.");
  ASSERT_EQ(f.size(), kResampleCodeCount);
  ASSERT_EQ(f.english.size(), kResampleCodeCount);
  ASSERT_EQ(f.japanese.size(), kResampleCodeCount);
  EXPECT_EQ(f.name(std::uint8_t(ResampleCode::no_transition_band)), "resample.no_transition_band");
  EXPECT_EQ(f.name(std::uint8_t(ResampleCode::image_leak)), "resample.image_leak");
  EXPECT_EQ(f.name(std::uint8_t(ResampleCode::shape_out_of_range)), "resample.shape_out_of_range");
  EXPECT_EQ(f.en(std::uint8_t(ResampleCode::stopband_too_high)),
            "Stopband edge is too high. It must not exceed the first image frequency (sample rate - passband)");
  EXPECT_EQ(f.ja(std::uint8_t(ResampleCode::stopband_too_high)),
            "阻止域の開始周波数が高すぎます。折り返し歪みが発生する周波数（レート − 通過帯域）以下に設定してください");
  EXPECT_EQ(f.ja(std::uint8_t(ResampleCode::gain_not_unity)), "通過帯域のゲインが目標値（0 dB）からずれています");
  EXPECT_EQ(f.name(12), "");
  for (std::uint8_t i = 0; i < kResampleCodeCount; ++i) {
    EXPECT_EQ(f.name(i).rfind("resample.", 0), 0u) << int(i);
    EXPECT_FALSE(f.en(i).empty()) << int(i);
    EXPECT_FALSE(f.ja(i).empty()) << int(i);
  }
}

// The reported leak is the kernel's true worst stop-band level, the edge
// included, not the level at the transform bins that happen to fall there.
TEST(CheckKernel, LeakIsTheTrueWorstLevel) {
  ResampleDesign family;
  family.stop_hz = FreqSpec::hz(24100);
  ResampleDesign harris;
  harris.window = ResampleWindow::blackman_harris;
  struct Case {
    const char* name;
    ResampleDesign design;
    StageSpec spec;
    StageKind kind;
  };
  const Case cases[] = {
      {"44.1k to 48k family conversion", family, {160, 44100, 44100, 7056000}, kFamilyConversion},
      {"blackman-harris entry", harris, kEntry44, kEntryStage},
      {"default entry", ResampleDesign{}, kEntry48, kEntryStage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = design_stage(c.design, c.spec, c.kind);
    ASSERT_TRUE(r.ok()) << int(r.error());
    const double truth = dense_worst_db(r->taps, double(c.spec.high), r->gain, r->stop_hz);
    EXPECT_NEAR(r->image_leak_db, truth, 0.1);
  }
}

TEST(CheckKernel, RefusesAKernelJustAboveTheLimitAtItsEdge) {
  auto r = design_stage(ResampleDesign{}, kEntry44, kEntryStage);
  ASSERT_TRUE(r.ok());
  const double rate = 705600, gain = 16;
  auto level = [&](double f) { return 20 * std::log10(direct_mag(r->taps, rate, f) / gain); };
  // The frequencies on the transition slope where the response crosses
  // -79.95 and -80.05 dB; used as stop edges, the first is a kernel 0.05 dB
  // too weak, the second one that just passes.
  auto crossing = [&](double db) {
    double lo = 20000, hi = 24100;
    for (int i = 0; i < 60; ++i) {
      const double m = (lo + hi) / 2;
      (level(m) > db ? lo : hi) = m;
    }
    return hi;
  };
  const double weak_edge = crossing(-79.95), fine_edge = crossing(-80.05);
  auto weak = check_kernel(r->taps, rate, FirPhase::linear, gain, 0, weak_edge);
  ASSERT_FALSE(weak.ok());
  EXPECT_EQ(weak.error(), ResampleCode::image_leak);
  auto fine = check_kernel(r->taps, rate, FirPhase::linear, gain, 0, fine_edge);
  ASSERT_TRUE(fine.ok()) << int(fine.error());
  EXPECT_NEAR(fine.value(), -80.05, 0.01);
}

// Minimum-phase stages keep their linear prototype's magnitude response: the
// same stop-band depth and a pass band flat to a thousandth of a dB.
TEST(DesignStage, MinimumPhaseKeepsThePrototypeMagnitude) {
  struct Case {
    const char* name;
    StageSpec spec;
    StageKind kind;
  };
  const Case cases[] = {
      {"44.1k entry", kEntry44, kEntryStage},
      {"768k to 48k exit", {16, 48000, 48000, 768000}, kExitDecimate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResampleDesign d;
    d.phase = FirPhase::minimum;
    auto mp = design_stage(d, c.spec, c.kind);
    ASSERT_TRUE(mp.ok()) << int(mp.error());
    const double rate = double(c.spec.high);
    // The prototype: the same windowed sinc, linear phase, at the same length.
    auto lin = design_bands(c.spec.high, mp->taps.size(), mp->bands, to_fir(d.window, d.stopband_db),
                            FirPhase::linear);
    ASSERT_TRUE(lin.ok());
    std::vector<double> proto = *lin;
    for (double& v : proto) v *= mp->gain;

    const double mp_worst = dense_worst_db(mp->taps, rate, mp->gain, mp->stop_hz);
    const double lin_worst = dense_worst_db(proto, rate, mp->gain, mp->stop_hz);
    EXPECT_NEAR(mp_worst, lin_worst, 0.5);
    EXPECT_NEAR(mp->image_leak_db, mp_worst, 0.1);

    const std::size_t p = 1 << 18;
    mirel::rt::RealFft<double> fft(p);
    auto hm = fft.forward(std::span<const double>(mp->taps));
    auto hl = fft.forward(std::span<const double>(proto));
    double pass_err = 0;
    for (std::size_t k = 0; double(k) * rate / double(p) <= mp->pass_hz; ++k)
      pass_err = std::max(pass_err, std::fabs(20 * std::log10(std::abs(hm[k]) / std::abs(hl[k]))));
    EXPECT_LT(pass_err, 1e-3);
  }
}
