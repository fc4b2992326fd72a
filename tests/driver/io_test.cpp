// The loop ring, the IO operations, IO client counting and rate changes.
#include <cmath>
#include <limits>
#include <vector>

#include "alloc_counter.hpp"
#include "clock/clock.hpp"
#include "driver_support.hpp"
#include "log/log.hpp"

namespace mirel::driver_test {
namespace {

constexpr OSStatus kBadObject = kAudioHardwareBadObjectError;

class LoopTest : public DriverTest {
 protected:
  // Object 2 is the device; reads go to stream 3 and writes to stream 4. Both cycle times get the
  // same sample time, and the frame count is half the buffer length because the buffers are stereo
  // interleaved.
  OSStatus io(UInt32 op, double sample_time, std::vector<float>& buf) {
    AudioServerPlugInIOCycleInfo c{};
    c.mInputTime.mSampleTime = sample_time;
    c.mOutputTime.mSampleTime = sample_time;
    return t_->DoIOOperation(drv_, 2, op == kAudioServerPlugInIOOperationReadInput ? 3 : 4, 0, op,
                             static_cast<UInt32>(buf.size() / 2), &c, buf.data(), nullptr);
  }
  std::vector<float> read(double sample_time, UInt32 frames) {
    // Prefilled with -1 so that any frame the driver leaves unwritten shows up as a mismatch.
    std::vector<float> b(2 * frames, -1.0f);
    EXPECT_EQ(io(kAudioServerPlugInIOOperationReadInput, sample_time, b), 0);
    return b;
  }
  void write(double sample_time, std::vector<float> b) { EXPECT_EQ(io(kAudioServerPlugInIOOperationWriteMix, sample_time, b), 0); }
  // Every sample is distinct: channel 0 of frame i is base + i and channel 1 is base + i + 0.5.
  // For example, ramp(2, 1) gives {1, 1.5, 2, 2.5}, so a read from the wrong offset or with
  // swapped channels cannot pass.
  static std::vector<float> ramp(UInt32 frames, float base) {
    std::vector<float> b(2 * frames);
    for (UInt32 i = 0; i < 2 * frames; ++i) b[i] = base + 0.5f * static_cast<float>(i);
    return b;
  }
  // Ignores the call's status and returns 0 if the read fails.
  Float64 nominal() {
    Float64 hz = 0;
    UInt32 size = sizeof hz;
    const auto a = addr(kAudioDevicePropertyNominalSampleRate);
    t_->GetPropertyData(drv_, 2, 0, &a, 0, nullptr, size, &size, &hz);
    return hz;
  }
};

// With a 16384-frame ring, a 512-frame write at 16000 fills ring frames 16000..16383 (384 frames)
// and then wraps to 0..127 (the last 128 frames).
TEST_F(LoopTest, WritesWrapAroundTheRingAndReadBackBitForBit) {
  ASSERT_EQ(t_->StartIO(drv_, 2, 0), 0);
  const auto played = ramp(512, 1.0f);
  std::vector<float> heard_a(2 * 512), heard_b(2 * 128);
  std::vector<float> w = played;
  {
    // AllocScope counts heap calls, and none may happen on the IO path.
    test::AllocScope scope;
    EXPECT_EQ(io(kAudioServerPlugInIOOperationWriteMix, 16000.0, w), 0);
    // The fractional part of 16000.75 is dropped, so this reads from ring frame 16000, the same
    // place the write started.
    EXPECT_EQ(io(kAudioServerPlugInIOOperationReadInput, 16000.75, heard_a), 0);
    EXPECT_EQ(io(kAudioServerPlugInIOOperationReadInput, 0.0, heard_b), 0);
    EXPECT_EQ(scope.count(), 0u);
  }
  EXPECT_EQ(heard_a, played);
  // Ring frames 0..127 hold the last 128 frames of the write.
  EXPECT_EQ(heard_b, std::vector<float>(played.end() - 256, played.end()));
  // The same place one lap later is the same ring frame.
  EXPECT_EQ(read(16000.0 + 16384.0 * 3, 512), played);
  // A mix overwrites; nothing is added.
  write(16000.0, ramp(512, 100.0f));
  EXPECT_EQ(read(16000.0, 512), ramp(512, 100.0f));
}

// Sample times that are negative, very negative or NaN all map to ring frame 0. Infinity is only
// required not to fault, so just the size is checked.
TEST_F(LoopTest, NegativeOrNonNumberSampleTimesReadFromFrameZero) {
  ASSERT_EQ(t_->StartIO(drv_, 2, 0), 0);
  write(0.0, ramp(64, 7.0f));
  EXPECT_EQ(read(-5.5, 64), ramp(64, 7.0f));
  EXPECT_EQ(read(-1e300, 64), ramp(64, 7.0f));
  EXPECT_EQ(read(std::numeric_limits<double>::quiet_NaN(), 64), ramp(64, 7.0f));
  EXPECT_EQ(read(std::numeric_limits<double>::infinity(), 16).size(), 32u);  // no fault
}

// A second StartIO while one client runs leaves the data in place. Only a StartIO from zero
// clients zeroes the ring, as the all-zero read after both stops shows.
TEST_F(LoopTest, OnlyTheFirstClientClearsTheRing) {
  ASSERT_EQ(t_->StartIO(drv_, 2, 0), 0);
  EXPECT_EQ(running_clients(), 1u);
  write(100.0, ramp(32, 3.0f));
  ASSERT_EQ(t_->StartIO(drv_, 2, 0), 0);
  EXPECT_EQ(read(100.0, 32), ramp(32, 3.0f));
  ASSERT_EQ(t_->StopIO(drv_, 2, 0), 0);
  ASSERT_EQ(t_->StopIO(drv_, 2, 0), 0);
  EXPECT_EQ(running_clients(), 0u);
  ASSERT_EQ(t_->StartIO(drv_, 2, 0), 0);
  EXPECT_EQ(read(100.0, 32), std::vector<float>(64, 0.0f));
  // IDs 3 and 4 are streams, not the device, so start and stop refuse them.
  EXPECT_EQ(t_->StartIO(drv_, 3, 0), kBadObject);
  EXPECT_EQ(t_->StopIO(drv_, 4, 0), kBadObject);
}

// With no client running, StopIO still zeroes all four follow fields in the segment and logs
// exactly one line.
TEST_F(LoopTest, StopWithoutClientsStillClearsTheFollowFields) {
  shm_unlink(shm_.c_str());
  ASSERT_EQ(initialize(), 0);
  SegmentView seg(shm_);
  ASSERT_TRUE(seg.ok());
  seg.put<std::uint32_t>("follow_status", 2);
  seg.put<std::int32_t>("applied_ppm", 12);
  seg.put<std::int32_t>("measured_ppm", 13);
  seg.put<std::uint32_t>("span_seconds", 40);
  ASSERT_EQ(running_clients(), 0u);
  platform::log::Recorder rec;
  ASSERT_EQ(t_->StopIO(drv_, 2, 0), 0);
  EXPECT_EQ(seg.get<std::uint32_t>("follow_status"), 0u);
  EXPECT_EQ(seg.get<std::int32_t>("applied_ppm"), 0);
  EXPECT_EQ(seg.get<std::int32_t>("measured_ppm"), 0);
  EXPECT_EQ(seg.get<std::uint32_t>("span_seconds"), 0u);
  ASSERT_EQ(rec.lines().size(), 1u);
  EXPECT_EQ(rec.lines()[0].text, "StopIO（残り 0）");
}

// Only ReadInput and WriteMix are accepted. In-place is reported true even for the refused
// operation.
TEST_F(LoopTest, OperationsTheDriverDoesAndRefusals) {
  struct Case {
    UInt32 op;
    bool will;
  };
  for (const Case c : {Case{kAudioServerPlugInIOOperationReadInput, true},
                       Case{kAudioServerPlugInIOOperationWriteMix, true}, Case{platform::hal::four_cc("mixo"), false}}) {
    Boolean will = 9, in_place = 9;
    EXPECT_EQ(t_->WillDoIOOperation(drv_, 2, 0, c.op, &will, &in_place), 0);
    EXPECT_EQ(will != 0, c.will);
    EXPECT_TRUE(in_place);
  }
  // Null out-pointers are tolerated on the device but not on another object.
  EXPECT_EQ(t_->WillDoIOOperation(drv_, 2, 0, kAudioServerPlugInIOOperationWriteMix, nullptr, nullptr), 0);
  EXPECT_EQ(t_->WillDoIOOperation(drv_, 3, 0, kAudioServerPlugInIOOperationWriteMix, nullptr, nullptr), kBadObject);
  std::vector<float> b(8);
  AudioServerPlugInIOCycleInfo c{};
  // A null cycle info, a null buffer or the plug-in object (1) all give kBadObject. A zero-frame
  // read is accepted as a no-op.
  EXPECT_EQ(t_->DoIOOperation(drv_, 2, 3, 0, kAudioServerPlugInIOOperationReadInput, 4, nullptr, b.data(), nullptr),
            kBadObject);
  EXPECT_EQ(t_->DoIOOperation(drv_, 2, 3, 0, kAudioServerPlugInIOOperationReadInput, 4, &c, nullptr, nullptr),
            kBadObject);
  EXPECT_EQ(t_->DoIOOperation(drv_, 1, 3, 0, kAudioServerPlugInIOOperationReadInput, 4, &c, b.data(), nullptr),
            kBadObject);
  EXPECT_EQ(t_->DoIOOperation(drv_, 2, 3, 0, kAudioServerPlugInIOOperationReadInput, 0, &c, b.data(), nullptr), 0);
}

TEST_F(LoopTest, RateWritesAreCheckedThenRequestedFromTheHost) {
  const auto nsrt = addr(kAudioDevicePropertyNominalSampleRate);
  const auto sfmt = addr(kAudioStreamPropertyVirtualFormat);
  // 321 is the client pid, which appears in the log lines; 8 is the size of a Float64.
  auto set_rate = [&](Float64 hz, UInt32 size = 8) {
    return t_->SetPropertyData(drv_, 2, 321, &nsrt, 0, nullptr, size, &hz);
  };
  auto set_format = [&](AudioObjectID stream, AudioStreamBasicDescription f, UInt32 size = 40) {
    return t_->SetPropertyData(drv_, stream, 321, &sfmt, 0, nullptr, size, &f);
  };
  // 8 bytes per frame equals 2 channels × 32 bits, so only the sample rate differs from the
  // current format.
  AudioStreamBasicDescription good{96000.0, kAudioFormatLinearPCM, 9, 8, 1, 8, 2, 32, 0};
  platform::log::Recorder rec;
  const unsigned before = plugin_->changes_performed();

  EXPECT_EQ(set_rate(48000.0), 0);  // already there: nothing asked
  EXPECT_EQ(set_rate(32000.0), kAudioDeviceUnsupportedFormatError);
  EXPECT_EQ(set_rate(96000.0, 4), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(set_format(3, good, 39), kAudioHardwareBadPropertySizeError);
  auto bad = good;
  bad.mChannelsPerFrame = 1;
  EXPECT_EQ(set_format(3, bad), kAudioDeviceUnsupportedFormatError);
  bad = good;
  bad.mFormatFlags = 0;
  EXPECT_EQ(set_format(4, bad), kAudioDeviceUnsupportedFormatError);
  EXPECT_EQ(t_->SetPropertyData(drv_, 1, 0, &nsrt, 0, nullptr, 8, &good.mSampleRate), kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(t_->SetPropertyData(drv_, 2, 0, nullptr, 0, nullptr, 8, &good.mSampleRate), kBadObject);
  ASSERT_TRUE(plugin_->settle_changes());
  EXPECT_EQ(plugin_->changes_performed(), before);
  EXPECT_EQ(nominal(), 48000.0);

  // Setting the virtual format at 96 kHz only requests a change from the host. The nominal rate
  // moves only once settle_changes lets the host perform it.
  EXPECT_EQ(set_format(4, good), 0);
  ASSERT_TRUE(plugin_->settle_changes());
  EXPECT_EQ(plugin_->changes_performed(), before + 1);
  EXPECT_EQ(nominal(), 96000.0);
  AudioStreamBasicDescription now{};
  UInt32 got = 0;
  ASSERT_EQ(t_->GetPropertyData(drv_, 3, 0, &sfmt, 0, nullptr, 40, &got, &now), 0);
  EXPECT_EQ(now.mSampleRate, 96000.0);

  // Three lines are logged: the refused 32000 Hz request, the accepted request, and the applied
  // change.
  const auto lines = rec.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "宣言していないレートを要求された: 32000 Hz（pid=321）");
  EXPECT_EQ(lines[1].text, "レート変更を要求された: 96000 Hz（pid=321）");
  EXPECT_EQ(lines[2].text, "レート変更を適用: 96000 Hz");
}

TEST_F(LoopTest, AppliedRateChangeRestartsTheTimeLineAndClearsTheRing) {
  platform::clock::ScopedMode manual(platform::clock::Mode::manual);
  ASSERT_EQ(t_->StartIO(drv_, 2, 0), 0);
  Float64 st = -1;
  UInt64 ht = 0, seed = 0;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(platform::clock::advance(std::chrono::milliseconds(400)));
    ASSERT_EQ(t_->GetZeroTimeStamp(drv_, 2, 0, &st, &ht, &seed), 0);
  }
  EXPECT_GT(st, 0.0);
  write(10.0, ramp(16, 1.0f));
  EXPECT_EQ(t_->PerformDeviceConfigurationChange(drv_, 2, 32000, nullptr), kAudioHardwareIllegalOperationError);
  // The low 32 bits are 44100, yet this is refused, so the whole 64-bit action is checked rather
  // than truncated.
  EXPECT_EQ(t_->PerformDeviceConfigurationChange(drv_, 2, (1ull << 32) + 44100, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(t_->PerformDeviceConfigurationChange(drv_, 3, 44100, nullptr), kBadObject);
  EXPECT_EQ(nominal(), 48000.0);
  // Applying the change restarts the time line at sample 0 at the current host time, keeps seed 1
  // and zeroes the ring.
  ASSERT_EQ(t_->PerformDeviceConfigurationChange(drv_, 2, 44100, nullptr), 0);
  EXPECT_EQ(nominal(), 44100.0);
  ASSERT_EQ(t_->GetZeroTimeStamp(drv_, 2, 0, &st, &ht, &seed), 0);
  EXPECT_EQ(st, 0.0);
  EXPECT_EQ(ht, mach_absolute_time());
  EXPECT_EQ(seed, 1u);
  EXPECT_EQ(read(10.0, 16), std::vector<float>(32, 0.0f));
}

}  // namespace
}  // namespace mirel::driver_test
