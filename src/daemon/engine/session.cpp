// The description of a running session, derived from its report so that two
// descriptions of the same session are the same JSON.
#include <string>

#include "daemon/engine/engine.hpp"

namespace mirel::daemon::engine {

namespace {

// Equal rates, or a zero on either side, read as transparent, which also keeps exit_factor from
// dividing by zero. Example: internal 384000 and exit 96000 give decimate.
proto::ExitDirection direction(const rt::ChainReport& c) noexcept {
  if (c.exit_rate == c.internal_rate || c.exit_rate == 0 || c.internal_rate == 0) return proto::ExitDirection::transparent;
  return c.exit_rate < c.internal_rate ? proto::ExitDirection::decimate : proto::ExitDirection::upsample;
}

std::uint64_t exit_factor(const rt::ChainReport& c) noexcept {
  switch (direction(c)) {
    case proto::ExitDirection::decimate:
      // Integer division: 384000 / 96000 gives 4, and a non-integer ratio is truncated.
      return c.internal_rate / c.exit_rate;
    case proto::ExitDirection::upsample:
      return c.exit_rate / c.internal_rate;
    case proto::ExitDirection::transparent:
      break;
  }
  return 1;
}

proto::FamilyConversionApplied conversion(const io::FamilyConversionInfo& f) {
  // The conversion's latency is narrowed to 32 bits for the reply.
  return {f.from_rate, f.to_rate, f.up, f.down, f.taps_per_phase, static_cast<std::uint32_t>(f.latency_frames)};
}

// Float32 and any value outside the listed cases share the return after the switch.
std::string depth_name(rt::OutputDepth d) {
  switch (d) {
    case rt::OutputDepth::Int24:
      return "int24";
    case rt::OutputDepth::Int32:
      return "int32";
    case rt::OutputDepth::Float32:
      break;
  }
  return "float32";
}

// Auto and any unlisted value read as "auto".
std::string headroom_name(rt::Headroom h) {
  switch (h) {
    case rt::Headroom::Off:
      return "off";
    case rt::Headroom::Detect:
      return "detect";
    case rt::Headroom::Auto:
      break;
  }
  return "auto";
}

}  // namespace

// Copies the session report into the reply type, deriving exit direction and factor from the chain
// report; protection comes from the passthrough's shared state, not from the stored settings.
proto::Session Engine::session_dto(const io::SessionInfo& info, bool protection) {
  proto::Session s;
  s.input_device = info.input_device;
  s.output_device = info.output_device;
  s.rate_hz = info.entry_rate;
  s.exit_rate_hz = info.exit_rate;
  s.block_frames = info.exit_block_frames;
  s.partition = static_cast<std::uint32_t>(info.partition);
  s.precision = std::string(policy::precision_name(info.precision));

  const rt::ChainReport& c = info.chain;
  proto::Chain& ch = s.chain;
  ch.base_rate_hz = c.input_rate;
  ch.internal_rate_hz = c.internal_rate;
  ch.exit_rate_hz = c.exit_rate;
  ch.factor = c.entry_ratio;
  ch.resampler_taps = c.entry_taps;
  ch.resampler_latency_frames = c.entry_latency;
  ch.exit_direction = direction(c);
  ch.exit_factor = exit_factor(c);
  ch.exit_taps = c.exit_taps;
  ch.exit_latency_frames = c.exit_latency;
  ch.node_latency_frames = c.section_latency;
  ch.node_tail_frames = c.section_tail;
  ch.latency_base_frames = c.latency_input_frames;
  ch.latency_ns = c.latency_ns;
  ch.blocked_by = c.first_non_lti;  // "single_stage" is its absence
  ch.fusion.enabled = true;         // every session chain is built with fusion on
  ch.fusion.nodes_before = c.fusion.nodes_before;
  ch.fusion.nodes_after = c.fusion.nodes_after;
  ch.fusion.folded_runs = c.fusion.folded_runs;
  ch.fusion.folded_taps = c.fusion.folded_taps;
  if (c.fusion.stop) ch.fusion.skipped = proto::fusion_skipped_text(*c.fusion.stop);
  ch.stacking = {c.stacking.nodes_before, c.stacking.nodes_after, c.stacking.stacked_runs,
                 c.stacking.stacked_sections};

  const dsp::ResampleDesign& d = info.resample.design;
  proto::Resample& r = s.resample;
  // The pass and stop edges are resolved against the chain's input rate, and their specs are kept
  // next to the resolved values.
  r.pass_hz = d.pass_hz.resolve(c.input_rate);
  r.pass_spec = d.pass_hz;
  if (d.stop_hz) {
    r.stop_hz = d.stop_hz->resolve(c.input_rate);
    r.stop_spec = d.stop_hz;
  }
  r.shape = d.shape;
  r.stopband_db = d.stopband_db;
  r.window = d.window;
  r.phase = d.phase;
  r.taps = d.taps;
  r.is_default = d.is_default();
  if (info.resample.origin) {
    r.saved = info.resample.origin->saved;
    r.saved_name = info.resample.origin->saved_name;
  }
  // A design from the selection, not the built-in fallback.
  r.matched = !info.resample.builtin_default;

  const rt::LatencyBudget& b = info.budget;
  s.budget = {b.entry_ns, b.handover_ns, b.upsampler_ns, b.nodes_ns, b.decimator_ns, b.output_ns};

  const rt::OutputStageSettings& o = info.output;
  proto::OutputStage& os = s.output_stage;
  os.depth = depth_name(o.depth);
  // Any dither other than Tpdf reads as "off".
  os.dither = o.dither == rt::OutputDither::Tpdf ? "tpdf" : "off";
  // The protection flag turns the limiter on whatever headroom was asked.
  const bool reads_auto = o.headroom == rt::Headroom::Auto || protection;
  os.headroom = reads_auto ? "auto" : headroom_name(o.headroom);
  os.limiter = protection;
  // A ceiling is reported only when headroom is active, or as a fixed -1.0 when headroom is off
  // but protection forces the limiter; otherwise it stays at its default.
  if (o.headroom != rt::Headroom::Off) {
    os.ceiling_dbtp = o.ceiling_dbtp;
  } else if (protection) {
    os.ceiling_dbtp = -1.0;
  }
  os.release_ms = o.release_ms;
  // True when the limiter may act or TPDF noise is added, the two settings that change samples.
  os.alters_signal = reads_auto || o.dither == rt::OutputDither::Tpdf;

  s.exclusive_output = info.exclusive;
  s.convert_pcm_family = info.convert_pcm_family;
  // With sigma-delta the family conversion is nested under it, otherwise it goes at the top level,
  // so one reply never carries both.
  if (info.sdm) {
    proto::SdmApplied sdm;
    sdm.order = info.sdm->order;
    sdm.obg = info.sdm->obg;
    sdm.rate_index = info.sdm->rate_index;
    sdm.attenuation_db = info.sdm->attenuation_db;
    sdm.convert_family = info.sdm->convert_family;
    if (info.family_conversion) sdm.family_conversion = conversion(*info.family_conversion);
    s.sdm = sdm;
  } else if (info.family_conversion) {
    s.family_conversion = conversion(*info.family_conversion);
  }

  // A poisoned graph lock leaves the graph description at its default instead of failing the
  // reply.
  auto g = live->lock();
  if (!g.poisoned()) s.graph = g->describe();
  return s;
}

}  // namespace mirel::daemon::engine
