/*
 * Tests that ResampleDesign's default check is exact, how FreqSpec resolves against an input rate,
 * and how to_fir turns a window choice and a stopband depth in dB into a FirWindow kind and
 * parameter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dsp/resample_design.hpp"

using namespace mirel::dsp;

// is_default compares members exactly: a depth off by 1e-6 or a NaN depth counts as changed, and
// so does a pass frequency given as of_nyquist instead of in hertz.
TEST(ResampleDesign, IsDefaultIsExact) {
  EXPECT_TRUE(ResampleDesign{}.is_default());
  struct Case {
    const char* what;
    void (*change)(ResampleDesign&);
  };
  const Case cases[] = {
      {"pass 20000.5", [](ResampleDesign& d) { d.pass_hz = FreqSpec::hz(20000.5); }},
      {"pass as of_nyquist", [](ResampleDesign& d) { d.pass_hz = FreqSpec::of_nyquist(0.9, 0); }},
      {"stop given", [](ResampleDesign& d) { d.stop_hz = FreqSpec::hz(24100); }},
      {"shape given", [](ResampleDesign& d) { d.shape = ResampleShape{ResampleShape::HighPass{20, 10}}; }},
      {"stopband 120.000001", [](ResampleDesign& d) { d.stopband_db = 120.000001; }},
      {"stopband NaN", [](ResampleDesign& d) { d.stopband_db = std::nan(""); }},
      {"window", [](ResampleDesign& d) { d.window = ResampleWindow::gaussian; }},
      {"phase", [](ResampleDesign& d) { d.phase = FirPhase::minimum; }},
      {"fixed taps", [](ResampleDesign& d) { d.taps = TapsChoice::fixed(4095); }},
  };
  for (const auto& c : cases) {
    ResampleDesign d;
    c.change(d);
    EXPECT_FALSE(d.is_default()) << c.what;
  }
}

// of_nyquist(f, plus) resolves to f times half the rate, plus plus hertz: 0.9 * 22050 = 19845, and
// 1.0 * 24000 - 2000 = 22000.
TEST(ResampleDesign, FrequencyForms) {
  EXPECT_EQ(FreqSpec::hz(18000).resolve(44100), 18000.0);
  EXPECT_DOUBLE_EQ(FreqSpec::of_nyquist(0.9, 0).resolve(44100), 19845.0);
  EXPECT_DOUBLE_EQ(FreqSpec::of_nyquist(1.0, -2000).resolve(48000), 22000.0);
}

// Kaiser beta is 0.1102 * (a - 8.7) above 50 dB, the power formula from 21 to 50 dB inclusive, and
// 0 at or below 21 dB or for NaN. The Gaussian sigma is sqrt(4.3429 / a) held between 0.05 and
// 0.5, so 1e6 dB gives 0.05, while 10 dB (about 0.66) and NaN both give 0.5. The other windows
// ignore the depth.
TEST(ResampleDesign, WindowsFollowTheStopbandDepth) {
  struct Case {
    ResampleWindow w;
    double a;
    FirWindow expect;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {ResampleWindow::kaiser, 120, FirWindow::kaiser(0.1102 * (120 - 8.7))},
      {ResampleWindow::kaiser, 50, FirWindow::kaiser(0.5842 * std::pow(29.0, 0.4) + 0.07886 * 29.0)},
      {ResampleWindow::kaiser, 21, FirWindow::kaiser(0.0)},
      {ResampleWindow::kaiser, 20.9, FirWindow::kaiser(0.0)},
      {ResampleWindow::kaiser, nan, FirWindow::kaiser(0.0)},
      {ResampleWindow::gaussian, 120, FirWindow::gaussian(std::sqrt(4.342944819032518 / 120))},
      {ResampleWindow::gaussian, 1e6, FirWindow::gaussian(0.05)},
      {ResampleWindow::gaussian, 10, FirWindow::gaussian(0.5)},
      {ResampleWindow::gaussian, nan, FirWindow::gaussian(0.5)},
      {ResampleWindow::hann, 120, FirWindow::hann()},
      {ResampleWindow::hamming, 120, FirWindow::hamming()},
      {ResampleWindow::blackman, 120, FirWindow::blackman()},
      {ResampleWindow::blackman_harris, 120, FirWindow::blackman_harris()},
  };
  for (const auto& c : cases) {
    const FirWindow got = to_fir(c.w, c.a);
    EXPECT_EQ(got.kind, c.expect.kind) << int(c.w) << " " << c.a;
    EXPECT_DOUBLE_EQ(got.param, c.expect.param) << int(c.w) << " " << c.a;
  }
  // 0.1102 * (120 - 8.7) = 12.26526, the beta that the FIR tests use for a 120 dB design.
  EXPECT_NEAR(to_fir(ResampleWindow::kaiser, 120).param, 12.26526, 1e-12);
}
