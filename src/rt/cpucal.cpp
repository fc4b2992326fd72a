#include "rt/cpucal.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "rt/convolve.hpp"

namespace mirel::rt {

namespace {

// The raw monotonic clock: not slewed by time adjustments, so short
// intervals measure the processor, not the clock discipline.
std::uint64_t raw_now_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

double elapsed_ns(std::uint64_t start, std::uint64_t end) noexcept {
  return end < start ? 0.0 : static_cast<double>(end - start);
}

constexpr std::uint64_t kRatio = 16;
constexpr std::uint16_t kChannels = 2;
constexpr std::uint64_t kInputFrames = 256;

}  // namespace

Result<double, PrepareError> measure_fft(std::uint64_t taps, policy::Precision precision) {
  std::vector<double> kernel(taps, 0.0);
  if (!kernel.empty()) kernel[0] = 1.0;
  auto conv = Upsampler::make(kernel, 0, kRatio, kChannels, kInputFrames, precision);
  if (!conv) return policy::Err(std::move(conv).error());
  PartitionedConvolver& up = *conv;

  const std::vector<double> in(kInputFrames * kChannels, 0.5);
  std::vector<double> out(kInputFrames * kRatio * kChannels, 0.0);
  for (int i = 0; i < 20; ++i) (void)up.process_upsample(in, out);
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 60; ++i) {
    const std::uint64_t t0 = raw_now_ns();
    (void)up.process_upsample(in, out);
    const std::uint64_t t1 = raw_now_ns();
    best = std::min(best, elapsed_ns(t0, t1));
  }
  return best / 2.0;  // per channel of a stereo block
}

namespace {

constexpr std::size_t kBranches = 16;
constexpr std::size_t kBranchTaps = 64;

// One run of the direct polyphase interpolator: the same scheme as the exit
// path's interpolator, with each channel's history doubled so every window
// of 64 is contiguous. The history and write position carry over between
// runs, as in a running interpolator.
struct DirectFir {
  std::array<double, kBranches * kBranchTaps> branches{};        // branch p, tap j at p * 64 + j
  std::array<double, kChannels * 2 * kBranchTaps> history{};     // per channel: 128 samples
  std::size_t x = kBranchTaps - 1;

  DirectFir() {
    // Prototype of 1024 taps, 1.0 then zeros; branch p holds taps p, p + 16, ...
    std::array<double, kBranches * kBranchTaps> proto{};
    proto[0] = 1.0;
    for (std::size_t i = 0; i < proto.size(); ++i) branches[(i % kBranches) * kBranchTaps + i / kBranches] = proto[i];
  }

  void run(const double* in, double* out) noexcept {
    for (std::size_t f = 0; f < kInputFrames; ++f) {
      for (std::size_t c = 0; c < kChannels; ++c) {
        double* h = history.data() + c * 2 * kBranchTaps;
        h[x] = in[f * kChannels + c];
        h[x + kBranchTaps] = in[f * kChannels + c];
      }
      for (std::size_t p = 0; p < kBranches; ++p) {
        const double* b = branches.data() + p * kBranchTaps;
        for (std::size_t c = 0; c < kChannels; ++c) {
          const double* h = history.data() + c * 2 * kBranchTaps + x;
          double acc = 0.0;
          for (std::size_t j = 0; j < kBranchTaps; ++j) acc += b[j] * h[j];
          out[(f * kRatio + p) * kChannels + c] = acc;
        }
      }
      x = x == 0 ? kBranchTaps - 1 : x - 1;
    }
  }
};

}  // namespace

double measure_direct() {
  DirectFir fir;
  const std::vector<double> in(kInputFrames * kChannels, 0.5);
  std::vector<double> out(kInputFrames * kRatio * kChannels, 0.0);
  for (int i = 0; i < 5; ++i) fir.run(in.data(), out.data());
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 25; ++i) {
    const std::uint64_t t0 = raw_now_ns();
    fir.run(in.data(), out.data());
    const std::uint64_t t1 = raw_now_ns();
    best = std::min(best, elapsed_ns(t0, t1));
    // Keep the compiler from dropping runs whose output nobody reads.
    asm volatile("" : : "r"(out.data()) : "memory");
  }
  return best * 0x1p-19;  // 256 x 16 x 2 x 64 = 524288 multiply-adds per run
}

}  // namespace mirel::rt
