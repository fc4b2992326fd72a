// The simulated device's own cost per IO cycle (512 stereo frames, one
// IOProc that copies its input to its output), against a plain copy of the
// same samples. The ratio is what the stand-in adds on top of the audio work.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "clock/clock.hpp"
#include "hal/sim.hpp"

namespace {

using namespace mirel::platform;
using namespace mirel::platform::hal;

constexpr UInt32 kFrames = 512;

OSStatus copy_proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                   AudioBufferList* out, const AudioTimeStamp*, void*) {
  std::memcpy(out->mBuffers[0].mData, in->mBuffers[0].mData, out->mBuffers[0].mDataByteSize);
  return 0;
}

void BM_PlainCopy(benchmark::State& state) {
  std::vector<float> a(kFrames * 2, 0.25f), b(kFrames * 2);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size() * sizeof(float));
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainCopy);

void BM_SimulatedCycle(benchmark::State& state) {
  // Manual time never advances here, so the device's own thread stays parked
  // and every cycle runs on this thread.
  clock::set_mode(clock::Mode::manual);
  DeviceSpec d = DeviceBuilder("Bench").inputs({2}).outputs({2}).rates({48000}).rate(48000).buffer(kFrames);
  if (!sim::install({d}).empty()) {
    state.SkipWithError("install failed");
    return;
  }
  const AudioObjectID dev = sim::find("Bench");
  AudioDeviceIOProcID id = nullptr;
  AudioDeviceCreateIOProcID(dev, copy_proc, nullptr, &id);
  AudioDeviceStart(dev, id);
  clock::wait_settled();
  for (auto _ : state) sim::run_cycle_here(dev);
  AudioDeviceStop(dev, id);
  AudioDeviceDestroyIOProcID(dev, id);
  sim::uninstall();
  clock::set_mode(clock::Mode::realtime);
}
BENCHMARK(BM_SimulatedCycle);

}  // namespace
