#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "prim_harness.hpp"
#include "rt/prim/harmonic.hpp"
#include "rt/prim/hysteresis.hpp"
#include "rt/prim/level.hpp"
#include "rt/prim/shaper.hpp"

using namespace mirel::rt;
using namespace mirel::rt::prim;
using mirel::test::Bus;
using mirel::test::run_node;
using mirel::test::spectrum;

namespace {
constexpr std::uint32_t kRate = 768000;
const ParamBlock kNoParams;

// One period of the reference sine sampled at half-sample offsets, the
// stimulus the waveshaper's compensation is computed on.
Bus reference_period(std::size_t n) {
  Bus b;
  b.main.resize(n);
  for (std::size_t j = 0; j < n; ++j)
    b.main[j] = kReferencePeak * std::sin((double(j) + 0.5) * (2.0 * std::numbers::pi) / double(n));
  return b;
}

ParamBlock drive_param(ParamId id, double lo, double hi) {
  return ParamBlock({{{}, "drive_db", 0.0, lo, hi, id}});
}

double db(double v) { return std::pow(10.0, v / 20.0); }
}  // namespace

// The compensation holds the reference sine at RMS 0.1 across the drive
// range; tanh adds only odd harmonics, the asymmetric curve adds h2 and DC
// (positive: its negative half is compressed more, so less negative area
// remains); at full drive tanh is nearly a square wave (h3/h1 -> 1/3).
TEST(Waveshaper, ReferenceLevelAndHarmonics) {
  struct Case {
    ShaperKind shape;
    double drive_db;
  } cases[] = {{ShaperKind::Tanh, -12}, {ShaperKind::Tanh, 0}, {ShaperKind::Tanh, 48},
               {ShaperKind::Asymmetric, -12}, {ShaperKind::Asymmetric, 12}, {ShaperKind::Asymmetric, 48}};
  const Bus in = reference_period(4096);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive_db);
    Waveshaper ws(c.drive_db, c.shape, false, 0);
    ASSERT_TRUE(ws.prepare({512, kRate, 1}).ok());
    Bus out = run_node(ws, in, 1, kRate, kNoParams);
    EXPECT_NEAR(mirel::test::ac_rms(out.main.data(), out.main.size()), 0.1, 1e-12);
    auto s = spectrum(out.main);
    if (c.shape == ShaperKind::Tanh) {
      EXPECT_NEAR(s.dc(), 0.0, 1e-13);
      EXPECT_LT(s.amp(2), 1e-13);
      EXPECT_LT(s.amp(4), 1e-13);
      if (c.drive_db == 48) {
        EXPECT_NEAR(s.amp(3) / s.amp(1), 1.0 / 3.0, 0.01);
      }
    } else {
      EXPECT_GT(s.dc(), 1e-5);
      EXPECT_GT(s.amp(2), 1e-5);
    }
  }
  // Table entries: -12 dB is entry 0, 48 dB entry 120.
  Waveshaper ws(48, ShaperKind::Tanh, false, 0);
  ASSERT_TRUE(ws.prepare({512, kRate, 2}).ok());
  ASSERT_EQ(ws.table().size(), 121u);
  EXPECT_EQ(ws.compensation_current(), ws.table()[120]);
  EXPECT_NEAR(ws.compensation_at(-12) * db(-12), 1.0, 1e-3);  // nearly linear: undoes the drive
  EXPECT_DOUBLE_EQ(ws.compensation_at(0.25), 0.5 * (ws.table()[24] + ws.table()[25]));
  EXPECT_EQ(ws.compensation_at(60), ws.table()[120]);
  EXPECT_EQ(ws.compensation_at(-30), ws.table()[0]);
}

// A live change glides frame by frame (10 ms one-pole): frame 0 already
// takes one step, all channels of a frame share it, and the drive lands
// exactly on its target. Out-of-range and NaN live values are clamped.
TEST(Waveshaper, LiveDriveGlides) {
  constexpr std::uint32_t rate = 48000;
  Waveshaper ws(0.0, ShaperKind::Tanh, true, 32);
  ASSERT_TRUE(ws.prepare({512, rate, 2}).ok());
  const double comp0 = ws.compensation_current();
  ParamBlock params = drive_param(32, -12, 48);
  params.apply({12.0, 32});

  const std::size_t frames = 48000;
  Bus in;
  in.main.assign(frames * 2, 0.1);
  Bus out = run_node(ws, in, 2, rate, params, 480);
  const double coeff = 1.0 - std::exp(-1.0 / (0.01 * rate));
  const double d1 = 1.0 + coeff * (db(12) - 1.0);
  const double c1 = comp0 + coeff * (ws.compensation_at(12) - comp0);
  EXPECT_DOUBLE_EQ(out.main[0], c1 * std::tanh(d1 * 0.1));
  for (std::size_t f = 0; f < 480; ++f) ASSERT_EQ(out.main[2 * f], out.main[2 * f + 1]);
  EXPECT_LT(out.main[0], out.main[2 * 479]);  // still moving after 10 ms
  EXPECT_EQ(ws.drive_current(), db(12));
  EXPECT_EQ(ws.compensation_current(), ws.compensation_at(12));

  struct Case {
    double live, applied;
  } cases[] = {{std::nan(""), 0.0}, {100.0, 48.0}, {-100.0, -12.0}};
  for (const auto& c : cases) {
    Waveshaper w(6.0, ShaperKind::Asymmetric, true, 32);
    ASSERT_TRUE(w.prepare({512, rate, 2}).ok());
    // A block that holds the raw value (NaN included): the node does the clamping.
    ParamBlock p({{{}, "drive_db", c.live, -1e9, 1e9, 32}});
    run_node(w, in, 2, rate, p);
    EXPECT_EQ(w.drive_db(), c.applied);
    EXPECT_EQ(w.drive_current(), db(c.applied));
  }
}

TEST(Waveshaper, StateTransferGlidesFromThePredecessor) {
  constexpr std::uint32_t rate = 48000;
  Waveshaper old_ws(24.0, ShaperKind::Tanh, false, 0), new_ws(0.0, ShaperKind::Asymmetric, false, 0);
  ASSERT_TRUE(old_ws.prepare({512, rate, 2}).ok());
  ASSERT_TRUE(new_ws.prepare({512, rate, 2}).ok());
  EXPECT_TRUE(new_ws.transfer_state_from(old_ws));
  EXPECT_EQ(new_ws.drive_current(), db(24));
  EXPECT_EQ(new_ws.compensation_current(), old_ws.compensation_current());
  EXPECT_EQ(new_ws.drive_target(), 1.0);
  EXPECT_EQ(new_ws.compensation_target(), new_ws.compensation_at(0));
  Bus in;
  in.main.assign(2 * 4, 0.05);
  run_node(new_ws, in, 2, rate, kNoParams);
  EXPECT_LT(new_ws.drive_current(), db(24));
  EXPECT_GT(new_ws.drive_current(), db(23));
  new_ws.reset();
  EXPECT_EQ(new_ws.drive_current(), 1.0);
  EXPECT_EQ(new_ws.compensation_current(), new_ws.compensation_target());
}

// Two periods of the reference sine, as the compensation table is built:
// over the second period the output AC RMS is 0.1 at both drive bounds.
TEST(Hysteresis, ReferenceLevelAtDriveBoundsAndLoopWidth) {
  Bus in;
  in.main.resize(16384);
  for (std::size_t j = 0; j < in.main.size(); ++j)
    in.main[j] = kReferencePeak * std::sin(2.0 * std::numbers::pi * double(j) / 8192.0);
  for (double drive : {0.0, 48.0}) {
    for (double width : {0.0, 1.0}) {
      SCOPED_TRACE(testing::Message() << drive << " dB, width " << width);
      Hysteresis h(drive, width, Hysteresis::loop_k(width), false, 0);
      ASSERT_TRUE(h.prepare({512, kRate, 1}).ok());
      Bus out = run_node(h, in, 1, kRate, kNoParams);
      EXPECT_NEAR(mirel::test::ac_rms(out.main.data() + 8192, 8192), 0.1, 1e-9);
    }
  }

  Hysteresis narrow(12, 0, Hysteresis::loop_k(0), false, 0), wide(12, 1, Hysteresis::loop_k(1), false, 0);
  EXPECT_EQ(wide.k(), 1e-4 + 0.04242640687119285);
  ASSERT_TRUE(narrow.prepare({512, kRate, 1}).ok());
  ASSERT_TRUE(wide.prepare({512, kRate, 1}).ok());
  ASSERT_EQ(narrow.table().size(), 49u);
  EXPECT_NE(narrow.table(), wide.table());

  // Memory: at the same input value the output differs between the rising
  // and the falling part of the cycle, more so for the wider loop.
  auto loop_gap = [&](Hysteresis& h) {
    Bus out = run_node(h, in, 1, kRate, kNoParams);
    const std::size_t rising = 8192 + 512, falling = 8192 + 4096 - 512;  // same sin value
    EXPECT_NEAR(in.main[rising], in.main[falling], 1e-15);
    return std::fabs(out.main[rising] - out.main[falling]);
  };
  const double gap_narrow = loop_gap(narrow), gap_wide = loop_gap(wide);
  EXPECT_GT(gap_narrow, 0.0);
  EXPECT_GT(gap_wide, 2.0 * gap_narrow);
}

TEST(Hysteresis, ConstantSilenceAndNonFiniteInput) {
  Hysteresis h(12, 0.5, Hysteresis::loop_k(0.5), false, 0);
  ASSERT_TRUE(h.prepare({512, kRate, 2}).ok());
  // Constant input: the magnetisation moves on the first sample only.
  Bus in;
  in.main.assign(2 * 64, 0.08);
  Bus out = run_node(h, in, 2, kRate, kNoParams);
  EXPECT_NE(out.main[0], 0.0);
  for (std::size_t i = 2; i < out.main.size(); ++i) ASSERT_EQ(out.main[i], out.main[i % 2]);

  // Silence from a demagnetised state stays exactly 0 (the series form
  // covers the field near 0, where the closed form divides by zero).
  h.reset();
  in.main.assign(2 * 64, 0.0);
  out = run_node(h, in, 2, kRate, kNoParams);
  for (double v : out.main) ASSERT_EQ(v, 0.0);

  // The closed form and the series meet at |xe| = 0.001.
  double l_in, s_in, l_out, s_out;
  Hysteresis::langevin(0.000999999, l_in, s_in);
  Hysteresis::langevin(0.001000001, l_out, s_out);
  EXPECT_NEAR(l_in, l_out, 1e-9);
  EXPECT_NEAR(s_in, s_out, 1e-8);
  Hysteresis::langevin(-0.5, l_out, s_out);
  EXPECT_NEAR(l_out, 1.0 / std::tanh(-0.5) + 2.0, 1e-15);

  // A NaN or infinite sample must not leave a channel stuck.
  h.reset();
  in.main = mirel::test::sine(2 * 4096, 8, kReferencePeak);
  in.main[100] = std::nan("");
  in.main[301] = INFINITY;
  out = run_node(h, in, 2, kRate, kNoParams);
  for (std::size_t i = 310; i < out.main.size(); ++i) ASSERT_TRUE(std::isfinite(out.main[i])) << i;
  for (const auto& s : h.states()) EXPECT_TRUE(std::isfinite(s.m) && std::isfinite(s.h_prev));
}

TEST(Hysteresis, LiveDriveStateTransferAndReset) {
  constexpr std::uint32_t rate = 48000;
  struct Case {
    double live, applied;
  } cases[] = {{std::nan(""), 0.0}, {-5.0, 0.0}, {100.0, 48.0}, {30.0, 30.0}};
  Bus in;
  in.main = mirel::test::sine(2 * 20000, 40, 0.1);
  for (const auto& c : cases) {
    Hysteresis h(6.0, 0.3, Hysteresis::loop_k(0.3), true, 16);
    ASSERT_TRUE(h.prepare({512, rate, 2}).ok());
    ParamBlock p({{{}, "drive_db", c.live, -1e9, 1e9, 16}});
    run_node(h, in, 2, rate, p);
    EXPECT_EQ(h.drive_db(), c.applied);
    EXPECT_EQ(h.drive_current(), db(c.applied));
    EXPECT_EQ(h.compensation_current(), h.compensation_at(c.applied));
  }

  Hysteresis a(6, 0.3, Hysteresis::loop_k(0.3), false, 0), b(18, 0.3, Hysteresis::loop_k(0.3), false, 0),
      mono(6, 0.3, Hysteresis::loop_k(0.3), false, 0);
  ASSERT_TRUE(a.prepare({512, rate, 2}).ok());
  ASSERT_TRUE(b.prepare({512, rate, 2}).ok());
  ASSERT_TRUE(mono.prepare({512, rate, 1}).ok());
  run_node(a, in, 2, rate, kNoParams);
  EXPECT_FALSE(mono.transfer_state_from(a));
  EXPECT_TRUE(b.transfer_state_from(a));
  EXPECT_EQ(b.states()[0].m, a.states()[0].m);
  EXPECT_EQ(b.states()[1].h_prev, a.states()[1].h_prev);
  EXPECT_EQ(b.drive_current(), db(6));
  EXPECT_EQ(b.drive_target(), db(18));
  b.reset();
  EXPECT_EQ(b.states()[0].m, 0.0);
  EXPECT_EQ(b.drive_current(), db(18));
}

// A reference sine through the harmonic shaper: each percentage gives that
// harmonic at exactly that share of the fundamental, the fundamental itself
// is untouched, and h2 adds DC of the same size (h4 removes it).
TEST(HarmonicShaper, ReferenceSineHarmonicLevels) {
  struct Case {
    double h2, h3, h4, h5;
    double dc;
  } cases[] = {
      {10, 0, 0, 0, 0.01414213562373095},
      {0, 5, 0, 0, 0.0},
      {0, 0, 10, 0, -0.01414213562373095},
      {0, 0, 0, 20, 0.0},
      {20, 20, 20, 20, 0.0},
      {0, 0, 0, 0, 0.0},
  };
  const std::size_t n = 8192, k = 11;
  Bus in;
  in.main = mirel::test::sine(n, k, kReferencePeak);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.h2 << "/" << c.h3 << "/" << c.h4 << "/" << c.h5);
    HarmonicShaper hs(c.h2, c.h3, c.h4, c.h5);
    ASSERT_TRUE(hs.prepare({512, kRate, 1}).ok());
    Bus out = run_node(hs, in, 1, kRate, kNoParams);
    auto s = spectrum(out.main);
    EXPECT_NEAR(s.amp(k), kReferencePeak, 1e-12);
    const double pct[] = {c.h2, c.h3, c.h4, c.h5};
    for (int h = 2; h <= 5; ++h) EXPECT_NEAR(s.amp(h * k), pct[h - 2] / 100.0 * kReferencePeak, 1e-12) << h;
    EXPECT_NEAR(s.dc(), c.dc, 1e-12);
    EXPECT_LT(s.amp(6 * k), 1e-12);
    if (c.h2 + c.h3 + c.h4 + c.h5 == 0) {
      EXPECT_EQ(out.main, in.main);
    }
  }
  // Far above the reference the argument saturates at n = +-2.
  HarmonicShaper hs(0, 10, 0, 0);
  EXPECT_DOUBLE_EQ(hs.shape(10.0), 10.0 + kReferencePeak * 0.1 * 26.0);
  EXPECT_DOUBLE_EQ(hs.shape(-10.0), -10.0 - kReferencePeak * 0.1 * 26.0);
}
