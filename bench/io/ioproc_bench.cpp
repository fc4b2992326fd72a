// The IOProc trampoline taking the first two channels of an 8-channel
// device (four stereo buffers) into the interleaved block, against a plain
// copy of the same stereo frames. Items are frames: compare ns per frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "io/coreaudio/ioproc.hpp"

namespace {

using mirel::io::coreaudio::io_proc;
using mirel::io::coreaudio::IoState;

constexpr std::size_t kFrames = 512;

struct EightChannels {
  std::vector<std::vector<float>> data;
  std::vector<std::uint64_t> storage;
  AudioBufferList* list;
  EightChannels() {
    storage.assign((audio_buffer_list_size(4) + 7) / 8, 0);
    list = reinterpret_cast<AudioBufferList*>(storage.data());
    list->mNumberBuffers = 4;
    for (UInt32 b = 0; b < 4; ++b) {
      data.emplace_back(kFrames * 2, 0.25f * static_cast<float>(b + 1));
      list->mBuffers[b] = {2, static_cast<UInt32>(kFrames * 2 * 4), data[b].data()};
    }
  }
};

void BM_DeinterleaveEightToTwo(benchmark::State& state) {
  EightChannels dev;
  std::vector<float> sink(kFrames * 2);
  IoState st;
  st.output = false;
  st.channels = 2;
  st.scratch.assign(2 * kFrames, 0.0f);
  st.stop = std::make_shared<std::atomic<bool>>(false);
  st.capture = [&](std::span<const float> s) { std::copy(s.begin(), s.end(), sink.begin()); };
  // Force the scratch path: a first buffer of 2 channels among four is not
  // handed over directly.
  for (auto _ : state) {
    io_proc(1, nullptr, dev.list, nullptr, nullptr, nullptr, &st);
    benchmark::DoNotOptimize(sink.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_DeinterleaveEightToTwo);

// Baseline: copying the same stereo frames with no mapping at all.
void BM_PlainStereoCopy(benchmark::State& state) {
  std::vector<float> src(kFrames * 2, 0.25f), dst(kFrames * 2);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_PlainStereoCopy);

}  // namespace
