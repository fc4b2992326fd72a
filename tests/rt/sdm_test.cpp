/*
 * Checks the resampling and SDM stages against a slow direct-convolution reference.
 * StereoInterpolator and GenericInterpolator do integer upsampling, and FamilyConverter does
 * rational conversion, carrying input frames over between calls. SdmConfig is checked rule by
 * rule, and SdmStage is tested on its DoP packing and on silencing blocks of the wrong shape.
 * stuffed_conv is the shared reference, and text_of pulls the message out of an InvalidConfig
 * error so refusals can be compared by text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "alloc_counter.hpp"
#include "rt/sdm.hpp"

using namespace mirel::rt;

namespace {

// Uniform values in [-1, 1) from a seeded generator, so every run sees the same data.
std::vector<double> random_vec(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = d(g);
  return v;
}

// Zero-stuffs channel c of interleaved x by `up` and convolves with h; the
// sample at intermediate index n.
double stuffed_conv(const std::vector<double>& x, std::size_t ch, std::size_t c,
                    const std::vector<double>& h, std::size_t up, std::size_t n) {
  // y[n] = sum of h[k] * u[n-k], where u is x zero-stuffed by up. Only an m = n - k divisible by
  // up hits a real sample, x[m/up]; past the input counts as zero. Example: with up = 3 and n = 4,
  // k = 1 gives x[1] and k = 4 gives x[0].
  double s = 0.0;
  for (std::size_t k = 0; k < h.size() && k <= n; ++k) {
    const std::size_t m = n - k;
    if (m % up == 0 && (m / up) * ch + c < x.size()) s += h[k] * x[(m / up) * ch + c];
  }
  return s;
}

// Any other error kind yields "<other>", so a wrong kind fails the text comparison.
std::string text_of(const PrepareError& e) {
  const auto* ic = e.get_if<PrepareError::InvalidConfig>();
  return ic ? ic->text : std::string("<other>");
}

}  // namespace

TEST(Interpolator, ImpulseGivesTapsAndShortRowsArePadded) {
  std::vector<double> taps(16);
  for (std::size_t i = 0; i < 16; ++i) taps[i] = double(i + 1);
  // 16 taps at ratio 4 give 4 branches of 4 taps each.
  auto it = StereoInterpolator::make(taps, 4);
  ASSERT_TRUE(it.ok());
  EXPECT_EQ(it->taps_per_branch(), 4u);
  std::vector<double> in(8, 0.0), out(32);
  in[0] = 1.0;   // left impulse
  in[1] = -2.0;  // right impulse, scaled
  // Four stereo frames at ratio 4 give 16 output frames. The impulses reproduce the taps in order,
  // scaled per channel.
  ASSERT_EQ(it->process(in, out), 16u);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(out[2 * i], taps[i]);
    EXPECT_EQ(out[2 * i + 1], -2.0 * taps[i]);
  }

  // With 15 taps, branch b holds taps b, b+4, b+8 and b+12. Branch 2's last is taps[14] = 15, and
  // branch 3's last is missing, so it is padded with 0.
  auto short_rows = StereoInterpolator::make(std::span(taps).first(15), 4);
  ASSERT_TRUE(short_rows.ok());
  EXPECT_EQ(short_rows->taps_per_branch(), 4u);
  EXPECT_EQ(short_rows->branch(3)[3], 0.0);
  EXPECT_EQ(short_rows->branch(2)[3], 15.0);

  // Empty taps and a zero ratio are refused, each with its own text.
  EXPECT_EQ(text_of(StereoInterpolator::make({}, 4).error()), "補間段の係数が空");
  EXPECT_EQ(text_of(StereoInterpolator::make(taps, 0).error()), "補間比は 1 以上");
}

TEST(Interpolator, MatchesSlowReferenceAcrossBlocks) {
  const auto h = random_vec(37, 1);
  const auto x = random_vec(2 * 60, 2);
  // Ratio 1 is plain filtering; at 16, the 37 taps leave 3 per branch.
  for (std::size_t ratio : {1u, 3u, 16u}) {
    auto it = StereoInterpolator::make(h, ratio);
    ASSERT_TRUE(it.ok());
    std::vector<double> out(x.size() * ratio, 0.0);
    std::size_t pos = 0;
    // Uneven blocks, and a refused call whose output is too small.
    for (std::size_t frames : {1u, 7u, 0u, 20u, 32u}) {
      // The too-small buffer makes the call return 0. The real call on the same input that follows
      // still matches the reference, so the refusal changed no state.
      std::vector<double> tiny(1);
      EXPECT_EQ(it->process(std::span(x).subspan(pos * 2, frames * 2), tiny), 0u);
      const std::size_t n = it->process(std::span(x).subspan(pos * 2, frames * 2),
                                        std::span(out).subspan(pos * 2 * ratio));
      EXPECT_EQ(n, frames * ratio);
      pos += frames;
    }
    // 60 frames in total; the 1e-12 tolerance allows for a different summation order.
    for (std::size_t m = 0; m < pos * ratio; ++m)
      for (std::size_t c = 0; c < 2; ++c)
        ASSERT_NEAR(out[m * 2 + c], stuffed_conv(x, 2, c, h, ratio, m), 1e-12) << ratio << " " << m;
  }
}

TEST(Interpolator, OtherChannelCountsMatchSlowReference) {
  const auto h = random_vec(23, 7);
  const auto x = random_vec(3 * 30, 8);
  for (std::size_t ch : {1u, 3u}) {
    // Mono and 3 channels at ratio 5, each using only the first ch channels' worth of x.
    auto it = GenericInterpolator::make(h, 5, ch);
    ASSERT_TRUE(it.ok());
    const std::size_t frames = x.size() / 3;
    std::vector<double> in(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(frames * ch));
    std::vector<double> out(frames * ch * 5);
    // Ten frames give 50 output frames; the second call covers the remaining frames.
    ASSERT_EQ(it->process(std::span(in).first(10 * ch), out), 50u);
    ASSERT_EQ(it->process(std::span(in).subspan(10 * ch), std::span(out).subspan(50 * ch)), (frames - 10) * 5);
    for (std::size_t m = 0; m < frames * 5; ++m)
      for (std::size_t c = 0; c < ch; ++c)
        ASSERT_NEAR(out[m * ch + c], stuffed_conv(in, ch, c, h, 5, m), 1e-12) << ch << " " << m;
  }
}

TEST(FamilyConverter, FrameCountsFollowThePhase) {
  const std::vector<double> taps(321, 0.01);
  // Rows are up, down, output count and the input frames that count needs.
  const struct { std::uint64_t up, down; std::size_t outputs; std::uint64_t frames; } kCases[] = {
      {160, 147, 160, 147},
      {147, 160, 147, 159},
      {3, 2, 1, 1},
      {2, 3, 4, 5},
  };
  for (const auto& c : kCases) {
    auto f = FamilyConverter::make(taps, c.up, c.down, 4096);
    ASSERT_TRUE(f.ok());
    // Needed frames is floor((n - 1) * down / up) + 1. For 2/3 with 4 outputs, the last output
    // sits at index 9, which is input frame 4, so 5 frames. For 147/160 with 147 outputs, 146 *
    // 160 / 147 gives frame 158, so 159 frames.
    EXPECT_EQ(f->frames_needed(c.outputs), c.frames) << c.up << "/" << c.down;
    // Counting has no side effects.
    EXPECT_EQ(f->frames_needed(c.outputs), c.frames);
    std::vector<double> in(c.frames * 2, 0.5), out(c.outputs * 2);
    EXPECT_EQ(f->process(in, c.outputs, out), c.outputs);
    EXPECT_EQ(f->carried(), 0u);
  }
  // One frame short: nothing produced, nothing consumed.
  auto f = FamilyConverter::make(taps, 147, 160, 4096);
  ASSERT_TRUE(f.ok());
  std::vector<double> in(158 * 2, 0.5), out(147 * 2, 7.0);
  EXPECT_EQ(f->process(in, 147, out), 0u);
  EXPECT_EQ(f->carried(), 0u);
  EXPECT_EQ(out[0], 7.0);
  EXPECT_EQ(f->frames_needed(147), 159u);

  // Zero up or down and empty taps are each refused with their own text.
  EXPECT_EQ(text_of(FamilyConverter::make(taps, 0, 3, 64).error()), "変換比とチャンネル数は 1 以上");
  EXPECT_EQ(text_of(FamilyConverter::make(taps, 3, 0, 64).error()), "変換比とチャンネル数は 1 以上");
  EXPECT_EQ(text_of(FamilyConverter::make({}, 3, 2, 64).error()), "ファミリー変換段の係数が空");
}

TEST(FamilyConverter, MatchesSlowReferenceWithCarry) {
  const auto h = random_vec(29, 3);
  const auto x = random_vec(2 * 400, 4);
  for (auto [up, down] : {std::pair<std::uint64_t, std::uint64_t>{5, 3}, {3, 5}, {160, 147}}) {
    auto f = FamilyConverter::make(h, up, down, 64);
    ASSERT_TRUE(f.ok());
    std::vector<double> out;
    std::size_t fed = 0, produced = 0;
    // Fixed input blocks; ask for as many outputs as the available frames
    // allow, so frames carry over between calls.
    const std::size_t block = 16;
    // 16-frame blocks. n is the largest output count whose frames fit in the carried frames plus
    // the new block.
    while (fed + block <= x.size() / 2) {
      std::size_t n = 0;
      while (f->frames_needed(n + 1) <= f->carried() + block) ++n;
      ASSERT_GT(n, 0u);
      // Refusals (output too small, one output too many) leave everything as it was.
      std::vector<double> small(2 * n - 1), big(2 * (n + 1));
      EXPECT_EQ(f->process(std::span(x).subspan(fed * 2, block * 2), n, small), 0u);
      EXPECT_EQ(f->process(std::span(x).subspan(fed * 2, block * 2), n + 1, big), 0u);
      out.resize((produced + n) * 2);
      ASSERT_EQ(f->process(std::span(x).subspan(fed * 2, block * 2), n, std::span(out).subspan(produced * 2)), n);
      produced += n;
      fed += block;
    }
    ASSERT_GT(produced, 50u);
    for (std::size_t o = 0; o < produced; ++o)
      for (std::size_t c = 0; c < 2; ++c)
        ASSERT_NEAR(out[o * 2 + c], stuffed_conv(x, 2, c, h, up, o * down), 1e-12) << up << "/" << down << " " << o;
  }
}

TEST(FamilyConverter, CarryBeyondTheBlockLimitIsRefused) {
  // The last argument, 8, is the carry limit.
  auto f = FamilyConverter::make(random_vec(40, 5), 160, 147, 8);
  ASSERT_TRUE(f.ok());
  const auto x = random_vec(2 * 20, 6);
  std::vector<double> out(2 * 4);
  // 4 outputs consume 3 frames; 17 would be left for a carry of 8.
  EXPECT_EQ(f->process(x, 4, out), 0u);
  EXPECT_EQ(f->carried(), 0u);
  // The history is untouched: a fresh converter gives the same outputs.
  auto fresh = FamilyConverter::make(random_vec(40, 5), 160, 147, 8);
  std::vector<double> a(2 * 4), b(2 * 4);
  // With 8 frames, 4 outputs use 3, leaving 5 carried, which is within the limit.
  ASSERT_EQ(f->process(std::span(x).first(2 * 8), 4, a), 4u);
  ASSERT_EQ(fresh->process(std::span(x).first(2 * 8), 4, b), 4u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(f->carried(), 5u);
}

TEST(SdmConfig, ChecksInOrder) {
  // By position: order, feedback (one per order), pole sections, clamp and gain.
  SdmConfig good{3, {0.1, 0.2, 0.3}, {{-1.9, 0.95}, {-0.9, 0.0}}, 2.0, 0.5};
  EXPECT_TRUE(good.check().ok());
  struct Case { SdmConfig cfg; const char* text; };
  std::vector<Case> cases;
  // Each case copies good and breaks one field, so each text shows which rule catches it. Order 9
  // also resizes feedback so that only the order rule fails.
  auto with = [&](auto f, const char* text) { SdmConfig c = good; f(c); cases.push_back({c, text}); };
  with([](SdmConfig& c) { c.order = 0; }, "SDM の次数が範囲外");
  with([](SdmConfig& c) { c.order = 9; c.feedback.resize(9); }, "SDM の次数が範囲外");
  with([](SdmConfig& c) { c.feedback.pop_back(); }, "誤差帰還の係数の数が次数と合わない");
  with([](SdmConfig& c) { c.sections.resize(6); }, "極の節が多すぎる");
  with([](SdmConfig& c) { c.clamp = 0.0; }, "クランプは有限の正値");
  with([](SdmConfig& c) { c.clamp = INFINITY; }, "クランプは有限の正値");
  with([](SdmConfig& c) { c.gain = 0.0; }, "SDM の減衰は 0 より大きく 1 以下");
  with([](SdmConfig& c) { c.gain = 1.01; }, "SDM の減衰は 0 より大きく 1 以下");
  with([](SdmConfig& c) { c.gain = NAN; }, "SDM の減衰は 0 より大きく 1 以下");
  for (const auto& c : cases) {
    auto r = c.cfg.check();
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(text_of(r.error()), c.text);
    // SdmStage::make runs the same check and must return the same text.
    auto s = SdmStage::make(c.cfg, std::vector<double>(32, 0.1), 16, 64);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(text_of(s.error()), c.text);
  }
  // After the config check, make refuses a zero ratio and empty taps with the interpolator's
  // texts.
  EXPECT_EQ(text_of(SdmStage::make(good, std::vector<double>(32, 0.1), 0, 64).error()), "補間比は 1 以上");
  EXPECT_EQ(text_of(SdmStage::make(good, {}, 16, 64).error()), "補間段の係数が空");
}

TEST(SdmStage, DopMarkersAlternateAcrossBlocksWithoutAllocating) {
  SdmConfig cfg{3, {0.1, 0.2, 0.3}, {{-1.9, 0.95}, {-0.9, 0.0}}, 2.0, 0.5};
  std::vector<double> taps(33, 1.0 / 2.0);
  // Built for kDopRatio upsampling and blocks of up to 300 frames.
  auto st = SdmStage::make(cfg, taps, kDopRatio, 300);
  ASSERT_TRUE(st.ok());
  std::uint8_t expect = kDopMarkerA;
  std::vector<double> block(2 * 300);
  // Odd block sizes carry the marker phase across calls; expect flips once per frame across all
  // blocks.
  for (std::size_t frames : {3u, 5u, 1u, 300u, 129u}) {
    for (std::size_t i = 0; i < frames * 2; ++i) block[i] = 0.3 * std::sin(0.01 * double(i));
    bool ok;
    {
      mirel::test::AllocScope scope;
      // process rewrites block in place, frames stereo frames at a time.
      ok = st->process(block.data(), frames, 2);
      EXPECT_EQ(scope.count(), 0u);
    }
    ASSERT_TRUE(ok);
    ASSERT_EQ(st->dsd_bytes(0).size(), frames * 2);
    for (std::size_t d = 0; d < frames; ++d) {
      for (std::size_t c = 0; c < 2; ++c) {
        // Each sample times 2^23, rounded and masked to 24 bits, is a word: the top byte is the
        // marker, and the next two bytes are that channel's DSD bytes 2d and 2d+1.
        const auto word = static_cast<std::uint32_t>(std::lround(block[d * 2 + c] * 8388608.0)) & 0xFFFFFFu;
        ASSERT_EQ(word >> 16, expect) << frames << " " << d;
        ASSERT_EQ((word >> 8) & 0xFF, st->dsd_bytes(c)[2 * d]);
        ASSERT_EQ(word & 0xFF, st->dsd_bytes(c)[2 * d + 1]);
        // Every packed sample lies in [-1, 1).
        EXPECT_GE(block[d * 2 + c], -1.0);
        EXPECT_LT(block[d * 2 + c], 1.0);
      }
      expect = expect == kDopMarkerA ? kDopMarkerB : kDopMarkerA;
    }
  }
}

TEST(SdmStage, ShapeMismatchGivesSilence) {
  SdmConfig cfg{3, {0.1, 0.2, 0.3}, {{-1.9, 0.95}, {-0.9, 0.0}}, 2.0, 0.5};
  auto st = SdmStage::make(cfg, std::vector<double>(33, 0.5), kDopRatio, 64);
  ASSERT_TRUE(st.ok());
  std::vector<double> block(2 * 100, 0.25);
  // 65 frames exceed the 64 it was built for: it returns false and zeroes all 130 samples.
  EXPECT_FALSE(st->process(block.data(), 65, 2));  // longer than built for
  for (std::size_t i = 0; i < 130; ++i) ASSERT_EQ(block[i], 0.0);
  std::fill(block.begin(), block.end(), 0.25);
  // A mono call on a stereo stage is refused and its 10 samples are zeroed.
  EXPECT_FALSE(st->process(block.data(), 10, 1));  // wrong channel count
  for (std::size_t i = 0; i < 10; ++i) ASSERT_EQ(block[i], 0.0);
  // Refused calls leave the marker phase at 0.
  EXPECT_EQ(st->marker_phase(), 0);
  // A ratio whose DSD samples do not make whole DoP frames.
  auto r8 = SdmStage::make(cfg, std::vector<double>(33, 0.5), 8, 64);
  ASSERT_TRUE(r8.ok());
  std::fill(block.begin(), block.end(), 0.25);
  // Refused, and the first 8 samples are zeroed.
  EXPECT_FALSE(r8->process(block.data(), 4, 2));
  for (std::size_t i = 0; i < 8; ++i) ASSERT_EQ(block[i], 0.0);
}
