// The simulated audio server: loading a plug-in and publishing its device
// in the simulated HAL.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <string>
#include <vector>

#include "clock/clock.hpp"
#include "hal/sim.hpp"
#include "plugin/server.hpp"

namespace mirel::platform::plugin {
namespace {

namespace sim = hal::sim;

// A missing file fails with "cannot load". A loadable library without the factory symbol fails
// with an error naming kFactoryName.
TEST(PlugInServer, RefusesWhatIsNotALoadablePlugIn) {
  std::string err;
  EXPECT_FALSE(load("/nonexistent/OrvekMirelDriver.so", &err).has_value());
  EXPECT_NE(err.find("cannot load"), std::string::npos) << err;
  // A shared library without the factory.
  err.clear();
  EXPECT_FALSE(load("libm.so.6", &err).has_value());
  EXPECT_NE(err.find(kFactoryName), std::string::npos) << err;
}

// The environment value is returned as it stands. An empty value gives an empty path and no
// built-in device.
TEST(PlugInServer, PathSettingWins) {
  setenv("MIREL_SIM_PLUGIN", "", 1);
  EXPECT_EQ(plugin_path(), "");
  EXPECT_FALSE(builtin_device().has_value());
  setenv("MIREL_SIM_PLUGIN", MIREL_TEST_DRIVER_PATH, 1);
  EXPECT_EQ(plugin_path(), MIREL_TEST_DRIVER_PATH);
  unsetenv("MIREL_SIM_PLUGIN");
}

// SetUp sets a pid-suffixed shared-memory clock name and the plug-in path, and switches the clock
// to manual, all before install. TearDown flushes, requires no leftovers, uninstalls, restores
// realtime mode, clears the variables and unlinks the shared memory.
class BuiltinSet : public ::testing::Test {
 protected:
  void SetUp() override {
    shm_ = "/orvek-mirel-srv-" + std::to_string(getpid());
    setenv("ORVEK_MIREL_CLOCK_NAME", shm_.c_str(), 1);
    setenv("MIREL_SIM_PLUGIN", MIREL_TEST_DRIVER_PATH, 1);
    clock::set_mode(clock::Mode::manual);
    ASSERT_EQ(sim::install(sim::builtin_devices()), "");
  }
  void TearDown() override {
    EXPECT_TRUE(sim::flush());
    const auto left = sim::leftovers();
    EXPECT_TRUE(left.empty()) << left.describe();
    sim::uninstall();
    clock::set_mode(clock::Mode::realtime);
    unsetenv("MIREL_SIM_PLUGIN");
    unsetenv("ORVEK_MIREL_CLOCK_NAME");
    shm_unlink(shm_.c_str());
  }
  std::string shm_;
};

// Queries the size, reads, and trims to the bytes written. A failure at either step gives an empty
// vector.
template <class T>
std::vector<T> get_all(AudioObjectID obj, AudioObjectPropertySelector sel,
                       AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  const AudioObjectPropertyAddress a{sel, scope, kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(obj, &a, 0, nullptr, &size) != 0) return {};
  std::vector<T> v(size / sizeof(T));
  if (AudioObjectGetPropertyData(obj, &a, 0, nullptr, &size, v.data()) != 0) return {};
  v.resize(size / sizeof(T));
  return v;
}

TEST_F(BuiltinSet, TheVirtualDeviceIsListedWithItsRatesAndChannels) {
  const AudioObjectID dev = sim::find("Orvek Mirel");
  ASSERT_NE(dev, 0u);
  const auto devices = get_all<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  EXPECT_NE(std::find(devices.begin(), devices.end(), dev), devices.end());
  EXPECT_NE(sim::find("Sim Output"), 0u);
  EXPECT_NE(sim::find("Sim Input"), 0u);

  const auto rates = get_all<AudioValueRange>(dev, kAudioDevicePropertyAvailableNominalSampleRates);
  ASSERT_EQ(rates.size(), 6u);
  const double want[] = {44100, 48000, 88200, 96000, 176400, 192000};
  // Each rate is a range, and only its minimum is checked against the six expected rates.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(rates[i].mMinimum, want[i]);
  EXPECT_EQ(get_all<Float64>(dev, kAudioDevicePropertyNominalSampleRate), std::vector<Float64>{48000.0});
  for (bool input : {true, false}) {
    const auto ss = sim::streams(dev, input);
    ASSERT_EQ(ss.size(), 1u);
    const auto f = get_all<AudioStreamBasicDescription>(ss[0], kAudioStreamPropertyVirtualFormat);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].mChannelsPerFrame, 2u);
  }
  // The default output stays the real one.
  EXPECT_EQ(get_all<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice),
            std::vector<AudioObjectID>{sim::find("Sim Output")});
}

// A player writes a ramp into the device; a recorder on the same device
// reads it back one cycle later, bit for bit.
struct Loop {
  // next is the running frame counter of the ramp; heard collects the interleaved input samples.
  UInt32 next = 0;
  std::vector<float> heard;
};

// Frames are computed as bytes / 8, since one stereo frame of 32-bit floats is 8 bytes. The output
// ramp starts at 1, so a heard 0 can only be silence.
OSStatus loop_proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                   AudioBufferList* out, const AudioTimeStamp*, void* client) {
  auto* l = static_cast<Loop*>(client);
  const auto* src = static_cast<const float*>(in->mBuffers[0].mData);
  const UInt32 frames = in->mBuffers[0].mDataByteSize / 8;
  l->heard.insert(l->heard.end(), src, src + 2 * frames);
  auto* dst = static_cast<float*>(out->mBuffers[0].mData);
  for (UInt32 i = 0; i < frames; ++i, ++l->next) {
    dst[2 * i] = static_cast<float>(l->next + 1);
    dst[2 * i + 1] = -static_cast<float>(l->next + 1);
  }
  return 0;
}

TEST_F(BuiltinSet, WhatIsPlayedComesBackOnTheInput) {
  const AudioObjectID dev = sim::find("Orvek Mirel");
  ASSERT_NE(dev, 0u);
  Loop loop;
  // 40 cycles × 512 frames × 2 channels = 40960 floats are reserved, so inserting inside the
  // callback never reallocates.
  loop.heard.reserve(2 * 512 * 40);
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(dev, loop_proc, &loop, &id), 0);
  ASSERT_EQ(AudioDeviceStart(dev, id), 0);
  ASSERT_TRUE(sim::run_cycles(dev, 40));
  ASSERT_EQ(AudioDeviceStop(dev, id), 0);
  ASSERT_EQ(AudioDeviceDestroyIOProcID(dev, id), 0);
  ASSERT_EQ(loop.heard.size(), 2u * 512 * 40);
  // The first cycle hears the silence of a fresh ring, then the ramp.
  for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ(loop.heard[i], 0.0f) << i;
  for (UInt32 f = 512; f < 512 * 40; ++f) {
    // Frame f carries the value written 512 frames earlier. For example, f = 512 hears 1 and f =
    // 1000 hears 489.
    ASSERT_EQ(loop.heard[2 * f], static_cast<float>(f - 512 + 1)) << f;
    ASSERT_EQ(loop.heard[2 * f + 1], -static_cast<float>(f - 512 + 1)) << f;
  }
}

TEST_F(BuiltinSet, RateWritesBecomeConfigurationChanges) {
  const AudioObjectID dev = sim::find("Orvek Mirel");
  // The plug-in is loaded here as well so the test can read its change counter and control
  // settling.
  auto p = load(MIREL_TEST_DRIVER_PATH);
  ASSERT_TRUE(p.has_value());
  const AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
  Float64 hz = 32000.0;
  // 32000 is not among the device's rates and is refused.
  EXPECT_EQ(AudioObjectSetPropertyData(dev, &a, 0, nullptr, sizeof hz, &hz), kAudioDeviceUnsupportedFormatError);
  const unsigned before = p->changes_performed();
  hz = 96000.0;
  EXPECT_EQ(AudioObjectSetPropertyData(dev, &a, 0, nullptr, sizeof hz, &hz), 0);
  ASSERT_TRUE(p->settle_changes());
  ASSERT_TRUE(sim::flush());
  // One accepted write counts as exactly one configuration change, and the stream format follows
  // the new rate.
  EXPECT_EQ(p->changes_performed(), before + 1);
  EXPECT_EQ(get_all<Float64>(dev, kAudioDevicePropertyNominalSampleRate), std::vector<Float64>{96000.0});
  const auto f = get_all<AudioStreamBasicDescription>(sim::streams(dev, true)[0], kAudioStreamPropertyVirtualFormat);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].mSampleRate, 96000.0);

  // An aborted change leaves the rate.
  p->abort_next_change();
  // The write reports success, but after settling the rate is still 96000.
  hz = 44100.0;
  EXPECT_EQ(AudioObjectSetPropertyData(dev, &a, 0, nullptr, sizeof hz, &hz), 0);
  ASSERT_TRUE(p->settle_changes());
  EXPECT_EQ(get_all<Float64>(dev, kAudioDevicePropertyNominalSampleRate), std::vector<Float64>{96000.0});
  // Back to the starting rate for other tests in this process.
  hz = 48000.0;
  EXPECT_EQ(AudioObjectSetPropertyData(dev, &a, 0, nullptr, sizeof hz, &hz), 0);
  ASSERT_TRUE(p->settle_changes());
}

}  // namespace
}  // namespace mirel::platform::plugin
