// Gain, Biquad, BiquadCascade and DcBlocker nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "alloc_counter.hpp"
#include "noise.hpp"
#include "rt/node.hpp"
#include "rt/param.hpp"
#include "rt/prim/biquad.hpp"
#include "rt/prim/gain.hpp"

using namespace mirel::rt;
using namespace mirel::rt::prim;

namespace {

// Base rate for most tests; the coefficient constants below are computed at this rate.
constexpr std::uint32_t kRate = 768000;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

using mirel::test::white_noise;

// Runs one block; `out` must already have the input's size.
void run(Node& n, const std::vector<double>& in, std::vector<double>& out, std::uint16_t ch,
         const ParamBlock& params = ParamBlock{}) {
  // Only the main bus is wired. frames is the interleaved length divided by ch, and the frame
  // offset passed to ProcessCtx is always 0.
  BlockIo io;
  io.inputs[kMainBus] = in.data();
  io.outputs[kMainBus] = out.data();
  io.frames = in.size() / ch;
  io.rate = kRate;
  io.channels = ch;
  n.process(ProcessCtx{params, io.frames, 0, kRate}, io);
}

std::vector<double> run(Node& n, const std::vector<double>& in, std::uint16_t ch,
                        const ParamBlock& params = ParamBlock{}) {
  // The -7.0 pre-fill makes any output sample the node failed to write stand out in an exact
  // comparison.
  std::vector<double> out(in.size(), -7.0);
  run(n, in, out, ch, params);
  return out;
}

// Asserts that prepare succeeds for a 512-frame section and returns an all-default NodeReport.
void prepare_ok(Node& n, std::uint16_t ch, std::uint32_t rate = kRate) {
  auto r = n.prepare(SectionCtx{512, rate, ch});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, NodeReport{});
}

// ParamBlock clamps the default into [lo, hi], so callers that want the raw value to reach the
// node widen the range.
ParamBlock gain_params(ParamId id, double default_value, double lo = -60, double hi = 24) {
  ParamDecl d;
  d.name = "gain_db";
  d.id = id;
  d.min = lo;
  d.max = hi;
  d.default_value = default_value;
  return ParamBlock({d});
}

// A low-pass, a resonant bell and a high-shelf at 768 kHz.
const BiquadCoeffs kLow{std::tan(M_PI * 2000.0 / kRate), 1.0 / 0.7071, 0.0, 0.0, 1.0};
// The fields are g, k, m0, m1, m2, as the recurrence test uses them. g is tan(pi * f / rate), k
// sets a1, and m0, m1 and m2 weight the input, band and low outputs.
const BiquadCoeffs kBell{std::tan(M_PI * 500.0 / kRate), 0.4, 1.0, 0.4 * 3.0, 0.0};
const BiquadCoeffs kShelf{std::tan(M_PI * 8000.0 / kRate), 1.2, 0.5, 0.3, 0.5};

}  // namespace

// ------------------------------------------------------------------ Gain

TEST(Gain, SettledLevelsAndExactUnity) {
  // With smoothing off, each output must be exactly input times 10^(db/20), compared bit for bit.
  const auto in = white_noise(64);
  for (double db : {-6.0, 0.0, 24.0, -60.0}) {
    Gain g(db, false, 0);
    prepare_ok(g, 2);
    const auto out = run(g, in, 2);
    const double lin = std::pow(10.0, db / 20.0);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], in[i] * lin) << db;
  }
  EXPECT_NEAR(db_to_linear(-6.0), 0.501187, 1e-6);
  // 0 dB is exactly x1, not merely close.
  Gain unity(0.0, false, 0);
  prepare_ok(unity, 1);
  // The whole vector is compared exactly, so 0 dB must multiply by exactly 1.0.
  EXPECT_EQ(run(unity, in, 1), in);
}

TEST(Gain, LiveValueIsClampedAndGlidesFromFrameZero) {
  struct Case {
    double live, applied_db;
  } cases[] = {{30.0, 24.0}, {kNaN, 0.0}, {-100.0, -60.0}, {-6.0, -6.0}};
  for (const auto& c : cases) {
    // A wide declared range (and a NaN default) hand the node the raw value.
    ParamBlock params = gain_params(16, c.live, -1000, 1000);
    // Starts at -12 dB with smoothing on and reads slot 16. The value in params is the glide's
    // target.
    Gain g(-12.0, true, 16);
    prepare_ok(g, 2, 1000);  // 1 kHz: 10 ms is 10 frames, so the glide settles quickly
    const double old = db_to_linear(-12.0);
    const double target = db_to_linear(c.applied_db);
    // One-pole coefficient for a 10 ms time constant. At 1000 Hz that is 10 frames, so coef = 1 -
    // e^-0.1, about 0.095.
    const double coef = 1.0 - std::exp(-1.0 / (0.01 * 1000.0));
    EXPECT_DOUBLE_EQ(g.coefficient(), coef);

    std::vector<double> in(2 * 400, 1.0);
    // 400 frames are 40 time constants, enough for the glide to land exactly on the target by the
    // last frame.
    const auto out = run(g, in, 2, params);
    // Frame 0 already took one smoothing step; both channels of a frame match.
    EXPECT_EQ(out[0], old + coef * (target - old));
    EXPECT_EQ(out[1], out[0]);
    // The node keeps the clamped value: 30 becomes 24, -100 becomes -60 and NaN becomes 0.
    EXPECT_EQ(g.gain_db(), c.applied_db);
    EXPECT_EQ(g.current(), target);
    EXPECT_EQ(out.back(), target);
  }
}

TEST(Gain, GlideToZeroDbEndsAtExactlyOne) {
  // Slot 0 defaults to -6 dB and the node starts at -6 dB, so the first run holds steady.
  ParamBlock params = gain_params(0, -6.0);
  Gain g(-6.0, true, 0);
  prepare_ok(g, 1, 48000);
  const auto in = white_noise(4096);
  run(g, in, 1, params);
  // Changing the block between runs; the following runs read 0 dB as the new target.
  params.apply(ParamUpdate{0.0, 0});
  // 4096 frames at 48 kHz are ~8.5 time constants: 34 of them leave far
  // less than 1e-12 to go.
  for (int b = 0; b < 4; ++b) run(g, in, 1, params);
  // current must equal 1.0 exactly, so the last run must return the input bit for bit.
  EXPECT_EQ(g.current(), 1.0);
  EXPECT_EQ(run(g, in, 1, params), in);
}

TEST(Gain, GlideToTheTopOfTheRangeLands) {
  // Near +24 dB the one-pole's last steps fall below half an ulp while the
  // gap is still above the snap limit; the glide must still land exactly.
  ParamBlock params = gain_params(0, 0.0);
  Gain g(0.0, true, 0);
  prepare_ok(g, 1, kRate);
  const auto in = white_noise(8192);
  run(g, in, 1, params);
  params.apply(ParamUpdate{24.0, 0});
  // 200 blocks of 8192 frames at 768 kHz are about 1.64 million frames. The 10 ms time constant is
  // 7680 frames, so that is over 200 time constants.
  for (int b = 0; b < 200; ++b) run(g, in, 1, params);
  EXPECT_EQ(g.current(), g.target());
}

TEST(Gain, GlidesMonotonicallyWithoutParameterOrAfterTransfer) {
  Gain old_node(-20.0, false, 0);
  prepare_ok(old_node, 2);
  Gain fresh(0.0, false, 0);
  prepare_ok(fresh, 2);
  // Transfer takes over the old node's current level (-20 dB). The target stays at the fresh
  // node's own 0 dB.
  ASSERT_TRUE(fresh.transfer_state_from(old_node));
  EXPECT_EQ(fresh.current(), db_to_linear(-20.0));
  EXPECT_EQ(fresh.target(), 1.0);

  std::vector<double> in(2 * 768, 1.0);  // 1 ms
  const auto out = run(fresh, in, 2);
  // The input is a constant 1.0, so the output is the gain itself. A strict rise on every
  // left-channel frame of the first millisecond means no stall or overshoot.
  for (std::size_t f = 1; f < 768; ++f) ASSERT_GT(out[2 * f], out[2 * f - 2]);
  // One time constant after 10 ms: 1 - e^-1 of the way.
  for (int b = 0; b < 9; ++b) run(fresh, in, 2);
  // Ten blocks of 768 frames make 7680 frames, 10 ms, which shrinks the gap to 1.0 by a factor of
  // e^-1.
  const double expected = 1.0 + (db_to_linear(-20.0) - 1.0) * std::exp(-1.0);
  EXPECT_NEAR(fresh.current(), expected, 1e-3);

  // reset drops the glide and puts current on the target.
  fresh.reset();
  EXPECT_EQ(fresh.current(), 1.0);

  Biquad other(kNeutralBiquad);
  // Transfer from a node of another type is refused.
  EXPECT_FALSE(fresh.transfer_state_from(other));
}

// ------------------------------------------------------------------ Biquad

TEST(Biquad, NeutralSetPassesThroughExactly) {
  // A fresh node per channel count; kNeutralBiquad must be an exact identity for 1, 2 and 3
  // channels.
  for (std::uint16_t ch : {1, 2, 3}) {
    Biquad b(kNeutralBiquad);
    prepare_ok(b, ch);
    const auto in = white_noise(ch * 300u);
    EXPECT_EQ(run(b, in, ch), in) << ch;
  }
}

TEST(Biquad, RefusesUnusableCoefficients) {
  // Each set breaks one rule: k zero or negative, g NaN, negative or infinite, or a non-finite m0,
  // m1 or m2. Every set gets the same error text.
  const BiquadCoeffs bad[] = {
      {1, 0, 1, 0, 0}, {kNaN, 1, 1, 0, 0}, {-1, 1, 1, 0, 0}, {1, -0.5, 1, 0, 0},
      {kInf, 1, 1, 0, 0}, {1, 1, kNaN, 0, 0}, {1, 1, 1, kInf, 0}, {1, 1, 1, 0, kNaN},
  };
  for (const auto& c : bad) {
    Biquad b(c);
    auto r = b.prepare(SectionCtx{512, kRate, 2});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "設定が不正: Biquad の係数が不安定（g・k は正の有限値）");
  }
  // Every linear node type refuses a zero-channel section with UnsupportedChannels. The array
  // holds raw base pointers, hence the explicit delete.
  Node* nodes[] = {new Gain(0, false, 0), new Biquad(kLow), new BiquadCascade({kLow, kBell}), new DcBlocker(0.01)};
  for (Node* n : nodes) {
    auto r = n->prepare(SectionCtx{512, kRate, 0});
    ASSERT_FALSE(r.ok()) << n->name();
    EXPECT_TRUE(r.error().is<PrepareError::UnsupportedChannels>());
    delete n;
  }
}

TEST(Biquad, FollowsTheStateVariableRecurrence) {
  // The five steps written out for one channel, against the node.
  const BiquadCoeffs c = kShelf;
  // The gains of the state-variable recurrence, derived from g and k alone. The shelf set makes
  // all three mix terms nonzero.
  const double a1 = 1.0 / (1.0 + c.g * (c.g + c.k)), a2 = c.g * a1, a3 = c.g * a2;
  const auto in = white_noise(200);
  double ic1 = 0, ic2 = 0;
  std::vector<double> expected;
  for (double x : in) {
    const double d = x - ic2;
    const double band = a1 * ic1 + a2 * d;
    const double low = ic2 + a2 * ic1 + a3 * d;
    // Each state advances as twice the new stage output minus the old state.
    ic1 = 2 * band - ic1;
    ic2 = 2 * low - ic2;
    expected.push_back(c.m0 * x + c.m1 * band + c.m2 * low);
  }
  Biquad b(c);
  prepare_ok(b, 1);
  // Exact equality: the node must do the same operations in the same order as this loop.
  EXPECT_EQ(run(b, in, 1), expected);
}

TEST(LinearNodes, StereoPathMatchesPerChannelMonoBitForBit) {
  // A burst then silence, so the flushing of tiny states is exercised too.
  auto burst = [](std::uint32_t seed) {
    auto v = white_noise(3000, seed);
    std::fill(v.begin() + 500, v.end(), 0.0);
    return v;
  };
  // Different seeds give the two channels different content, so a channel mix-up would show.
  const auto left = burst(3), right = burst(4);
  std::vector<double> stereo;
  for (std::size_t i = 0; i < left.size(); ++i) {
    stereo.push_back(left[i]);
    stereo.push_back(right[i]);
  }
  using Make = std::unique_ptr<Node> (*)();
  const Make makers[] = {
      [] { return std::unique_ptr<Node>(new Biquad(kBell)); },
      [] { return std::unique_ptr<Node>(new BiquadCascade({kShelf, kBell, kLow})); },
      [] { return std::unique_ptr<Node>(new DcBlocker(0.5)); },
  };
  for (Make make : makers) {
    // One stereo node and two mono nodes from the same maker, each prepared for its own channel
    // count.
    auto st = make(), ml = make(), mr = make();
    prepare_ok(*st, 2);
    prepare_ok(*ml, 1);
    prepare_ok(*mr, 1);
    const auto out = run(*st, stereo, 2);
    const auto ol = run(*ml, left, 1), orr = run(*mr, right, 1);
    for (std::size_t i = 0; i < left.size(); ++i) {
      // Any difference, including one from flushing tiny states, means the stereo path does not
      // treat its channels independently.
      ASSERT_EQ(out[2 * i], ol[i]) << st->name() << " frame " << i;
      ASSERT_EQ(out[2 * i + 1], orr[i]) << st->name() << " frame " << i;
    }
  }
}

TEST(Biquad, FlushesTinyStatesAfterSilence) {
  Biquad b(kLow);
  prepare_ok(b, 2);
  std::vector<double> impulse(2 * 64, 0.0);
  impulse[0] = impulse[1] = 1.0;
  // An impulse on both channels leaves the low-pass state nonzero.
  run(b, impulse, 2);
  EXPECT_NE(b.ic2()[0], 0.0);
  std::vector<double> silence(2 * 8192, 0.0);
  // Up to 40 silent blocks, stopping once channel 0's second state is zero. After every block,
  // each state must be exactly zero or at least 1e-25 in magnitude, so no tiny residue survives a
  // block.
  for (int i = 0; i < 40 && b.ic2()[0] != 0.0; ++i) {
    run(b, silence, 2);
    for (double v : b.ic1()) ASSERT_TRUE(v == 0.0 || std::fabs(v) >= 1e-25);
    for (double v : b.ic2()) ASSERT_TRUE(v == 0.0 || std::fabs(v) >= 1e-25);
  }
  // By the end, both states of both channels must be flushed to zero.
  for (std::size_t c = 0; c < 2; ++c) {
    EXPECT_EQ(b.ic1()[c], 0.0);
    EXPECT_EQ(b.ic2()[c], 0.0);
  }
}

TEST(Biquad, TransferContinuesTheSignalAndChecksShape) {
  const auto in = white_noise(2 * 600);
  // The first is the first 300 stereo frames and the second the other 300; whole runs all 600 in
  // one go.
  const std::vector<double> first(in.begin(), in.begin() + 600), second(in.begin() + 600, in.end());
  Biquad whole(kBell), a(kBell), b(kBell);
  prepare_ok(whole, 2);
  prepare_ok(a, 2);
  prepare_ok(b, 2);
  const auto ref = run(whole, in, 2);
  run(a, first, 2);
  // b takes a's state, so its output for the second half must match the uninterrupted run exactly.
  ASSERT_TRUE(b.transfer_state_from(a));
  const auto tail = run(b, second, 2);
  EXPECT_EQ(tail, std::vector<double>(ref.begin() + 600, ref.end()));

  b.reset();
  for (double v : b.ic1()) EXPECT_EQ(v, 0.0);
  Biquad mono(kBell);
  prepare_ok(mono, 1);
  // Refused because the channel count differs; the next one is refused because the type differs.
  EXPECT_FALSE(b.transfer_state_from(mono));
  DcBlocker dc(0.01);
  prepare_ok(dc, 2);
  EXPECT_FALSE(b.transfer_state_from(dc));
}

TEST(LinearNodes, ChannelMismatchPassesSignalAndKeepsState) {
  std::unique_ptr<Node> nodes[] = {std::make_unique<Biquad>(kLow),
                                   std::make_unique<BiquadCascade>(std::vector{kLow, kBell}),
                                   std::make_unique<DcBlocker>(0.01)};
  for (auto& n : nodes) {
    prepare_ok(*n, 2);
    const auto stereo = white_noise(2 * 100);
    const auto before = run(*n, stereo, 2);  // builds up some state
    (void)before;
    const auto in3 = white_noise(3 * 100, 9);
    // A 3-channel block sent to a node prepared for 2 comes out unchanged.
    EXPECT_EQ(run(*n, in3, 3), in3) << n->name();
    // The state is untouched: a fresh node fed the same first block agrees.
    std::unique_ptr<Node> twin;
    // The twin is picked by node name and built with the same coefficients as the node under test.
    if (n->name() == Biquad::kName) twin = std::make_unique<Biquad>(kLow);
    if (n->name() == BiquadCascade::kName) twin = std::make_unique<BiquadCascade>(std::vector{kLow, kBell});
    if (n->name() == DcBlocker::kName) twin = std::make_unique<DcBlocker>(0.01);
    prepare_ok(*twin, 2);
    run(*twin, stereo, 2);
    const auto next = white_noise(2 * 50, 5);
    // Equal outputs show that the mismatched block neither read nor changed the node's state.
    EXPECT_EQ(run(*n, next, 2), run(*twin, next, 2)) << n->name();

    // No main input: silence rather than stale samples.
    std::vector<double> out(200, 3.0);
    // No input pointer is set; the node must write zeros over the 3.0 pre-fill.
    BlockIo io;
    io.outputs[kMainBus] = out.data();
    io.frames = 100;
    io.channels = 2;
    ParamBlock params;
    n->process(ProcessCtx{params, 100, 0, kRate}, io);
    EXPECT_EQ(out, std::vector<double>(200, 0.0)) << n->name();
  }
}

// ---------------------------------------------------------- BiquadCascade

TEST(BiquadCascade, EqualsTheChainOfBiquadsToTheLastBit) {
  // Ten stage sets; each case uses the first `stages` of them.
  const std::vector<BiquadCoeffs> sets = {kLow, kBell, kShelf, kBell, kLow, kShelf, kBell, kLow, kShelf, kBell};
  struct Case {
    std::uint16_t channels;
    std::size_t stages;
    bool in_place;
  } cases[] = {{2, 2, false}, {2, 8, false}, {2, 10, true}, {1, 3, false}, {3, 9, true}};
  for (const auto& c : cases) {
    const std::vector<BiquadCoeffs> stages(sets.begin(), sets.begin() + static_cast<std::ptrdiff_t>(c.stages));
    BiquadCascade cascade(stages);
    prepare_ok(cascade, c.channels);
    std::vector<std::unique_ptr<Biquad>> singles;
    for (const auto& s : stages) {
      singles.push_back(std::make_unique<Biquad>(s));
      prepare_ok(*singles.back(), c.channels);
    }
    // Three blocks of 257 frames in a row check that stage states carry across calls just as they
    // do in the chain.
    for (int block = 0; block < 3; ++block) {
      const auto in = white_noise(c.channels * 257u, 11 + block);
      std::vector<double> expected = in;
      // Reference: each single Biquad filters the previous one's output.
      for (auto& b : singles) expected = run(*b, expected, c.channels);
      std::vector<double> got;
      if (c.in_place) {
        got = in;
        // In place: the same buffer is both input and output.
        run(cascade, got, got, c.channels);
      } else {
        got = run(cascade, in, c.channels);
      }
      ASSERT_EQ(got, expected) << c.channels << " ch, " << c.stages << " stages, block " << block;
    }
  }
}

TEST(BiquadCascade, PrepareStopsAtTheFirstBadStage) {
  // The third stage has k = 0, so prepare fails there and prepared() holds only the two stages
  // before it.
  BiquadCascade c({kLow, kBell, BiquadCoeffs{1, 0, 1, 0, 0}, kShelf});
  auto r = c.prepare(SectionCtx{512, kRate, 2});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "設定が不正: Biquad の係数が不安定（g・k は正の有限値）");
  EXPECT_EQ(c.prepared().size(), 2u);

  // An empty cascade prepares fine and passes the input through unchanged.
  BiquadCascade empty({});
  prepare_ok(empty, 2);
  const auto in = white_noise(64);
  EXPECT_EQ(run(empty, in, 2), in);
}

TEST(BiquadCascade, TransferMatchesStagesFromTheFirst) {
  const auto warm = white_noise(2 * 300);
  BiquadCascade two({kLow, kBell});
  prepare_ok(two, 2);
  run(two, warm, 2);

  BiquadCascade three({kLow, kBell, kShelf});
  prepare_ok(three, 2);
  // states() is channel-major, with index c * stages + j. The first two stages of each channel are
  // copied from the two-stage source.
  ASSERT_TRUE(three.transfer_state_from(two));
  const auto s2 = two.states(), s3 = three.states();
  for (std::size_t c = 0; c < 2; ++c) {
    for (std::size_t j = 0; j < 2; ++j) {
      EXPECT_EQ(s3[c * 3 + j].ic1, s2[c * 2 + j].ic1);
      EXPECT_EQ(s3[c * 3 + j].ic2, s2[c * 2 + j].ic2);
    }
    EXPECT_EQ(s3[c * 3 + 2].ic1, 0.0);  // the extra stage keeps its own state
    EXPECT_EQ(s3[c * 3 + 2].ic2, 0.0);
  }
  // Fewer own stages than the source also answers yes.
  BiquadCascade two_again({kLow, kBell});
  prepare_ok(two_again, 2);
  EXPECT_TRUE(two_again.transfer_state_from(three));

  BiquadCascade mono({kLow, kBell});
  prepare_ok(mono, 1);
  // Refused for a channel mismatch, and for a single Biquad as the source.
  EXPECT_FALSE(mono.transfer_state_from(two));
  Biquad single(kLow);
  prepare_ok(single, 2);
  EXPECT_FALSE(two.transfer_state_from(single));

  three.reset();
  for (const auto& s : three.states()) EXPECT_EQ(s.ic1, 0.0);
}

// -------------------------------------------------------------- DcBlocker

TEST(DcBlocker, RefusesNonPositiveOrNonFiniteG) {
  for (double g : {0.0, -0.1, kInf, kNaN}) {
    DcBlocker d(g);
    auto r = d.prepare(SectionCtx{512, kRate, 2});
    ASSERT_FALSE(r.ok()) << g;
    EXPECT_EQ(r.error().display(), "設定が不正: DC Blocker の係数が不安定（g は正の有限値）");
  }
}

TEST(DcBlocker, RemovesAConstantPerChannel) {
  // tan(pi * 5 / 705600), a 5 Hz corner at 705.6 kHz.
  const double g = std::tan(M_PI * 5.0 / 705600.0);
  DcBlocker d(g);
  prepare_ok(d, 2, 705600);
  // G = g / (1 + g). The first output subtracts one G step from the input: 0.5 becomes 0.5 - 0.5G.
  const double G = g / (1.0 + g);
  EXPECT_EQ(d.big_g(), G);
  std::vector<double> in(2 * 65536);
  for (std::size_t f = 0; f < 65536; ++f) {
    in[2 * f] = 0.5;
    in[2 * f + 1] = -0.25;
  }
  auto out = run(d, in, 2);
  EXPECT_EQ(out[0], 0.5 - 0.5 * G);
  EXPECT_EQ(out[1], -0.25 - -0.25 * G);
  // 5 Hz at 705.6 kHz: time constant ~22500 frames; after ~15 of them the
  // constant is gone.
  for (int b = 0; b < 4; ++b) out = run(d, in, 2);
  EXPECT_LT(std::fabs(out[out.size() - 2]), 1e-6);
  EXPECT_LT(std::fabs(out.back()), 1e-6);
  // Each residue is still on the same side of zero as its channel's constant.
  EXPECT_GT(out[out.size() - 2], 0.0);
  EXPECT_LT(out.back(), 0.0);

  DcBlocker next(g);
  prepare_ok(next, 2, 705600);
  ASSERT_TRUE(next.transfer_state_from(d));
  // After the transfer, both nodes produce the same output for the same block.
  EXPECT_EQ(run(next, in, 2), run(d, in, 2));
  DcBlocker mono(g);
  prepare_ok(mono, 1, 705600);
  EXPECT_FALSE(mono.transfer_state_from(d));
}

// ------------------------------------------------------------- real time

TEST(LinearNodes, ProcessAllocatesNothing) {
  ParamBlock params = gain_params(0, -3.0);
  std::unique_ptr<Node> nodes[] = {
      std::make_unique<Gain>(-6.0, true, 0), std::make_unique<Biquad>(kBell),
      std::make_unique<BiquadCascade>(std::vector{kLow, kBell, kShelf}), std::make_unique<DcBlocker>(0.01)};
  for (std::uint16_t ch : {1, 2}) {
    const auto in = white_noise(ch * 512u);
    std::vector<double> out(in.size());
    for (auto& n : nodes) {
      prepare_ok(*n, ch);
      // The scope covers process and reset, so neither may allocate; prepare runs before it
      // starts.
      mirel::test::AllocScope scope;
      run(*n, in, out, ch, params);
      n->reset();
      EXPECT_EQ(scope.count(), 0u) << n->name();
    }
  }
  for (auto& n : nodes) {
    // All four node types report is_lti and have no kernel.
    EXPECT_TRUE(n->is_lti());
    EXPECT_EQ(n->kernel(), nullptr);
  }
  // node_cast gives a pointer only when the node really is a Biquad, not for a cascade.
  EXPECT_NE(node_cast<Biquad>(*nodes[1]), nullptr);
  EXPECT_EQ(node_cast<Biquad>(*nodes[1])->coeffs(), kBell);
  EXPECT_EQ(node_cast<Biquad>(*nodes[2]), nullptr);
}
