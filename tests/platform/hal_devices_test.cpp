/*
 * Tests the simulated audio hardware's device configuration. WAV files carry samples in and out of
 * a running device. The JSON device-file parser must read every member and name the exact place of
 * any fault. install() is all-or-nothing, and the simulator installs the environment-named file or
 * its built-in set on first use. The HalWav fixture generates noise, writes it as the source file
 * and declares one duplex device that reads it and writes a sink file. IO runs for a fixed number
 * of cycles, and the sink is then compared with the source.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "clock/clock.hpp"
#include "hal/testing/sim_fixture.hpp"
#include "hal_support.hpp"

namespace mirel::platform::hal {
namespace {

using test::get;
using test::get_array;
using test::name_of;

std::string temp_path(const std::string& leaf) {
  // The process id keeps concurrent test processes from sharing file names.
  return ::testing::TempDir() + "mirel-" + std::to_string(getpid()) + "-" + leaf;
}

OSStatus copy_through(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                      AudioBufferList* out, const AudioTimeStamp*, void*) {
  // Copies input buffer 0 into output buffer 0, using the output's byte count as the length.
  std::memcpy(out->mBuffers[0].mData, in->mBuffers[0].mData, out->mBuffers[0].mDataByteSize);
  return 0;
}

class HalWav : public testing::SimHalTest {
 protected:
  const std::string src = temp_path("source.wav");
  const std::string dst = temp_path("sink.wav");
  std::vector<float> noise;
  std::vector<DeviceSpec> devices() override {
    // A seeded LCG: reproducible samples that are not trivially patterned.
    UInt32 x = 12345;
    // 2 × 3000 samples: 3000 stereo frames, interleaved.
    for (int i = 0; i < 2 * 3000; ++i) {
      x = x * 1664525u + 1013904223u;
      // The top 24 bits of x, divided by 2^24, lie in [0, 1). Subtracting 0.5 gives samples in
      // [-0.5, 0.5), all exactly representable as float.
      noise.push_back(static_cast<float>(x >> 8) / 16777216.0f - 0.5f);
    }
    // write_f32 reports failure as a non-empty message, so an empty string means the file was
    // written.
    EXPECT_EQ(wav::write_f32(src, 2, 48000, noise), "");
    return {DeviceBuilder("Duplex").inputs({2}).outputs({2}).rates({48000}).rate(48000).buffer(512)
                .source(Source::wav(src)).sink(Sink::wav(dst))};
  }
  void TearDown() override {
    testing::SimHalTest::TearDown();
    std::remove(src.c_str());
    std::remove(dst.c_str());
  }
};

TEST_F(HalWav, FileInThroughAnIOProcAndBackOutBitForBit) {
  const AudioObjectID dev = sim::find("Duplex");
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(dev, copy_through, nullptr, &id), 0);
  ASSERT_EQ(AudioDeviceStart(dev, id), 0);
  // Six cycles of 512 frames give 3072 frames, 72 more than the source holds, so the sink must
  // show what follows the end of the file.
  ASSERT_TRUE(sim::run_cycles(dev, 6));  // 3072 frames: past the 3000 in the file
  ASSERT_EQ(AudioDeviceStop(dev, id), 0);  // the file is complete once IO stops
  ASSERT_EQ(AudioDeviceDestroyIOProcID(dev, id), 0);

  std::string err;
  auto out = wav::read_f32(dst, &err);
  ASSERT_TRUE(out.has_value()) << err;
  EXPECT_EQ(out->channels, 2u);
  EXPECT_EQ(out->rate, 48000u);
  // The sink holds every cycle's output: 3072 stereo frames.
  ASSERT_EQ(out->samples.size(), 2u * 3072);
  // The first 3000 frames must match the source exactly, because the copy is bit-for-bit.
  for (std::size_t i = 0; i < noise.size(); ++i) ASSERT_EQ(out->samples[i], noise[i]) << i;
  // Frames past the end of the source arrive as zeros.
  for (std::size_t i = noise.size(); i < out->samples.size(); ++i) ASSERT_EQ(out->samples[i], 0.0f) << i;
}

TEST(HalWavFiles, ReaderRefusesWhatItCannotCarry) {
  const std::string p = temp_path("bad.wav");
  // Each case writes the raw bytes to the same path and expects the reader's error to contain the
  // given reason.
  struct Case {
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"RIFX....WAVE", "not a RIFF/WAVE file"},
      {std::string("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\x80\xBB\0\0\0\0\0\0\x04\0\x10\0", 36),
       "not float samples (format tag 1)"},
      {std::string("RIFF\0\0\0\0WAVEdata\0\0\0\0", 20), "data before fmt"},
  };
  for (const auto& c : cases) {
    // The temporary stream is flushed and closed at the end of this statement, before the file is
    // read.
    std::ofstream(p, std::ios::binary) << c.bytes;
    std::string err;
    EXPECT_FALSE(wav::read_f32(p, &err).has_value());
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
  }
  std::remove(p.c_str());
}

TEST(HalDeviceFile, ReadsEveryMember) {
  // One device exercising every member, including a rates list that mixes a single rate with a
  // [min, max] range.
  auto r = sim::parse_devices_json(R"({"devices": [
    {"name": "Box", "uid": "box-1", "input": [1, 1], "output": [2, 2, 2, 2],
     "rates": [44100, [88200, 192000]], "rate": 96000, "buffer": 256, "buffer_range": [32, 4096],
     "frame_pattern": [256, 255], "format": "i24", "physical_format": "i32", "drift_ppm": -12.5,
     "rate_write": {"mode": "settle_elsewhere", "delay_ms": 250, "settle_hz": 44100},
     "source": {"kind": "noise", "seed": 7, "amplitude": 0.25},
     "sink": {"kind": "wav", "path": "/tmp/x.wav"}, "default_output": true, "default_input": false}]})");
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.devices.size(), 1u);
  const DeviceSpec& d = r.devices[0];
  EXPECT_EQ(d.name, "Box");
  EXPECT_EQ(d.output_streams, (std::vector<UInt32>{2, 2, 2, 2}));
  ASSERT_EQ(d.rates.size(), 2u);
  // The second rates entry is the [88200, 192000] range, so its maximum is 192000.
  EXPECT_EQ(d.rates[1].mMaximum, 192000.0);
  EXPECT_EQ(d.rate, 96000.0);
  EXPECT_EQ(d.frame_pattern, (std::vector<UInt32>{256, 255}));
  EXPECT_EQ(d.format, SampleFormat::i24);
  EXPECT_EQ(d.physical_format, SampleFormat::i32);
  EXPECT_EQ(d.rate_write.kind, RateWrite::Kind::settle_elsewhere);
  EXPECT_EQ(d.rate_write.delay, std::chrono::milliseconds(250));
  EXPECT_EQ(d.source.kind, Source::Kind::noise);
  EXPECT_EQ(d.source.seed, 7u);
  EXPECT_EQ(d.sink.kind, Sink::Kind::wav);
  EXPECT_TRUE(d.default_output);
}

TEST(HalDeviceFile, FaultsNameTheirPlace) {
  // Each error must name its position. Before a name is known it shows the index, as in
  // devices[0]; once the name is read it appears in parentheses, followed by the member path.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{", "not valid JSON"},
      {R"({"device": []})", "file: unknown member \"device\""},
      {R"({"devices": [{"output": [2]}]})", "devices[0]: missing \"name\""},
      {R"({"devices": [{"name": "A", "outptu": [2]}]})", "devices[0]: unknown member \"outptu\""},
      {R"({"devices": [{"name": "A", "output": [-2]}]})", "devices[0] (A).output[0]: out of range"},
      {R"({"devices": [{"name": "A", "rates": [[1, 2, 3]]}]})", "devices[0] (A).rates[0]: a range is [min, max]"},
      {R"({"devices": [{"name": "A", "source": {"kind": "tape"}}]})", "devices[0] (A).source.kind: one of"},
      {R"({"devices": [{"name": "A", "source": {"kind": "wav"}}]})", "a WAV source needs \"path\""},
      {R"({"devices": [{"name": "A", "format": 32}]})", "devices[0] (A).format: expected a string"},
      {R"({"devices": [{"name": "A", "physical_format": "i20"}]})", "devices[0] (A).physical_format: one of f32"},
  };
  for (const auto& c : cases) {
    auto r = sim::parse_devices_json(c.text);
    // Any fault discards all devices rather than returning a partial list.
    EXPECT_TRUE(r.devices.empty()) << c.text;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.text << " gave " << r.error;
  }
}

TEST(HalDeviceFile, InstallRefusesInconsistentDevicesAndKeepsNothing) {
  // Each case sets a valid device beside a faulty one. The buffer_range case fails because 10.5 to
  // 10.7 contains no whole size.
  struct Case {
    DeviceSpec spec;
    const char* error;
  } cases[] = {
      {DeviceBuilder("A").rates({48000}), "no streams"},
      {DeviceBuilder("A").outputs({2}), "no declared rates"},
      {DeviceBuilder("A").outputs({2}).rates({44100}).rate(48000), "current rate outside the declared rates"},
      {DeviceBuilder("A").outputs({0}).rates({48000}), "0 channels"},
      {DeviceBuilder("A").outputs({2}).rates({48000}).buffer(4), "buffer size outside its range"},
      {DeviceBuilder("A").outputs({2}).rates({48000}).buffer_range(10.5, 10.7).buffer(10), "holds no usable size"},
      {DeviceBuilder("A").inputs({2}).rates({48000}).source(Source::wav("/nonexistent/x.wav")), "cannot open"},
  };
  for (const auto& c : cases) {
    const std::string err = sim::install({DeviceBuilder("Good").outputs({2}).rates({48000}), c.spec});
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    // The valid "Good" device must not be installed either: a single bad spec leaves nothing
    // installed.
    EXPECT_FALSE(sim::installed());
  }
}

TEST(HalDeviceFile, EnvironmentFileOrBuiltInSetIsInstalledOnFirstUse) {
  // Starts with nothing installed, so the device query below triggers the first-use install.
  sim::uninstall();
  const std::string p = temp_path("devices.json");
  std::ofstream(p) << R"({"devices": [{"name": "From File", "output": [2], "rates": [44100]}]})";
  ASSERT_EQ(setenv("MIREL_SIM_DEVICES", p.c_str(), 1), 0);
  auto ids = get_array<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(name_of(ids[0]), "From File");
  // The file marks no default, and its only device becomes the default output.
  EXPECT_EQ(get<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice).value, ids[0]);
  sim::uninstall();
  unsetenv("MIREL_SIM_DEVICES");
  std::remove(p.c_str());

  // With the variable unset and nothing installed, the next query installs the built-in set: "Sim
  // Output" and "Sim Input".
  ids = get_array<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  ASSERT_EQ(ids.size(), 2u);
  const AudioObjectID out = sim::find("Sim Output");
  EXPECT_EQ(get<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice).value, out);
  EXPECT_EQ(get<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice).value,
            sim::find("Sim Input"));
  auto rates = get_array<AudioValueRange>(out, kAudioDevicePropertyAvailableNominalSampleRates);
  ASSERT_FALSE(rates.empty());
  EXPECT_EQ(rates.back().mMaximum, 768000.0);
  // The test leaves no installed set behind.
  sim::uninstall();
}

}  // namespace
}  // namespace mirel::platform::hal
