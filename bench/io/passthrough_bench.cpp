// The audio road's real-time cost.
//  - Entry capture per frame (stereo, probe, spectrum and soundstage tap on)
//    against a plain FIFO write of the same block.
//  - One exit render callback of a 48 kHz session at 768 kHz internal rate
//    (empty graph, and 8 biquads), run on this thread through the simulated
//    HAL, reported as a fraction of one core next to what the cost model
//    predicts for the same stages; and one of a 44.1 kHz session playing
//    DSD64 as DoP at 176.4 kHz (order-5 modulator).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "clock/clock.hpp"
#include "hal/sim.hpp"
#include "io/passthrough.hpp"
#include "io/passthrough_session.hpp"
#include "rt/cpucal.hpp"
#include "rt/prim/biquad.hpp"

namespace {

using namespace mirel;
using namespace mirel::io;
namespace sim = platform::hal::sim;
using platform::hal::DeviceBuilder;
using platform::hal::Source;

constexpr std::size_t kFrames = 512;

std::vector<float> sine_block() {
  std::vector<float> b(2 * kFrames);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(0.3 * std::sin(0.013 * static_cast<double>(i)));
  return b;
}

// Arg 0: everything on; 1: without the spectrum; 2: probe and FIFO only.
void BM_EntryCapture(benchmark::State& state) {
  PassthroughConfig cfg;
  auto shared = std::make_shared<Shared>(cfg);
  shared->spectrum_wanted = state.range(0) == 0;
  shared->soundstage_wanted = state.range(0) <= 1;
  auto fifo = std::make_shared<SampleFifo>(1 << 16);
  auto [tx, rx] = value_ring<SpectrumFrame>(2);
  auto [tap_tx, tap_rx] = rt::spatial_tap(65536);
  EntryCapture cb(shared, std::make_shared<std::atomic<bool>>(false), 48000, *rt::SpectrumAnalyzer::make(48000),
                  std::move(tx), std::move(tap_tx), fifo);
  const std::vector<float> block = sine_block();
  std::vector<double> drain(block.size());
  std::vector<float> tap_drain;
  tap_drain.reserve(1 << 17);
  SpectrumFrame frame;
  for (auto _ : state) {
    cb(block);
    // The reader's side, timed in both (the tap drain here only: it
    // overstates the callback a little).
    fifo->read(drain.data(), drain.size());
    tap_rx.drain_into(tap_drain);
    tap_drain.clear();
    while (rx.pop(frame)) {
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_EntryCapture)->Arg(0)->Arg(1)->Arg(2);

// Baseline: the FIFO write alone.
void BM_EntryFifoWriteOnly(benchmark::State& state) {
  auto fifo = std::make_shared<SampleFifo>(1 << 16);
  const std::vector<float> block = sine_block();
  std::vector<double> drain(block.size());
  for (auto _ : state) {
    fifo->write(block);
    fifo->read(drain.data(), drain.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_EntryFifoWriteOnly);

// What the cost model predicts for the 48 kHz session's stages.
void predict(benchmark::State& state, const CpuGate& model) {
  CpuGate gate = model;
  gate.partition = 16384;
  gate.exit_rate = 48000;
  auto plan = plan_and_guard_for(48000, 48000, ResampleSelection{}.resolve(48000), gate);
  if (plan) state.counters["predicted_builtin"] = plan->cpu.load;
  // The same with coefficients calibrated on this machine, as the daemon
  // does at start-up.
  static const CpuGate calibrated = [] {
    auto f = [](std::uint64_t taps, policy::Precision p) -> std::optional<double> {
      auto r = rt::measure_fft(taps, p);
      return r ? std::optional<double>(*r) : std::nullopt;
    };
    return CpuGate::from_timings(f(4096, policy::Precision::F64), f(262144, policy::Precision::F64),
                                 f(4096, policy::Precision::F32), f(262144, policy::Precision::F32),
                                 rt::measure_direct());
  }();
  CpuGate cal = calibrated;
  cal.partition = 16384;
  cal.exit_rate = 48000;
  auto cal_plan = plan_and_guard_for(48000, 48000, ResampleSelection{}.resolve(48000), cal);
  if (cal_plan) state.counters["predicted_calibrated"] = cal_plan->cpu.load;
}

// One exit callback (with the entry callback feeding it). Args: biquads in
// the graph, and 1 for a 44.1 kHz entry playing DoP (else 48 kHz PCM).
void BM_ExitCallback(benchmark::State& state) {
  const int biquads = static_cast<int>(state.range(0));
  const bool dop = state.range(1) != 0;
  const std::uint32_t entry = dop ? 44100 : 48000;
  platform::clock::set_mode(platform::clock::Mode::manual);
  sim::install({DeviceBuilder("Bench In").inputs({2}).rates({44100, 48000}).rate(entry).buffer(1024)
                    .source(Source::sine(1000.0, 0.25)),
                DeviceBuilder("Bench Out").outputs({2}).rates({48000, 176400}).rate(48000).buffer(1024)});
  PassthroughConfig cfg;
  cfg.input_device = "Bench In";
  cfg.output_device = "Bench Out";
  cfg.rate_hz = entry;
  if (dop) cfg.sdm = SdmSelection{5, 1.5, 0, true};
  auto shared = std::make_shared<Shared>(cfg);
  GraphBuild g;
  for (int i = 0; i < biquads; ++i)
    g.nodes.push_back(std::make_unique<rt::prim::Biquad>(rt::prim::BiquadCoeffs{0.01, 1.2, 1.0, 0.1, 0.0}));
  {
    auto opened = open_session(cfg, *policy::SampleRate::make(entry), std::move(g), shared, false);
    if (!opened) {
      state.SkipWithError(opened.error().display().c_str());
      sim::uninstall();
      platform::clock::set_mode(platform::clock::Mode::realtime);
      return;
    }
    const AudioObjectID in = sim::find("Bench In"), out = sim::find("Bench Out");
    for (int i = 0; i < 16; ++i) {
      sim::run_cycle_here(in);
      sim::run_cycle_here(out);
    }
    for (auto _ : state) {
      state.PauseTiming();
      sim::run_cycle_here(in);
      state.ResumeTiming();
      sim::run_cycle_here(out);
    }
    const SessionInfo& info = opened->session->info;
    const double block_s = static_cast<double>(info.exit_block_frames) / static_cast<double>(info.exit_rate);
    state.counters["measured_load"] = benchmark::Counter(
        block_s, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["silent_blocks"] = static_cast<double>(shared->silent_blocks.load());
    state.counters["cpu_load_ema"] = shared->cpu_load.load();
    if (!dop) predict(state, shared->cpu);
  }
  sim::uninstall();
  platform::clock::set_mode(platform::clock::Mode::realtime);
}

BENCHMARK(BM_ExitCallback)->Args({0, 0})->Args({8, 0})->Args({0, 1})->Unit(benchmark::kMillisecond);

}  // namespace
