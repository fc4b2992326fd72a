/*
 * Drives simulated audio devices through the IOProc calls and checks what each callback sees. The
 * Recorder proc logs buffer counts, sizes, null buffers, first input samples, sample times and
 * seam times. It can add a constant to outputs, copy input and stop its own device after a set
 * number of calls. The HalIo fixture declares three devices: a duplex one with two mono streams
 * and a ramp source, a four-channel one writing into a memory sink, and one with a scripted frame
 * pattern. Tests start procs, run or flush cycles through sim helpers under the manual clock, and
 * then assert on the logged calls, the sink contents, listener calls and allocation counts. A
 * freewheel fixture checks ten virtual minutes of IO.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "clock/clock.hpp"
#include "hal/testing/sim_fixture.hpp"
#include "hal_support.hpp"

namespace mirel::platform::hal {
namespace {

using namespace std::chrono_literals;
using test::addr;
using test::get;
using test::set;

// What one IOProc call saw.
struct Call {
  // Buffer counts from the input and output lists; the vectors below hold one entry per buffer.
  UInt32 in_buffers = 0, out_buffers = 0;
  std::vector<UInt32> in_channels, in_bytes, out_channels, out_bytes;
  std::vector<bool> in_null, out_null;
  std::vector<float> in_first;  // first sample of each input buffer
  // mSampleTime of the input and output timestamps.
  Float64 in_sample = 0, out_sample = 0;
  // Host time of the "now" timestamp and the seam time read inside the call, used to check cycle
  // spacing.
  UInt64 now_host = 0;
  std::int64_t seam_ns = 0;
};

// An IOProc that records each call and can write a constant and stop itself.
struct Recorder {
  std::mutex mu;
  std::vector<Call> calls;
  // Added to every output sample. Because outputs arrive zeroed, several procs writing to one
  // stream sum their constants.
  float write = 0.0f;
  bool copy_input = false;
  int stop_after = -1;  // calls before the proc stops itself
  AudioDeviceIOProcID id = nullptr;
  AudioObjectID dev = 0;
  // Reserving room means the first 64 recorded calls do not reallocate the vector inside the IO
  // callback.
  Recorder() { calls.reserve(64); }
  std::size_t count() {
    std::lock_guard lk(mu);
    return calls.size();
  }
};

OSStatus record_proc(AudioObjectID dev, const AudioTimeStamp* now, const AudioBufferList* in,
                     const AudioTimeStamp* in_t, AudioBufferList* out, const AudioTimeStamp* out_t, void* data) {
  auto* r = static_cast<Recorder*>(data);
  Call c;
  c.in_buffers = in->mNumberBuffers;
  for (UInt32 i = 0; i < in->mNumberBuffers; ++i) {
    c.in_channels.push_back(in->mBuffers[i].mNumberChannels);
    c.in_bytes.push_back(in->mBuffers[i].mDataByteSize);
    c.in_null.push_back(in->mBuffers[i].mData == nullptr);
    // -1 marks an input buffer with no data.
    c.in_first.push_back(in->mBuffers[i].mData ? static_cast<const float*>(in->mBuffers[i].mData)[0] : -1.0f);
  }
  c.out_buffers = out->mNumberBuffers;
  for (UInt32 i = 0; i < out->mNumberBuffers; ++i) {
    AudioBuffer& b = out->mBuffers[i];
    c.out_channels.push_back(b.mNumberChannels);
    c.out_bytes.push_back(b.mDataByteSize);
    c.out_null.push_back(b.mData == nullptr);
    if (b.mData == nullptr) continue;
    auto* f = static_cast<float*>(b.mData);
    const UInt32 n = b.mDataByteSize / 4;
    // The add comes before the optional copy, so copy_input replaces the written constant wherever
    // it copies.
    for (UInt32 k = 0; k < n; ++k) f[k] += r->write;  // outputs arrive zeroed
    if (r->copy_input && i < in->mNumberBuffers && in->mBuffers[i].mData)
      std::memcpy(f, in->mBuffers[i].mData, std::min(b.mDataByteSize, in->mBuffers[i].mDataByteSize));
  }
  c.in_sample = in_t->mSampleTime;
  c.out_sample = out_t->mSampleTime;
  c.now_host = now->mHostTime;
  c.seam_ns = clock::now_ns();
  std::size_t n;
  {
    std::lock_guard lk(r->mu);
    r->calls.push_back(std::move(c));
    n = r->calls.size();
  }
  // Stopping here happens on the IO thread from inside the callback. The count is read under the
  // lock, so the stop fires exactly when the call count equals stop_after.
  if (r->stop_after >= 0 && n == static_cast<std::size_t>(r->stop_after)) AudioDeviceStop(dev, r->id);
  return 0;
}

class HalIo : public testing::SimHalTest {
 protected:
  // Shared so both the test and the "Quad" device's sink can read the frames written.
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>(1 << 16);
  std::vector<DeviceSpec> devices() override {
    return {
        DeviceBuilder("Duo").inputs({1, 1}).outputs({1, 1}).rates({48000}).rate(48000).buffer(8192)
            .source(Source::ramp()),
        DeviceBuilder("Quad").outputs({2, 2}).rates({48000, 96000}).rate(48000).buffer(64).sink(Sink::memory(sink)),
        DeviceBuilder("Pattern").outputs({2}).rates({48000}).rate(48000).frame_pattern({100, 200}),
    };
  }
  // Registers record_proc with r as its client data and starts it. r must outlive the proc's
  // registration.
  AudioDeviceIOProcID start(AudioObjectID dev, Recorder& r) {
    r.dev = dev;
    EXPECT_EQ(AudioDeviceCreateIOProcID(dev, record_proc, &r, &r.id), 0);
    EXPECT_EQ(AudioDeviceStart(dev, r.id), 0);
    return r.id;
  }
  // Stops and destroys the proc; each test calls this for every proc it started.
  void finish(AudioObjectID dev, Recorder& r) {
    EXPECT_EQ(AudioDeviceStop(dev, r.id), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(dev, r.id), 0);
  }
};

TEST_F(HalIo, TwoMonoStreamsAtAn8192FrameBufferGiveOneBufferPerStream) {
  const AudioObjectID dev = sim::find("Duo");
  Recorder r;
  start(dev, r);
  ASSERT_TRUE(sim::run_cycles(dev, 3));
  ASSERT_EQ(r.count(), 3u);
  // Times are taken relative to the first call, so only the spacing between cycles is checked.
  const std::int64_t t0 = r.calls[0].seam_ns;
  for (std::size_t k = 0; k < 3; ++k) {
    const Call& c = r.calls[k];
    ASSERT_EQ(c.out_buffers, 2u);
    ASSERT_EQ(c.in_buffers, 2u);
    for (int s = 0; s < 2; ++s) {
      EXPECT_EQ(c.out_channels[s], 1u);
      // 8192 frames × 1 channel × 4 bytes per float sample.
      EXPECT_EQ(c.out_bytes[s], 8192u * 4);
      EXPECT_EQ(c.in_bytes[s], 8192u * 4);
      EXPECT_FALSE(c.out_null[s]);
    }
    // The ramp splits by channel: stream 0 carries channel 0, stream 1 channel 1.
    EXPECT_EQ(c.in_first[0], static_cast<float>(8192 * k));
    // The ramp value for cycle k starts at 8192k, and channel 1 is offset by 0.125.
    EXPECT_EQ(c.in_first[1], static_cast<float>(8192 * k) + 0.125f);
    EXPECT_EQ(c.in_sample, 8192.0 * k);
    // Output sample time runs one buffer ahead of input sample time: at k = 0, input is 0 and
    // output is 8192.
    EXPECT_EQ(c.out_sample, 8192.0 * (k + 1));
    // Cycles are one buffer apart on the seam and in host time.
    // (deadlines are rounded to whole nanoseconds from one anchor, so gaps may differ by 1 ns)
    EXPECT_NEAR(c.seam_ns - t0, k * 8192 * 1e9 / 48000, 1.0);
    // Host ticks and seam time agree to the microsecond.
    EXPECT_EQ(clock::ticks_to_ns(c.now_host) / 1000, c.seam_ns / 1000);
  }
  finish(dev, r);
}

TEST_F(HalIo, IOProcOutputsAreSummedAndStreamUsageSilencesAStream) {
  const AudioObjectID dev = sim::find("Quad");
  Recorder a, b;
  a.write = 1.0f;
  b.write = 0.5f;
  start(dev, a);
  b.dev = dev;
  ASSERT_EQ(AudioDeviceCreateIOProcID(dev, record_proc, &b, &b.id), 0);
  // b plays only into stream 0.
  std::vector<std::uint64_t> mem(4);
  // The usage record is built in zeroed uint64 storage, giving it 8-byte alignment and room for
  // two stream flags.
  auto* usage = reinterpret_cast<AudioHardwareIOProcStreamUsage*>(mem.data());
  usage->mIOProc = b.id;
  usage->mNumberStreams = 2;
  usage->mStreamIsOn[0] = 1;
  // The flag array starts 12 bytes in; index 1 is stream 1's flag, set off so b skips that stream.
  reinterpret_cast<UInt32*>(reinterpret_cast<char*>(usage) + 12)[1] = 0;
  const auto suse = addr(kAudioDevicePropertyIOProcStreamUsage, kAudioObjectPropertyScopeOutput);
  ASSERT_EQ(AudioObjectSetPropertyData(dev, &suse, 0, nullptr, stream_usage_size(2), usage), 0);
  usage->mNumberStreams = 3;
  // The device has two output streams, so a usage record claiming three is refused.
  EXPECT_EQ(AudioObjectSetPropertyData(dev, &suse, 0, nullptr, stream_usage_size(3), usage), kAudio_ParamError);
  ASSERT_EQ(AudioDeviceStart(dev, b.id), 0);

  ASSERT_TRUE(sim::run_cycles(dev, 2));
  ASSERT_EQ(b.count(), 2u);
  // b's data for the stream it does not use arrives as null.
  EXPECT_EQ(b.calls[0].out_null, (std::vector<bool>{false, true}));
  // Two cycles of 64 frames.
  ASSERT_EQ(sink->frames(), 128u);
  const auto out = sink->samples();
  ASSERT_EQ(sink->channels(), 4u);
  for (std::size_t f = 0; f < 128; ++f) {
    // Channels 0 and 1 (stream 0) carry a's 1.0 plus b's 0.5; channels 2 and 3 (stream 1) carry
    // only a's 1.0.
    EXPECT_EQ(out[f * 4 + 0], 1.5f);
    EXPECT_EQ(out[f * 4 + 1], 1.5f);
    EXPECT_EQ(out[f * 4 + 2], 1.0f);
    EXPECT_EQ(out[f * 4 + 3], 1.0f);
  }
  // Reading the usage back needs the IOProc id in the buffer.
  std::vector<std::uint64_t> back(4);
  // The get call takes the proc id from the buffer to know which proc's usage to return.
  reinterpret_cast<AudioHardwareIOProcStreamUsage*>(back.data())->mIOProc = b.id;
  UInt32 size = stream_usage_size(2);
  ASSERT_EQ(AudioObjectGetPropertyData(dev, &suse, 0, nullptr, &size, back.data()), 0);
  EXPECT_EQ(reinterpret_cast<UInt32*>(reinterpret_cast<char*>(back.data()) + 12)[1], 0u);
  finish(dev, a);
  finish(dev, b);
}

TEST_F(HalIo, ScriptedFramePatternAndAStopFromInsideTheProc) {
  const AudioObjectID dev = sim::find("Pattern");
  Recorder r;
  // The proc stops the device from inside its third call.
  r.stop_after = 3;
  start(dev, r);
  ASSERT_TRUE(sim::run_cycles(dev, 3));
  ASSERT_EQ(r.count(), 3u);
  // Bytes are frames × 2 channels × 4 bytes; the pattern repeats as 100, 200, 100.
  EXPECT_EQ(r.calls[0].out_bytes[0], 100u * 2 * 4);
  EXPECT_EQ(r.calls[1].out_bytes[0], 200u * 2 * 4);
  EXPECT_EQ(r.calls[2].out_bytes[0], 100u * 2 * 4);
  // The third call starts after 100 + 200 = 300 frames.
  EXPECT_EQ(r.calls[2].in_sample, 300.0);
  // It stopped itself: no more cycles, and the device thread is gone.
  EXPECT_FALSE(sim::run_cycles(dev, 1, 200ms));
  EXPECT_FALSE(sim::io_running(dev));
  ASSERT_TRUE(clock::advance(100ms));
  EXPECT_EQ(r.count(), 3u);
  // It can start again.
  ASSERT_EQ(AudioDeviceStart(dev, r.id), 0);
  // With stop_after at -1 the proc never stops itself.
  r.stop_after = -1;
  ASSERT_TRUE(sim::run_cycles(dev, 1));
  EXPECT_EQ(r.count(), 4u);
  finish(dev, r);
}

struct AliveWatch {
  std::atomic<int> calls{0};
  // Starts at 99 so a 0 here shows the listener actually read the property.
  std::atomic<UInt32> alive_read{99};
};
OSStatus alive_listener(AudioObjectID obj, UInt32, const AudioObjectPropertyAddress*, void* data) {
  auto* w = static_cast<AliveWatch*>(data);
  // The listener reads device properties from inside the notification.
  w->alive_read = test::get<UInt32>(obj, kAudioDevicePropertyDeviceIsAlive).value;
  ++w->calls;
  return 0;
}

TEST_F(HalIo, DeathFiresListenersAndStopsIo) {
  const AudioObjectID dev = sim::find("Quad");
  AliveWatch w;
  const auto livn = addr(kAudioDevicePropertyDeviceIsAlive);
  ASSERT_EQ(AudioObjectAddPropertyListener(dev, &livn, alive_listener, &w), 0);
  Recorder r;
  start(dev, r);
  ASSERT_TRUE(sim::run_cycles(dev, 2));
  sim::kill(dev);
  // kill only queues the notification; flush delivers it, so the listener count is checked after
  // flush.
  ASSERT_TRUE(sim::flush());
  EXPECT_EQ(w.calls.load(), 1);
  EXPECT_EQ(w.alive_read.load(), 0u);
  EXPECT_FALSE(sim::io_running(dev));
  // A full second of virtual time brings no further calls after the device died.
  ASSERT_TRUE(clock::advance(1s));
  EXPECT_EQ(r.count(), 2u);
  EXPECT_EQ(AudioDeviceStart(dev, r.id), kAudioHardwareBadObjectError);
  // Guards still clean up against a dead device.
  finish(dev, r);
  EXPECT_EQ(AudioObjectRemovePropertyListener(dev, &livn, alive_listener, &w), 0);
}

TEST_F(HalIo, StallKeepsTheClockButStopsCallingIOProcs) {
  const AudioObjectID dev = sim::find("Quad");
  Recorder r;
  start(dev, r);
  ASSERT_TRUE(sim::run_cycles(dev, 2));
  sim::stall(dev, true);
  // Cycle counting continues during a stall, so three stalled cycles raise the count by three
  // while the proc sees none.
  const UInt64 before = sim::cycles(dev);
  ASSERT_TRUE(sim::run_cycles(dev, 3));
  EXPECT_EQ(sim::cycles(dev), before + 3);
  EXPECT_EQ(r.count(), 2u);
  sim::stall(dev, false);
  ASSERT_TRUE(sim::run_cycles(dev, 1));
  ASSERT_EQ(r.count(), 3u);
  // Two cycles before the stall plus three stalled ones: 5 × 64 = 320 frames.
  EXPECT_EQ(r.calls[2].in_sample, 64.0 * 5);  // sample time ran on through the stall
  finish(dev, r);
}

TEST_F(HalIo, RateChangeAndDriftRetimeTheCycles) {
  const AudioObjectID dev = sim::find("Quad");
  Recorder r;
  start(dev, r);
  ASSERT_TRUE(sim::run_cycles(dev, 2));
  // flush applies the rate change before the next cycles are run.
  sim::change_rate(dev, 96000);
  ASSERT_TRUE(sim::flush());
  ASSERT_TRUE(sim::run_cycles(dev, 2));
  // 1000 ppm, so cycles come 1.001 times as often.
  sim::set_drift(dev, 1000.0);  // the device runs 0.1 % fast
  ASSERT_TRUE(sim::run_cycles(dev, 2));
  ASSERT_EQ(r.count(), 6u);
  auto gap = [&](std::size_t k) { return r.calls[k].seam_ns - r.calls[k - 1].seam_ns; };
  // Deadlines are rounded to whole nanoseconds from one anchor: gaps may differ by 1 ns.
  EXPECT_NEAR(gap(1), 64 * 1e9 / 48000, 1.0);
  EXPECT_NEAR(gap(3), 64 * 1e9 / 96000, 1.0);
  EXPECT_NEAR(gap(5), 64 * 1e9 / (96000 * 1.001), 1.0);
  finish(dev, r);
}

OSStatus reads_properties(AudioObjectID dev, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                          AudioBufferList*, const AudioTimeStamp*, void* data) {
  auto* ok = static_cast<std::atomic<int>*>(data);
  // Counts calls in which the proc could read the nominal rate from inside the IO callback.
  if (test::get<Float64>(dev, kAudioDevicePropertyNominalSampleRate).value == 48000.0) ++*ok;
  return 0;
}

TEST_F(HalIo, IOProcMayReadPropertiesAndCyclesDoNotAllocate) {
  const AudioObjectID dev = sim::find("Quad");
  std::atomic<int> ok{0};
  AudioDeviceIOProcID id = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(dev, reads_properties, &ok, &id), 0);
  ASSERT_EQ(AudioDeviceStart(dev, id), 0);
  ASSERT_TRUE(sim::run_cycles(dev, 2));
  EXPECT_EQ(ok.load(), 2);
  // This proc is stopped here but destroyed only at the end of the test.
  ASSERT_EQ(AudioDeviceStop(dev, id), 0);

  Recorder r;  // its vector is reserved: only the stand-in's own work is counted
  r.dev = dev;
  ASSERT_EQ(AudioDeviceCreateIOProcID(dev, [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                                              const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp*,
                                              void*) -> OSStatus {
                                            // Writes one sample so the cycle does real output
                                            // work.
                                            static_cast<float*>(out->mBuffers[0].mData)[0] = 1.0f;
                                            return 0;
                                          },
                                          nullptr, &r.id),
            0);
  ASSERT_EQ(AudioDeviceStart(dev, r.id), 0);  // thread parked: manual time does not move
  // The device thread is parked in manual mode, so cycles can be run on this thread without it
  // competing.
  ASSERT_TRUE(clock::wait_settled());
  // Counts allocations from here on. Four cycles run on this thread must allocate nothing.
  mirel::test::AllocScope scope;
  for (int i = 0; i < 4; ++i) sim::run_cycle_here(dev);
  EXPECT_EQ(scope.count(), 0u);
  finish(dev, r);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(dev, id), 0);
}

TEST_F(HalIo, CallsOnUnknownProcsAndDevices) {
  const AudioObjectID dev = sim::find("Quad");
  // An id value that was never returned by AudioDeviceCreateIOProcID.
  auto bogus = reinterpret_cast<AudioDeviceIOProcID>(std::uintptr_t{8});
  EXPECT_EQ(AudioDeviceStart(dev, bogus), kAudio_ParamError);
  EXPECT_EQ(AudioDeviceStop(dev, bogus), kAudio_ParamError);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(dev, bogus), kAudio_ParamError);
  EXPECT_EQ(AudioDeviceStart(dev, nullptr), kAudio_ParamError);
  AudioDeviceIOProcID id = nullptr;
  // 777777 is not a device, so creation fails as a bad object, while a null proc on a real device
  // is a parameter error.
  EXPECT_EQ(AudioDeviceCreateIOProcID(777777, record_proc, nullptr, &id), kAudioHardwareBadObjectError);
  EXPECT_EQ(AudioDeviceCreateIOProcID(dev, nullptr, nullptr, &id), kAudio_ParamError);
}

class HalFreewheel : public testing::SimHalTest {
 protected:
  // Freewheel lets the clock jump whenever the device thread waits, so the run takes no real
  // waiting.
  clock::Mode clock_mode() override { return clock::Mode::freewheel; }
  std::vector<DeviceSpec> devices() override {
    return {DeviceBuilder("Long").outputs({2}).rates({48000}).rate(48000).buffer(512)};
  }
};

struct Counter {
  // Only the IO thread writes frames and limit is fixed, while done is read by the polling test
  // thread.
  UInt64 frames = 0;
  UInt64 limit = 0;
  AudioDeviceIOProcID id = nullptr;
  std::atomic<bool> done{false};
};

OSStatus count_frames(AudioObjectID dev, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                      AudioBufferList* out, const AudioTimeStamp*, void* data) {
  auto* c = static_cast<Counter*>(data);
  // Two channels of 4-byte floats make 8 bytes per frame.
  c->frames += out->mBuffers[0].mDataByteSize / 8;
  // done ensures the device is stopped once even if another call arrives after the limit.
  if (c->frames >= c->limit && !c->done) {
    AudioDeviceStop(dev, c->id);
    c->done = true;
  }
  return 0;
}

TEST_F(HalFreewheel, TenMinutesOfADeviceRunWithoutWaiting) {
  const AudioObjectID dev = sim::find("Long");
  Counter c;
  // 600 s × 48000 Hz = 28,800,000 frames, exactly 56,250 buffers of 512, so the count lands on the
  // limit.
  c.limit = 600ull * 48000;
  const std::int64_t t0 = clock::now_ns();
  const std::int64_t wall0 = clock::raw_uptime_ns();
  ASSERT_EQ(AudioDeviceCreateIOProcID(dev, count_frames, &c, &c.id), 0);
  ASSERT_EQ(AudioDeviceStart(dev, c.id), 0);
  // Polls in real time for up to 3000 × 10 ms = 30 s.
  for (int i = 0; i < 3000 && !c.done; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(c.done.load());
  const double wall_s = (clock::raw_uptime_ns() - wall0) * 1e-9;
  EXPECT_EQ(c.frames, 600ull * 48000);
  // Virtual time advanced exactly 600 s.
  EXPECT_EQ(clock::now_ns() - t0, 600'000'000'000LL);
  // Reports how much real time the 600 virtual seconds took; the test makes no assertion on it.
  std::printf("600 simulated seconds took %.3f s of wall time\n", wall_s);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(dev, c.id), 0);
}

}  // namespace
}  // namespace mirel::platform::hal
