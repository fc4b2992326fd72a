#include "rt/exitmon.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "alloc_counter.hpp"
#include "rt/output.hpp"

using namespace mirel::rt;

namespace {

struct Tone {
  double hz;
  double amplitude;
};

std::vector<float> stereo_tones(std::initializer_list<Tone> tones, double rate, std::size_t frames) {
  std::vector<float> v(frames * 2, 0.0f);
  for (std::size_t i = 0; i < frames; ++i) {
    double s = 0.0;
    for (const Tone& t : tones) s += t.amplitude * std::sin(2.0 * std::numbers::pi * t.hz * static_cast<double>(i) / rate);
    v[2 * i] = v[2 * i + 1] = static_cast<float>(s);
  }
  return v;
}

// Feeds `x` in blocks of `block` frames; the first closed measurement.
std::optional<MonitorResult> run(ExitMonitor& m, const std::vector<float>& x, std::size_t block = 512) {
  for (std::size_t at = 0; at < x.size(); at += block * 2) {
    const std::size_t len = std::min(block * 2, x.size() - at);
    if (auto r = m.feed(std::span<const float>(x).subspan(at, len))) return r;
  }
  return std::nullopt;
}

MonitorBand band_96k() {
  // An image guard at 24 kHz on a 96 kHz exit: images expected 100 dB
  // below the programme, severe above -41.1 dB.
  return MonitorBand{0x1p-23, 24000.0, -100.0, -41.1, 48000};
}

}  // namespace

TEST(ExitMonitor, SizesFollowTheRate) {
  const struct { std::uint32_t rate; std::size_t n, hop, length; } cases[] = {
      {44100, 4096, 11025, 44100}, {48000, 4096, 12000, 48000}, {88200, 8192, 22050, 88200},
      {96000, 8192, 24000, 96000}, {384000, 32768, 96000, 384000}, {768000, 32768, 192000, 768000}};
  for (const auto& c : cases) {
    auto m = ExitMonitor::make(c.rate, band_96k());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->fft_size(), c.n) << c.rate;
    EXPECT_EQ(m->hop(), c.hop) << c.rate;
    EXPECT_EQ(m->measurement_length(), c.length) << c.rate;
  }
  EXPECT_FALSE(ExitMonitor::make(0, band_96k()));
}

TEST(ExitMonitor, VerdictsFromUltrasonicTones) {
  const struct { double leak_amplitude; MonitorVerdict verdict; } cases[] = {
      {0.0, MonitorVerdict::Clean},     // nothing above the guard
      {1e-3, MonitorVerdict::Mild},     // -60 dB: above expected, below the limit
      {0.1, MonitorVerdict::Severe},    // -20 dB: above the limit
  };
  for (const auto& c : cases) {
    auto m = ExitMonitor::make(96000, band_96k());
    ASSERT_TRUE(m);
    const auto x = stereo_tones({{1000.0, 0.5}, {30000.0, c.leak_amplitude}}, 96000, 96000);
    const auto r = run(*m, x);
    ASSERT_TRUE(r) << c.leak_amplitude;
    EXPECT_EQ(r->verdict, c.verdict) << c.leak_amplitude;
    EXPECT_NEAR(r->in_band_db, 20.0 * std::log10(0.5), 0.5);
    EXPECT_NEAR(r->expected_db, r->in_band_db - 100.0, 1e-9);
    if (c.leak_amplitude > 0) {
      EXPECT_NEAR(r->out_of_band_db, 20.0 * std::log10(c.leak_amplitude), 0.5);
    }
    EXPECT_EQ(r->cutoff_hz, 24000.0);
    EXPECT_EQ(m->measurements(), 1u);
    EXPECT_EQ(m->severe_count(), c.verdict == MonitorVerdict::Severe ? 1u : 0u);
    EXPECT_EQ(m->mild_count(), c.verdict == MonitorVerdict::Mild ? 1u : 0u);
  }
}

TEST(ExitMonitor, DitherNoiseOfTheWordLengthIsExpected) {
  // An int24 exit with TPDF dither leaves white noise of q / 2 RMS above the
  // guard: the expected floor from the word length must cover it, while a
  // band without an expected amplitude calls the same noise an excess.
  OutputStageSettings s;
  s.headroom = Headroom::Off;
  s.depth = OutputDepth::Int24;
  s.dither = OutputDither::Tpdf;
  auto stage = OutputStage::build(s, 96000).value();
  const auto x = stereo_tones({{1000.0, 0.5}}, 96000, 96000);
  std::vector<double> wide(x.begin(), x.end());
  stage.process(wide);
  const std::vector<float> out(wide.begin(), wide.end());  // 24-bit steps are exact in f32

  MonitorBand band = band_96k();
  band.offset_db = -200.0;
  auto with_floor = ExitMonitor::make(96000, band);
  const auto r = run(*with_floor, out);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->verdict, MonitorVerdict::Clean);
  EXPECT_EQ(r->expected_db, with_floor->expected_floor_db());
  EXPECT_NEAR(r->out_of_band_db, r->expected_db, 1.0);

  band.expected_amplitude = std::nullopt;
  auto without = ExitMonitor::make(96000, band);
  const auto r2 = run(*without, out);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->verdict, MonitorVerdict::Mild);
}

TEST(ExitMonitor, SilenceAndMissingBandGiveTheirOwnVerdicts) {
  auto quiet = ExitMonitor::make(96000, band_96k());
  ASSERT_TRUE(quiet);
  const auto r0 = run(*quiet, std::vector<float>(96000 * 2, 0.0f));
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->verdict, MonitorVerdict::NoSignal);
  EXPECT_TRUE(std::isinf(r0->in_band_db));

  // Cutoff at Nyquist: no out-of-band bins, yet a measurement still closes
  // every 48000 frames.
  auto none = ExitMonitor::make(48000, MonitorBand{std::nullopt, 24000.0, -100.0, -41.1, 48000});
  ASSERT_TRUE(none);
  const auto x = stereo_tones({{1000.0, 0.5}}, 48000, 48000 + 512);
  std::optional<MonitorResult> r;
  std::size_t closed_after = 0;
  for (std::size_t at = 0; at < x.size() && !r; at += 1000 * 2) {
    r = none->feed(std::span<const float>(x).subspan(at, std::min<std::size_t>(2000, x.size() - at)));
    closed_after = at / 2 + 1000;
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->verdict, MonitorVerdict::NoBand);
  EXPECT_EQ(closed_after, 48000u);
}

TEST(ExitMonitor, RetuneRestartsOnlyForADifferentBand) {
  const auto x = stereo_tones({{1000.0, 0.5}}, 96000, 48000);
  for (bool change : {false, true}) {
    auto m = ExitMonitor::make(96000, band_96k());
    ASSERT_TRUE(m);
    EXPECT_FALSE(run(*m, x));
    MonitorBand b = band_96k();
    if (change) b.cutoff_hz = 30000.0;
    m->retune(b);
    EXPECT_EQ(m->out_of_band_bins().first, change ? 2560u : 2048u);
    // An equal band keeps the running measurement, which closes on time;
    // a new band starts over.
    EXPECT_EQ(run(*m, x).has_value(), !change) << change;
  }
  MonitorBand amp = band_96k();
  amp.expected_amplitude = std::nullopt;
  EXPECT_FALSE(amp == band_96k());
}

TEST(ExitMonitor, FeedRetuneAndCloseAllocateNothing) {
  auto m = ExitMonitor::make(768000, band_96k());
  ASSERT_TRUE(m);
  const auto x = stereo_tones({{1000.0, 0.5}}, 768000, 200000);
  mirel::test::AllocScope scope;
  for (int i = 0; i < 4; ++i) (void)m->feed(x);
  MonitorBand b = band_96k();
  b.cutoff_hz = 40000.0;
  m->retune(b);
  (void)m->feed(x);
  (void)m->close();
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_GE(m->measurements(), 2u);
}
