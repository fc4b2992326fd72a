// A burst of NaN and infinite samples in the captured stream, through a PCM
// session and a DoP session on the simulated HAL: the exit keeps playing
// finite, sound output and the soundstage keeps publishing finite blobs.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "dsp/spatial.hpp"
#include "passthrough_support.hpp"
#include "rt/sdm.hpp"

namespace mirel::io {
namespace {

using namespace test;

constexpr std::uint32_t kBurstFrames = 128;

// A source panned to the left: 1 kHz at 0.3 left and 0.15 right (at 48 kHz;
// the same per-frame step at other rates). Once armed, the next capture
// starts with a burst: NaN and +inf, then -inf and NaN.
Source bursting_source(std::shared_ptr<std::atomic<bool>> arm) {
  return Source::callback([arm](float* x, UInt32 frames, UInt32 channels, Float64 sample_time) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const bool burst = arm->exchange(false);
    for (UInt32 f = 0; f < frames; ++f) {
      const double s = std::sin(2.0 * std::numbers::pi * 1000.0 * (sample_time + f) / 48000.0);
      float l = static_cast<float>(0.3 * s), r = static_cast<float>(0.15 * s);
      if (burst && f < kBurstFrames) {
        l = f < kBurstFrames / 2 ? nan : -inf;
        r = f < kBurstFrames / 2 ? inf : nan;
      }
      for (UInt32 c = 0; c < channels; ++c) x[f * channels + c] = c == 0 ? l : (c == 1 ? r : 0.0f);
    }
  });
}

bool blobs_finite(const dsp::SpatialStreamAnalyzer& a) {
  for (const auto& b : a.blobs()) {
    for (const float v : {b.pan, b.outside, b.freq_centroid_hz, b.freq_lo_hz, b.freq_hi_hz, b.pan_width, b.diffuse,
                          b.energy_db, b.presence, b.elevation_tendency})
      if (!std::isfinite(v)) return false;
  }
  return true;
}

class NonFinite : public platform::hal::testing::SimHalTest {
 protected:
  std::vector<DeviceSpec> devices() override {
    return {input_device(48000, bursting_source(arm_)), output_device().sink(Sink::memory(sink_))};
  }

  std::shared_ptr<std::atomic<bool>> arm_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>(1 << 20);
};

TEST_F(NonFinite, ABurstInTheCapturedStreamLeavesTheOutputSound) {
  struct Case {
    const char* what;
    std::uint32_t entry;
    bool dop;
  };
  const Case cases[] = {{"PCM at 48 kHz", 48000, false}, {"DoP at 176.4 kHz", 44100, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PassthroughConfig cfg = config();
    cfg.follow_input_rate = false;
    cfg.rate_hz = c.entry;
    if (c.dop) cfg.sdm = SdmSelection{5, 1.5, 0, true};
    auto shared = std::make_shared<Shared>(cfg);
    shared->soundstage_wanted = true;
    auto opened = open_session(cfg, *policy::SampleRate::make(c.entry), gain_graph(), shared, false);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    const SessionInfo& info = opened->session->info;
    ASSERT_EQ(info.sdm.has_value(), c.dop);
    const std::size_t block = info.exit_block_frames;
    const AudioObjectID out = sim::find(kOut);

    dsp::SpatialStreamAnalyzer entry_stage(info.entry_rate), exit_stage(info.exit_rate);
    std::vector<float> drained;
    auto feed = [&] {
      drained.clear();
      opened->ports.soundstage.entry.drain_into(drained);
      entry_stage.observe(drained);
      drained.clear();
      opened->ports.soundstage.exit.drain_into(drained);
      exit_stage.observe(drained);
    };
    // Whole seconds of exit blocks, rounded up.
    const unsigned per_second = static_cast<unsigned>((info.exit_rate + block - 1) / block);

    // One second to prime the FIFO and let the analysis see the source.
    for (unsigned k = 0; k < per_second; ++k) {
      ASSERT_TRUE(sim::run_cycles(out, 1));
      feed();
    }
    ASSERT_FALSE(entry_stage.blobs().empty());
    ASSERT_FALSE(exit_stage.blobs().empty());

    // The burst, then a second of blocks.
    sink_->clear();
    arm_->store(true);
    for (unsigned k = 0; k < per_second; ++k) {
      ASSERT_TRUE(sim::run_cycles(out, 1));
      feed();
      ASSERT_TRUE(blobs_finite(entry_stage)) << "block " << k;
      ASSERT_TRUE(blobs_finite(exit_stage)) << "block " << k;
    }
    EXPECT_FALSE(arm_->load()) << "the burst was captured";
    EXPECT_FALSE(entry_stage.blobs().empty());
    EXPECT_FALSE(exit_stage.blobs().empty());
    EXPECT_EQ(shared->silent_blocks.load(), 0u);

    const std::vector<float> got = sink_->samples();
    ASSERT_EQ(got.size(), 2ull * block * per_second);
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(std::isfinite(got[i])) << i;

    // Per block and channel: the level of the program (PCM) or the share of
    // ones among the DSD bits (DoP). Only the block holding the burst may
    // stray.
    std::size_t strays = 0;
    for (std::size_t b = 0; b < per_second; ++b) {
      for (std::size_t ch = 0; ch < 2; ++ch) {
        double sum = 0.0;
        for (std::size_t f = b * block; f < (b + 1) * block; ++f) {
          const double x = got[2 * f + ch];
          if (c.dop) {
            const auto word = static_cast<std::uint32_t>(std::lround(x * 8388608.0)) & 0xFFFFFFu;
            ASSERT_TRUE(word >> 16 == rt::kDopMarkerA || word >> 16 == rt::kDopMarkerB) << f;
            sum += std::popcount(word & 0xFFFFu);
          } else {
            sum += x * x;
          }
        }
        if (c.dop) {
          const double ones = sum / (16.0 * static_cast<double>(block));
          if (std::abs(ones - 0.5) > 0.05) ++strays;
        } else {
          const double rms = std::sqrt(sum / static_cast<double>(block));
          const double expected = (ch == 0 ? 0.3 : 0.15) / std::numbers::sqrt2;
          if (std::abs(rms - expected) > 0.1 * expected) ++strays;
        }
      }
    }
    EXPECT_LE(strays, 2u) << "more than the burst's block strayed";
  }
}

}  // namespace
}  // namespace mirel::io
