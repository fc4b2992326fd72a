#include <gtest/gtest.h>

#include <cmath>

#include "rt/prim/reflector.hpp"
#include "stereo_fixture.hpp"

using namespace mirel::rt;
using namespace mirel::rt::prim;
using mirel::test::run_node;

TEST(EarlyReflector, TapDelaysAndTail) {
  struct Case {
    std::uint32_t rate;
    double room;
    std::array<std::uint32_t, 4> delays;
  } cases[] = {
      {768000, 1.0, {8678, 13670, 18509, 24346}},
      {768000, 2.0, {17357, 27341, 37018, 48691}},  // last tap still inside the 65536-sample line
      {48000, 0.5, {271, 427, 578, 761}},
      {1536000, 2.0, {34714, 54682, 65535, 65535}},  // taps beyond the line are held at its end
  };
  for (const auto& c : cases) {
    EarlyReflector er(-20, 6000, c.room);
    auto r = er.prepare({512, c.rate, 2});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(er.tap_delays(), c.delays) << c.rate << " x" << c.room;
    EXPECT_EQ(r->tail, c.delays[3]);
    EXPECT_EQ(r->latency, 0u);
  }
}

TEST(EarlyReflector, MonoContentIsUntouched) {
  EarlyReflector er(-12, 6000, 0.5);
  ASSERT_TRUE(er.prepare({512, 48000, 2}).ok());
  auto mono = mirel::test::noise(6000, 21);
  auto in = mirel::test::stereo(6000, [&](std::size_t i) { return mono[i]; },
                                [&](std::size_t i) { return mono[i]; });
  EXPECT_EQ(run_node(er, in, 2, 48000), in);
}

// A click on the left only: the reflections appear in antiphase on the two
// channels, first at the first tap's delay, with the first tap's damped
// amplitude; the click itself passes dry.
TEST(EarlyReflector, ReflectionsOfTheSideSignal) {
  const double rate = 48000;
  const std::size_t frames = 4000;
  EarlyReflector er(-20, 6000, 1);
  ASSERT_TRUE(er.prepare({512, 48000, 2}).ok());
  const std::uint32_t first = er.tap_delays()[0];
  auto in = mirel::test::stereo(frames, [](std::size_t i) { return i == 0 ? 1.0 : 0.0; },
                                [](std::size_t) { return 0.0; });
  auto out = run_node(er, in, 2, 48000, 100);
  EXPECT_EQ(out[0], 1.0);
  EXPECT_EQ(out[1], 0.0);
  for (std::size_t i = 1; i < first; ++i) {
    ASSERT_EQ(out[2 * i], 0.0) << i;
    ASSERT_EQ(out[2 * i + 1], 0.0) << i;
  }
  const double coeff = 1 - std::exp(-2 * std::numbers::pi * 6000 / rate);
  const double expected = std::pow(10.0, -20.0 / 20) * coeff * 0.7071067811865476;
  EXPECT_NEAR(out[2 * first], expected, 1e-15);
  EXPECT_NEAR(out[2 * first + 1], -expected, 1e-15);
  double energy = 0.0;
  for (std::size_t i = first; i < frames; ++i) {
    ASSERT_NEAR(out[2 * i] + out[2 * i + 1], 0.0, 1e-15) << i;
    energy += out[2 * i] * out[2 * i];
  }
  EXPECT_GT(energy, expected * expected);
}

// The write position wraps at 65536: a click after the wrap gives the same
// reflections as a click into a fresh node.
TEST(EarlyReflector, WrapsRoundTheLine) {
  const std::size_t at = 65530, span = 3000, frames = at + span;
  auto click = [](std::size_t when) {
    return [when](std::size_t i) { return i == when ? 1.0 : 0.0; };
  };
  auto zero = [](std::size_t) { return 0.0; };
  EarlyReflector fresh(-20, 6000, 1), wrapped(-20, 6000, 1);
  ASSERT_TRUE(fresh.prepare({512, 48000, 2}).ok());
  ASSERT_TRUE(wrapped.prepare({512, 48000, 2}).ok());
  auto ref = run_node(fresh, mirel::test::stereo(span, click(0), zero), 2, 48000, 1000);
  auto out = run_node(wrapped, mirel::test::stereo(frames, click(at), zero), 2, 48000, 1000);
  // Tiny states are flushed at block ends, which fall elsewhere in the two runs.
  for (std::size_t i = 0; i < 2 * span; ++i) ASSERT_NEAR(out[2 * at + i], ref[i], 1e-24) << i;

  wrapped.reset();
  auto again = run_node(wrapped, mirel::test::stereo(span, click(0), zero), 2, 48000, 1000);
  EXPECT_EQ(again, ref);
}
