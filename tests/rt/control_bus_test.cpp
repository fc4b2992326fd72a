#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

#include "alloc_counter.hpp"
#include "prim_harness.hpp"
#include "rt/prim/envelope.hpp"
#include "rt/prim/harmonic.hpp"
#include "rt/prim/hysteresis.hpp"
#include "rt/prim/level.hpp"
#include "rt/prim/onepole.hpp"
#include "rt/prim/shaper.hpp"

using namespace mirel::rt;
using namespace mirel::rt::prim;
using mirel::test::Bus;
using mirel::test::run_node;

namespace {
constexpr std::uint32_t kRate = 768000;
const ParamBlock kNoParams;

// Stereo bus: main from f(frame, channel), aux filled with `aux`.
Bus stereo(std::size_t frames, const std::function<double(std::size_t, int)>& f, double aux = 0.0) {
  Bus b;
  b.main.resize(frames * 2);
  b.aux.assign(frames * 2, aux);
  for (std::size_t i = 0; i < frames; ++i)
    for (int c = 0; c < 2; ++c) b.main[i * 2 + c] = f(i, c);
  return b;
}

// First frame at or after `from` whose channel-0 aux value satisfies pred.
template <class P>
std::size_t first_aux(const Bus& b, std::size_t from, P pred) {
  for (std::size_t i = from; i < b.aux.size() / 2; ++i)
    if (pred(b.aux[i * 2])) return i - from;
  return SIZE_MAX;
}
}  // namespace

// A step up and back down: the attack and release times show up as the
// 1 - 1/e and 1/e crossings; the main bus is an exact copy and the aux input
// is never read.
TEST(EnvelopeFollower, AttackAndReleaseMeasuredOnAStep) {
  EnvelopeFollower env(2.0, 20.0, DetectorKind::Peak);
  ASSERT_TRUE(env.prepare({512, kRate, 2}).ok());
  const std::size_t up = 20000, down = 40000;
  // Step on channel 1 only: the detector takes the frame's largest channel.
  Bus in = stereo(up + down, [&](std::size_t i, int c) { return c == 1 && i < up ? -1.0 : 0.0; }, 5.0);
  Bus out = run_node(env, in, 2, kRate, kNoParams);

  EXPECT_EQ(out.main, in.main);
  for (std::size_t i = 0; i < up + down; ++i) ASSERT_EQ(out.aux[i * 2], out.aux[i * 2 + 1]);

  const double rise = first_aux(out, 0, [](double v) { return v >= 1.0 - std::exp(-1.0); });
  const double fall = first_aux(out, up, [](double v) { return v <= std::exp(-1.0); });
  EXPECT_NEAR(rise, 0.002 * kRate - 1, 1.0);   // 1536 samples
  EXPECT_NEAR(fall, 0.020 * kRate - 1, 1.0);   // 15360 samples
}

TEST(EnvelopeFollower, FastAttackSlowReleaseAndInstantRelease) {
  EnvelopeFollower env(0.01, 5000.0, DetectorKind::Peak);
  ASSERT_TRUE(env.prepare({512, kRate, 2}).ok());
  EXPECT_DOUBLE_EQ(env.attack_coefficient(), std::exp(-1.0 / 7.68));
  Bus in = stereo(36 + 768, [](std::size_t i, int) { return i < 36 ? 0.5 : 0.0; });
  Bus out = run_node(env, in, 2, kRate, kNoParams, 7);
  EXPECT_GT(std::fabs(out.aux[34 * 2] - 0.5), 0.005);   // 35 samples: not yet within 1 %
  EXPECT_LE(std::fabs(out.aux[35 * 2] - 0.5), 0.005);   // 36 samples: within 1 %
  // 1 ms after the input stops: decay with a 5 s time constant.
  EXPECT_NEAR(out.aux[(36 + 767) * 2] / out.aux[35 * 2], std::exp(-768.0 / (5.0 * kRate)), 1e-12);

  // A release of 0 samples follows the detector at once when falling.
  EnvelopeFollower instant(1.0, 0.0, DetectorKind::Peak);
  ASSERT_TRUE(instant.prepare({4, kRate, 2}).ok());
  EXPECT_EQ(instant.release_coefficient(), 0.0);
  Bus in2 = stereo(4000, [](std::size_t i, int) { return i < 3999 ? 1.0 : 0.25; });
  Bus out2 = run_node(instant, in2, 2, kRate, kNoParams);
  EXPECT_EQ(out2.aux[3999 * 2], 0.25);
}

// With equal attack and release the follower settles at the detector's
// average: mean |x| for peak, the RMS for rms.
TEST(EnvelopeFollower, DetectorLevels) {
  const double two_pi = 2.0 * std::numbers::pi;
  struct Case {
    DetectorKind det;
    std::function<double(std::size_t, int)> sig;
    double expected;
  } cases[] = {
      {DetectorKind::Peak, [&](std::size_t i, int c) { return c == 0 ? std::sin(two_pi * 1000.0 * i / kRate) : 0.0; },
       2.0 / std::numbers::pi},
      {DetectorKind::Rms, [&](std::size_t i, int c) { return c == 0 ? std::sin(two_pi * 1000.0 * i / kRate) : 0.0; },
       1.0 / std::sqrt(2.0)},
      {DetectorKind::Rms, [](std::size_t i, int) { return (i / 384) % 2 ? -1.0 : 1.0; }, 1.0},
  };
  for (const auto& c : cases) {
    EnvelopeFollower env(20.0, 20.0, c.det);
    ASSERT_TRUE(env.prepare({512, kRate, 2}).ok());
    const std::size_t n = 200000;
    Bus out = run_node(env, stereo(n, c.sig), 2, kRate, kNoParams);
    double mean = 0;
    for (std::size_t i = n - 7680; i < n; ++i) mean += out.aux[i * 2];
    EXPECT_NEAR(mean / 7680, c.expected, 2e-3);
  }
}

TEST(OnePoleSmoother, TimeConstantPassThroughAndFlush) {
  OnePoleSmoother sm(1.0);
  ASSERT_TRUE(sm.prepare({512, kRate, 2}).ok());
  // Step of 1 on channel 0, of -2 on channel 1: independent states.
  const std::size_t n = 100000;
  Bus in = stereo(n, [](std::size_t, int c) { return c == 0 ? 0.3 : 0.4; });
  for (std::size_t i = 0; i < n; ++i) {
    in.aux[i * 2] = i < n / 2 ? 1.0 : 0.0;
    in.aux[i * 2 + 1] = -2.0;
  }
  Bus out = run_node(sm, in, 2, kRate, kNoParams);
  EXPECT_EQ(out.main, in.main);
  const double rise = first_aux(out, 0, [](double v) { return v >= 1.0 - std::exp(-1.0); });
  EXPECT_NEAR(rise, 0.001 * kRate, 2.0);
  EXPECT_NEAR(out.aux[(n / 2 - 1) * 2 + 1], -2.0, 1e-12);
  // Fifty time constants of silence: the state is flushed to exactly 0.
  EXPECT_EQ(out.aux[(n - 1) * 2], 0.0);
  EXPECT_EQ(sm.states()[0], 0.0);

  // A time constant below what the rate can resolve passes the input through.
  OnePoleSmoother fast(1.0 / (2.0 * std::numbers::pi * 0.999 * kRate / 2.0) * 1000.0 * 0.999);
  ASSERT_TRUE(fast.prepare({512, kRate, 2}).ok());
  EXPECT_EQ(fast.coefficient(), 1.0);
  Bus out2 = run_node(fast, in, 2, kRate, kNoParams);
  EXPECT_EQ(out2.aux, in.aux);
}

// Depth 6 dB: at or below the reference no change, at twice the reference
// the full depth, linear in dB between; the loudest channel rules the frame.
TEST(SignalGain, GainFollowsTheLoudestControlChannel) {
  SignalGain sg(6.0);
  ASSERT_TRUE(sg.prepare({8, kRate, 2}).ok());
  struct Case {
    double aux0, aux1, gain;
  } cases[] = {
      {0.0, 0.0, 1.0},
      {-5.0, -1.0, 1.0},
      {0.1414213562373095, 0.0, 1.0},
      {0.0, 0.2121320343559642, std::pow(10.0, -3.0 / 20.0)},
      {0.2828427124746190, -1.0, std::pow(10.0, -6.0 / 20.0)},
      {10.0, 0.0, std::pow(10.0, -6.0 / 20.0)},
      {std::nan(""), 0.1, 1.0},
  };
  for (const auto& c : cases) {
    Bus in{{0.5, -0.25}, {c.aux0, c.aux1}};
    Bus out = run_node(sg, in, 2, kRate, kNoParams);
    EXPECT_NEAR(out.main[0], 0.5 * c.gain, 1e-12) << c.aux0 << " " << c.aux1;
    EXPECT_NEAR(out.main[1], -0.25 * c.gain, 1e-12);
    EXPECT_EQ(out.aux[1], c.aux1);  // the control signal passes on unchanged
  }
  // Unprepared: the main input is copied.
  SignalGain raw(6.0);
  Bus out = run_node(raw, Bus{{0.5, -0.25}, {1.0, 1.0}}, 2, kRate, kNoParams);
  EXPECT_EQ(out.main, (std::vector<double>{0.5, -0.25}));
}

// Follower -> smoother -> signal gain: a loud tone is pulled down by the
// sag while the follower and smoother leave the audio untouched.
TEST(ControlBus, SagChain) {
  EnvelopeFollower env(1.0, 50.0, DetectorKind::Peak);
  OnePoleSmoother sm(5.0);
  SignalGain sg(12.0);
  for (Node* n : std::initializer_list<Node*>{&env, &sm, &sg}) ASSERT_TRUE(n->prepare({512, kRate, 2}).ok());
  const std::size_t n = 200000;
  const double peak = 0.5;
  Bus in = stereo(n, [&](std::size_t i, int) { return peak * std::sin(2.0 * std::numbers::pi * 1000.0 * i / kRate); });
  Bus a = run_node(env, in, 2, kRate, kNoParams);
  EXPECT_EQ(a.main, in.main);
  Bus b = run_node(sm, a, 2, kRate, kNoParams);
  EXPECT_EQ(b.main, in.main);
  Bus c = run_node(sg, b, 2, kRate, kNoParams);
  EXPECT_EQ(c.aux, b.aux);
  // Settled: the control level sits near the peak (fast attack, slow release),
  // beyond twice the reference, so the full -12 dB applies.
  const std::size_t last = n - 1;
  EXPECT_GT(b.aux[last * 2], 2 * kReferencePeak);
  const double rms_in = mirel::test::ac_rms(in.main.data() + 2 * (n - 76800), 2 * 76800);
  const double rms_out = mirel::test::ac_rms(c.main.data() + 2 * (n - 76800), 2 * 76800);
  EXPECT_NEAR(20 * std::log10(rms_out / rms_in), -12.0, 1e-6);
}

TEST(ControlBus, StateTransferAndReset) {
  EnvelopeFollower old_env(1.0, 100.0, DetectorKind::Rms), new_env(5.0, 5.0, DetectorKind::Rms),
      peak_env(1.0, 100.0, DetectorKind::Peak);
  for (Node* n : std::initializer_list<Node*>{&old_env, &new_env, &peak_env}) ASSERT_TRUE(n->prepare({512, kRate, 2}).ok());
  run_node(old_env, stereo(4000, [](std::size_t, int) { return 0.5; }), 2, kRate, kNoParams);
  ASSERT_GT(old_env.envelope(), 0.2);
  EXPECT_FALSE(peak_env.transfer_state_from(old_env));  // other detector: nothing to continue
  EXPECT_EQ(peak_env.envelope(), 0.0);
  EXPECT_TRUE(new_env.transfer_state_from(old_env));
  EXPECT_EQ(new_env.envelope(), old_env.envelope());
  new_env.reset();
  EXPECT_EQ(new_env.envelope(), 0.0);

  OnePoleSmoother s2(1.0), s2b(3.0), s1(1.0);
  ASSERT_TRUE(s2.prepare({512, kRate, 2}).ok());
  ASSERT_TRUE(s2b.prepare({512, kRate, 2}).ok());
  ASSERT_TRUE(s1.prepare({512, kRate, 1}).ok());
  run_node(s2, stereo(100, [](std::size_t, int) { return 0.0; }, 0.7), 2, kRate, kNoParams);
  EXPECT_FALSE(s1.transfer_state_from(s2));
  EXPECT_TRUE(s2b.transfer_state_from(s2));
  EXPECT_EQ(s2b.states(), s2.states());
  s2b.reset();
  EXPECT_EQ(s2b.states(), (std::vector<double>{0.0, 0.0}));

  // Different types never hand state over, even through a shared base.
  EXPECT_FALSE(s2b.transfer_state_from(old_env));
  EXPECT_FALSE(new_env.transfer_state_from(s2));
}

// The contract every node of these families shares: names, linearity,
// type access, 0 channels refused, and no allocation while processing or
// handing state over.
TEST(ControlBusAndShapers, ContractAndRealTime) {
  struct Case {
    std::function<std::unique_ptr<Node>()> make;
    std::string_view name;
    bool lti;
    bool type_access;
  } cases[] = {
      {[] { return std::make_unique<EnvelopeFollower>(1.0, 10.0, DetectorKind::Rms); }, "envelope_follower", true, true},
      {[] { return std::make_unique<OnePoleSmoother>(2.0); }, "one_pole_smoother", true, true},
      {[] { return std::make_unique<SignalGain>(6.0); }, "signal_gain", false, false},
      {[] { return std::make_unique<Waveshaper>(6.0, ShaperKind::Asymmetric, true, 32); }, "waveshaper", false, true},
      {[] { return std::make_unique<Hysteresis>(6.0, 0.5, Hysteresis::loop_k(0.5), true, 48); }, "hysteresis", false, true},
      {[] { return std::make_unique<HarmonicShaper>(10, 5, 2, 1); }, "harmonic_shaper", false, true},
  };
  ParamBlock params({{{}, "drive_db", 0.0, -12.0, 48.0, 32}, {{}, "drive_db", 0.0, 0.0, 48.0, 48}});
  params.apply({24.0, 32});
  params.apply({std::nan(""), 48});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto node = c.make();
    auto prev = c.make();
    EXPECT_EQ(node->name(), c.name);
    EXPECT_EQ(node->is_lti(), c.lti);
    EXPECT_EQ(node->kernel(), nullptr);
    EXPECT_EQ(node->as_any() != nullptr, c.type_access);
    if (c.type_access) {
      EXPECT_EQ(node->as_any(), static_cast<void*>(node.get()));
    }

    auto bad = node->prepare({512, kRate, 0});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(), "対応していないチャンネル数: 0");
    auto rep = node->prepare({512, kRate, 2});
    ASSERT_TRUE(rep.ok());
    EXPECT_EQ(*rep, NodeReport{});
    ASSERT_TRUE(prev->prepare({512, kRate, 2}).ok());

    std::vector<double> min(1024), aux_in(1024, 0.3), mout(1024), aout(1024);
    for (std::size_t i = 0; i < min.size(); ++i) min[i] = 0.2 * std::sin(0.01 * double(i));
    BlockIo io;
    io.inputs[0] = min.data();
    io.inputs[1] = aux_in.data();
    io.outputs[0] = mout.data();
    io.outputs[1] = aout.data();
    io.frames = 512;
    io.rate = kRate;
    io.channels = 2;
    ProcessCtx ctx{params, 512, 0, kRate};
    {
      mirel::test::AllocScope scope;
      copy_aux(io);
      node->process(ctx, io);
      node->process(ctx, io);
      (void)node->transfer_state_from(*prev);
      node->reset();
      EXPECT_EQ(scope.count(), 0u);
    }
    for (double v : mout) ASSERT_TRUE(std::isfinite(v));
  }
}
