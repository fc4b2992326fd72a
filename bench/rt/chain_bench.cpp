// The chain's process_captured for a 48 kHz session (48 kHz -> 768 kHz ->
// 48 kHz, stereo, 1024-frame captures, 1537-tap entry and exit kernels,
// double precision), timed in one interleaved loop over five cases so the
// figures compare within the same run:
//   empty       no nodes (the resampling stages alone)
//   biquads     8 biquads (stacked into one cascade, as sessions build them)
//   crossfade   8 biquads crossfading to another 8 for as long as it runs
//   shadows     8 biquads heard plus two shadow sections of 8 biquads
//   resample    8 biquads during a resample swap
// Each case reports its share of one core (CPU time per block / block
// duration); the last three also their ratio to the steady 8-biquad case.
#include <benchmark/benchmark.h>

#include <time.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "../../tests/rt/chain_support.hpp"
#include "rt/chain.hpp"
#include "rt/prim/biquad.hpp"

using namespace mirel::rt;
using namespace mirel::rt::test;

namespace {

double cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

constexpr std::uint64_t kCapture = 1024;
constexpr double kBlockNs = 1e9 * double(kCapture) / 48000.0;
constexpr std::size_t kHalf = 48;  // 2 x 48 x 16 + 1 = 1537 taps per stage
constexpr std::uint64_t kForever = std::uint64_t{1} << 60;

NodeList biquads(std::size_t n) {
  NodeList l;
  for (std::size_t i = 0; i < n; ++i) {
    const double f = 100.0 * double(i + 1);
    prim::BiquadCoeffs c{std::tan(3.141592653589793 * f / 768000.0), 1.0 / 0.9, 1.0, 0.2, 0.0};
    l.push_back(std::make_unique<prim::Biquad>(c));
  }
  return l;
}

std::unique_ptr<Chain> chain_with(NodeList nodes) {
  ChainConfig cfg = config_for(48000, 48000, kHalf);
  cfg.fuse = true;
  auto c = Chain::build_armed({kCapture, 48000, 2}, std::move(nodes), cfg, Arming{});
  if (!c) return nullptr;
  return std::make_unique<Chain>(std::move(c).value());
}

std::unique_ptr<NodeSection> armed(const SectionCtx& ctx, NodeList nodes) {
  return section_for(ctx, std::move(nodes), true);
}

void BM_ChainSession(benchmark::State& st) {
  std::array<std::unique_ptr<Chain>, 5> chains{chain_with({}), chain_with(biquads(8)), chain_with(biquads(8)),
                                               chain_with(biquads(8)), chain_with(biquads(8))};
  for (auto& c : chains) {
    if (!c) {
      st.SkipWithError("build failed");
      return;
    }
  }
  const SectionCtx ctx = chains[2]->active().context();
  auto incoming = armed(ctx, biquads(8));
  chains[2]->begin_swap(incoming, kForever);
  auto s0 = armed(ctx, biquads(8));
  auto s1 = armed(ctx, biquads(8));
  chains[3]->offer_shadow(0, s0);
  chains[3]->offer_shadow(1, s1);
  const ChainConfig other = config_for(48000, 48000, kHalf + 8);
  auto stages = std::move(ResampleSwap::make({kCapture, 48000, 2}, other)).value();
  chains[4]->begin_resample_swap(stages, kForever);

  const auto in = sine(kCapture, 2, 997.0, 48000.0, 0.3);
  std::vector<double> out(kCapture * 2);
  std::array<double, 5> ns{};
  std::uint64_t pos = 0;
  for (auto _ : st) {
    for (std::size_t k = 0; k < chains.size(); ++k) {
      const double t0 = cpu_ns();
      chains[k]->process_captured(pos, in, out);
      ns[k] += cpu_ns() - t0;
      benchmark::DoNotOptimize(out.data());
    }
    ++pos;
  }
  const double blocks = double(st.iterations());
  const char* names[] = {"empty", "biquads", "crossfade", "shadows", "resample"};
  for (std::size_t k = 0; k < chains.size(); ++k) {
    st.counters[std::string(names[k]) + "_core"] = ns[k] / blocks / kBlockNs;
  }
  st.counters["crossfade_x"] = ns[2] / ns[1];
  st.counters["shadows_x"] = ns[3] / ns[1];
  st.counters["resample_x"] = ns[4] / ns[1];
  st.counters["empty_x"] = ns[0] / ns[1];
}
BENCHMARK(BM_ChainSession)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
