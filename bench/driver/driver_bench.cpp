// DoIOOperation against a plain memcpy of the same frames, and the cost of
// one zero-time-stamp call (with and without an exit-clock segment to read).
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock/mach_time.hpp"
#include "plugin/server.hpp"

namespace {

namespace plugin = mirel::platform::plugin;

struct Driver {
  AudioServerPlugInDriverRef ref = nullptr;
  const AudioServerPlugInDriverInterface* t = nullptr;
  std::string shm;
  Driver() {
    shm = "/orvek-mirel-bench-" + std::to_string(getpid());
    setenv("ORVEK_MIREL_CLOCK_NAME", shm.c_str(), 1);
    auto p = plugin::load(MIREL_BENCH_DRIVER_PATH);
    if (!p) std::abort();
    ref = p->driver();
    t = &p->table();
    t->StartIO(ref, 2, 0);
  }
  ~Driver() { shm_unlink(shm.c_str()); }
};

Driver& driver() {
  static Driver d;
  return d;
}

void BM_DoIOOperation(benchmark::State& state) {
  Driver& d = driver();
  const UInt32 frames = static_cast<UInt32>(state.range(0));
  std::vector<float> buf(2 * frames, 0.25f);
  AudioServerPlugInIOCycleInfo c{};
  double st = 0;
  for (auto _ : state) {
    c.mOutputTime.mSampleTime = st;
    c.mInputTime.mSampleTime = st;
    d.t->DoIOOperation(d.ref, 2, 4, 0, kAudioServerPlugInIOOperationWriteMix, frames, &c, buf.data(), nullptr);
    d.t->DoIOOperation(d.ref, 2, 3, 0, kAudioServerPlugInIOOperationReadInput, frames, &c, buf.data(), nullptr);
    benchmark::DoNotOptimize(buf.data());
    st += frames;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frames * 16);
}
BENCHMARK(BM_DoIOOperation)->Arg(512)->Arg(4096);

// Baseline: the same two copies into and out of a ring of the same size,
// without wrapping.
void BM_MemcpyBaseline(benchmark::State& state) {
  const std::size_t frames = static_cast<std::size_t>(state.range(0));
  std::vector<float> buf(2 * frames, 0.25f), ring(2 * 16384);
  std::size_t pos = 0;
  for (auto _ : state) {
    std::memcpy(ring.data() + 2 * pos, buf.data(), 8 * frames);
    std::memcpy(buf.data(), ring.data() + 2 * pos, 8 * frames);
    benchmark::DoNotOptimize(buf.data());
    pos = (pos + frames) % (16384 - frames);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * frames * 16);
}
BENCHMARK(BM_MemcpyBaseline)->Arg(512)->Arg(4096);

void BM_GetZeroTimeStamp(benchmark::State& state) {
  Driver& d = driver();
  Float64 st;
  UInt64 ht, seed;
  for (auto _ : state) {
    d.t->GetZeroTimeStamp(d.ref, 2, 0, &st, &ht, &seed);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_GetZeroTimeStamp);

// Baseline: reading the host clock alone (every stamp call reads it once).
void BM_HostTimeBaseline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mach_absolute_time());
}
BENCHMARK(BM_HostTimeBaseline);

}  // namespace
