// One exit-clock publication (with and without its host-time read) against
// a single release store to the same shared page and against the host-time
// read alone; and planning the default 44.1 kHz session (both stages
// designed) against designing only its entry stage.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "io/exitclock.hpp"
#include "io/resample.hpp"
#include "clock/mach_time.hpp"

namespace {

using namespace mirel;

struct TestSegment {
  std::string name = "/mirel-bench-clock-" + std::to_string(::getpid());
  io::ExitClockHeader* hdr = nullptr;
  TestSegment() {
    const int fd = ::shm_open(name.c_str(), O_CREAT | O_RDWR, 0666);
    (void)::ftruncate(fd, io::kExitClockSegmentBytes);
    void* p = ::mmap(nullptr, io::kExitClockSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    hdr = static_cast<io::ExitClockHeader*>(p);
    std::memset(p, 0, io::kExitClockSegmentBytes);
    hdr->version = io::kExitClockVersion;
    hdr->header_size = io::kExitClockHeaderBytes;
    hdr->magic = io::kExitClockMagic;
  }
  ~TestSegment() {
    ::munmap(hdr, io::kExitClockSegmentBytes);
    ::shm_unlink(name.c_str());
  }
};

void BM_ExitClockPublish(benchmark::State& state) {
  TestSegment seg;
  auto clock = io::ExitClock::open(seg.name);
  if (!clock) {
    state.SkipWithError(clock.error().c_str());
    return;
  }
  std::uint64_t frames = 0;
  for (auto _ : state) clock->publish(frames += 512);
}
BENCHMARK(BM_ExitClockPublish);

// Baseline: one release store into the same page.
void BM_SingleReleaseStore(benchmark::State& state) {
  TestSegment seg;
  std::uint64_t frames = 0;
  for (auto _ : state) std::atomic_ref<std::uint64_t>(seg.hdr->exit_frames).store(frames += 512, std::memory_order_release);
}
BENCHMARK(BM_SingleReleaseStore);

void BM_PlanDefault44k(benchmark::State& state) {
  const io::CpuGate gate;
  const auto applied = io::ResampleSelection{}.resolve(44100);
  for (auto _ : state) {
    auto plan = io::plan_and_guard_for(44100, std::nullopt, applied, gate);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PlanDefault44k)->Unit(benchmark::kMillisecond);

// Baseline: designing the entry stage alone.
void BM_DesignEntryStage44k(benchmark::State& state) {
  const dsp::ResampleDesign design;
  for (auto _ : state) {
    auto k = dsp::design_stage(design, {16, 44100, 44100, 705600}, dsp::kEntryStage);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_DesignEntryStage44k)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
void BM_ExitClockPublishAt(benchmark::State& state) {
  TestSegment seg;
  auto clock = mirel::io::ExitClock::open(seg.name);
  std::uint64_t frames = 0;
  for (auto _ : state) {
    frames += 512;
    clock->publish_at(frames, frames);
  }
}
BENCHMARK(BM_ExitClockPublishAt);
void BM_HostTime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mach_absolute_time());
}
BENCHMARK(BM_HostTime);
}  // namespace
