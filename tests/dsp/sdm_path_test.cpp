// The sigma-delta output path: its fixed rate-change designs, and the
// runtime modulator against the offline reference loop.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "dsp/sdm.hpp"
#include "rt/sdm.hpp"

using namespace mirel::dsp;

TEST(SdmPathDesign, GoldenKernels) {
  {
    // 48000 / 44100 reduces to 160 / 147, so the kernel runs at 44100 × 160 = 7056000 Hz. Its
    // latency 6720 is (13441 − 1) / 2, the centre tap.
    auto f = family_conversion(44100, 48000);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->up, 160u);
    EXPECT_EQ(f->down, 147u);
    EXPECT_EQ(f->intermediate_hz, 44100u * 160u);
    EXPECT_EQ(f->kernel.taps.size(), 13441u);
    EXPECT_EQ(f->kernel.latency, 6720u);
    // 24100 = 44100 − 20000, where a 20 kHz pass band first images at the 44.1 kHz rate.
    EXPECT_DOUBLE_EQ(f->kernel.stop_hz, 24100.0);
    // The half-length must be a whole number of up-sampling steps: 6720 / 160 = 42.
    EXPECT_EQ((f->kernel.taps.size() / 2) % 160, 0u);
  }
  {
    // The reverse ratio is 88200 / 96000 = 147 / 160, with an intermediate rate of 14112000 Hz.
    // The latency is 1176 = 8 × 147, and the stop edge is 68200 = 88200 − 20000.
    auto f = family_conversion(96000, 88200);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->up, 147u);
    EXPECT_EQ(f->down, 160u);
    EXPECT_EQ(f->intermediate_hz, 96000u * 147u);
    EXPECT_EQ(f->kernel.taps.size(), 2353u);
    EXPECT_EQ(f->kernel.latency, 1176u);
    EXPECT_DOUBLE_EQ(f->kernel.stop_hz, 68200.0);
  }
  {
    // Rate index 0 is 2822400 Hz, so 44.1 kHz interpolates by 64. The gain equals the factor, and
    // the latency 2688 = 42 × 64 is again the centre tap.
    auto k = interpolation_design(0, 44100);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(k->spec.factor, 64u);
    EXPECT_EQ(k->spec.high, 2822400u);
    EXPECT_DOUBLE_EQ(k->gain, 64.0);
    EXPECT_EQ(k->taps.size(), 5377u);
    EXPECT_EQ(k->latency, 2688u);
  }
  {
    // 176400 × 16 = 2822400. The smaller factor gives a far shorter kernel: 193 taps, centre at 96
    // = 6 × 16.
    auto k = interpolation_design(0, 176400);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(k->spec.factor, 16u);
    EXPECT_EQ(k->taps.size(), 193u);
    EXPECT_EQ(k->latency, 96u);
  }
  auto k48 = interpolation_design(4, 48000);
  ASSERT_TRUE(k48.ok());
  EXPECT_EQ(k48->spec.factor, 64u);
  EXPECT_EQ(k48->spec.high, 3072000u);
}

TEST(SdmPathDesign, Refusals) {
  // Refused when the source rate does not divide the DSD rate evenly (2822400 / 48000 = 58.8),
  // when the rate is zero, or when the index has no rate.
  const struct { std::uint8_t index; std::uint32_t rate; SdmReject code; } kInterp[] = {
      {0, 48000, SdmReject::rate_family_unsupported},
      {4, 44100, SdmReject::rate_family_unsupported},
      {0, 0, SdmReject::rate_family_unsupported},
      {8, 44100, SdmReject::rate_family_unsupported},
      // 2822400 / 2822400: a factor of 1 leaves no transition band.
      {0, 2822400, SdmReject::interpolation_design_failed},
  };
  for (const auto& c : kInterp) {
    auto r = interpolation_design(c.index, c.rate);
    ASSERT_FALSE(r.ok()) << int(c.index) << " " << c.rate;
    EXPECT_EQ(r.error(), c.code) << int(c.index) << " " << c.rate;
  }
  // All pairs share the one code family_conversion_failed. Only the refusal is checked, not which
  // rule caught it.
  const struct { std::uint32_t from, to; } kFamily[] = {
      {48000, 96000},        // same family
      {44100, 44100},        // equal
      {0, 48000},            {48000, 0},
      {4000000000u, 4000000001u},  // intermediate rate beyond 32 bits
      {32000, 44100},        // stop edge not above 20 kHz
  };
  for (const auto& c : kFamily) {
    auto r = family_conversion(c.from, c.to);
    ASSERT_FALSE(r.ok()) << c.from << "->" << c.to;
    EXPECT_EQ(r.error(), SdmReject::family_conversion_failed);
  }
}

// The runtime stage's bit stream is the reference loop's for the same input:
// same scaling, same interpolation, same clamp, bit for bit.
TEST(SdmPath, RuntimeBitsEqualReferenceModulator) {
  // The kernel runs from 176400 Hz to 2822400 Hz, factor 16. An empty vector on failure lets the
  // next assertion stop the test instead of dereferencing a failed result.
  const std::vector<double> interp = [] {
    auto k = interpolation_design(0, 176400);
    return k.ok() ? k->taps : std::vector<double>{};
  }();
  ASSERT_FALSE(interp.empty());
  // Order, attenuation and amplitude vary together. The two amp 1.0 cases are the ones later
  // required to reach the clamp.
  const struct { unsigned order; double att_db; double amp; } kCases[] = {
      {3, -3.0, 0.5}, {5, -6.0, 0.5}, {8, -1.0, 0.5},
      // Loud enough that the clamp engages.
      {5, 0.0, 1.0}, {8, 0.0, 1.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "order " << c.order << " amp " << c.amp);
    // Rate index 0 with an out-of-band gain of 1.5. runtime_config supplies the input gain and
    // clamp level that both paths share.
    auto ntf = design(c.order, 0, 1.5);
    ASSERT_TRUE(ntf.ok());
    const auto cfg = runtime_config(*ntf, c.att_db);
    const std::size_t frames = 700;
    auto stage = mirel::rt::SdmStage::make(cfg, interp, 16, 512);
    auto ref_interp = mirel::rt::StereoInterpolator::make(interp, 16);
    ASSERT_TRUE(stage.ok());
    ASSERT_TRUE(ref_interp.ok());
    // Interleaved stereo: 3 kHz on the left, 17 kHz with a 1 rad offset on the right. A swapped or
    // mixed channel would show as mismatches.
    std::vector<double> pcm(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
      pcm[2 * i] = c.amp * std::sin(2 * std::numbers::pi * 3000.0 * double(i) / 176400.0);
      pcm[2 * i + 1] = c.amp * std::sin(2 * std::numbers::pi * 17000.0 * double(i) / 176400.0 + 1.0);
    }
    // The reference path applies cfg.gain by hand and interpolates all 700 frames in one call,
    // giving 700 × 16 = 11200 samples per channel, interleaved. The stage gets the unscaled pcm,
    // so any difference in scaling shows up as bit errors.
    std::vector<double> scaled(pcm);
    for (double& v : scaled) v *= cfg.gain;
    std::vector<double> dsd(frames * 2 * 16);
    ASSERT_EQ(ref_interp->process(scaled, dsd), frames * 16);
    // One reference loop per channel, each with its own state, both using the stage's clamp.
    ReferenceModulator ref[2] = {{*ntf, cfg.clamp}, {*ntf, cfg.clamp}};

    std::size_t pos = 0, mismatches = 0;
    // 200 + 57 + 443 = 700 frames. The uneven blocks check that interpolator and loop state carry
    // exactly across block boundaries.
    for (std::size_t block : {200u, 57u, 443u}) {
      // A copy of the block, since process writes into the buffer it is given.
      std::vector<double> b(pcm.begin() + pos * 2, pcm.begin() + (pos + block) * 2);
      ASSERT_TRUE(stage->process(b.data(), block, 2));
      for (std::size_t ch = 0; ch < 2; ++ch) {
        const auto bytes = stage->dsd_bytes(ch);
        // 16 one-bit samples per frame pack into 2 bytes.
        ASSERT_EQ(bytes.size(), block * 2);
        for (std::size_t s = 0; s < block * 16; ++s) {
          // Block sample s is output sample pos × 16 + s. The reference buffer is interleaved, so
          // the sample sits at twice that index plus the channel.
          const int q = ref[ch].step(dsd[((pos * 16) + s) * 2 + ch]);
          // Bits are packed most significant first: s = 9 is byte 1, shift 7 − 1 = 6.
          const int bit = (bytes[s / 8] >> (7 - s % 8)) & 1;
          if (bit != (q > 0 ? 1 : 0)) ++mismatches;
        }
      }
      pos += block;
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_FALSE(ref[0].unstable());
    // At full amplitude the clamp must have acted on at least one channel, or these cases would
    // not exercise it.
    if (c.amp == 1.0) {
      EXPECT_GT(ref[0].clamp_count() + ref[1].clamp_count(), 0u);
    }
  }
}

// A configuration outside the specialised shapes runs the general loop; an
// extra pass-through section changes nothing while the clamp stays idle.
TEST(SdmPath, GeneralLoopMatchesSpecialisedLoop) {
  auto ntf = design(5, 0, 1.5);
  ASSERT_TRUE(ntf.ok());
  auto cfg = runtime_config(*ntf, -6.0);
  auto general = cfg;
  // A section with both coefficients zero leaves the response unchanged but gives a section list
  // that no specialised loop matches.
  general.sections.push_back({0.0, 0.0});
  // 33 taps of 0.5 at factor 16; the kernel only has to be the same for both stages.
  const std::vector<double> taps(33, 1.0 / 2.0);
  auto a = mirel::rt::SdmStage::make(cfg, taps, 16, 256);
  auto b = mirel::rt::SdmStage::make(general, taps, 16, 256);
  ASSERT_TRUE(a.ok() && b.ok());
  // 256 interleaved stereo frames of a slow, quiet sine that keeps the clamp idle; y starts as an
  // identical copy.
  std::vector<double> x(512), y;
  for (std::size_t i = 0; i < 512; ++i) x[i] = 0.1 * std::sin(0.003 * double(i));
  y = x;
  ASSERT_TRUE(a->process(x.data(), 256, 2));
  ASSERT_TRUE(b->process(y.data(), 256, 2));
  // Both stages write into their input buffers, so equal buffers mean both loops produced the same
  // output.
  EXPECT_EQ(x, y);
}

// A NaN or an infinity reaching the loop would stay in its state for good
// (all-zero bits: full-scale DC). The channel restarts instead: the block is
// given up as silence, and from the next block on that channel runs exactly
// as a fresh stage would, while the other channel keeps its state.
TEST(SdmPath, ANonFiniteInputRestartsTheChannelInsteadOfLatching) {
  const std::vector<double> interp = [] {
    auto k = interpolation_design(0, 176400);
    return k.ok() ? k->taps : std::vector<double>{};
  }();
  ASSERT_FALSE(interp.empty());
  auto ntf = design(5, 0, 1.5);
  ASSERT_TRUE(ntf.ok());
  const auto specialised = runtime_config(*ntf, -6.0);
  auto general = specialised;
  general.sections.push_back({0.0, 0.0});
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* what;
    double value;
    std::size_t channel;
  } kBad[] = {{"NaN left", nan, 0}, {"+inf right", inf, 1}, {"-inf left", -inf, 0}};
  constexpr std::size_t kFrames = 256;
  // The same sine on both channels, with a 32-sample period. from continues the phase, so
  // consecutive blocks join without a jump.
  auto sine = [](std::size_t frames, std::size_t from) {
    std::vector<double> x(2 * frames);
    for (std::size_t i = 0; i < frames; ++i)
      x[2 * i] = x[2 * i + 1] = 0.4 * std::sin(2 * std::numbers::pi * double(from + i) / 32.0);
    return x;
  };
  const mirel::rt::SdmConfig* const configs[] = {&specialised, &general};
  for (const auto* cfg : configs) {
    for (const auto& bad : kBad) {
      SCOPED_TRACE(testing::Message() << bad.what << (cfg == &general ? ", general loop" : ""));
      // fresh sees only the third block and is the yardstick for the restarted channel.
      auto stage = mirel::rt::SdmStage::make(*cfg, interp, 16, kFrames);
      auto fresh = mirel::rt::SdmStage::make(*cfg, interp, 16, kFrames);
      ASSERT_TRUE(stage.ok() && fresh.ok());
      auto x = sine(kFrames, 0);
      ASSERT_TRUE(stage->process(x.data(), kFrames, 2));
      // The phase after one good block, to check that the failed block leaves it alone.
      const std::uint8_t phase = stage->marker_phase();

      x = sine(kFrames, kFrames);
      // Frame 100 of the second block, in the channel under test.
      x[2 * 100 + bad.channel] = bad.value;
      EXPECT_FALSE(stage->process(x.data(), kFrames, 2));
      // The whole interleaved block, both channels, is zeroed on failure, not only the bad
      // channel.
      for (const double v : x) ASSERT_EQ(v, 0.0);
      EXPECT_EQ(stage->marker_phase(), phase);

      // The next block: the channel that restarted plays as a fresh stage,
      // about as many ones as zeros.
      auto y = sine(kFrames, 2 * kFrames);
      // fresh gets the same third block as stage but no history, so the restarted channel must
      // match it byte for byte.
      auto z = y;
      ASSERT_TRUE(stage->process(y.data(), kFrames, 2));
      ASSERT_TRUE(fresh->process(z.data(), kFrames, 2));
      const auto got = stage->dsd_bytes(bad.channel);
      const auto want = fresh->dsd_bytes(bad.channel);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()));
      for (std::size_t ch = 0; ch < 2; ++ch) {
        std::size_t ones = 0;
        // Each channel's 16 × 256 = 4096 bits must hold 0.5 ± 0.05 ones, for the untouched channel
        // too.
        for (const std::uint8_t b : stage->dsd_bytes(ch)) ones += static_cast<std::size_t>(std::popcount(b));
        EXPECT_NEAR(static_cast<double>(ones) / (16.0 * kFrames), 0.5, 0.05) << "channel " << ch;
      }
    }
  }
}
