/*
 * Tests property reads and writes on a simulated HAL built from the four devices that devices()
 * declares. Reads and writes go through the get, set and get_array helpers, which wrap
 * AudioObjectGetPropertyData and AudioObjectSetPropertyData. Calls in the sim namespace inject
 * behaviour that later calls observe: rate-write modes, another process holding hog mode,
 * default-output write modes, dead and replugged devices, and one-shot failures. Rate tests move
 * the manual clock with clock::advance and call sim::flush so that delayed rate changes and their
 * notifications take effect before the next read.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "hal/testing/sim_fixture.hpp"
#include "hal_support.hpp"

namespace mirel::platform::hal {
namespace {

using namespace std::chrono_literals;
using test::addr;
using test::get;
using test::get_array;
using test::name_of;
using test::set;

class HalProperties : public testing::SimHalTest {
 protected:
  // Order matters, because the listing test expects exactly this sequence. Out A is the default
  // output and In B the default input. Out A declares the discrete rates 44100 and 48000 plus a
  // continuous range from 88200 to 192000. Multi has two mono inputs and four stereo outputs. Int
  // Dev uses a 24-bit integer format.
  std::vector<DeviceSpec> devices() override {
    return {DeviceBuilder("Out A").outputs({2}).rates({44100, 48000}).rate_range(88200, 192000).rate(48000).default_output(),
            DeviceBuilder("Multi").inputs({1, 1}).outputs({2, 2, 2, 2}).rates({48000}).rate(48000),
            DeviceBuilder("Int Dev").outputs({2}).rates({44100}).rate(44100).format(SampleFormat::i24),
            DeviceBuilder("In B").inputs({2}).rates({48000}).rate(48000).default_input()};
  }
  AudioObjectID out_a() { return sim::find("Out A"); }
  AudioObjectID multi() { return sim::find("Multi"); }
};

TEST_F(HalProperties, SystemListsDevicesInOrderWithDefaults) {
  auto ids = get_array<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  ASSERT_EQ(ids.size(), 4u);
  std::vector<std::string> names;
  for (auto id : ids) names.push_back(name_of(id));
  EXPECT_EQ(names, (std::vector<std::string>{"Out A", "Multi", "Int Dev", "In B"}));
  // The defaults are the devices marked default_output and default_input, at positions 0 and 3.
  EXPECT_EQ(get<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice).value, ids[0]);
  EXPECT_EQ(get<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice).value, ids[3]);
}

// name_of releases the string returned by each read. A live object count unchanged after three
// reads shows that each read hands over exactly one reference.
TEST_F(HalProperties, NameReadsHandOverOneReference) {
  const std::size_t base = cf::live_objects();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(name_of(out_a()), "Out A");
  EXPECT_EQ(cf::live_objects(), base);
  // A refused read creates nothing.
  UInt32 size = 4;
  char buf[8];
  const auto a = addr(kAudioObjectPropertyName);
  EXPECT_EQ(AudioObjectGetPropertyData(out_a(), &a, 0, nullptr, &size, buf), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(cf::live_objects(), base);
}

TEST_F(HalProperties, ShortBuffersUnknownsAndBadArguments) {
  struct Case {
    const char* what;
    AudioObjectID obj;
    AudioObjectPropertyAddress a;
    UInt32 capacity;
    OSStatus status;
    UInt32 size;  // bytes reported back on success
  };
  const AudioObjectID sys = kAudioObjectSystemObject;
  // The device list holds four 4-byte IDs, 16 bytes in all. A capacity of 4 returns one entry, 11
  // returns two whole entries (8 bytes), and 64 returns all 16 bytes. Out A's rate list has two
  // discrete rates and one continuous range, each a 16-byte AudioValueRange (48 bytes), so a
  // capacity of 40 returns 32 bytes. The 8-byte Float64 rate is refused at 4 bytes and reports 8
  // at a capacity of 16. The stream configuration is refused with global scope, and element 1 is
  // unknown.
  const Case cases[] = {
      {"array cut to one entry", sys, addr(kAudioHardwarePropertyDevices), 4, 0, 4},
      {"array cut to whole entries", sys, addr(kAudioHardwarePropertyDevices), 11, 0, 8},
      {"array with room to spare", sys, addr(kAudioHardwarePropertyDevices), 64, 0, 16},
      {"array of ranges cut", out_a(), addr(kAudioDevicePropertyAvailableNominalSampleRates), 40, 0, 32},
      {"scalar short", out_a(), addr(kAudioDevicePropertyNominalSampleRate), 4, kAudioHardwareBadPropertySizeError, 0},
      {"scalar with room", out_a(), addr(kAudioDevicePropertyNominalSampleRate), 16, 0, 8},
      {"buffer list short", multi(), addr(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput),
       audio_buffer_list_size(4) - 1, kAudioHardwareBadPropertySizeError, 0},
      {"buffer list needs a scope", multi(), addr(kAudioDevicePropertyStreamConfiguration), 128,
       kAudioHardwareUnknownPropertyError, 0},
      {"unknown selector", out_a(), addr(mirel::platform::hal::four_cc("zzzz")), 64, kAudioHardwareUnknownPropertyError, 0},
      {"unknown object", 99999, addr(kAudioDevicePropertyNominalSampleRate), 8, kAudioHardwareBadObjectError, 0},
      {"other element", out_a(), {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 1}, 8,
       kAudioHardwareUnknownPropertyError, 0},
  };
  for (const auto& c : cases) {
    // The real buffer is larger than any capacity in the table, so only the declared capacity
    // limits what is written.
    unsigned char buf[256] = {};
    UInt32 size = c.capacity;
    EXPECT_EQ(AudioObjectGetPropertyData(c.obj, &c.a, 0, nullptr, &size, buf), c.status) << c.what;
    if (c.status == 0) {
      // The reported size is checked only for reads that succeed.
      EXPECT_EQ(size, c.size) << c.what;
    }
  }
  const auto a = addr(kAudioDevicePropertyNominalSampleRate);
  Float64 v;
  // A null size pointer, a null address, and a 4-byte write to the 8-byte rate are each refused.
  EXPECT_EQ(AudioObjectGetPropertyData(out_a(), &a, 0, nullptr, nullptr, &v), kAudio_ParamError);
  EXPECT_EQ(AudioObjectGetPropertyDataSize(out_a(), nullptr, 0, nullptr, nullptr), kAudio_ParamError);
  EXPECT_EQ(AudioObjectSetPropertyData(out_a(), &a, 0, nullptr, 4, &v), kAudioHardwareBadPropertySizeError);
}

TEST_F(HalProperties, StreamLayoutsAndFormats) {
  const auto out_scope = kAudioObjectPropertyScopeOutput;
  UInt32 size = 0;
  const auto slay = addr(kAudioDevicePropertyStreamConfiguration, out_scope);
  ASSERT_EQ(AudioObjectGetPropertyDataSize(multi(), &slay, 0, nullptr, &size), 0);
  // An 8-byte header plus one 16-byte AudioBuffer for each of the four output streams gives 72
  // bytes.
  EXPECT_EQ(size, 8u + 16u * 4u);
  // Rounds up to whole uint64 words, here 9, so the list gets 8-byte aligned storage.
  std::vector<std::uint64_t> mem((size + 7) / 8);
  auto* list = reinterpret_cast<AudioBufferList*>(mem.data());
  ASSERT_EQ(AudioObjectGetPropertyData(multi(), &slay, 0, nullptr, &size, list), 0);
  ASSERT_EQ(list->mNumberBuffers, 4u);
  for (UInt32 i = 0; i < 4; ++i) EXPECT_EQ(list->mBuffers[i].mNumberChannels, 2u);

  const auto in_streams = get_array<AudioObjectID>(multi(), kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
  const auto out_streams = get_array<AudioObjectID>(multi(), kAudioDevicePropertyStreams, out_scope);
  ASSERT_EQ(in_streams.size(), 2u);
  ASSERT_EQ(out_streams.size(), 4u);
  // Each of Multi's input streams is a mono 32-bit float stream at 48000 Hz, and its direction
  // reads 1.
  for (auto s : in_streams) {
    auto f = get<AudioStreamBasicDescription>(s, kAudioStreamPropertyVirtualFormat);
    ASSERT_EQ(f.status, 0);
    EXPECT_EQ(f.value.mFormatID, kAudioFormatLinearPCM);
    EXPECT_TRUE(f.value.mFormatFlags & kAudioFormatFlagIsFloat);
    EXPECT_EQ(f.value.mBitsPerChannel, 32u);
    EXPECT_EQ(f.value.mChannelsPerFrame, 1u);
    EXPECT_EQ(f.value.mSampleRate, 48000.0);
    EXPECT_EQ(get<UInt32>(s, kAudioStreamPropertyDirection).value, 1u);
  }
  const auto int_streams = get_array<AudioObjectID>(sim::find("Int Dev"), kAudioDevicePropertyStreams, out_scope);
  ASSERT_EQ(int_streams.size(), 1u);
  auto f = get<AudioStreamBasicDescription>(int_streams[0], kAudioStreamPropertyPhysicalFormat);
  EXPECT_FALSE(f.value.mFormatFlags & kAudioFormatFlagIsFloat);
  EXPECT_EQ(f.value.mBitsPerChannel, 24u);
  // Writing a virtual format to the integer-only stream is refused.
  EXPECT_EQ(set(int_streams[0], kAudioStreamPropertyVirtualFormat, f.value), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(get<AudioStreamBasicDescription>(int_streams[0], kAudioStreamPropertyVirtualFormat).value.mBitsPerChannel, 24u)
      << "without its own physical format a stream shows one format for both";

  // A float stream in front of an integer converter shows each on its own.
  const AudioObjectID fi = sim::add_device(
      DeviceBuilder("Float Over Int").outputs({2}).rates({44100}).rate(44100).physical_format(SampleFormat::i16));
  // add_device returns kAudioObjectUnknown on failure, and last_error then explains why.
  ASSERT_NE(fi, kAudioObjectUnknown) << sim::last_error();
  const auto mixed = get_array<AudioObjectID>(fi, kAudioDevicePropertyStreams, out_scope);
  ASSERT_EQ(mixed.size(), 1u);
  const auto virt = get<AudioStreamBasicDescription>(mixed[0], kAudioStreamPropertyVirtualFormat).value;
  const auto phys = get<AudioStreamBasicDescription>(mixed[0], kAudioStreamPropertyPhysicalFormat).value;
  EXPECT_TRUE(virt.mFormatFlags & kAudioFormatFlagIsFloat);
  EXPECT_EQ(virt.mBitsPerChannel, 32u);
  EXPECT_FALSE(phys.mFormatFlags & kAudioFormatFlagIsFloat);
  EXPECT_EQ(phys.mBitsPerChannel, 16u);
  // Two 16-bit channels give 2 × 2 = 4 bytes per frame.
  EXPECT_EQ(phys.mBytesPerFrame, 4u);
  EXPECT_EQ(phys.mSampleRate, 44100.0);
}

// A global counter because the listener is added with null data. It counts every rate notification
// on Out A.
std::atomic<int> g_rate_events{0};
OSStatus count_event(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void*) {
  ++g_rate_events;
  return 0;
}

// Each case resets Out A to 48000 and applies a rate-write behaviour. It then writes, reads the
// rate at once, advances the manual clock by 200 ms, flushes, and reads again.
TEST_F(HalProperties, NominalRateWriteBehaviours) {
  const AudioObjectID dev = out_a();
  const auto nsrt = addr(kAudioDevicePropertyNominalSampleRate);
  ASSERT_EQ(AudioObjectAddPropertyListener(dev, &nsrt, count_event, nullptr), 0);
  using K = RateWrite::Kind;
  struct Case {
    const char* what;
    RateWrite how;
    Float64 write;
    OSStatus status;
    Float64 at_once;
    Float64 after_200ms;
  };
  // For example, "accepted after a delay" still reads 48000 at once and 44100 after 200 ms.
  // "settles elsewhere" ends at 96000 instead of the 44100 written. "never settles" returns
  // success but stays at 48000. 50000 fails because it is neither a declared rate nor inside 88200
  // to 192000.
  const Case cases[] = {
      {"accepted at once", {K::accept, 0ns, 0, 0}, 44100, 0, 44100, 44100},
      {"accepted after a delay", {K::accept, 200ms, 0, 0}, 44100, 0, 48000, 44100},
      {"inside a continuous range", {K::accept, 0ns, 0, 0}, 100000, 0, 100000, 100000},
      {"refused", {K::refuse, 0ns, 0, kAudioHardwareIllegalOperationError}, 44100,
       kAudioHardwareIllegalOperationError, 48000, 48000},
      {"settles elsewhere", {K::settle_elsewhere, 100ms, 96000, 0}, 44100, 0, 48000, 96000},
      {"never settles", {K::never_settle, 0ns, 0, 0}, 44100, 0, 48000, 48000},
      {"undeclared rate", {K::accept, 0ns, 0, 0}, 50000, kAudioDeviceUnsupportedFormatError, 48000, 48000},
      {"same rate", {K::accept, 0ns, 0, 0}, 48000, 0, 48000, 48000},
  };
  for (const auto& c : cases) {
    sim::change_rate(dev, 48000);
    // Flushing delivers the reset's own notification before the counter is zeroed, so it is not
    // counted against the case.
    ASSERT_TRUE(sim::flush());
    g_rate_events = 0;
    sim::set_rate_write(dev, c.how);
    EXPECT_EQ(set(dev, kAudioDevicePropertyNominalSampleRate, c.write), c.status) << c.what;
    EXPECT_EQ(get<Float64>(dev, kAudioDevicePropertyNominalSampleRate).value, c.at_once) << c.what;
    ASSERT_TRUE(clock::advance(200ms));
    ASSERT_TRUE(sim::flush());
    EXPECT_EQ(get<Float64>(dev, kAudioDevicePropertyNominalSampleRate).value, c.after_200ms) << c.what;
    // Exactly one event is expected when the final rate differs from 48000, and none otherwise.
    // For example, "refused" and "same rate" expect 0, and "settles elsewhere" expects 1.
    EXPECT_EQ(g_rate_events.load(), c.after_200ms != 48000 ? 1 : 0) << c.what;
  }
  // A negative rate is rejected as a bad parameter, not as an unsupported format.
  EXPECT_EQ(set(dev, kAudioDevicePropertyNominalSampleRate, Float64{-1.0}), kAudio_ParamError);
  ASSERT_EQ(AudioObjectRemovePropertyListener(dev, &nsrt, count_event, nullptr), 0);
}

TEST_F(HalProperties, BufferSizeStaysInsideItsRange) {
  const AudioObjectID dev = out_a();
  auto range = get<AudioValueRange>(dev, kAudioDevicePropertyBufferFrameSizeRange);
  EXPECT_EQ(range.value.mMinimum, 16.0);
  EXPECT_EQ(range.value.mMaximum, 8192.0);
  EXPECT_EQ(set(dev, kAudioDevicePropertyBufferFrameSize, UInt32{256}), 0);
  EXPECT_EQ(get<UInt32>(dev, kAudioDevicePropertyBufferFrameSize).value, 256u);
  // 0 and 15 lie below the minimum of 16 and 8193 lies above the maximum of 8192. A refused write
  // leaves the earlier 256.
  for (UInt32 bad : {0u, 15u, 8193u})
    EXPECT_EQ(set(dev, kAudioDevicePropertyBufferFrameSize, bad), kAudioHardwareIllegalOperationError) << bad;
  EXPECT_EQ(get<UInt32>(dev, kAudioDevicePropertyBufferFrameSize).value, 256u);
}

TEST_F(HalProperties, HogModeOwnership) {
  const AudioObjectID dev = out_a();
  const SInt32 me = getpid();
  // -1 means no process holds the device. The owner is written at output scope but read back at
  // global scope.
  EXPECT_EQ(get<SInt32>(dev, kAudioDevicePropertyHogMode, kAudioObjectPropertyScopeOutput).value, -1);
  ASSERT_EQ(set(dev, kAudioDevicePropertyHogMode, me, kAudioObjectPropertyScopeOutput), 0);
  EXPECT_EQ(get<SInt32>(dev, kAudioDevicePropertyHogMode).value, me);
  // While the device is hogged, the hog counts as a leftover; releasing it with -1 clears that.
  EXPECT_EQ(sim::leftovers().hogs, 1u);  // what the fixture would report
  ASSERT_EQ(set(dev, kAudioDevicePropertyHogMode, SInt32{-1}), 0);
  EXPECT_EQ(sim::leftovers().hogs, 0u);

  // With another process id holding the device, taking it and releasing it are both refused, and
  // the owner is unchanged.
  sim::hold_hog(dev, me + 1);
  EXPECT_EQ(set(dev, kAudioDevicePropertyHogMode, me), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(set(dev, kAudioDevicePropertyHogMode, SInt32{-1}), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(get<SInt32>(dev, kAudioDevicePropertyHogMode).value, me + 1);
  sim::hold_hog(dev, -1);
  // A negative value other than -1 is a bad parameter.
  EXPECT_EQ(set(dev, kAudioDevicePropertyHogMode, SInt32{-7}), kAudio_ParamError);
}

TEST_F(HalProperties, DefaultOutputWrites) {
  const AudioObjectID sys = kAudioObjectSystemObject;
  const auto dout = kAudioHardwarePropertyDefaultOutputDevice;
  EXPECT_EQ(set(sys, dout, multi()), 0);
  EXPECT_EQ(get<AudioObjectID>(sys, dout).value, multi());
  // In B has no output channels; 4242 is not a known object.
  EXPECT_EQ(set(sys, dout, sim::find("In B")), kAudioHardwareIllegalOperationError);  // no output channels
  EXPECT_EQ(set(sys, dout, AudioObjectID{4242}), kAudioHardwareBadObjectError);
  sim::default_output_writes(sim::DefaultWrite::refuse);
  EXPECT_EQ(set(sys, dout, out_a()), kAudioHardwareIllegalOperationError);
  // In this mode the write reports success, but the default stays Multi.
  sim::default_output_writes(sim::DefaultWrite::not_sticking);
  EXPECT_EQ(set(sys, dout, out_a()), 0);
  EXPECT_EQ(get<AudioObjectID>(sys, dout).value, multi());
}

TEST_F(HalProperties, DeadAndReplugged) {
  const AudioObjectID old_id = out_a();
  // A dead device still answers the alive query, with 0, but other reads and writes fail as a bad
  // object. The device list shrinks from 4 to 3.
  sim::kill(old_id);
  EXPECT_EQ(get<UInt32>(old_id, kAudioDevicePropertyDeviceIsAlive).value, 0u);
  EXPECT_EQ(get<Float64>(old_id, kAudioDevicePropertyNominalSampleRate).status, kAudioHardwareBadObjectError);
  EXPECT_EQ(set(old_id, kAudioDevicePropertyNominalSampleRate, Float64{44100}), kAudioHardwareBadObjectError);
  EXPECT_EQ(get_array<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDevices).size(), 3u);
  // The default moves to the first live output.
  EXPECT_EQ(get<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice).value, multi());

  // Replugging issues a larger new ID with the same name, and the old ID stays dead.
  const AudioObjectID new_id = sim::replug(old_id);
  EXPECT_GT(new_id, old_id);
  EXPECT_EQ(name_of(new_id), "Out A");
  EXPECT_EQ(get<UInt32>(new_id, kAudioDevicePropertyDeviceIsAlive).value, 1u);
  EXPECT_EQ(get<Float64>(old_id, kAudioDevicePropertyNominalSampleRate).status, kAudioHardwareBadObjectError);
}

TEST_F(HalProperties, NextCallOfAKindFails) {
  const AudioObjectID dev = out_a();
  // The injected failure is tied to the rate selector, so the buffer-size read passes. It fires
  // once, so the second rate read succeeds.
  sim::fail_next(sim::Call::get, kAudioHardwareUnknownPropertyError, kAudioDevicePropertyNominalSampleRate);
  EXPECT_EQ(get<UInt32>(dev, kAudioDevicePropertyBufferFrameSize).status, 0);  // other selector untouched
  EXPECT_EQ(get<Float64>(dev, kAudioDevicePropertyNominalSampleRate).status, kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(get<Float64>(dev, kAudioDevicePropertyNominalSampleRate).status, 0);

  sim::fail_next(sim::Call::create_ioproc, kAudioHardwareIllegalOperationError);
  AudioDeviceIOProcID id = nullptr;
  auto proc = [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                 AudioBufferList*, const AudioTimeStamp*, void*) -> OSStatus { return 0; };
  EXPECT_EQ(AudioDeviceCreateIOProcID(dev, proc, nullptr, &id), kAudioHardwareIllegalOperationError);
  // A failed create leaves the returned ID null. The next create succeeds and is destroyed so
  // nothing is left over.
  EXPECT_EQ(id, nullptr);
  ASSERT_EQ(AudioDeviceCreateIOProcID(dev, proc, nullptr, &id), 0);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(dev, id), 0);
}

TEST_F(HalProperties, LeftoversNameWhatWasLeft) {
  const auto a = addr(kAudioDevicePropertyDeviceIsAlive);
  // The listener is left registered on purpose so that leftovers counts it, and describe() must
  // contain the quoted code checked next.
  ASSERT_EQ(AudioObjectAddPropertyListener(out_a(), &a, count_event, nullptr), 0);
  auto left = sim::leftovers();
  EXPECT_EQ(left.listeners, 1u);
  EXPECT_NE(left.describe().find("'livn'"), std::string::npos);
  ASSERT_EQ(AudioObjectRemovePropertyListener(out_a(), &a, count_event, nullptr), 0);
  // A second removal of the same listener is refused. So are a null proc and an unknown selector
  // at add time.
  EXPECT_EQ(AudioObjectRemovePropertyListener(out_a(), &a, count_event, nullptr), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AudioObjectAddPropertyListener(out_a(), &a, nullptr, nullptr), kAudio_ParamError);
  const auto unknown = addr(mirel::platform::hal::four_cc("zzzz"));
  EXPECT_EQ(AudioObjectAddPropertyListener(out_a(), &unknown, count_event, nullptr), kAudioHardwareUnknownPropertyError);
}

}  // namespace
}  // namespace mirel::platform::hal
