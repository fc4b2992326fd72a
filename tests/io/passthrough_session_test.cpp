// Session assembly on the simulated HAL: exit shapes for each family and
// policy, exit format detection, the sigma-delta exit, exclusive mode, the
// exit clock and every failure leaving nothing registered.
#include <gtest/gtest.h>

#include <cmath>

#include "dsp/sdm.hpp"
#include "io/coreaudio/coreaudio.hpp"
#include "passthrough_support.hpp"

namespace mirel::io {
namespace {

using namespace test;
using platform::hal::SampleFormat;

// Fixture for session assembly: every test opens its sessions through open() against these
// simulated devices. Within one test, all opens share the same shared_, so counters such as
// exit_frames and silent_blocks add up across the cases of a loop.
class Sessions : public platform::hal::testing::SimHalTest {
 protected:
  std::vector<DeviceSpec> devices() override {
    auto out = output_device();
    out.sink(Sink::memory(sink_));
    // The exit must list each rate a case below asks for: 96000 for the fixed-policy case, 176400
    // for the DoP exit, and 32000 and 44100 for kept entries.
    out.rates({32000, 44100, 48000, 88200, 96000, 128000, 176400, 192000});
    // The entry offers only rates up to 96 kHz, and its own nominal rate is 48000. The fixed()
    // configs stop the session from following that rate.
    return {input_device(48000).rates({32000, 44100, 48000, 88200, 96000}),
            out,
            DeviceBuilder("Sixteen").outputs({2}).rates({48000}).rate(48000).format(SampleFormat::i16),
            DeviceBuilder("Orvek Mirel").inputs({2}).outputs({2}).rates({44100, 48000}).rate(48000),
            // Float streams in front of integer converters.
            physical("Phys24", SampleFormat::i24).sink(Sink::memory(sink24_)),
            physical("Phys32", SampleFormat::i32),
            physical("Phys16", SampleFormat::i16)};
  }
  // Devices whose float stream sits in front of an integer physical format of the given width.
  // Only the exit-format detection test and the int24 grid test open them. Their 1024-frame buffer
  // is what run_cycles advances per cycle.
  static DeviceBuilder physical(const char* name, SampleFormat f) {
    return DeviceBuilder(name).outputs({2}).rates({48000}).rate(48000).buffer(1024).physical_format(f);
  }

  // The int24 grid test reads at least 2 × 16384 values from sink24_, and that is exactly this 1
  // << 15 capacity.
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>(1 << 15);
  std::shared_ptr<MemorySink> sink24_ = std::make_shared<MemorySink>(1 << 15);
  // One Shared per fixture instance, handed to every open() in the test. Checks on it either take
  // differences (exit_frames) or expect a total that must stay zero across every case run so far
  // (silent_blocks).
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>(config());

  // Passes the test gain graph and the fixture's Shared. `entry` must be a rate that
  // policy::SampleRate::make accepts, because its result is dereferenced.
  Result<OpenedSession, IoError> open(const PassthroughConfig& cfg, std::uint32_t entry) {
    return open_session(cfg, *policy::SampleRate::make(entry), gain_graph(), shared_, false);
  }
  // Turns off following the entry device's rate, so the session's entry rate is `rate` rather than
  // the device's 48000.
  static PassthroughConfig fixed(std::uint32_t rate) {
    PassthroughConfig c = config();
    c.follow_input_rate = false;
    c.rate_hz = rate;
    return c;
  }
  AudioObjectID out_dev() const { return sim::find(kOut); }
};

// Each case opens a session for one entry rate and policy. It then checks the reported shape, the
// rates set on both devices, and that the exit plays whole blocks.
TEST_F(Sessions, PcmExitForEachFamilyAndPolicy) {
  struct Case {
    const char* what;
    std::uint32_t entry;
    bool convert;
    ExitRatePolicy policy;
    std::uint32_t exit;
    std::uint32_t internal;
    bool family_converter;
    double pass_hz;  // the pass edge the entry stage runs
  };
  // The internal rate is 16 times the entry rate: 48000 gives 768000, 44100 gives 705600 and 32000
  // gives 512000. It stays at 768000 when a 48k entry exits at 96k. The 32k edge is 0.9 × 16000 =
  // 14400 Hz.
  const Case cases[] = {
      {"48k plays at 48k", 48000, true, {}, 48000, 768000, false, 20000.0},
      {"44.1k converts to 48k", 44100, true, {}, 48000, 705600, true, 20000.0},
      {"44.1k kept", 44100, false, {}, 44100, 705600, false, 20000.0},
      {"32k: the built-in design's edge comes down to 0.9 of Nyquist", 32000, true, {}, 32000, 512000, false, 14400.0},
      {"48k up to 96k", 48000, true, {1, 96000}, 96000, 768000, false, 20000.0},
  };
  for (const auto& c : cases) {
    PassthroughConfig cfg = fixed(c.entry);
    cfg.convert_pcm_family = c.convert;
    cfg.exit_policy = c.policy;
    auto opened = open(cfg, c.entry);
    ASSERT_TRUE(opened.ok()) << c.what << ": " << opened.error().display();
    const SessionInfo& info = opened->session->info;
    EXPECT_EQ(info.entry_rate, c.entry) << c.what;
    EXPECT_EQ(info.exit_rate, c.exit) << c.what;
    EXPECT_EQ(info.chain.internal_rate, c.internal) << c.what;
    EXPECT_EQ(info.output_device, kOut);
    EXPECT_EQ(info.input_device, kIn);
    EXPECT_EQ(info.convert_pcm_family, c.convert);
    // The pass edge and the family conversion that run are reported.
    EXPECT_DOUBLE_EQ(info.resample.design.pass_hz.resolve(c.entry), c.pass_hz) << c.what;
    EXPECT_TRUE(info.resample.builtin_default) << c.what;
    ASSERT_EQ(info.family_conversion.has_value(), c.family_converter) << c.what;
    if (c.family_converter) {
      EXPECT_EQ(info.family_conversion->from_rate, c.internal) << c.what;
      EXPECT_EQ(info.family_conversion->to_rate, c.exit) << c.what;
      // The up/down ratio maps the internal rate onto the exit rate. For 44.1k converting to 48k,
      // 10 × 705600 = 147 × 48000 satisfies it. Only the cross-product is checked, not lowest
      // terms.
      EXPECT_EQ(info.family_conversion->up * c.internal, info.family_conversion->down * c.exit) << c.what;
    }
    // The block is 16384 internal frames expressed at the exit rate. If 48000 maps to the 768000
    // internal rate, as the chain reports for a 48k entry, a 48 kHz exit block is 16384 × 48000 /
    // 768000 = 1024 frames.
    EXPECT_EQ(info.exit_block_frames, 16384ull * c.exit / policy::SampleRate::make(c.exit)->internal_rate());
    EXPECT_GT(info.budget.entry_ns, 0u);
    // The session sets the nominal rates itself: the exit device to the exit rate, and the entry
    // device to the entry rate, even when that differs from the device's own 48000.
    EXPECT_EQ(coreaudio::nominal_rate(kOut, true), c.exit) << c.what;
    EXPECT_EQ(coreaudio::nominal_rate(kIn, false), c.entry) << c.what;
    // The exit runs and counts its frames.
    const std::uint64_t before = shared_->exit_frames.load();
    ASSERT_TRUE(sim::run_cycles(out_dev(), 3)) << c.what;
    // Each simulated cycle adds exactly one exit block to exit_frames.
    EXPECT_EQ(shared_->exit_frames.load() - before, 3ull * info.exit_block_frames) << c.what;
    EXPECT_EQ(shared_->silent_blocks.load(), 0u) << c.what;
  }
}

// The physical format of the exit decides depth and dither when detection is on. A float physical
// format forces Float32 without dither. An integer format of 24 bits or more forces Int24 with
// TPDF. A 16-bit physical format, a failed read, or detection switched off leaves the request
// untouched.
TEST_F(Sessions, ExitFormatDetectionPicksTheOutputStage) {
  using rt::OutputDepth;
  using rt::OutputDither;
  struct Case {
    const char* what;
    const char* exit;
    rt::OutputStageSettings asked;
    bool detect;
    bool fail_read;
    OutputDepth depth;
    OutputDither dither;
  };
  // Each of the three requests has distinct headroom, ceiling and release values. The checks after
  // the open can therefore tell if detection ever overrides anything other than depth and dither.
  const rt::OutputStageSettings int24_tpdf{OutputDepth::Int24, OutputDither::Tpdf, rt::Headroom::Auto, -2.5, 50.0};
  const rt::OutputStageSettings float_off{OutputDepth::Float32, OutputDither::Off, rt::Headroom::Off, -0.5, 400.0};
  const rt::OutputStageSettings int32_off{OutputDepth::Int32, OutputDither::Off, rt::Headroom::Detect, -1.5, 100.0};
  const Case cases[] = {
      {"float physical overrides an int24 request", kOut, int24_tpdf, true, false, OutputDepth::Float32, OutputDither::Off},
      {"24-bit integer behind a float stream", "Phys24", float_off, true, false, OutputDepth::Int24, OutputDither::Tpdf},
      {"32-bit integer counts as at least 24 bits", "Phys32", int32_off, true, false, OutputDepth::Int24, OutputDither::Tpdf},
      {"16-bit integer keeps the request", "Phys16", int32_off, true, false, OutputDepth::Int32, OutputDither::Off},
      {"a failed read keeps the request", "Phys24", float_off, true, true, OutputDepth::Float32, OutputDither::Off},
      {"detection off keeps the request", "Phys24", float_off, false, false, OutputDepth::Float32, OutputDither::Off},
  };
  for (const auto& c : cases) {
    PassthroughConfig cfg = fixed(48000);
    cfg.output_device = c.exit;
    cfg.output = c.asked;
    cfg.detect_exit_format = c.detect;
    // Makes the next get of the physical-format property fail, so the detection read inside this
    // open fails.
    if (c.fail_read) sim::fail_next(sim::Call::get, kAudioHardwareIllegalOperationError, kAudioStreamPropertyPhysicalFormat);
    auto opened = open(cfg, 48000);
    ASSERT_TRUE(opened.ok()) << c.what << ": " << opened.error().display();
    const rt::OutputStageSettings& got = opened->session->info.output;
    EXPECT_EQ(got.depth, c.depth) << c.what;
    EXPECT_EQ(got.dither, c.dither) << c.what;
    // Headroom, ceiling and release always stay as configured.
    EXPECT_EQ(got.headroom, c.asked.headroom) << c.what;
    EXPECT_EQ(got.ceiling_dbtp, c.asked.ceiling_dbtp) << c.what;
    EXPECT_EQ(got.release_ms, c.asked.release_ms) << c.what;
  }
}

// End to end for the detected int24 exit: every sample that reaches the sink must be a whole
// multiple of 2^-23.
TEST_F(Sessions, ADetectedInt24ExitPlaysOnTheInt24Grid) {
  PassthroughConfig cfg = fixed(48000);
  cfg.output_device = "Phys24";
  auto opened = open(cfg, 48000);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  ASSERT_EQ(opened->session->info.output.depth, rt::OutputDepth::Int24);
  sink24_->clear();
  // Sixteen cycles of the 1024-frame buffer give the 16384 stereo frames the size assertion below
  // needs.
  ASSERT_TRUE(sim::run_cycles(sim::find("Phys24"), 16));
  EXPECT_EQ(shared_->silent_blocks.load(), 0u);
  const std::vector<float> got = sink24_->samples();
  ASSERT_GE(got.size(), 2u * 16384);
  bool sound = false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Scaling by 2^23 = 8388608 turns a value on the 24-bit grid into a whole number. For example,
    // 0.5 becomes 4194304 exactly.
    const double steps = static_cast<double>(got[i]) * 8388608.0;
    ASSERT_EQ(steps, std::round(steps)) << "sample " << i << " is off the 24-bit grid";
    // A level above 0.01 (about -40 dBFS) shows that the test sine passed through, not just dither
    // or silence.
    sound = sound || std::abs(got[i]) > 0.01f;
  }
  EXPECT_TRUE(sound) << "the sine reached the exit";
}

// A 44.1k entry with the modulator selection in place exits at 176400 Hz. Each output float
// carries a 24-bit DoP word.
TEST_F(Sessions, SigmaDeltaExitPlaysDoP) {
  PassthroughConfig cfg = fixed(44100);
  cfg.sdm = SdmSelection{5, 1.5, 0, true};
  auto opened = open(cfg, 44100);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  const SessionInfo& info = opened->session->info;
  EXPECT_EQ(info.exit_rate, 176400u);
  ASSERT_TRUE(info.sdm.has_value());
  EXPECT_EQ(info.sdm->rate_index, 0);
  EXPECT_LE(info.sdm->attenuation_db, 0.0);
  EXPECT_FALSE(info.family_conversion.has_value());
  EXPECT_EQ(shared_->monitor_verdict.load(), 4);

  sink_->clear();
  ASSERT_TRUE(sim::run_cycles(out_dev(), 2));
  EXPECT_EQ(shared_->silent_blocks.load(), 0u);
  // Every DoP word carries its marker, alternating frame by frame.
  const std::vector<float> got = sink_->samples();
  ASSERT_GE(got.size(), 2u * 4096);
  std::uint32_t previous = 0;
  for (std::size_t f = 0; f < 4096; ++f) {
    // Scaling by 2^23 and masking with 0xFFFFFF recovers the 24-bit word, and its top 8 bits are
    // the DoP marker. Both channels of a frame must carry the same marker. Consecutive frames must
    // alternate between the two markers. `previous` is only compared from frame 1 on.
    const auto word = static_cast<std::uint32_t>(std::lround(static_cast<double>(got[2 * f]) * 8388608.0)) & 0xFFFFFF;
    const std::uint32_t marker = word >> 16;
    ASSERT_TRUE(marker == rt::kDopMarkerA || marker == rt::kDopMarkerB) << f;
    const auto right = static_cast<std::uint32_t>(std::lround(static_cast<double>(got[2 * f + 1]) * 8388608.0)) & 0xFFFFFF;
    EXPECT_EQ(right >> 16, marker) << f;
    if (f > 0) {
      EXPECT_NE(marker, previous) << f;
    }
    previous = marker;
  }
}

// A 32k entry runs internally at 512000, so the modulator's 176400 exit needs a family conversion.
// For example, 441 × 512000 = 1280 × 176400.
TEST_F(Sessions, SigmaDeltaFromAnotherFamilyReportsItsConversion) {
  PassthroughConfig cfg = fixed(32000);
  cfg.sdm = SdmSelection{5, 1.5, 0, true};
  auto opened = open(cfg, 32000);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  const SessionInfo& info = opened->session->info;
  EXPECT_EQ(info.exit_rate, 176400u);
  ASSERT_TRUE(info.family_conversion.has_value());
  EXPECT_EQ(info.family_conversion->from_rate, 512000u);
  EXPECT_EQ(info.family_conversion->to_rate, 176400u);
  EXPECT_EQ(info.family_conversion->up * 512000, info.family_conversion->down * 176400);
  ASSERT_TRUE(sim::run_cycles(out_dev(), 2));
  EXPECT_EQ(shared_->silent_blocks.load(), 0u);
}

// Exclusive mode shows up as one held hog in the simulator's leftovers, and it must be gone once
// the session is destroyed.
TEST_F(Sessions, ExclusiveModeIsTakenAndReleased) {
  PassthroughConfig cfg = fixed(48000);
  cfg.exclusive_output = true;
  {
    auto opened = open(cfg, 48000);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_TRUE(opened->session->info.exclusive);
    EXPECT_EQ(sim::leftovers().hogs, 1u);
  }
  EXPECT_EQ(sim::leftovers().hogs, 0u);

  // Someone else holds it: the session runs shared.
  sim::hold_hog(out_dev(), 1);
  auto opened = open(cfg, 48000);
  ASSERT_TRUE(opened.ok());
  EXPECT_FALSE(opened->session->info.exclusive);
  // The session is torn down while the other hold is still in place. The hold is cleared only
  // afterwards.
  opened.value().session.reset();
  sim::hold_hog(out_dev(), -1);

  // Another process takes it right after our write: the read-back names that
  // process, the session runs shared and nothing is written back.
  sim::hog_taken_after_next_write(out_dev(), 4242);
  const auto writes = sim::hog_writes(out_dev());
  {
    auto raced = open(cfg, 48000);
    ASSERT_TRUE(raced.ok());
    EXPECT_FALSE(raced->session->info.exclusive);
  }
  EXPECT_EQ(sim::hog_writes(out_dev()) - writes, 1u) << "only our own id was written";
  sim::hold_hog(out_dev(), -1);
}

// Each case makes the open fail at a different stage. exclusive_output is switched on in every
// case, so a hog taken before the failure would also have to be released. After a flush, the
// simulator must report nothing left behind by the failed open.
TEST_F(Sessions, EveryFailureLeavesNothingBehind) {
  struct Case {
    const char* what;
    PassthroughConfig cfg;
    std::uint32_t entry;
    std::string text;  // the start of the display text
    // Runs just before the open. The backend failure cases inject their fault here, and all other
    // cases do nothing.
    std::function<void()> arrange = [] {};
  };
  // Builds a fixed-rate config and lets the case lambda edit it.
  auto with = [](std::uint32_t rate, auto f) {
    PassthroughConfig c = fixed(rate);
    f(c);
    return c;
  };
  std::vector<Case> cases;
  cases.push_back({"no such exit", with(48000, [](auto& c) { c.output_device = "Nowhere"; }), 48000,
                   "出力デバイスが見つからない: Nowhere"});
  cases.push_back({"no such entry", with(48000, [](auto& c) { c.input_device = "Nowhere"; }), 48000,
                   "入力デバイスが見つからない: Nowhere"});
  cases.push_back({"an exit that is not float", with(48000, [](auto& c) { c.output_device = "Sixteen"; }), 48000,
                   "Sixteen をそのフォーマットで開けない: IOProc が float32 のリニア PCM で受け渡さない"});
  // The family conversion is off so the 44.1k entry keeps its rate. The short partition is then
  // judged against that entry's interpolation ratio.
  cases.push_back({"a partition too short", with(44100, [](auto& c) {
                     c.partition = 8;
                     c.convert_pcm_family = false;
                   }),
                   44100, "Test Out をそのフォーマットで開けない: パーティション長 8 は入口 44100 Hz（補間比 16）には短すぎる"});
  cases.push_back({"the virtual device as entry and exit", with(48000, [](auto& c) {
                     c.input_device = "Orvek Mirel";
                     c.output_device = "Orvek Mirel";
                   }),
                   48000, "Orvek Mirel をそのフォーマットで開けない: 入口と出口がどちらも仮想デバイス"});
  // The same rejection as the "fixed exit rate" shape in exit_rate_for, which reports SDM code 9.
  cases.push_back({"a fixed exit rate against the modulator", with(44100, [](auto& c) {
                     c.sdm = SdmSelection{5, 1.5, 0, true};
                     c.exit_policy = {1, 96000};
                   }),
                   44100, "SDM 段の設計が通らない（sdm.exit_rate_fixed）"});
  cases.push_back({"the exit refuses to start", fixed(48000), 48000, "オーディオバックエンドの失敗: AudioDeviceStart",
                   [] { sim::fail_next(sim::Call::start, kAudioHardwareIllegalOperationError); }});
  cases.push_back({"the entry's IOProc cannot be registered", fixed(48000), 48000, "オーディオバックエンドの失敗: Test In",
                   [] { sim::fail_next(sim::Call::create_ioproc, kAudioHardwareIllegalOperationError); }});
  for (auto& c : cases) {
    c.cfg.exclusive_output = true;
    c.arrange();
    auto opened = open(c.cfg, c.entry);
    ASSERT_FALSE(opened.ok()) << c.what;
    // rfind(text, 0) returns 0 only when the display text starts with the case's text, so this is
    // a prefix match.
    EXPECT_EQ(opened.error().display().rfind(c.text, 0), 0u) << c.what << ": " << opened.error().display();
    ASSERT_TRUE(sim::flush());
    const auto left = sim::leftovers();
    EXPECT_TRUE(left.empty()) << c.what << ": " << left.describe();
  }
}

// The clock segment is created before the open, so the open attaches to it. Epoch 1 and
// daemon_attached 1 mark that attachment. Here the sequence advances by two per exit cycle: four
// cycles give 8. A virtual exit leaves epoch and sequence as they were.
TEST_F(Sessions, TheExitClockIsStampedAndPublishedExceptForTheVirtualExit) {
  ClockSegment seg;
  {
    auto opened = open(fixed(48000), 48000);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(seg.epoch(), 1u);
    EXPECT_EQ(seg.header().exit_rate, 48000u);
    EXPECT_EQ(seg.header().daemon_attached, 1u);
    ASSERT_TRUE(sim::run_cycles(out_dev(), 4));
    EXPECT_EQ(seg.sequence(), 8u);
    EXPECT_EQ(seg.frames(), shared_->exit_frames.load());
    // An empty status string means the clock has nothing to report.
    EXPECT_EQ(*shared_->exit_clock_status.lock(), "");
  }
  // The virtual device as exit (with a real entry) plays without the clock.
  PassthroughConfig cfg = fixed(48000);
  cfg.output_device = "Orvek Mirel";
  auto opened = open(cfg, 48000);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  EXPECT_TRUE(shared_->virtual_exit.load());
  EXPECT_EQ(seg.epoch(), 1u);
  ASSERT_TRUE(sim::run_cycles(sim::find("Orvek Mirel"), 2));
  EXPECT_EQ(seg.sequence(), 8u);
}

TEST_F(Sessions, AClockSegmentCutShortWhilePlayingIsDroppedAndOpenedAgain) {
  ClockSegment seg;
  // The segment's name comes from the environment variable that the resize helper and the reopen
  // block below use.
  const std::string name = std::getenv("ORVEK_MIREL_CLOCK_NAME");
  // Opens the named segment from outside the session and sets its length, as another process
  // could.
  auto resize = [&](off_t bytes) {
    const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, bytes), 0);
    ::close(fd);
  };
  {
    auto opened = open(fixed(48000), 48000);
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(sim::run_cycles(out_dev(), 2));
    ASSERT_FALSE(shared_->exit_clock->lost());
    // Another process cuts the segment to nothing: the exit callback's next
    // publication faults, lands on private zero pages, and playing goes on.
    resize(0);
    const std::uint64_t before = shared_->exit_frames.load();
    ASSERT_TRUE(sim::run_cycles(out_dev(), 4));
    EXPECT_TRUE(shared_->exit_clock->lost());
    EXPECT_GT(shared_->exit_frames.load(), before);
    // The supervisor's pass says so: in the status, and once on standard
    // error however often it looks.
    ::testing::internal::CaptureStderr();
    // Three supervisor passes print exactly one line, and the status keeps the truncation text.
    for (int i = 0; i < 3; ++i) shared_->check_exit_clock();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "⚠️ 出口クロック: " + std::string(kExitClockTruncated) + "\n");
    EXPECT_EQ(*shared_->exit_clock_status.lock(), kExitClockTruncated);
    EXPECT_TRUE(shared_->exit_clock->withdrawn());
  }
  // The driver makes it again; the next open closes the lost mapping and
  // attaches to the new segment.
  resize(static_cast<off_t>(kExitClockSegmentBytes));
  {
    const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    void* p = ::mmap(nullptr, kExitClockSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(p, MAP_FAILED);
    auto* h = static_cast<ExitClockHeader*>(p);
    h->version = kExitClockVersion;
    h->header_size = kExitClockHeaderBytes;
    h->magic = kExitClockMagic;
    ::munmap(p, kExitClockSegmentBytes);
  }
  auto opened = open(fixed(48000), 48000);
  ASSERT_TRUE(opened.ok());
  ASSERT_NE(shared_->exit_clock, nullptr);
  EXPECT_FALSE(shared_->exit_clock->lost());
  EXPECT_EQ(*shared_->exit_clock_status.lock(), "");
  EXPECT_EQ(seg.header().daemon_attached, 1u);
  EXPECT_EQ(seg.epoch(), 1u);
  ASSERT_TRUE(sim::run_cycles(out_dev(), 2));
  // A fresh attachment restarts the sequence: two cycles give 4.
  EXPECT_EQ(seg.sequence(), 4u);
}

// A segment cut and grown again with no access in between wipes the claim
// and nothing faults; another daemon may then claim it. This one stops
// publishing at once, the supervisor's pass says why, and the next session
// open tries again as when another daemon holds the segment.
TEST_F(Sessions, AClockWhoseClaimIsTakenStopsAndTheNextOpenTriesAgain) {
  ClockSegment seg;
  // The test writes the header fields directly through atomic_ref, standing in for another daemon
  // claiming or releasing the segment.
  auto* hdr = const_cast<ExitClockHeader*>(&seg.header());
  const auto me = static_cast<std::uint32_t>(::getpid());
  // The parent process is alive and is not this process, so it serves as a plausible other holder.
  const auto other = static_cast<std::uint32_t>(::getppid());  // alive, not us
  auto set_holder = [&](std::uint32_t pid, std::uint32_t attached) {
    std::atomic_ref<std::uint32_t>(hdr->daemon_pid).store(pid);
    std::atomic_ref<std::uint32_t>(hdr->daemon_attached).store(attached);
  };
  {
    auto opened = open(fixed(48000), 48000);
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(sim::run_cycles(out_dev(), 2));
    ASSERT_EQ(seg.sequence(), 4u);
    ::testing::internal::CaptureStderr();
    shared_->check_exit_clock();  // still ours: nothing to say
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(*shared_->exit_clock_status.lock(), "");

    set_holder(other, 1);
    ASSERT_TRUE(sim::run_cycles(out_dev(), 3));
    // Once the claim names another pid, the exit callback publishes nothing: the sequence stays at
    // 4 through three cycles.
    EXPECT_EQ(seg.sequence(), 4u);  // not one more publication
    ::testing::internal::CaptureStderr();
    shared_->check_exit_clock();
    shared_->check_exit_clock();
    // Two supervisor passes still print a single line, naming the pid and attached flag that the
    // claim now holds.
    const std::string lost = exit_clock_claim_lost(other, 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "⚠️ 出口クロック: " + lost + "\n");
    EXPECT_EQ(*shared_->exit_clock_status.lock(), lost);
    EXPECT_TRUE(shared_->exit_clock->withdrawn());
    // Even given back, the claim is not taken up again by this writer.
    set_holder(me, 1);
    ASSERT_TRUE(sim::run_cycles(out_dev(), 2));
    EXPECT_EQ(seg.sequence(), 4u);
    // Puts the other holder back so the next open finds the segment held.
    set_holder(other, 1);
  }
  {
    // Held by the other daemon: the next open plays without the clock.
    auto opened = open(fixed(48000), 48000);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(shared_->exit_clock, nullptr);
    EXPECT_EQ(*shared_->exit_clock_status.lock(), exit_clock_held_by(other));
    EXPECT_EQ(seg.header().daemon_pid, other);
  }
  // Released: the open after that claims it and publishes again.
  set_holder(other, 0);
  auto opened = open(fixed(48000), 48000);
  ASSERT_TRUE(opened.ok());
  ASSERT_NE(shared_->exit_clock, nullptr);
  EXPECT_EQ(*shared_->exit_clock_status.lock(), "");
  EXPECT_EQ(seg.header().daemon_pid, me);
  EXPECT_EQ(seg.header().daemon_attached, 1u);
  ASSERT_TRUE(sim::run_cycles(out_dev(), 2));
  EXPECT_EQ(seg.sequence(), 4u);  // a new writer counts its publications afresh
  EXPECT_EQ(seg.frames(), shared_->exit_frames.load());
}

// A segment name that does not exist must still let the session open, with the missing-clock text
// as the status. The variable is unset afterwards rather than restored.
TEST_F(Sessions, AMissingClockSegmentNeverFailsTheOpen) {
  ::setenv("ORVEK_MIREL_CLOCK_NAME", "/mirel-pt-clock-absent", 1);
  auto opened = open(fixed(48000), 48000);
  ::unsetenv("ORVEK_MIREL_CLOCK_NAME");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*shared_->exit_clock_status.lock(), std::string(kExitClockMissing));
}

}  // namespace
}  // namespace mirel::io
