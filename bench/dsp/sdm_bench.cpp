// Cost of the sigma-delta design, validation and output path. Each figure
// has a baseline in the same run:
//  - modulator step: the runtime stage's specialised stereo loop against the
//    generic reference loop (one channel at a time, runtime counts);
//  - interpolation x16 to DSD64: the polyphase interpolator against a direct
//    FIR over the zero-stuffed signal;
//  - the whole DSD path: real-time factor (seconds of audio per second);
//  - family conversion 44.1k -> 48k against a well-known resampling library
//    doing the same conversion;
//  - stability searches and a full validation: wall time, against the goals
//    of 1 s and 1.5 s (reported as goal / time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/sdm.hpp"
#include "rt/sdm.hpp"

#ifdef MIREL_HAVE_SOXR
#include <soxr.h>
#endif

using namespace mirel::dsp;

namespace {

double now_ns() {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<double> tone(std::size_t frames, double rate, double amp) {
  std::vector<double> v(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    v[2 * i] = amp * std::sin(2 * std::numbers::pi * 1000.0 * double(i) / rate);
    v[2 * i + 1] = amp * std::sin(2 * std::numbers::pi * 3000.0 * double(i) / rate);
  }
  return v;
}

// ns per modulator step (one channel, one DSD sample): stage with a one-tap
// interpolator (so interpolation costs next to nothing) against the reference.
void BM_ModulatorStep(benchmark::State& st) {
  const unsigned order = static_cast<unsigned>(st.range(0));
  auto ntf = design(order, 0, 1.5);
  if (!ntf) { st.SkipWithError("design"); return; }
  const auto cfg = runtime_config(*ntf, -6.0);
  const std::size_t frames = 512;
  auto stage = mirel::rt::SdmStage::make(cfg, std::vector<double>{1.0}, 16, frames);
  if (!stage) { st.SkipWithError("stage"); return; }
  const auto pcm = tone(frames, 176400.0, 0.5);
  std::vector<double> block(pcm.size());
  std::vector<double> dsd(frames * 16);
  for (std::size_t i = 0; i < dsd.size(); ++i) dsd[i] = 0.25 * std::sin(0.001 * double(i));
  ReferenceModulator ref(*ntf, cfg.clamp);
  double ours = 0, base = 0;
  for (auto _ : st) {
    block = pcm;
    const double t0 = now_ns();
    stage->process(block.data(), frames, 2);
    const double t1 = now_ns();
    int acc = 0;
    for (int ch = 0; ch < 2; ++ch)
      for (double x : dsd) acc += ref.step(x);
    const double t2 = now_ns();
    benchmark::DoNotOptimize(acc);
    benchmark::DoNotOptimize(block.data());
    ours += t1 - t0;
    base += t2 - t1;
  }
  const double steps = double(st.iterations()) * double(frames * 16 * 2);
  st.counters["ns_per_step"] = ours / steps;
  st.counters["generic_ns_per_step"] = base / steps;
  st.counters["speedup"] = base / ours;
}
BENCHMARK(BM_ModulatorStep)->Arg(3)->Arg(5)->Arg(8)->ArgName("order")->Unit(benchmark::kMicrosecond);

// Interpolation by 16 from 176.4 kHz to DSD64, stereo.
void BM_InterpolateToDsd64(benchmark::State& st) {
  auto k = interpolation_design(0, 176400);
  if (!k) { st.SkipWithError("design"); return; }
  const auto& h = k->taps;
  auto it = mirel::rt::StereoInterpolator::make(h, 16);
  const std::size_t frames = 128;
  const auto in = tone(frames, 176400.0, 0.5);
  std::vector<double> out(frames * 16 * 2);
  // Direct FIR over the zero-stuffed signal, with its own history.
  std::vector<double> stuffed((frames * 16 + h.size()) * 2, 0.0);
  double ours = 0, base = 0;
  for (auto _ : st) {
    const double t0 = now_ns();
    it->process(in, out);
    const double t1 = now_ns();
    std::copy(stuffed.end() - static_cast<std::ptrdiff_t>(h.size() * 2), stuffed.end(), stuffed.begin());
    std::fill(stuffed.begin() + static_cast<std::ptrdiff_t>(h.size() * 2), stuffed.end(), 0.0);
    for (std::size_t j = 0; j < frames; ++j)
      for (int c = 0; c < 2; ++c) stuffed[(h.size() + j * 16) * 2 + c] = in[j * 2 + c];
    for (std::size_t m = 0; m < frames * 16; ++m)
      for (int c = 0; c < 2; ++c) {
        double s = 0;
        const std::size_t n = h.size() + m;
        for (std::size_t t = 0; t < h.size(); ++t) s += h[t] * stuffed[(n - t) * 2 + c];
        out[m * 2 + c] = s;
      }
    const double t2 = now_ns();
    benchmark::DoNotOptimize(out.data());
    ours += t1 - t0;
    base += t2 - t1;
  }
  const double outs = double(st.iterations()) * double(frames * 16);
  st.counters["ns_per_out_frame"] = ours / outs;
  st.counters["direct_ns_per_out_frame"] = base / outs;
  st.counters["speedup"] = base / ours;
}
BENCHMARK(BM_InterpolateToDsd64)->Unit(benchmark::kMicrosecond);

// Interpolation + modulator + DoP, stereo, order 5, at DSD index `i`:
// real-time factor on one core (goal: DSD256 4x, DSD512 2x).
void BM_DsdPath(benchmark::State& st) {
  const auto index = static_cast<std::uint8_t>(st.range(0));
  const std::uint32_t exit_rate = dsd_rate(index) / 16;
  auto ntf = design(5, index, 1.5);
  auto k = interpolation_design(index, exit_rate);
  if (!ntf || !k) { st.SkipWithError("design"); return; }
  const std::size_t frames = 512;
  auto stage = mirel::rt::SdmStage::make(runtime_config(*ntf, -6.0), k->taps, 16, frames);
  if (!stage) { st.SkipWithError("stage"); return; }
  const auto pcm = tone(frames, exit_rate, 0.5);
  std::vector<double> block(pcm.size());
  double ours = 0;
  for (auto _ : st) {
    block = pcm;
    const double t0 = now_ns();
    stage->process(block.data(), frames, 2);
    ours += now_ns() - t0;
    benchmark::DoNotOptimize(block.data());
  }
  const double audio_s = double(st.iterations()) * double(frames) / double(exit_rate);
  st.counters["x_realtime"] = audio_s / (ours * 1e-9);
  st.counters["taps"] = double(k->taps.size());
}
BENCHMARK(BM_DsdPath)->Arg(0)->Arg(2)->Arg(3)->ArgName("index")->Unit(benchmark::kMicrosecond);

// Family conversion 44.1k -> 48k, stereo, blocks of 512 output frames.
void BM_FamilyConvert(benchmark::State& st) {
  auto fc = family_conversion(44100, 48000);
  if (!fc) { st.SkipWithError("design"); return; }
  const std::size_t out_frames = 512, max_in = 1024;
  auto conv = mirel::rt::FamilyConverter::make(fc->kernel.taps, fc->up, fc->down, max_in);
  if (!conv) { st.SkipWithError("converter"); return; }
  const auto src = tone(max_in * 64, 44100.0, 0.5);
  std::vector<double> out(out_frames * 2);
#ifdef MIREL_HAVE_SOXR
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
  soxr_error_t err = nullptr;
  soxr_t lib = soxr_create(44100, 48000, 2, &err, &io, &q, nullptr);
  std::vector<double> lib_out(out_frames * 4);
  std::size_t lib_in_frames = 0;
#endif
  double ours = 0, base = 0;
  std::size_t pos = 0, produced = 0;
  for (auto _ : st) {
    // Feed exactly what the next block needs; keep the carry small.
    const std::size_t need = static_cast<std::size_t>(conv->frames_needed(out_frames)) - conv->carried();
    if ((pos + need) * 2 > src.size()) pos = 0;
    const double t0 = now_ns();
    conv->process(std::span(src).subspan(pos * 2, need * 2), out_frames, out);
    const double t1 = now_ns();
    produced += out_frames;
#ifdef MIREL_HAVE_SOXR
    std::size_t idone = 0, odone = 0;
    soxr_process(lib, src.data() + pos * 2, need, &idone, lib_out.data(), out_frames * 2, &odone);
    lib_in_frames += idone;
#endif
    const double t2 = now_ns();
    pos += need;
    ours += t1 - t0;
    base += t2 - t1;
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["ns_per_out_frame"] = ours / double(produced);
  st.counters["taps"] = double(fc->kernel.taps.size());
#ifdef MIREL_HAVE_SOXR
  soxr_delete(lib);
  // Per input frame, both sides (the library buffers internally).
  const double ours_in = double(produced) * 147.0 / 160.0;
  st.counters["lib_ns_per_out_frame"] = base / (double(lib_in_frames) * 160.0 / 147.0);
  st.counters["lib_over_ours"] = (base / double(lib_in_frames)) / (ours / ours_in);
#endif
}
BENCHMARK(BM_FamilyConvert)->Unit(benchmark::kMicrosecond);

// The three stability searches of a session open, order 5 (goal < 1 s).
void BM_MsaSearches(benchmark::State& st) {
  auto ntf = design(5, 0, 1.5);
  if (!ntf) { st.SkipWithError("design"); return; }
  for (auto _ : st) {
    double m = 1;
    for (auto kind : {MsaStimulus::tone_1k, MsaStimulus::tone_50, MsaStimulus::multitone})
      m = std::min(m, max_stable_amplitude(*ntf, 0, kind, kMsaWindowSamples));
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_MsaSearches)->Unit(benchmark::kMillisecond)->Iterations(2);

// A full validation at order 5 (goal < 1.5 s).
void BM_Validate(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(validate(5, 0, 1.5));
}
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
