// The engine's hot control paths: a live parameter sent to a running session
// (against a raw push into the same kind of ring), and the telemetry frame
// encoding (against a naive encoder that appends field by field to a
// growing vector).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <vector>

#include "clock/clock.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/frame.hpp"
#include "hal/sim.hpp"
#include "rt/param.hpp"

namespace {

using namespace mirel;
namespace hal = mirel::platform::hal;
namespace clk = mirel::platform::clock;
using daemon::engine::Engine;

// A session on simulated devices with a two-gain graph; the manual clock
// stands still, so the exit callback drains the parameter queue only when
// the benchmark runs a cycle.
struct Session {
  // Builds the simulated devices and starts the engine on another thread, because the start waits
  // on the manual clock: this thread moves the clock on by 5 ms after each 1 ms wait until the
  // start returns.
  Session() {
    clk::set_mode(clk::Mode::manual);
    hal::sim::install({hal::DeviceBuilder("Sim Output").outputs({2}).rates({48000}).rate(48000).buffer(512)
                           .default_output(),
                       hal::DeviceBuilder("Sim Input").inputs({2}).rates({48000}).rate(48000).buffer(512)});
    engine = std::make_unique<Engine>();
    daemon::proto::StartParams p;
    p.input = "Sim Input";
    auto doc = daemon::graph::GraphSpec::read(policy::Json::parse(
        R"({"spec_version":"0.1.0","nodes":[{"type":"gain","gain_db":-3},{"type":"gain","gain_db":-1}]})"));
    p.graph = std::move(doc).value();
    auto done = std::async(std::launch::async, [&] { return engine->start(p); });
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      clk::advance(std::chrono::milliseconds(5));
    }
    // Only a successful start sets this; each benchmark that uses the session skips with an error
    // when it stays false.
    ok = done.get().ok();
    output = hal::sim::find("Sim Output");
  }
  // The engine is destroyed first, while the simulated devices still exist; the realtime clock
  // comes back only after both are gone.
  ~Session() {
    engine.reset();
    hal::sim::uninstall();
    clk::set_mode(clk::Mode::realtime);
  }
  std::unique_ptr<Engine> engine;
  AudioObjectID output = 0;
  bool ok = false;
};

// Each timed stretch pushes this many updates, then drains them untimed, so every stretch starts
// with an empty queue.
constexpr int kBatch = 256;  // one queue's worth per timed stretch

// Measures the engine's set_param path against BM_RawParamPush; a refused update is counted in
// "failures" rather than ending the run.
void BM_SetParam(benchmark::State& state) {
  Session s;
  if (!s.ok) {
    state.SkipWithError("the session did not start");
    return;
  }
  std::int64_t failures = 0;
  for (auto _ : state) {
    // Values step down from -1.0 by 0.001, so the last of a batch is -1.255 (i = 255).
    for (int i = 0; i < kBatch; ++i) failures += s.engine->set_param(0x10, -1.0 - i * 0.001).ok() ? 0 : 1;
    state.PauseTiming();
    hal::sim::run_cycles(s.output, 1);  // the exit callback drains the queue
    state.ResumeTiming();
  }
  // Items are single updates: iterations times 256.
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_SetParam)->Unit(benchmark::kMicrosecond);

// Baseline: the same number of pushes straight into a parameter ring.
void BM_RawParamPush(benchmark::State& state) {
  // Pushes the same updates through a bare sender and receiver pair, with no engine or session in
  // between.
  auto [tx, rx] = rt::param_queue();
  std::int64_t failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) failures += tx.push(rt::ParamUpdate{-1.0 - i * 0.001, 0x10}) ? 0 : 1;
    state.PauseTiming();
    // Pops until the ring is empty, untimed, playing the part the exit callback has in
    // BM_SetParam.
    while (rx.pop()) {
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_RawParamPush)->Unit(benchmark::kMicrosecond);

// Fills every optional part of the frame: spectrum bins rise from -60 by 0.1 per bin, and each
// soundstage set gets 16 blobs, with track ids 1 to 16 in the first and 100 to 115 in the second.
daemon::engine::TelemetryFrame full_frame() {
  daemon::engine::TelemetryFrame f;
  f.seq = 1;
  f.entry_rate = 48000;
  f.state = daemon::engine::FrameState::running;
  daemon::engine::FrameSpectrum s;
  for (std::size_t i = 0; i < s.entry.size(); ++i) s.entry[i] = s.exit[i] = -60.0f + 0.1f * i;
  f.spectrum = s;
  daemon::engine::FrameSoundstage st;
  for (std::uint32_t i = 0; i < 16; ++i) {
    st.set1.push_back({i + 1, 0.1f, 0.f, 1000.f, 500.f, 2000.f, 0.1f, 0.5f, -20.f, 1.f, 0.f});
    st.set2.push_back({i + 100, -0.1f, 0.f, 1000.f, 500.f, 2000.f, 0.1f, 0.5f, -20.f, 1.f, 0.f});
  }
  f.soundstage = st;
  return f;
}

// Bytes processed counts kFrameMaxBytes per encode, not the size of the returned buffer.
void BM_EncodeFullFrame(benchmark::State& state) {
  const auto f = full_frame();
  for (auto _ : state) {
    auto bytes = daemon::engine::encode(f);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * daemon::engine::kFrameMaxBytes);
}
BENCHMARK(BM_EncodeFullFrame);

// With spectrum and soundstage reset, only the fixed fields are encoded.
void BM_EncodeBaseFrame(benchmark::State& state) {
  daemon::engine::TelemetryFrame f = full_frame();
  f.spectrum.reset();
  f.soundstage.reset();
  for (auto _ : state) {
    auto bytes = daemon::engine::encode(f);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_EncodeBaseFrame);

// Baseline: each field appended byte by byte to a vector that grows as it goes.
template <class T>
void append(std::vector<std::uint8_t>& out, T v) {
  std::uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  for (std::uint8_t x : b) out.push_back(x);
}

// Writes the header, the fixed fields with zero padding, then each optional part only when
// present; the total size in the header comes from encoded_size, not from this buffer.
std::vector<std::uint8_t> naive_encode(const daemon::engine::TelemetryFrame& f) {
  std::vector<std::uint8_t> out;
  for (char c : {'O', 'M', 'T', '1'}) out.push_back(static_cast<std::uint8_t>(c));
  append<std::uint16_t>(out, 1);
  // Bit 0 marks the spectrum and bit 1 the soundstage: a full frame gives 3, a base frame 0.
  append<std::uint16_t>(out, (f.spectrum ? 1 : 0) | (f.soundstage ? 2 : 0));
  append<std::uint32_t>(out, static_cast<std::uint32_t>(daemon::engine::encoded_size(f)));
  append<std::uint8_t>(out, static_cast<std::uint8_t>(f.state));
  append<std::uint8_t>(out, f.fault_reason);
  append<std::uint16_t>(out, 0);
  for (std::uint64_t v : {f.seq, f.uptime_ns, f.entry_frames, f.exit_frames, f.starved_blocks, f.fifo_overflows,
                          f.recoveries, f.reopens, f.silent_blocks, f.over_blocks}) {
    append(out, v);
  }
  for (float v : {f.sample_peak_dbfs, f.true_peak_dbtp, f.limiter_gain_db}) append(out, v);
  append(out, f.entry_rate);
  append(out, f.swaps_completed);
  append<std::uint32_t>(out, static_cast<std::uint32_t>(f.crossfade_frames_left));
  append<std::uint32_t>(out, static_cast<std::uint32_t>(f.refused_handovers));
  append(out, f.probe_kind);
  append<std::uint8_t>(out, static_cast<std::uint8_t>(f.probe_depth));
  append<std::uint16_t>(out, 0);
  for (float v : {f.probe_peak_dbfs, f.probe_rms_dbfs, f.probe_off_grid_share}) append(out, v);
  append(out, f.probe_windows);
  append(out, f.float_windows);
  append(out, f.live_slot);
  append<std::uint8_t>(out, f.level_match);
  append<std::uint16_t>(out, 0);
  append(out, f.match_gain_db);
  append(out, f.monitor_verdict);
  for (int i = 0; i < 3; ++i) append<std::uint8_t>(out, 0);
  for (float v : {f.band_edge_hz, f.out_of_band_db, f.expected_db, f.in_band_db}) append(out, v);
  append<std::uint32_t>(out, static_cast<std::uint32_t>(f.monitor_verdict5));
  append(out, f.monitor_measurements);
  append(out, f.monitor_verdict3);
  for (float v : {f.wall_load, f.wall_load_peak, f.cpu_load, f.cpu_load_peak}) append(out, v);
  append(out, f.entry_dropped_frames);
  append(out, f.overloaded_blocks);
  if (f.spectrum) {
    append<std::uint64_t>(out, 256);
    append(out, f.spectrum->entry_frames);
    append(out, f.spectrum->exit_frames);
    for (float v : f.spectrum->entry) append(out, v);
    for (float v : f.spectrum->exit) append(out, v);
  }
  if (f.soundstage) {
    append(out, f.soundstage->analyses);
    // The counts are the real set sizes, while the loop below always writes 16 blobs per set.
    append<std::uint16_t>(out, static_cast<std::uint16_t>(f.soundstage->set1.size()));
    append<std::uint16_t>(out, static_cast<std::uint16_t>(f.soundstage->set2.size()));
    append(out, f.soundstage->mode);
    for (int i = 0; i < 3; ++i) append<std::uint8_t>(out, 0);
    for (const auto* set : {&f.soundstage->set1, &f.soundstage->set2}) {
      for (std::size_t i = 0; i < 16; ++i) {
        // A slot past the set's size is written as a default blob, so each set takes the same
        // number of bytes whatever its size.
        const policy::SoundstageBlob b = i < set->size() ? (*set)[i] : policy::SoundstageBlob{};
        append(out, b.track_id);
        for (float v : {b.pan, b.outside, b.freq_centroid_hz, b.freq_lo_hz, b.freq_hi_hz, b.pan_width, b.diffuse,
                        b.energy_db, b.presence, b.elevation_tendency}) {
          append(out, v);
        }
      }
    }
  }
  return out;
}

// Same frame and byte count as BM_EncodeFullFrame, so their throughput figures compare directly.
void BM_NaiveEncodeFullFrame(benchmark::State& state) {
  const auto f = full_frame();
  for (auto _ : state) {
    auto bytes = naive_encode(f);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * daemon::engine::kFrameMaxBytes);
}
BENCHMARK(BM_NaiveEncodeFullFrame);

// Same frame as BM_EncodeBaseFrame.
void BM_NaiveEncodeBaseFrame(benchmark::State& state) {
  daemon::engine::TelemetryFrame f = full_frame();
  f.spectrum.reset();
  f.soundstage.reset();
  for (auto _ : state) {
    auto bytes = naive_encode(f);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_NaiveEncodeBaseFrame);

}  // namespace

namespace {

// For reference: a frame of a stopped engine (interest bookkeeping, the
// empty values), with and without spectra.
void BM_FrameStopped(benchmark::State& state) {
  // The engine is never started, so each frame comes from a stopped engine; the argument turns the
  // spectrum request on (1) or off (0).
  Engine e;
  const bool spectrum = state.range(0) != 0;
  std::uint64_t seq = 0;
  for (auto _ : state) {
    // The sequence number rises by one per call, starting at 1.
    auto f = e.frame(++seq, spectrum, std::nullopt);
    benchmark::DoNotOptimize(f.seq);
  }
}
BENCHMARK(BM_FrameStopped)->Arg(0)->Arg(1);

}  // namespace
