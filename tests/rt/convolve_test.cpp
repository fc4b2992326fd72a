/*
 * Checks the partitioned FIR convolver in its plain, upsampling and decimating modes against slow
 * time-domain references built from seeded noise, and the FirConvolver node built on it. The
 * helpers in the anonymous namespace make deterministic signals and kernels, split interleaved
 * buffers into channels, compute the reference convolutions, and drive a convolver in fixed
 * chunks, collecting exactly `per_call` frames per call. Further groups check construction
 * refusals and their texts, blocks that do not fit (zeros out, state untouched), history hand-over
 * between convolvers of the same shape, and that processing, transfer and reset allocate nothing.
 */
#include "rt/convolve.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "rt/param.hpp"

using namespace mirel::rt;
using mirel::policy::Precision;

namespace {

using Vec = std::vector<double>;

// Seeded mt19937 so every call with the same seed yields the same samples; several tests rely on
// this to compare separate convolvers bit for bit.
Vec noise(std::size_t n, unsigned seed, double scale = 1.0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Vec v(n);
  for (auto& x : v) x = u(rng) * scale;
  return v;
}

// Scaling by 1/sqrt(taps) keeps the kernel's energy near taps·(1/taps)·(1/3) = 1/3 whatever its
// length, so one absolute tolerance fits short and long kernels alike.
Vec kernel(std::size_t taps, unsigned seed) { return noise(taps, seed, 1.0 / std::sqrt(double(taps))); }

// Channel c of an interleaved signal.
Vec channel(const Vec& x, std::size_t ch, std::size_t c) {
  // Integer division drops a trailing partial frame: 7 samples with ch = 2 give 3 frames.
  Vec out(x.size() / ch);
  for (std::size_t f = 0; f < out.size(); ++f) out[f] = x[f * ch + c];
  return out;
}

// Slow references, one channel at a time.
Vec direct(const Vec& x, const Vec& h) {
  // Causal reference with zero history before the first sample, matching a freshly built
  // convolver; output has the input's length, so the kernel's tail past the input is dropped.
  Vec y(x.size(), 0.0);
  for (std::size_t n = 0; n < x.size(); ++n) {
    double s = 0.0;
    // `j <= n` stops at the first input sample: for n = 2 only h[0..2] contribute.
    for (std::size_t j = 0; j < h.size() && j <= n; ++j) s += h[j] * x[n - j];
    y[n] = s;
  }
  return y;
}
Vec zero_stuff(const Vec& x, std::size_t l) {
  // Inserts l - 1 zeros after each sample: {a, b} with l = 3 gives {a, 0, 0, b, 0, 0}. Convolving
  // this with h is the upsampler's reference, with no gain of l applied.
  Vec y(x.size() * l, 0.0);
  for (std::size_t i = 0; i < x.size(); ++i) y[i * l] = x[i];
  return y;
}
Vec keep_every(const Vec& x, std::size_t m) {
  // Keeps indices 0, m, 2m, …, so decimated output n lines up with full-rate output n·m.
  Vec y;
  for (std::size_t i = 0; i < x.size(); i += m) y.push_back(x[i]);
  return y;
}

// F32 spectra lose precision; 2e-5 absolute is what the unit-energy kernels above allow.
double tolerance(Precision p) { return p == Precision::F64 ? 1e-12 : 2e-5; }

// Runs a convolver over an interleaved signal in chunks of `chunk` input
// frames; every call must produce `per_call` frames.
Vec run(PartitionedConvolver& c, const Vec& in, std::size_t chunk, std::size_t per_call) {
  // The loop stops before a trailing partial chunk, so the result holds
  // (in.size()/ch/chunk)·per_call frames. The mode decides which process call is used, letting one
  // helper drive all three kinds.
  const std::size_t ch = c.channels();
  Vec out;
  Vec buf(per_call * ch);
  for (std::size_t pos = 0; pos + chunk <= in.size() / ch; pos += chunk) {
    std::span<const double> src(in.data() + pos * ch, chunk * ch);
    std::size_t got = 0;
    switch (c.mode()) {
      case ConvolverMode::Plain: got = c.process(src, buf); break;
      case ConvolverMode::Upsample: got = c.process_upsample(src, buf); break;
      case ConvolverMode::Decimate: got = c.process_decimate(src, buf); break;
    }
    // A call that does not fit returns 0 (see the misfit tests), so this catches a convolver
    // silently refusing a chunk.
    EXPECT_EQ(got, per_call);
    out.insert(out.end(), buf.begin(), buf.end());
  }
  return out;
}

void expect_close(const Vec& got, const Vec& want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double worst = 0.0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const double e = std::abs(got[i] - want[i]);
    // Written as `!(e <= worst)` so a NaN error, for which every comparison is false, becomes the
    // worst and fails the check below instead of being skipped.
    if (!(e <= worst)) {
      worst = e;
      at = i;
    }
  }
  EXPECT_LE(worst, tol) << what << " worst error at sample " << at;
}

// Only InvalidConfig carries a raw text; other kinds come back wrapped in parentheses, so they can
// never equal an expected text.
std::string text_of(const PrepareError& e) {
  if (auto* c = e.get_if<PrepareError::InvalidConfig>()) return c->text;
  return "(" + e.display() + ")";
}

// ---------------------------------------------------------------------------
// The three modes against their time-domain references

struct PlainCase {
  std::uint64_t partition, taps, block;
  std::uint16_t channels;
  Precision precision;
  // Frames by which the output lags the direct convolution; zero when the block is a whole number
  // of partitions.
  std::uint32_t delay;  // expected output delay
};

TEST(PartitionedConvolver, PlainModeMatchesDirectConvolution) {
  // Block 128 with partition 64 is two whole partitions, so no delay; block 100 is not, so output
  // is held back one partition (64). The one-tap case checks a kernel far shorter than a
  // partition.
  const PlainCase cases[] = {
      {64, 200, 128, 2, Precision::F64, 0},  {64, 200, 128, 2, Precision::F32, 0},
      {128, 1, 128, 1, Precision::F64, 0},   {64, 700, 64, 3, Precision::F64, 0},
      {64, 700, 64, 3, Precision::F32, 0},   {64, 150, 100, 2, Precision::F64, 64},
      {64, 150, 100, 1, Precision::F32, 64},
  };
  for (const auto& tc : cases) {
    const std::string what = "P=" + std::to_string(tc.partition) + " taps=" + std::to_string(tc.taps) +
                             " block=" + std::to_string(tc.block) + " ch=" + std::to_string(tc.channels) +
                             " " + std::string(mirel::policy::precision_name(tc.precision));
    const Vec h = kernel(tc.taps, 7);
    auto c = PartitionedConvolver::make_plain(h, tc.partition, tc.precision);
    ASSERT_TRUE(c.ok()) << what;
    auto delay = c->prepare(tc.channels, tc.block);
    ASSERT_TRUE(delay.ok()) << what;
    EXPECT_EQ(*delay, tc.delay) << what;
    // Partition count is ceil(taps / P): 200 taps at P 64 give 4, 700 give 11, 1 tap gives 1.
    EXPECT_EQ(c->partitions(), (tc.taps + tc.partition - 1) / tc.partition) << what;

    // Nine blocks cross several partition boundaries, so older partitions' history feeds later
    // output.
    const std::size_t frames = tc.block * 9;
    const Vec in = noise(frames * tc.channels, 11);
    const Vec out = run(*c, in, tc.block, tc.block);
    for (std::size_t ch = 0; ch < tc.channels; ++ch) {
      const Vec ref = direct(channel(in, tc.channels, ch), h);
      Vec want(frames, 0.0);
      // The reference is shifted by the delay with leading zeros: for delay 64, want[64] = ref[0].
      for (std::size_t i = tc.delay; i < frames; ++i) want[i] = ref[i - tc.delay];
      expect_close(channel(out, tc.channels, ch), want, tolerance(tc.precision), what);
    }
  }
}

TEST(PartitionedConvolver, UnitImpulsePassesBlocksThrough) {
  for (Precision p : {Precision::F64, Precision::F32}) {
    // Tap counts 1, 64 and 300 at P 64 give 1, 1 and 5 partitions; with a unit impulse every one
    // must pass the input through unchanged and without delay, since block 128 is whole
    // partitions.
    for (std::size_t taps : {1u, 64u, 300u}) {
      Vec h(taps, 0.0);
      h[0] = 1.0;
      auto c = PartitionedConvolver::make_plain(h, 64, p);
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(c->prepare(2, 128).ok());
      const Vec in = noise(128 * 2 * 4, 3);
      const Vec out = run(*c, in, 128, 128);
      // f32 spectra round every sample to single precision once.
      expect_close(out, in, p == Precision::F64 ? 1e-14 : 1e-6, "impulse taps=" + std::to_string(taps));
    }
  }
}

struct ResampleCase {
  // For upsampling `block` is the low-rate frames per call B, and the partition is B·L; for
  // decimating it is the high-rate partition P, with P/M output frames per call.
  std::uint64_t ratio, block, taps;  // block: low-rate B when upsampling, P when decimating
  std::uint16_t channels;
  Precision precision;
};

TEST(PartitionedConvolver, UpsamplingMatchesZeroStuffedConvolution) {
  // Ratio 1 checks the mode's bookkeeping with no rate change; ratio 2 with 64 taps gives a kernel
  // exactly one partition (2·64 = 128 ≥ 64) long.
  const ResampleCase cases[] = {
      {4, 16, 300, 2, Precision::F64},  {4, 16, 300, 2, Precision::F32},   {16, 8, 1000, 1, Precision::F64},
      {16, 8, 1000, 3, Precision::F32}, {1, 64, 130, 2, Precision::F64},   {2, 64, 64, 2, Precision::F64},
  };
  for (const auto& tc : cases) {
    const std::string what = "L=" + std::to_string(tc.ratio) + " B=" + std::to_string(tc.block) +
                             " taps=" + std::to_string(tc.taps) + " ch=" + std::to_string(tc.channels) + " " +
                             std::string(mirel::policy::precision_name(tc.precision));
    const Vec h = kernel(tc.taps, 5);
    // The second argument is reported back unchanged by latency(), as checked below; partition and
    // output block are both B·L, e.g. 16·4 = 64.
    auto c = Upsampler::make(h, 17, tc.ratio, tc.channels, tc.block, tc.precision);
    ASSERT_TRUE(c.ok()) << what << ": " << text_of(c.error());
    const std::size_t p = tc.block * tc.ratio;
    EXPECT_EQ(c->partition(), p);
    EXPECT_EQ(c->output_block(), p);
    EXPECT_EQ(c->latency(), 17u);

    // Twelve blocks fed two at a time make six calls, each returning 2·B·L frames.
    const std::size_t frames = tc.block * 12;
    const Vec in = noise(frames * tc.channels, 9);
    // Two blocks per call, plus a stray frame that must be ignored.
    Vec padded_in = in;
    const Vec out = [&] {
      Vec all;
      // Sized for 2B + 1 input frames times L, so the buffer could hold output for the stray frame
      // too; only the first 2·p frames are kept.
      Vec buf((2 * tc.block + 1) * tc.ratio * tc.channels);
      for (std::size_t pos = 0; pos < frames; pos += 2 * tc.block) {
        Vec chunk(in.begin() + pos * tc.channels, in.begin() + (pos + 2 * tc.block) * tc.channels);
        // A trailing frame shorter than a whole block must be ignored: the reference below is
        // built from `in` without it, so any use of 0.75 would show as an error.
        chunk.insert(chunk.end(), tc.channels, 0.75);  // stray partial frame
        EXPECT_EQ(c->process_upsample(chunk, buf), 2 * p) << what;
        all.insert(all.end(), buf.begin(), buf.begin() + 2 * p * tc.channels);
      }
      return all;
    }();
    for (std::size_t ch = 0; ch < tc.channels; ++ch) {
      // Reference: the zero-stuffed signal convolved with h at the high rate.
      const Vec want = direct(zero_stuff(channel(in, tc.channels, ch), tc.ratio), h);
      expect_close(channel(out, tc.channels, ch), want, tolerance(tc.precision), what);
    }
  }
}

TEST(PartitionedConvolver, DecimatingMatchesKeepEveryMth) {
  const ResampleCase cases[] = {
      {2, 64, 200, 2, Precision::F64},   {2, 64, 200, 2, Precision::F32},  {4, 128, 513, 1, Precision::F64},
      {16, 256, 700, 3, Precision::F32}, {16, 256, 700, 2, Precision::F64}, {1, 64, 100, 1, Precision::F64},
      {64, 64, 300, 2, Precision::F64},
  };
  for (const auto& tc : cases) {
    const std::string what = "M=" + std::to_string(tc.ratio) + " P=" + std::to_string(tc.block) +
                             " taps=" + std::to_string(tc.taps) + " ch=" + std::to_string(tc.channels) + " " +
                             std::string(mirel::policy::precision_name(tc.precision));
    const Vec h = kernel(tc.taps, 21);
    // Here `block` is the high-rate partition; output per call is P/M, e.g. 64 / 2 = 32, and M =
    // 64 with P = 64 leaves one output frame per call.
    auto c = Decimator::make(h, 3, tc.ratio, tc.channels, tc.block, tc.precision);
    ASSERT_TRUE(c.ok()) << what << ": " << text_of(c.error());
    EXPECT_EQ(c->output_block(), tc.block / tc.ratio);

    const std::size_t frames = tc.block * 8;
    const Vec in = noise(frames * tc.channels, 4);
    const Vec out = run(*c, in, tc.block, tc.block / tc.ratio);
    for (std::size_t ch = 0; ch < tc.channels; ++ch) {
      // Reference: full-rate convolution, then every M-th sample starting at 0.
      const Vec want = keep_every(direct(channel(in, tc.channels, ch), h), tc.ratio);
      expect_close(channel(out, tc.channels, ch), want, tolerance(tc.precision), what);
    }
  }
}

// The session's stages (entry ratio 16 with both families' default kernel
// lengths, exit ratios down and up) at capture blocks from one sub-step to
// several, against the slow time-domain reference. Stages whose kernel fits
// the block's partition run stepped with a transform sized for the kernel;
// their output must be the same convolution to rounding.
TEST(PartitionedConvolver, SessionStagesMatchTheTimeDomainReference) {
  // Each case's high-rate length block·ratio is at least its tap count (16·64 = 1024 ≥ 769, 8·128
  // = 1024 ≥ 673, 16·256 = 4096 ≥ 1345), which the partitions() == 1 check relies on.
  struct Case {
    ConvolverMode mode;
    std::uint64_t ratio, block, taps;  // block: low-rate frames per call
    // Default two channels; the 1- and 3-channel cases below use the explicit fifth field.
    std::uint16_t channels = 2;        // odd counts leave one channel without a partner
  };
  const Case cases[] = {
      {ConvolverMode::Upsample, 16, 256, 1345},  {ConvolverMode::Upsample, 16, 1024, 1345},
      {ConvolverMode::Upsample, 16, 2048, 769},  {ConvolverMode::Upsample, 16, 64, 769},
      {ConvolverMode::Upsample, 2, 512, 401},    {ConvolverMode::Decimate, 16, 256, 1345},
      {ConvolverMode::Decimate, 16, 1024, 769},  {ConvolverMode::Decimate, 16, 2048, 1345},
      {ConvolverMode::Decimate, 8, 128, 673},    {ConvolverMode::Decimate, 2, 512, 401},
      {ConvolverMode::Upsample, 16, 256, 1345, 1}, {ConvolverMode::Upsample, 8, 128, 673, 3},
      {ConvolverMode::Decimate, 16, 256, 769, 1},  {ConvolverMode::Decimate, 8, 128, 673, 3},
  };
  for (const Case& tc : cases) {
    for (Precision prec : {Precision::F64, Precision::F32}) {
      const bool up = tc.mode == ConvolverMode::Upsample;
      const std::size_t nch = tc.channels;
      const std::string what = std::string(up ? "up" : "down") + " x" + std::to_string(tc.ratio) + " B=" +
                               std::to_string(tc.block) + " taps=" + std::to_string(tc.taps) + " ch=" +
                               std::to_string(nch) + " " + std::string(mirel::policy::precision_name(prec));
      const Vec h = kernel(tc.taps, 3);
      const std::uint64_t high = tc.block * tc.ratio;
      // The Upsampler takes low-rate frames per call, the Decimator high-rate frames, so both end
      // up with partition `high`.
      auto c = up ? Upsampler::make(h, 0, tc.ratio, tc.channels, tc.block, prec)
                  : Decimator::make(h, 0, tc.ratio, tc.channels, high, prec);
      ASSERT_TRUE(c.ok()) << what;
      EXPECT_EQ(c->partition(), high) << what;
      EXPECT_EQ(c->partitions(), 1u) << what;
      const std::size_t calls = 3;
      // Input and output frame counts swap with direction: up 16 with B 256 reads 256 and writes
      // 4096 per call, down the reverse.
      const std::size_t in_frames = up ? tc.block : high, out_frames = up ? high : tc.block;
      const Vec in = noise(calls * in_frames * nch, 11);
      const Vec out = run(*c, in, in_frames, out_frames);
      for (std::size_t ch = 0; ch < nch; ++ch) {
        const Vec x = channel(in, nch, ch);
        // Only the samples that exist: the stuffed zeros and the dropped
        // outputs are skipped, the sums are the same.
        const std::size_t r = tc.ratio;
        // Upsampling: only taps with j ≡ n (mod r) meet a real sample, x[(n − j)/r]; e.g. r = 16,
        // n = 35 uses j = 3, 19, 35 with x[2], x[1], x[0]. Decimating: output n is full-rate
        // output n·r.
        Vec want(out_frames * calls, 0.0);
        for (std::size_t n = 0; n < want.size(); ++n) {
          double acc = 0.0;
          if (up) {
            for (std::size_t j = n % r; j < h.size() && j <= n; j += r) acc += h[j] * x[(n - j) / r];
          } else {
            for (std::size_t j = 0; j < h.size() && j <= n * r; ++j) acc += h[j] * x[n * r - j];
          }
          want[n] = acc;
        }
        // Tolerance scales with the largest reference value, since long kernels give outputs of
        // varying size.
        double peak = 0;
        for (double v : want) peak = std::max(peak, std::abs(v));
        expect_close(channel(out, nch, ch), want, peak * (prec == Precision::F64 ? 1e-12 : 2e-6), what);
      }
    }
  }
}

// The two-channel path must give bit-identical results to the general path
// (a one-channel convolver per channel).
TEST(PartitionedConvolver, StereoPathEqualsGeneralPath) {
  // One stereo convolver against two mono ones fed the separate channels; results must match
  // exactly, not just within tolerance.
  const Vec h = kernel(333, 8);
  for (Precision p : {Precision::F64, Precision::F32}) {
    for (ConvolverMode mode : {ConvolverMode::Plain, ConvolverMode::Upsample, ConvolverMode::Decimate}) {
      // Plain needs prepare() for its channel count and block; the resamplers take channels at
      // construction. The Decimate case breaks out of the switch to the final return so every path
      // returns a value.
      auto make = [&](std::uint16_t ch) {
        switch (mode) {
          case ConvolverMode::Plain: {
            auto c = PartitionedConvolver::make_plain(h, 64, p);
            EXPECT_TRUE(c->prepare(ch, 128).ok());
            return std::move(c).value();
          }
          case ConvolverMode::Upsample: return Upsampler::make(h, 0, 4, ch, 16, p).value();
          case ConvolverMode::Decimate: break;
        }
        return Decimator::make(h, 0, 4, ch, 64, p).value();
      };
      PartitionedConvolver stereo = make(2), left = make(1), right = make(1);
      // Plain is prepared for 128-frame blocks; the resamplers report their own per-call sizes
      // (4·16 = 64 out for up, 64 in and 16 out for down).
      const std::size_t chunk = stereo.mode() == ConvolverMode::Plain ? 128 : stereo.input_block();
      const std::size_t per_call = stereo.mode() == ConvolverMode::Plain ? 128 : stereo.output_block();
      const Vec in = noise(chunk * 2 * 7, 12);
      const Vec out = run(stereo, in, chunk, per_call);
      const Vec l = run(left, channel(in, 2, 0), chunk, per_call);
      const Vec r = run(right, channel(in, 2, 1), chunk, per_call);
      ASSERT_EQ(out.size(), 2 * l.size());
      for (std::size_t f = 0; f < l.size(); ++f) {
        // Exact equality: the two-channel path must not change rounding.
        ASSERT_EQ(out[2 * f], l[f]) << "mode " << int(mode) << " frame " << f;
        ASSERT_EQ(out[2 * f + 1], r[f]) << "mode " << int(mode) << " frame " << f;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Construction checks

struct MakeCase {
  std::size_t taps;
  std::uint64_t ratio;
  std::uint16_t channels;
  std::uint64_t block;
  // Expected error text, compared with text_of(); nullptr means construction must succeed.
  const char* text;  // nullptr: accepted
};

TEST(Upsampler, ChecksInOrderWithTheirTexts) {
  // 2^63; multiplied by ratio 4 it overflows a 64-bit partition size, which must be reported
  // rather than wrapped.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() / 2 + 1;
  // Checks run in a fixed order and the first failure's text is returned: ratio 0 with empty taps
  // reports the zero-count text, not the empty-kernel one. B 4 with L 8 gives partition 32 and is
  // refused with its own text; 96·16 = 1536 and 64·3 = 192 share another; 256·16 = 4096 and 1·64 =
  // 64 are accepted.
  const MakeCase cases[] = {
      {0, 0, 2, 256, "補間比・チャンネル数・ブロック長は 1 以上"},  // ratio 0 wins over empty taps
      {10, 16, 0, 256, "補間比・チャンネル数・ブロック長は 1 以上"},
      {10, 16, 2, 0, "補間比・チャンネル数・ブロック長は 1 以上"},
      {0, 16, 2, 256, "リサンプル段の係数が空"},
      {10, 4, 2, huge, "内部ブロック長の計算でオーバーフロー"},
      {10, 8, 2, 4, "追加遅延ゼロのパーティション長が取れない"},
      {10, 16, 2, 96, "補間比とパーティション長が整合しない"},
      {10, 3, 2, 64, "補間比とパーティション長が整合しない"},
      {10, 16, 2, 256, nullptr},
      {10, 64, 1, 1, nullptr},
  };
  for (const auto& tc : cases) {
    const Vec h(tc.taps, 0.1);
    auto c = Upsampler::make(h, 0, tc.ratio, tc.channels, tc.block, Precision::F64);
    const std::string what = "L=" + std::to_string(tc.ratio) + " B=" + std::to_string(tc.block);
    if (tc.text == nullptr) {
      ASSERT_TRUE(c.ok()) << what << ": " << text_of(c.error());
      // An accepted upsampler's partition is always B·L.
      EXPECT_EQ(c->partition(), tc.block * tc.ratio);
    } else {
      ASSERT_FALSE(c.ok()) << what;
      EXPECT_EQ(text_of(c.error()), tc.text) << what;
    }
  }
}

TEST(Decimator, ChecksInOrderWithTheirTexts) {
  // `block` is the high-rate partition here: 96 and 192 are refused with different texts, ratio 3
  // does not fit 4096, ratio 8192 exceeds 4096 frames; ratio 16 with 64 is accepted, giving 4
  // output frames per call.
  const MakeCase cases[] = {
      {0, 0, 2, 4096, "間引き比・チャンネル数・ブロック長は 1 以上"},
      {10, 2, 0, 4096, "間引き比・チャンネル数・ブロック長は 1 以上"},
      {0, 2, 2, 4096, "リサンプル段の係数が空"},
      {10, 2, 2, 96, "追加遅延ゼロのパーティション長が取れない"},
      {10, 2, 2, 192, "間引き比とパーティション長が整合しない"},
      {10, 3, 2, 4096, "間引き比とパーティション長が整合しない"},
      {10, 8192, 2, 4096, "間引き比とパーティション長が整合しない"},
      {10, 16, 2, 64, nullptr},
  };
  for (const auto& tc : cases) {
    const Vec h(tc.taps, 0.1);
    auto c = Decimator::make(h, 0, tc.ratio, tc.channels, tc.block, Precision::F32);
    const std::string what = "M=" + std::to_string(tc.ratio) + " H=" + std::to_string(tc.block);
    if (tc.text == nullptr) {
      ASSERT_TRUE(c.ok()) << what << ": " << text_of(c.error());
    } else {
      ASSERT_FALSE(c.ok()) << what;
      EXPECT_EQ(text_of(c.error()), tc.text) << what;
    }
  }
}

TEST(PartitionedConvolver, SessionShapesAndPartitionCounts) {
  // The calibration load: 262144 taps in partitions of 4096.
  Vec h(262144, 0.0);
  h[0] = 1.0;
  // 262144 taps at partition 16·256 = 4096 split into 262144 / 4096 = 64 partitions.
  auto up = Upsampler::make(h, 0, 16, 2, 256, Precision::F32);
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(up->partition(), 4096u);
  EXPECT_EQ(up->partitions(), 64u);
  EXPECT_EQ(up->input_block(), 256u);

  // 4096 taps exactly fill one 4096-frame partition; each call turns 4096 input frames into 4096 /
  // 2 = 2048.
  auto dn = Decimator::make(Vec(4096, 0.001), 0, 2, 2, 4096, Precision::F64);
  ASSERT_TRUE(dn.ok());
  EXPECT_EQ(dn->partitions(), 1u);
  Vec in(4096 * 2, 0.5), out(2048 * 2, -1.0);
  EXPECT_EQ(dn->process_decimate(in, out), 2048u);
}

TEST(PartitionedConvolver, PlainRefusals) {
  // An empty kernel is refused with its own text, before any partition check.
  EXPECT_EQ(text_of(PartitionedConvolver::make_plain({}, 64, Precision::F64).error()), "FIR の係数が空");
  // Partitions 0, 96 and 2^30 are each refused as InvalidConfig.
  for (std::uint64_t p : {0ull, 96ull, 1ull << 30}) {
    auto c = PartitionedConvolver::make_plain(Vec(4, 0.1), p, Precision::F64);
    ASSERT_FALSE(c.ok()) << p;
    EXPECT_TRUE(c.error().is<PrepareError::InvalidConfig>());
  }
  // A kernel whose spectrum is not finite is refused rather than played.
  const Vec bad = {1.0, std::numeric_limits<double>::quiet_NaN()};
  // The NaN tap makes the kernel's spectrum non-finite, so construction fails with the FFT text.
  EXPECT_EQ(text_of(PartitionedConvolver::make_plain(bad, 64, Precision::F64).error()), "IR の FFT に失敗");
  // 1e300 lies far outside single precision's range, so the F32 spectrum is refused with the same
  // text.
  EXPECT_EQ(text_of(Upsampler::make(Vec(3, 1e300), 0, 1, 1, 64, Precision::F32).error()), "IR の FFT に失敗");

  auto c = PartitionedConvolver::make_plain(Vec(4, 0.1), 64, Precision::F64);
  auto r = c->prepare(0, 64);
  ASSERT_FALSE(r.ok());
  // Zero channels is its own error kind, separate from configuration errors.
  EXPECT_TRUE(r.error().is<PrepareError::UnsupportedChannels>());
  // Block 1000 with P 512: delayed by one partition.
  auto d = PartitionedConvolver::make_plain(Vec(4, 0.1), 512, Precision::F64);
  // Block 1000 is not a whole number of 512-frame partitions, so prepare reports a delay of 512;
  // 1024 = 2·512 needs none.
  EXPECT_EQ(d->prepare(2, 1000).value(), 512u);
  EXPECT_EQ(d->prepare(2, 1024).value(), 0u);
}

// ---------------------------------------------------------------------------
// Blocks that do not fit

TEST(PartitionedConvolver, MisfitsWriteZerosAndChangeNothing) {
  const Vec h = kernel(300, 2);
  const double sentinel = 123.0;

  // Upsampling by 16 with B = 256: 256 frames give 4096, 255 give nothing.
  {
    // `ref` gets the same input only on the final call, so equal outputs show the refused calls
    // left `c`'s state untouched.
    auto c = Upsampler::make(h, 0, 16, 2, 256, Precision::F64);
    auto ref = Upsampler::make(h, 0, 16, 2, 256, Precision::F64);
    const Vec in = noise(256 * 2, 1);
    Vec out(4096 * 2 + 10, sentinel);
    // 255 frames are short of one block: 0 is returned and only the 255·16 frames that input would
    // have produced are zeroed; sentinels past them must survive.
    EXPECT_EQ(c->process_upsample(std::span<const double>(in.data(), 255 * 2), out), 0u);
    for (std::size_t i = 0; i < 255 * 16 * 2; ++i) ASSERT_EQ(out[i], 0.0) << i;
    for (std::size_t i = 255 * 16 * 2; i < out.size(); ++i) ASSERT_EQ(out[i], sentinel) << i;
    // Output too short for the input: zeros into what fits.
    Vec small(4095 * 2, sentinel);
    // 4095 output frames cannot hold the 4096 due, so the whole shorter span is zeroed and 0
    // returned.
    EXPECT_EQ(c->process_upsample(in, small), 0u);
    for (double v : small) ASSERT_EQ(v, 0.0);
    // Neither call moved the state.
    Vec a(4096 * 2), b(4096 * 2);
    EXPECT_EQ(c->process_upsample(in, a), 4096u);
    EXPECT_EQ(ref->process_upsample(in, b), 4096u);
    EXPECT_EQ(a, b);
  }
  // Decimating: short input and short output.
  {
    auto c = Decimator::make(h, 0, 4, 2, 64, Precision::F32);
    auto ref = Decimator::make(h, 0, 4, 2, 64, Precision::F32);
    const Vec in = noise(64 * 2, 5);
    Vec out(16 * 2 + 4, sentinel);
    // 63 input frames would give 63 / 4 = 15 output frames, so those 15 are zeroed and the rest
    // keep the sentinel.
    EXPECT_EQ(c->process_decimate(std::span<const double>(in.data(), 63 * 2), out), 0u);
    for (std::size_t i = 0; i < 15 * 2; ++i) ASSERT_EQ(out[i], 0.0);
    for (std::size_t i = 15 * 2; i < out.size(); ++i) ASSERT_EQ(out[i], sentinel);
    // A full input with room for only 15 of the 16 output frames is refused too.
    EXPECT_EQ(c->process_decimate(in, std::span<double>(out.data(), 15 * 2)), 0u);
    Vec a(16 * 2), b(16 * 2);
    EXPECT_EQ(c->process_decimate(in, a), 16u);
    EXPECT_EQ(ref->process_decimate(in, b), 16u);
    EXPECT_EQ(a, b);
  }
  // Plain: longer than prepared, not whole partitions without delay, wrong
  // mode call, unprepared.
  {
    auto c = PartitionedConvolver::make_plain(h, 64, Precision::F64);
    Vec in = noise(256 * 2, 6), out(256 * 2, sentinel);
    // Before prepare() every call is refused and the whole output zeroed.
    EXPECT_EQ(c->process(in, out), 0u);  // not prepared yet
    for (double v : out) ASSERT_EQ(v, 0.0);
    ASSERT_TRUE(c->prepare(2, 128).ok());
    auto ref = PartitionedConvolver::make_plain(h, 64, Precision::F64);
    ASSERT_TRUE(ref->prepare(2, 128).ok());
    std::fill(out.begin(), out.end(), sentinel);
    // 256 frames exceed the 128 the convolver was prepared for.
    EXPECT_EQ(c->process(in, out), 0u);  // 256 > 128
    for (double v : out) ASSERT_EQ(v, 0.0);
    std::fill(out.begin(), out.end(), sentinel);
    // 100 frames are not whole 64-frame partitions, and this convolver was prepared without delay,
    // so the call is refused; only 100·2 = 200 samples are zeroed, out[200] keeps its sentinel.
    EXPECT_EQ(c->process(std::span<const double>(in.data(), 100 * 2), out), 0u);
    for (std::size_t i = 0; i < 200; ++i) ASSERT_EQ(out[i], 0.0);
    EXPECT_EQ(out[200], sentinel);
    // A plain convolver refuses the upsampling entry point.
    EXPECT_EQ(c->process_upsample(std::span<const double>(in.data(), 128 * 2), out), 0u);
    Vec a(128 * 2), b(128 * 2);
    // 256 samples are 128 stereo frames, the prepared block; matching `ref` shows none of the
    // refused calls moved the state.
    EXPECT_EQ(c->process(std::span<const double>(in.data(), 256), a), 128u);
    EXPECT_EQ(ref->process(std::span<const double>(in.data(), 256), b), 128u);
    EXPECT_EQ(a, b);
  }
}

// ---------------------------------------------------------------------------
// History transfer

// Runs `old` for some blocks, hands over to `fresh`, and checks that the
// joined output equals an uninterrupted run of `whole`.
void expect_seamless(PartitionedConvolver& old, PartitionedConvolver& fresh, PartitionedConvolver& whole,
                     std::size_t chunk, std::size_t per_call, const std::string& what) {
  // Five chunks go through `old`, five through `fresh` after the hand-over; the join must equal
  // one uninterrupted run of `whole` bit for bit, so all three must be built identically.
  const std::size_t ch = old.channels();
  const Vec in = noise(chunk * ch * 10, 33);
  const Vec first(in.begin(), in.begin() + chunk * ch * 5);
  const Vec second(in.begin() + chunk * ch * 5, in.end());
  Vec joined = run(old, first, chunk, per_call);
  ASSERT_TRUE(fresh.transfer_history(old)) << what;
  const Vec rest = run(fresh, second, chunk, per_call);
  joined.insert(joined.end(), rest.begin(), rest.end());
  const Vec want = run(whole, in, chunk, per_call);
  ASSERT_EQ(joined.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(joined[i], want[i]) << what << " sample " << i;
}

TEST(PartitionedConvolver, TransferHistoryContinuesWithoutAGap) {
  const Vec h = kernel(250, 4);
  for (Precision p : {Precision::F64, Precision::F32}) {
    {
      // Three identical convolvers: the one before hand-over, the one after, and the uninterrupted
      // reference.
      auto a = Upsampler::make(h, 0, 4, 2, 16, p), b = Upsampler::make(h, 0, 4, 2, 16, p),
           w = Upsampler::make(h, 0, 4, 2, 16, p);
      expect_seamless(*a, *b, *w, 16, 64, "upsample");
    }
    {
      auto a = Decimator::make(h, 0, 4, 3, 64, p), b = Decimator::make(h, 0, 4, 3, 64, p),
           w = Decimator::make(h, 0, 4, 3, 64, p);
      expect_seamless(*a, *b, *w, 64, 16, "decimate");
    }
    // Kernels that fit one partition run stepped, with only time-domain
    // history to carry.
    const Vec short_h = kernel(40, 6);
    {
      auto a = Upsampler::make(short_h, 0, 4, 2, 16, p), b = Upsampler::make(short_h, 0, 4, 2, 16, p),
           w = Upsampler::make(short_h, 0, 4, 2, 16, p);
      expect_seamless(*a, *b, *w, 16, 64, "stepped upsample");
    }
    {
      auto a = Decimator::make(short_h, 0, 4, 3, 64, p), b = Decimator::make(short_h, 0, 4, 3, 64, p),
           w = Decimator::make(short_h, 0, 4, 3, 64, p);
      expect_seamless(*a, *b, *w, 64, 16, "stepped decimate");
    }
    // Plain with an output delay and a partial partition pending at the
    // hand-over (block 96, P 64): the stream must stay exactly in step.
    for (std::uint64_t block : {128u, 96u}) {
      auto mk = [&] {
        auto c = PartitionedConvolver::make_plain(h, 64, p);
        EXPECT_TRUE(c->prepare(2, block).ok());
        return std::move(c).value();
      };
      auto a = mk(), b = mk(), w = mk();
      expect_seamless(a, b, w, block, block, "plain block " + std::to_string(block));
    }
  }
}

TEST(PartitionedConvolver, TransferHistoryRefusesOtherShapesAndChangesNothing) {
  const Vec h = kernel(100, 9);
  // Each shape below differs from this base in one respect, and transfer must fail in both
  // directions.
  auto base = [&] { return Upsampler::make(h, 0, 4, 2, 16, Precision::F64).value(); };
  std::vector<PartitionedConvolver> others;
  others.push_back(Upsampler::make(h, 0, 4, 2, 32, Precision::F64).value());  // other partition
  others.push_back(Upsampler::make(h, 0, 4, 1, 16, Precision::F64).value());  // other channels
  others.push_back(Upsampler::make(h, 0, 4, 2, 16, Precision::F32).value());  // other precision
  // 2·32 = 64 equals the base's partition 4·16, so only the ratio differs.
  others.push_back(Upsampler::make(h, 0, 2, 2, 32, Precision::F64).value());  // same P, other ratio
  // A decimator with M = 1 and P = 64 shares the base's partition but not its mode.
  others.push_back(Decimator::make(h, 0, 1, 2, 64, Precision::F64).value());  // other mode, same P
  for (std::size_t i = 0; i < others.size(); ++i) {
    PartitionedConvolver old = base(), twin = base();
    PartitionedConvolver& other = others[i];
    const Vec in = noise(16 * 2, 40 + unsigned(i));
    Vec o1(64 * 2), o2(64 * 2);
    old.process_upsample(in, o1);
    twin.process_upsample(in, o2);
    EXPECT_FALSE(other.transfer_history(old)) << i;
    EXPECT_FALSE(old.transfer_history(other)) << i;
    // old still runs exactly like its untouched twin.
    old.process_upsample(in, o1);
    twin.process_upsample(in, o2);
    EXPECT_EQ(o1, o2) << i;
  }
  // A refused new convolver stays fresh.
  auto fresh = Upsampler::make(h, 0, 4, 2, 32, Precision::F64).value();
  auto clean = Upsampler::make(h, 0, 4, 2, 32, Precision::F64).value();
  auto old = base();
  EXPECT_FALSE(fresh.transfer_history(old));
  const Vec in = noise(32 * 2, 3);
  Vec a(128 * 2), b(128 * 2);
  fresh.process_upsample(in, a);
  clean.process_upsample(in, b);
  EXPECT_EQ(a, b);
}

// ---------------------------------------------------------------------------
// FirConvolver node

struct NodeRig {
  // Default-constructed parameters; the convolver tests read none.
  ParamBlock params;
  Vec in, out, aux_in, aux_out;
  BlockIo io;
  NodeRig(std::uint64_t frames, std::uint16_t ch) : in(frames * ch), out(frames * ch), aux_in(frames * ch, 0.25),
                                                    aux_out(frames * ch, -7.0) {
    io.inputs[kMainBus] = in.data();
    io.outputs[kMainBus] = out.data();
    io.inputs[kAuxBus] = aux_in.data();
    io.outputs[kAuxBus] = aux_out.data();
    io.frames = frames;
    io.channels = ch;
    io.rate = 768000;
  }
  void run(Node& n, std::uint64_t pos) {
    // A fresh context for each call, with `pos` as the stream position of the block.
    ProcessCtx ctx{params, io.frames, pos, io.rate};
    n.process(ctx, io);
  }
};

TEST(FirConvolver, ActsAsANode) {
  const Vec h = kernel(200, 1);
  // Partition 64; make() returns something dereferenced twice to reach the node.
  auto node = FirConvolver::make(h, 64);
  ASSERT_TRUE(node.ok());
  FirConvolver& f = **node;
  EXPECT_EQ(f.name(), "fir-convolver");
  EXPECT_TRUE(f.is_lti());
  ASSERT_NE(f.kernel(), nullptr);
  EXPECT_EQ(*f.kernel(), h);
  // node_cast back from the base reference must find the same object.
  EXPECT_EQ(node_cast<FirConvolver>(static_cast<Node&>(f)), &f);

  auto rep = f.prepare(SectionCtx{128, 768000, 2});
  ASSERT_TRUE(rep.ok());
  // The second value follows the plain delay (0 for block 128, 64 for block 100 below) and the
  // third is the tap count, 200.
  EXPECT_EQ(*rep, (NodeReport{0, 0, 200}));
  auto delayed = FirConvolver::make(h, 64).value();
  EXPECT_EQ(delayed->prepare(SectionCtx{100, 768000, 2}).value(), (NodeReport{0, 64, 200}));
  EXPECT_TRUE(delayed->prepare(SectionCtx{100, 768000, 0}).error().is<PrepareError::UnsupportedChannels>());

  // Filters the main bus, leaves the auxiliary output alone.
  NodeRig rig(128, 2);
  const Vec in = noise(128 * 2 * 3, 8);
  Vec got;
  // Three blocks of 128 stereo frames, each 256 interleaved samples, at positions 0, 128 and 256.
  for (std::size_t b = 0; b < 3; ++b) {
    std::copy_n(in.begin() + b * 256, 256, rig.in.begin());
    rig.run(f, b * 128);
    got.insert(got.end(), rig.out.begin(), rig.out.end());
  }
  for (double v : rig.aux_out) ASSERT_EQ(v, -7.0);
  // Compared to the direct convolution with no shift, since block 128 is two whole partitions.
  for (std::size_t c = 0; c < 2; ++c) expect_close(channel(got, 2, c), direct(channel(in, 2, c), h), 1e-12, "node");

  // A block with another channel count is silenced.
  NodeRig mono(128, 1);
  std::fill(mono.in.begin(), mono.in.end(), 1.0);
  mono.run(f, 0);
  for (double v : mono.out) ASSERT_EQ(v, 0.0);
}

TEST(FirConvolver, ReplacementContinuesASteadySine) {
  const Vec h = kernel(150, 3);
  const std::size_t frames = 128;
  auto make = [&] {
    auto n = FirConvolver::make(h, 64).value();
    EXPECT_TRUE(n->prepare(SectionCtx{frames, 768000, 2}).ok());
    return n;
  };
  // `old_node` serves blocks 0–3, `new_node` takes over at 4, `whole` runs all eight as the
  // reference.
  auto old_node = make(), new_node = make(), whole = make();
  NodeRig a(frames, 2), b(frames, 2);
  auto sine_block = [&](NodeRig& r, std::size_t blk) {
    for (std::size_t f = 0; f < frames; ++f) {
      const double v = std::sin(0.05 * double(blk * frames + f));
      r.in[2 * f] = v;
      r.in[2 * f + 1] = -v;
    }
  };
  for (std::size_t blk = 0; blk < 8; ++blk) {
    Node& active = blk < 4 ? static_cast<Node&>(*old_node) : static_cast<Node&>(*new_node);
    // State is handed over just before the first block `new_node` processes, so the sine continues
    // with no break.
    if (blk == 4) {
      ASSERT_TRUE(new_node->transfer_state_from(*old_node));
    }
    sine_block(a, blk);
    sine_block(b, blk);
    a.run(active, blk * frames);
    b.run(*whole, blk * frames);
    // Exact equality every block, including the one right after the hand-over.
    ASSERT_EQ(a.out, b.out) << "block " << blk;
  }
  // Not a FirConvolver, or another shape: refused.
  struct Other : Node {
    std::string_view name() const noexcept override { return "gain"; }
    PrepareResult prepare(const SectionCtx&) override { return NodeReport{}; }
    void process(const ProcessCtx&, BlockIo&) noexcept override {}
  } other;
  EXPECT_FALSE(new_node->transfer_state_from(other));
  // Partition 128 against 64: a FirConvolver of another shape is refused as well.
  auto wide = FirConvolver::make(h, 128).value();
  ASSERT_TRUE(wide->prepare(SectionCtx{frames, 768000, 2}).ok());
  EXPECT_FALSE(wide->transfer_state_from(*new_node));
}

// ---------------------------------------------------------------------------
// Real-time behaviour

TEST(PartitionedConvolver, ProcessingAllocatesNothing) {
  // 1345 taps are long enough to need several partitions in the plain node (64) while fitting the
  // resamplers' 16·64 = 1024 high-rate partition only for the decimator's 1024 … so both paths are
  // exercised under the counter.
  const Vec h = kernel(1345, 6);
  auto up = Upsampler::make(h, 0, 16, 2, 64, Precision::F64).value();
  auto up2 = Upsampler::make(h, 0, 16, 2, 64, Precision::F64).value();
  auto dn = Decimator::make(h, 0, 16, 2, 1024, Precision::F32).value();
  auto fir = FirConvolver::make(h, 64).value();
  ASSERT_TRUE(fir->prepare(SectionCtx{100, 768000, 2}).ok());
  auto fir2 = FirConvolver::make(h, 64).value();
  ASSERT_TRUE(fir2->prepare(SectionCtx{100, 768000, 2}).ok());
  const Vec low = noise(64 * 2, 1);
  Vec high(1024 * 2), back(64 * 2);
  NodeRig rig(100, 2);
  ParamBlock params;

  // Everything constructed and prepared above; from here on processing, the refused call, transfer
  // and reset must make no allocation.
  mirel::test::AllocScope scope;
  for (int i = 0; i < 3; ++i) {
    // 64 low-rate frames up to 1024, then the same 1024 back down to 64.
    EXPECT_EQ(up.process_upsample(low, high), 1024u);
    EXPECT_EQ(dn.process_decimate(high, back), 64u);
    rig.run(*fir, 0);
  }
  // A refused call (10 samples, 5 frames) must not allocate while zeroing.
  EXPECT_EQ(up.process_upsample(std::span<const double>(low.data(), 10), high), 0u);
  // History hand-over and reset are counted too.
  EXPECT_TRUE(up2.transfer_history(up));
  EXPECT_TRUE(fir2->transfer_state_from(*fir));
  up.reset();
  fir->reset();
  EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
