// Session assembly: the exit device and its shape, the exit clock, the
// upstream (entry stream, FIFO, chain, converters, analysers, rings) and the
// order in which the streams start.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numeric>

#include <unistd.h>

#include "dsp/sdm.hpp"
#include "io/passthrough_session.hpp"

namespace mirel::io {

namespace {

namespace ca = coreaudio;
using clk = std::uint64_t;

// Capacities of the request rings the engine reads; each swap, resample and shadow request ring is
// paired below with a retire ring for what the engine drops and a spent ring that returns the
// emptied request boxes.
constexpr std::size_t kSwapRing = 1;
constexpr std::size_t kResampleRing = 1;
constexpr std::size_t kShadowRing = 4;
constexpr std::size_t kSectionRetireRing = 2;
constexpr std::size_t kResampleRetireRing = 2;
// Shadow retire and spent rings hold eight entries, twice the shadow request ring, while swap and
// resample pairs hold two.
constexpr std::size_t kShadowRetireRing = 8;
// Emptied request boxes on their way back (as many as the retire rings).
constexpr std::size_t kSwapSpentRing = 2;
constexpr std::size_t kResampleSpentRing = 2;
constexpr std::size_t kShadowSpentRing = 8;
constexpr std::size_t kSpectrumRing = 2;
// Tap sizes are in samples; the exit-side taps, including both slot taps, are four times the entry
// tap.
constexpr std::size_t kEntryTapSamples = 65536;
constexpr std::size_t kExitTapSamples = 262144;
constexpr std::size_t kNewUpstreamRing = 1;
constexpr std::size_t kRetiredUpstreamRing = 2;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Rounds up, e.g. ceil_div(7, 2) = (7 + 1) / 2 = 4; a zero divisor yields 0 instead of dividing by
// zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return b == 0 ? 0 : (a + b - 1) / b; }

// Returns 0 when the rate belongs to no family, which open_session checks before dividing by it.
std::uint32_t internal_of(std::uint32_t rate) noexcept {
  const auto f = policy::family_of(rate);
  return f ? policy::internal_rate(*f) : 0;
}

// Copies the designed taps and latency with the stage's factor and band edges into the runtime
// kernel the chain takes.
rt::ChainKernel chain_kernel(const PlannedStage& s) {
  return rt::ChainKernel{s.kernel.taps, s.spec.factor, s.kernel.latency, s.spec.low, s.spec.high};
}

// One least significant step of the integer output as a fraction of full scale (2^-23 for 24-bit,
// 2^-31 for 32-bit); float output has none, and the monitor band receives nullopt.
std::optional<double> expected_amplitude(rt::OutputDepth d) noexcept {
  switch (d) {
    case rt::OutputDepth::Int24: return std::ldexp(1.0, -23);
    case rt::OutputDepth::Int32: return std::ldexp(1.0, -31);
    case rt::OutputDepth::Float32: return std::nullopt;
  }
  // Reached only for a value outside the listed enumerators.
  return std::nullopt;
}

}  // namespace

// The entry stream goes first, then the exit stream, and the exclusive-mode guard last, so the
// device is handed back only once neither stream runs.
Session::~Session() {
  entry_stream.reset();
  exit_stream.reset();
  hog.reset();
}

// Derives the block shape from the entry rate, the chain's exit rate and the exit buffer. q is the
// integer chain-exit to entry ratio and r the entry's interpolation ratio, at least 1. With a
// family conversion, several entry blocks may be run per exit callback; without one, the exit
// buffer must split into whole entry blocks.
Result<UpstreamShape, IoError> upstream_shape(const PassthroughConfig& config, policy::SampleRate entry,
                                              const ExitShape& exit, std::uint32_t chain_exit_rate,
                                              const std::optional<std::pair<std::uint64_t, std::uint64_t>>& up_down) {
  UpstreamShape s;
  s.chain_exit_rate = chain_exit_rate;
  const std::uint64_t e = entry.hz();
  s.q = chain_exit_rate / e;
  const std::uint64_t r = std::max<std::uint64_t>(1, entry.internal_rate() / e);
  // The partition is given at the internal rate, so it must hold at least one entry frame after
  // dividing by r; e.g. partition 1024 with r = 4 gives entry_block 256.
  if (config.partition < r)
    return Err(IoError::cannot_open(exit.device, "パーティション長 " + std::to_string(config.partition) + " は入口 " +
                                                     std::to_string(e) + " Hz（補間比 " + std::to_string(r) +
                                                     "）には短すぎる"));
  const std::uint64_t entry_block = config.partition / r;
  const std::uint64_t buf = exit.io_buffer;
  if (up_down) {
    const auto [up, down] = *up_down;
    s.block = entry_block;
    const std::uint64_t out_block = s.block * s.q;
    s.x = std::max(out_block, buf);
    // Chain-exit frames the converter needs to emit x frames, plus one spare; e.g. block 256, q 4,
    // buffer 512 gives out_block and x 1024, and up 147, down 160 gives need = ceil(163840 / 147)
    // + 1 = 1116, so two blocks per callback.
    const std::uint64_t need = ceil_div(down * s.x, std::max<std::uint64_t>(up, 1)) + 1;
    s.blocks_per_callback = std::max<std::uint64_t>(1, ceil_div(need, out_block));
  } else {
    const std::uint64_t qq = std::max<std::uint64_t>(s.q, 1);
    // With q above the buffer, one entry block yields more than a callback; otherwise the block is
    // the buffer divided by q, e.g. buffer 512, q 4 gives block 128 and x 512.
    s.block = s.q > buf ? entry_block : buf / qq;
    s.x = s.block * s.q;
    s.blocks_per_callback = 1;
    // A chain exit below the entry rate makes q zero, and a buffer not divisible by q would leave
    // a partial block; both are refused when the buffer is known.
    if (buf != 0 && (chain_exit_rate < e || buf % qq != 0))
      return Err(IoError::cannot_open(exit.device, "出口のブロック長 " + std::to_string(buf) + " が入口 " +
                                                       std::to_string(e) + " Hz → 出口 " +
                                                       std::to_string(exit.rate) + " Hz の比 " + std::to_string(s.q) +
                                                       " で割り切れない"));
  }
  // render_capacity is sized by open_session step 7 to cover x on its usual paths; anything larger
  // could not be rendered in one callback.
  if (s.x > exit.render_capacity)
    return Err(IoError::cannot_open(exit.device, "入口 " + std::to_string(e) + " Hz は出口のコールバックで " +
                                                     std::to_string(s.x) + " フレーム要るが、確保は " +
                                                     std::to_string(exit.render_capacity) + " フレーム"));
  // Also catches a zero exit buffer, where block = 0 / 1.
  if (s.block == 0) return Err(IoError::cannot_open(exit.device, "ブロック長が 0"));
  return s;
}

// Copies the reportable fields of the exit and of the entry report; the partition is set by the
// caller afterwards.
SessionInfo session_info(const ExitShape& exit, policy::Precision precision, bool convert_pcm_family,
                         const EntryReport& entry) {
  SessionInfo i;
  i.input_device = entry.device;
  i.output_device = exit.device;
  i.entry_rate = entry.rate;
  i.exit_rate = exit.rate;
  i.exit_block_frames = exit.io_buffer;
  i.precision = precision;
  i.chain = entry.chain;
  i.resample = entry.resample;
  i.budget = entry.budget;
  i.output = exit.output;
  i.exclusive = exit.exclusive;
  i.sdm = exit.sdm;
  i.convert_pcm_family = convert_pcm_family;
  i.family_conversion = entry.conversion;
  return i;
}

Result<UpstreamBuild, IoError> build_upstream(const PassthroughConfig& config, policy::SampleRate entry,
                                              GraphBuild graph, const std::shared_ptr<Shared>& shared,
                                              const ExitShape& exit) {
  // 1. The entry device.
  const auto found = ca::find_device(config.input_device, false);
  if (!found) return Err(IoError::device_not_found(config.input_device, true));
  const auto [entry_dev, entry_name] = *found;

  // 2. The exit rate this entry needs must be the open exit's.
  auto er = exit_rate_for(config, entry);
  if (!er) return Err(std::move(er).error());
  // The exit is already running at a fixed rate, so an entry whose policy asks for another exit
  // rate cannot be served by it.
  if (er->rate != exit.rate)
    return Err(IoError::cannot_open(exit.device, "入口 " + std::to_string(entry.hz()) + " Hz の出口は " +
                                                     std::to_string(er->rate) + " Hz で、開いている出口 " +
                                                     std::to_string(exit.rate) + " Hz と違う"));

  // 3. Where the chain ends, and the family conversion after it.
  const std::uint32_t chain_exit = er->converts_family ? entry.internal_rate() : exit.rate;
  std::optional<dsp::FamilyConversion> conversion;
  if (er->converts_family) {
    auto fc = dsp::family_conversion(chain_exit, exit.rate);
    // The rejection reason is passed as its numeric code along with the code table.
    if (!fc) return Err(IoError::sdm_rejected(static_cast<std::uint8_t>(fc.error()), dsp::sdm_codes()));
    conversion = std::move(*fc);
  }

  // 4, 5, 7. Block shape.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> up_down;
  if (conversion) up_down = std::pair{conversion->up, conversion->down};
  auto shape_r = upstream_shape(config, entry, exit, chain_exit, up_down);
  if (!shape_r) return Err(std::move(shape_r).error());
  const UpstreamShape shape = *shape_r;
  // a is the entry-rate block length, used for the entry device buffer, the chain sections and
  // every buffer size below.
  const std::uint64_t a = shape.block;

  // 6. The entry device.
  ca::StreamRequest req;
  req.channels = 2;
  req.rate = entry.hz();
  // Clamped so a huge block cannot wrap when narrowed to 32 bits.
  req.buffer_frames = static_cast<std::uint32_t>(std::min(a, kU32Max));
  req.keep_rate = config.follow_input_rate;
  auto prepared = ca::prepare(entry_dev, config.input_device, false, req);
  if (!prepared) return Err(std::move(prepared).error());

  // 8. Resampling stages.
  AppliedResample applied;
  {
    auto sel = shared->resample.lock();
    // A poisoned lock falls back to the configured selection instead of the shared, possibly
    // half-updated one.
    applied = sel.poisoned() ? config.resample.resolve(entry.hz()) : sel->resolve(entry.hz());
  }
  const RuntimeShape runtime = RuntimeShape::from_spec(a, entry.hz(), 2);
  // The shared CPU gate is copied and given this upstream's partition, channels, exit rate and
  // precision before planning.
  CpuGate gate = shared->cpu;
  gate.partition = runtime.block_frames;
  gate.channels = 2;
  gate.exit_rate = exit.rate;
  gate.precision = config.precision;
  auto plan = plan_and_guard_for(entry.hz(), chain_exit, applied, gate);
  if (!plan) return Err(std::move(plan).error());

  // 9. The chain.
  rt::ChainConfig cc;
  if (plan->entry) cc.entry_kernel = chain_kernel(*plan->entry);
  if (plan->exit) cc.exit_kernel = chain_kernel(*plan->exit);
  cc.exit_rate = chain_exit;
  cc.fuse = true;
  cc.precision = config.precision;
  // Sections are a frames at the entry rate in two channels; the graph's nodes are moved in, so
  // graph is spent from here on.
  auto chain = rt::Chain::build_armed(rt::SectionCtx{a, entry.hz(), 2}, std::move(graph.nodes), cc, graph.arming);
  if (!chain) return Err(IoError::prepare_failed(std::move(chain).error()));
  chain->declare_params(graph.params);
  rt::LatencyBudget budget = chain->budget(a);
  std::optional<FamilyConversionInfo> conv_info;
  if (conversion) {
    FamilyConversionInfo fi;
    fi.from_rate = chain_exit;
    fi.to_rate = exit.rate;
    fi.up = conversion->up;
    fi.down = conversion->down;
    // Taps per polyphase branch, rounded up, e.g. 4800 taps with up 160 gives 30; the max guards
    // against up being 0.
    fi.taps_per_phase = ceil_div(conversion->kernel.taps.size(), std::max<std::uint64_t>(conversion->up, 1));
    fi.latency_frames = conversion->kernel.latency / std::max<std::uint64_t>(conversion->down, 1);
    // Converter delay, counted in exit frames, is turned into nanoseconds at the exit rate.
    budget.decimator_ns += fi.latency_frames * 1000000000ull / exit.rate;
    // One block of converter input, a * q frames at the chain exit rate, is also charged, e.g.
    // 1024 frames at 176400 Hz add about 5.8 ms.
    budget.decimator_ns += a * shape.q * 1000000000ull / chain_exit;
    conv_info = fi;
  }

  // 10. Rings; the engine's retire ends replace the previous upstream's.
  auto [swap_tx, swap_rx] = owned_ring<SwapRequest>(kSwapRing);
  auto [sret_tx, sret_rx] = owned_ring<rt::NodeSection>(kSectionRetireRing);
  auto [rs_tx, rs_rx] = owned_ring<ResampleSwapRequest>(kResampleRing);
  auto [rret_tx, rret_rx] = owned_ring<rt::ResampleSwap>(kResampleRetireRing);
  auto [sh_tx, sh_rx] = owned_ring<ShadowRequest>(kShadowRing);
  auto [shret_tx, shret_rx] = owned_ring<rt::NodeSection>(kShadowRetireRing);
  auto [swsp_tx, swsp_rx] = owned_ring<SwapRequest>(kSwapSpentRing);
  auto [rssp_tx, rssp_rx] = owned_ring<ResampleSwapRequest>(kResampleSpentRing);
  auto [shsp_tx, shsp_rx] = owned_ring<ShadowRequest>(kShadowSpentRing);
  {
    // The pool is cleared while the retired-section lock is held, and only then are the three
    // receive ends swapped for this upstream's, so the engine drains retirements from the new
    // rings.
    auto rx = shared->section_retired.lock();
    {
      auto pool = shared->section_pool.lock();
      pool->clear();
    }
    *rx = std::move(sret_rx);
    { auto r = shared->resample_retired.lock(); *r = std::move(rret_rx); }
    { auto r = shared->shadow_retired.lock(); *r = std::move(shret_rx); }
  }

  // 11. FIFO, parameter queue, converter and buffers.
  const std::uint64_t ring_frames =
      static_cast<std::uint64_t>(config.ring_ms / 1000.0f * static_cast<float>(entry.hz()));
  // Four times the larger of four blocks and the configured ring length; e.g. a = 256, 50 ms at
  // 48000 Hz gives 2400 frames, so capacity 9600.
  const std::uint64_t fifo_cap = 4 * std::max<std::uint64_t>(4 * a, ring_frames);
  auto fifo = std::make_shared<SampleFifo>(fifo_cap);
  auto [param_tx, param_rx] = rt::param_queue();

  auto up = std::make_unique<Upstream>();
  if (conversion) {
    // The converter is made for one block of a * q chain-exit frames per call.
    auto conv = rt::FamilyConverter::make(conversion->kernel.taps, conversion->up, conversion->down, a * shape.q);
    if (!conv) return Err(IoError::prepare_failed(std::move(conv).error()));
    up->converter = std::move(*conv);
    // Room for every block of a callback, interleaved over two channels; input below is sized the
    // same way at the entry rate.
    up->converter_in.assign(a * shape.q * shape.blocks_per_callback * 2, 0.0);
  }
  up->input.assign(a * shape.blocks_per_callback * 2, 0.0);

  // 12. A sweep in progress ends with the old upstream.
  if (shared->sweep_playing.exchange(false, std::memory_order_acq_rel))
    shared->sweep_aborted.fetch_add(1, std::memory_order_release);
  {
    // The player is first made with default constants, then rebuilt from the measurement's sweep
    // timing for this entry rate.
    SweepRt sw{MeasureRt::make(entry.hz()), rt::SweepPlayer(rt::SweepConstants{})};
    const SweepTiming& t = sw.measure.sweep;
    rt::SweepConstants c;
    c.rate = t.rate;
    c.pre_frames = t.pre_silence;
    c.sweep_frames = t.sweep_frames;
    c.fade_frames = t.fade_frames;
    c.end_frame = t.end;
    c.phase_k = t.phase_k;
    c.log_ratio = t.log_ratio;
    c.duration_s = t.seconds;
    c.amplitude = t.amplitude;
    sw.player = rt::SweepPlayer(c);
    const rt::ChainReport& rep = chain->report();
    // Frames before the sweep reaches the exit: the fade, the section tail scaled down by the
    // entry ratio (at least 1 to avoid dividing by zero), and the input latency.
    sw.lead = sw.measure.fade_200ms + rep.section_tail / std::max<std::uint64_t>(1, rep.entry_ratio) +
              rep.latency_input_frames;
    // The current play and stop request counts are taken as this sweep's starting point.
    sw.seen_play = shared->sweep_play_requests.load(std::memory_order_acquire);
    sw.seen_stop = shared->sweep_stop_requests.load(std::memory_order_acquire);
    up->sweep = std::move(sw);
  }

  // 13. Analysers and taps.
  Flag entry_quiet = make_flag(false);
  auto [entry_spec_tx, entry_spec_rx] = value_ring<SpectrumFrame>(kSpectrumRing);
  auto [exit_spec_tx, exit_spec_rx] = value_ring<SpectrumFrame>(kSpectrumRing);
  auto entry_spectrum = rt::SpectrumAnalyzer::make(entry.hz());
  if (!entry_spectrum) return Err(IoError::backend("入口のスペクトル解析を作れない"));
  auto [entry_tap_tx, entry_tap_rx] = rt::spatial_tap(kEntryTapSamples);
  auto [exit_tap_tx, exit_tap_rx] = rt::spatial_tap(kExitTapSamples);
  auto [a_tap_tx, a_tap_rx] = rt::spatial_tap(kExitTapSamples);
  auto [b_tap_tx, b_tap_rx] = rt::spatial_tap(kExitTapSamples);
  // Exit spectrum and image monitor are built only without a modulator; with one, the shared
  // verdict is set to a fixed value instead.
  if (!exit.sdm) {
    up->exit_spectrum = rt::SpectrumAnalyzer::make(exit.rate);
    rt::MonitorBand band;
    band.expected_amplitude = expected_amplitude(exit.output.depth);
    // The band's cutoff, leak offset and limit come from the resampling plan.
    band.cutoff_hz = plan->image_guard_hz;
    band.offset_db = plan->worst_image_leak_db;
    band.limit_db = plan->monitor_limit_db;
    band.reference_rate = entry.hz();
    up->monitor = rt::ExitMonitor::make(exit.rate, band);
  } else {
    shared->monitor_verdict.store(4, std::memory_order_relaxed);
  }

  // 14. The entry callback.
  auto capture = std::make_shared<EntryCapture>(shared, entry_quiet, entry.hz(), std::move(*entry_spectrum),
                                                std::move(entry_spec_tx), std::move(entry_tap_tx), fifo);
  // The fault handler holds Shared weakly, so it neither keeps Shared alive nor reports once
  // Shared is gone.
  std::weak_ptr<Shared> weak = shared;
  auto fault = std::make_shared<const std::function<void()>>([weak, entry_quiet] {
    // A fault arriving while the entry is flagged quiet is ignored.
    if (entry_quiet->load(std::memory_order_acquire)) return;
    if (auto s = weak.lock()) {
      s->report_fault(fault_code(FaultReason::EntryFault));
      s->wake.unpark();
    }
  });
  // The callback holds its own reference to the capture state, which in turn owns the analyser,
  // spectrum sender, tap and FIFO reference.
  auto stream = prepared->input([capture](std::span<const float> b) { (*capture)(b); }, fault);
  if (!stream) return Err(std::move(stream).error());

  // The upstream itself.
  up->prefill = fifo_cap < 4 ? 1 : fifo_cap / 2;
  // A 10 ms fade-in counted in entry frames, e.g. 441 at 44100 Hz, never shorter than one frame.
  up->fade_in_len = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(0.01 * entry.hz())));
  up->fifo = fifo;
  up->entry_stopped = entry_quiet;
  // The upstream keeps the receive ends of the request rings and the send ends of the retire and
  // spent rings; their opposite ends go to the engine and to the ports.
  up->swaps = std::move(swap_rx);
  up->resample_swaps = std::move(rs_rx);
  up->shadows = std::move(sh_rx);
  up->params.emplace(std::move(param_rx));
  up->section_retire = std::move(sret_tx);
  up->resample_retire = std::move(rret_tx);
  up->shadow_retire = std::move(shret_tx);
  up->swap_spent = std::move(swsp_tx);
  up->resample_spent = std::move(rssp_tx);
  up->shadow_spent = std::move(shsp_tx);
  up->exit_spectrum_tx = std::move(exit_spec_tx);
  up->exit_tap.emplace(std::move(exit_tap_tx));
  up->slot_a_tap.emplace(std::move(a_tap_tx));
  up->slot_b_tap.emplace(std::move(b_tap_tx));
  up->block = a;
  up->q = shape.q;
  up->exit_rate = exit.rate;
  up->blocks_per_callback = shape.blocks_per_callback;

  UpstreamBuild out;
  out.report.device = entry_name;
  out.report.rate = entry.hz();
  out.report.chain = chain->report();
  out.report.resample = applied;
  out.report.resample.design = stage_design(applied.design, applied.builtin_default, entry.hz());
  out.report.budget = budget;
  out.report.conversion = conv_info;
  // The started-later entry stream and its quiet flag travel in the report; open_session moves
  // them into the session.
  out.report.stream.emplace(std::move(*stream));
  out.report.quiet = entry_quiet;
  up->chain.emplace(std::move(*chain));
  out.upstream = std::move(up);

  // Callers get the send ends of the request rings and the receive ends of the spent rings.
  out.ports.swap.swap = std::move(swap_tx);
  out.ports.swap.resample = std::move(rs_tx);
  out.ports.swap.shadow = std::move(sh_tx);
  out.ports.swap.swap_spent = std::move(swsp_rx);
  out.ports.swap.resample_spent = std::move(rssp_rx);
  out.ports.swap.shadow_spent = std::move(shsp_rx);
  // Replacement sections must match this shape: internal rate, the chain's internal frame count
  // and two channels.
  out.ports.swap.spec = SectionSpec{entry.internal_rate(), out.upstream->chain->internal_frames(), 2};
  out.ports.swap.exit_rate = exit.rate;
  out.ports.params = std::move(param_tx);
  out.ports.spectrum.entry = std::move(entry_spec_rx);
  out.ports.spectrum.exit = std::move(exit_spec_rx);
  out.ports.soundstage = SoundstagePorts{std::move(entry_tap_rx), std::move(exit_tap_rx), std::move(a_tap_rx),
                                         std::move(b_tap_rx)};
  return out;
}

namespace {

// Exclusive mode: write our pid and read it back; only a matching read
// counts as taken. Failures are silent: the session runs shared. When the
// read names another process, that process holds the device and ours is
// left alone; when the read itself fails, our write is undone.
std::optional<ca::HogGuard> take_hog(AudioObjectID device) {
  const SInt32 pid = static_cast<SInt32>(::getpid());
  if (pid < 0) return std::nullopt;
  // A failed take leaves exclusive mode off.
  auto guard = ca::HogGuard::take(device);
  if (!guard) return std::nullopt;
  AudioObjectPropertyAddress addr{kAudioDevicePropertyHogMode, kAudioObjectPropertyScopeOutput,
                                  kAudioObjectPropertyElementMain};
  SInt32 got = 0;
  UInt32 size = sizeof(got);
  if (AudioObjectGetPropertyData(device, &addr, 0, nullptr, &size, &got) != kAudioHardwareNoError ||
      size != sizeof(got))
    return std::nullopt;  // the guard releases on the way out
  if (got != pid) {
    // Disowning keeps the guard from releasing the hold another process has.
    guard->disown();
    return std::nullopt;
  }
  return std::move(*guard);
}

// Format detection from the first output stream's physical format.
void detect_format(const std::string& name, rt::OutputStageSettings& out) {
  // The device is looked up again by name; a missing device or stream leaves the configured
  // settings.
  const auto dev = ca::find_device(name, true);
  if (!dev) return;
  const auto streams = ca::get_array(dev->first, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput);
  if (!streams || streams->empty()) return;
  AudioObjectPropertyAddress addr{kAudioStreamPropertyPhysicalFormat, kAudioObjectPropertyScopeGlobal,
                                  kAudioObjectPropertyElementMain};
  AudioStreamBasicDescription d{};
  UInt32 size = sizeof(d);
  if (AudioObjectGetPropertyData((*streams)[0], &addr, 0, nullptr, &size, &d) != kAudioHardwareNoError) return;
  // A read of any other size, or a non-finite or non-positive rate, leaves the settings as
  // configured.
  if (size != 40 || !std::isfinite(d.mSampleRate) || d.mSampleRate <= 0.0) return;
  if (d.mFormatFlags & kAudioFormatFlagIsFloat) {
    out.depth = rt::OutputDepth::Float32;
    out.dither = rt::OutputDither::Off;
  } else if (d.mBitsPerChannel >= 24) {
    out.depth = rt::OutputDepth::Int24;
    out.dither = rt::OutputDither::Tpdf;
  }
}

// Carries the reported modulator settings together with the stage built from them.
struct SdmBuild {
  SdmInfo info;
  rt::SdmStage stage;
};

Result<SdmBuild, IoError> design_sdm(const SdmSelection& sel, policy::SampleRate entry, std::uint32_t exit_rate,
                                     std::uint64_t capacity) {
  const auto& codes = dsp::sdm_codes();
  auto reject = [&](dsp::SdmReject r) { return IoError::sdm_rejected(static_cast<std::uint8_t>(r), codes); };
  std::uint8_t index = sel.rate_index;
  // Without family conversion, a family-1 entry moves the index four places; the moved index
  // drives both designs and is reported.
  if (!sel.convert_family && entry.family() == 1) index = static_cast<std::uint8_t>(index + 4);
  auto interp = dsp::interpolation_design(index, exit_rate);
  if (!interp) return Err(reject(interp.error()));
  auto ntf = dsp::design(sel.order, index, sel.obg);
  if (!ntf) return Err(reject(ntf.error()));
  // Poles must lie strictly inside the unit circle; a NaN magnitude fails too, since the
  // comparison is negated.
  for (const auto& p : ntf->poles)
    if (!(std::abs(p) < 1.0)) return Err(reject(dsp::SdmReject::pole_outside_unit_circle));
  double smallest = std::numeric_limits<double>::infinity();
  // The weakest of the three stimuli sets the stable amplitude.
  for (auto kind : {dsp::MsaStimulus::tone_1k, dsp::MsaStimulus::tone_50, dsp::MsaStimulus::multitone})
    smallest = std::min(smallest, dsp::max_stable_amplitude(*ntf, index, kind, dsp::kMsaWindowSamples));
  // The 1e-12 floor keeps log10 away from zero; e.g. 0.5 gives -6.0 dB and passes, 0.35 gives -9.1
  // dB and is refused.
  const double msa_db = 20.0 * std::log10(std::max(smallest, 1e-12));
  if (msa_db < -8.0) return Err(reject(dsp::SdmReject::msa_too_low));
  // Attenuation sits 0.9 dB under the stable amplitude and never above 0 dB, e.g. -6.0 dB gives
  // -6.9 dB.
  const double attenuation_db = std::min(msa_db - 1.0 + 0.1, 0.0);
  const rt::SdmConfig cfg = dsp::runtime_config(*ntf, attenuation_db);
  if (auto c = cfg.check(); !c) return Err(IoError::prepare_failed(std::move(c).error()));
  // The stage is sized for the exit's render capacity so a full callback fits.
  auto stage = rt::SdmStage::make(cfg, interp->taps, rt::kDopRatio, capacity);
  if (!stage) return Err(IoError::prepare_failed(std::move(stage).error()));
  SdmBuild b{SdmInfo{sel.order, sel.obg, index, sel.convert_family, attenuation_db}, std::move(*stage)};
  return b;
}

}  // namespace

Result<OpenedSession, IoError> open_session(const PassthroughConfig& config, policy::SampleRate entry,
                                            GraphBuild graph, const std::shared_ptr<Shared>& shared, bool pause) {
  // 1. The exit device.
  const auto exit_dev = ca::find_device(config.output_device, true);
  if (!exit_dev) return Err(IoError::device_not_found(config.output_device, false));
  const auto [dev, exit_name] = *exit_dev;

  // The virtual device as both entry and exit would play the daemon's
  // output back into its own input without end.
  if (is_virtual_device(exit_name)) {
    const auto entry_dev = ca::find_device(config.input_device, false);
    if (entry_dev && is_virtual_device(entry_dev->second))
      return Err(IoError::cannot_open(exit_name, "入口と出口がどちらも仮想デバイス Orvek Mirel で、出力が入力へ戻り続ける"));
  }

  auto session = std::make_unique<Session>();
  ExitShape& shape = session->shape;
  shape.device = exit_name;
  shape.output = config.output;

  // 2. Format detection.
  if (config.detect_exit_format) detect_format(config.output_device, shape.output);

  // 3. Exclusive mode.
  if (config.exclusive_output) {
    // Failure to take the device leaves hog empty, so the session runs shared.
    if (const auto again = ca::find_device(config.output_device, true)) session->hog = take_hog(again->first);
  }
  shape.exclusive = session->hog.has_value();

  // 4. Exit rate.
  auto er = exit_rate_for(config, entry);
  if (!er) return Err(std::move(er).error());
  shape.rate = er->rate;

  // 5. Exit clock (never fails the open).
  const bool virtual_exit = is_virtual_device(exit_name);
  shared->virtual_exit.store(virtual_exit, std::memory_order_release);
  if (!virtual_exit) {
    // A clock whose segment was cut short under it, or that lost its claim,
    // is closed here, where no exit callback holds it any more, and the
    // segment is tried again.
    if (shared->exit_clock && (shared->exit_clock->lost() || shared->exit_clock->withdrawn()))
      shared->exit_clock.reset();
    // Success clears the stored status; a truncated segment is recorded as a loss, and any other
    // error is stored as the status text.
    if (!shared->exit_clock) {
      auto clock = ExitClock::open(exit_clock_segment_name());
      if (clock) {
        shared->exit_clock = std::make_unique<ExitClock>(std::move(*clock));
        shared->exit_clock_status.lock()->clear();
      } else if (clock.error() == kExitClockTruncated) {
        shared->note_exit_clock_loss(std::move(clock).error());
      } else {
        *shared->exit_clock_status.lock() = std::move(clock).error();
      }
    }
    if (shared->exit_clock) {
      // Stamping the exit rate can itself find the segment lost, in which case the clock is
      // dropped and a truncation recorded.
      shared->exit_clock->stamp(shape.rate);
      if (shared->exit_clock->lost()) {
        shared->exit_clock.reset();
        shared->note_exit_clock_loss(std::string(kExitClockTruncated));
      }
    }
  }

  // 6. Prepare the exit device.
  const std::uint64_t exit_internal = internal_of(shape.rate);
  const std::uint64_t per_partition =
      exit_internal == 0 ? 0 : config.partition * shape.rate / exit_internal;
  ca::StreamRequest req;
  req.channels = 2;
  req.rate = shape.rate;
  req.buffer_frames = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(per_partition, 1, kU32Max));
  req.keep_rate = false;
  auto prepared = ca::prepare(dev, config.output_device, true, req);
  if (!prepared) return Err(std::move(prepared).error());
  // The device may grant a buffer other than the one requested; the granted size drives every
  // later shape.
  shape.io_buffer = prepared->buffer_frames;

  // 7. Render capacity.
  {
    const std::uint64_t r = std::max<std::uint64_t>(1, entry.internal_rate() / entry.hz());
    const std::uint64_t chain_exit = er->converts_family ? entry.internal_rate() : shape.rate;
    const std::uint64_t q = chain_exit / entry.hz();
    const std::uint64_t b = shape.io_buffer;
    // Capacity covers the partition, the granted buffer and the requested buffer, and, for
    // conversion or when q exceeds the buffer, the entry block times q, matching the x that
    // upstream_shape computes.
    std::uint64_t cap = std::max({config.partition, b, std::max<std::uint64_t>(1, per_partition)});
    if (config.partition >= r && (er->converts_family || q > b)) cap = std::max(cap, config.partition / r * q);
    shape.render_capacity = cap;
  }

  // 8. Output stage.
  auto output = rt::OutputStage::build(shape.output, shape.rate, shape.render_capacity);
  if (!output) return Err(IoError::prepare_failed(std::move(output).error()));

  // 9. Sigma-delta modulator.
  std::optional<rt::SdmStage> sdm;
  if (config.sdm) {
    auto b = design_sdm(*config.sdm, entry, shape.rate, shape.render_capacity);
    if (!b) return Err(std::move(b).error());
    shape.sdm = b->info;
    sdm.emplace(std::move(b->stage));
  }

  // 10. The first upstream.
  auto built = build_upstream(config, entry, std::move(graph), shared, shape);
  if (!built) return Err(std::move(built).error());

  // 11. Session rings and flags.
  auto [new_tx, new_rx] = owned_ring<Upstream>(kNewUpstreamRing);
  auto [ret_tx, ret_rx] = owned_ring<Upstream>(kRetiredUpstreamRing);
  session->new_upstreams = std::move(new_tx);
  session->retired_upstreams = std::move(ret_rx);

  // 12. The exit callback starts with the built upstream.
  ExitRender::Parts parts{shared,
                          session->release_request,
                          session->released,
                          std::move(new_rx),
                          std::move(ret_tx),
                          std::move(built->upstream),
                          std::move(*output),
                          std::move(sdm),
                          shape.render_capacity,
                          shape.rate,
                          virtual_exit ? nullptr : shared->exit_clock.get()};
  // The render starts with the built upstream; later upstreams arrive through the new-upstream
  // ring and old ones return through the retired ring.
  auto render = std::make_shared<ExitRender>(std::move(parts));
  std::weak_ptr<Shared> weak = shared;
  Flag exit_quiet = session->exit_quiet;
  // Same pattern as the entry handler, keyed to the session's exit quiet flag and reporting an
  // exit fault.
  auto fault = std::make_shared<const std::function<void()>>([weak, exit_quiet] {
    if (exit_quiet->load(std::memory_order_acquire)) return;
    if (auto s = weak.lock()) {
      s->report_fault(fault_code(FaultReason::ExitFault));
      s->wake.unpark();
    }
  });
  // The entry stream goes into the session first so that a failure below
  // drops it before the exit stream.
  session->entry_stream = std::move(built->report.stream);
  session->entry_quiet = built->report.quiet;
  // The render is shared into the callback, which calls it with each output buffer.
  auto exit_stream = prepared->output([render](std::span<float> b) { (*render)(b); }, fault);
  if (!exit_stream) return Err(std::move(exit_stream).error());
  session->exit_stream.emplace(std::move(*exit_stream));

  // 13-15. Exit first, then the entry.
  if (auto p = session->exit_stream->play(); !p) return Err(std::move(p).error());
  if (pause) platform::clock::sleep_for(std::chrono::milliseconds(300));
  if (auto p = session->entry_stream->play(); !p) return Err(std::move(p).error());

  // 16. The report.
  session->info = session_info(shape, config.precision, config.convert_pcm_family, built->report);
  session->info.partition = config.partition;
  OpenedSession out{std::move(session), std::move(built->ports)};
  return out;
}

}  // namespace mirel::io
