/*
 * Turns the protocol's result records into JSON values for replies. Each to_json builds an object
 * one member at a time and calls the writers of nested records, so one call on a Session also
 * writes its chain, resample design, budget, output stage, sigma-delta and family conversion
 * records. Optional members are either left out or written as null, as each record's comment says,
 * and doubles pass through json_number. A few members are worked out at write time rather than
 * stored: the budget total and overrun, a device's listed rates, and the DSD rate name and
 * frequency.
 */
#include "daemon/proto/reply.hpp"

#include <array>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "dsp/resample_design_json.hpp"

namespace mirel::daemon::proto {

using policy::json_number;

namespace {

// A list of records, each written by its to_json.
template <class T>
Json array_of(const std::vector<T>& items) {
  // Starts from an explicit array, so an empty list is written as [] rather than null.
  Json out = Json::array();
  for (const T& item : items) out.push_back(to_json(item));
  return out;
}

// A record that may be absent: its JSON, or null.
template <class T>
Json or_null(const std::optional<T>& item) {
  // Used for members that must be present even when empty, unlike the members that are left out
  // when absent.
  return item ? to_json(*item) : Json(nullptr);
}

// Kept in ascending order, so known_rates returns its rates in order without sorting.
constexpr std::array<std::uint32_t, 12> kListedRates{44100,  48000,  88200,  96000,   176400,  192000,
                                                      352800, 384000, 705600, 768000, 1411200, 1536000};

// Indexed by SdmApplied::rate_index; its size sets the valid index range for both dsd_rate_name
// and dsd_rate_hz.
constexpr std::array<std::string_view, 8> kDsdNames{"dsd64",     "dsd128",     "dsd256",     "dsd512",
                                                     "dsd64fs48", "dsd128fs48", "dsd256fs48", "dsd512fs48"};

}  // namespace

// Builds the text stored in Fusion::skipped. The first three kinds name the node that stopped
// folding; the last two describe the folded chain as a whole.
std::string fusion_skipped_text(const rt::FusionStop& stop) {
  switch (stop.kind) {
    case rt::FusionStopKind::NotLti:
      return std::string(stop.node) + " is not linear and time invariant";
    case rt::FusionStopKind::NoKernel:
      return std::string(stop.node) + " does not offer fixed coefficients";
    case rt::FusionStopKind::Latency:
      return std::string(stop.node) + " carries latency";
    // For example, a stop with taps 70000 reads "folding would take 70000 taps, past the limit of
    // " followed by kMaxFusedTaps.
    case rt::FusionStopKind::TooLong:
      return "folding would take " + std::to_string(stop.taps) + " taps, past the limit of " +
             std::to_string(rt::kMaxFusedTaps);
    case rt::FusionStopKind::NoConvolver:
      return "the folded chain could not be built at zero latency";
  }
  // Reached only for a kind value outside the listed enumerators, and gives an empty text.
  return {};
}

std::string_view dsd_rate_name(std::uint8_t index) noexcept {
  // An index of 8 or more gives an empty view, which to_json(SdmApplied) writes as an empty
  // string.
  return index < kDsdNames.size() ? kDsdNames[index] : std::string_view{};
}

std::uint32_t dsd_rate_hz(std::uint8_t index) noexcept {
  // Returns 0 for an index with no name, matching dsd_rate_name's empty result.
  if (index >= kDsdNames.size()) return 0;
  // The index modulo 4 doubles the base rate up to three times. For example, index 5 takes the
  // second base, 3072000, and shifts it by 1 to get 6144000; index 3 shifts 2822400 by 3 to get
  // 22579200.
  const std::uint32_t base = index < 4 ? 2822400u : 3072000u;
  return base << (index % 4);
}

std::vector<std::uint32_t> known_rates(std::uint32_t min_hz, std::uint32_t max_hz) {
  std::vector<std::uint32_t> out;
  // Both bounds are inclusive. For example, min 44100 and max 96000 keep 44100, 48000, 88200 and
  // 96000. A min above max keeps nothing, so the list is empty.
  for (std::uint32_t r : kListedRates) {
    if (r >= min_hz && r <= max_hz) out.push_back(r);
  }
  return out;
}

Json to_json(const Fusion& f) {
  Json o = Json::object();
  o["enabled"] = f.enabled;
  o["nodes_before"] = f.nodes_before;
  o["nodes_after"] = f.nodes_after;
  o["folded_runs"] = f.folded_runs;
  o["folded_taps"] = f.folded_taps;
  // The key is left out, not set to null, when the optional is empty.
  if (f.skipped) o["skipped"] = *f.skipped;
  return o;
}

Json to_json(const Stacking& s) {
  Json o = Json::object();
  o["nodes_before"] = s.nodes_before;
  o["nodes_after"] = s.nodes_after;
  o["stacked_runs"] = s.stacked_runs;
  o["stacked_sections"] = s.stacked_sections;
  return o;
}

Json to_json(const Chain& c) {
  static constexpr std::array<std::string_view, 3> kDirections{"transparent", "decimate", "upsample"};
  Json o = Json::object();
  o["base_rate_hz"] = c.base_rate_hz;
  o["internal_rate_hz"] = c.internal_rate_hz;
  o["exit_rate_hz"] = c.exit_rate_hz;
  o["factor"] = c.factor;
  o["resampler_taps"] = c.resampler_taps;
  o["resampler_latency_frames"] = c.resampler_latency_frames;
  // Indexes the array by the enumerator's value, so the array must keep ExitDirection's order:
  // transparent, decimate, upsample.
  o["exit_direction"] = std::string(kDirections[static_cast<std::size_t>(c.exit_direction)]);
  o["exit_factor"] = c.exit_factor;
  o["exit_taps"] = c.exit_taps;
  o["exit_latency_frames"] = c.exit_latency_frames;
  o["node_latency_frames"] = c.node_latency_frames;
  o["node_tail_frames"] = c.node_tail_frames;
  o["latency_base_frames"] = c.latency_base_frames;
  o["latency_ns"] = c.latency_ns;
  // Both members come from blocked_by: a chain with no blocking node reports single_stage true and
  // leaves blocked_by out.
  o["single_stage"] = !c.blocked_by.has_value();
  if (c.blocked_by) o["blocked_by"] = *c.blocked_by;
  o["fusion"] = to_json(c.fusion);
  o["stacking"] = to_json(c.stacking);
  return o;
}

Json to_json(const Resample& r) {
  // The design's own writer gives the frequency, shape, window and phase
  // forms, so a reply describes a design exactly as a design file does.
  dsp::ResampleDesign d;
  d.pass_hz = r.pass_spec;
  d.stop_hz = r.stop_spec;
  d.shape = r.shape;
  d.window = r.window;
  d.phase = r.phase;
  // The stop_hz and shape members are read from this design only when the record holds them, so an
  // absent stop or shape is never looked up in it.
  const Json design = dsp::resample_design_to_json(d);

  Json o = Json::object();
  // pass_hz is the resolved frequency as a number, while pass_spec keeps the form the design was
  // given in, as the design writer renders it.
  o["pass_hz"] = json_number(r.pass_hz);
  o["pass_spec"] = design.at("pass_hz");
  if (r.stop_hz) o["stop_hz"] = json_number(*r.stop_hz);
  if (r.stop_spec) o["stop_spec"] = design.at("stop_hz");
  if (r.shape) o["shape"] = design.at("shape");
  o["stopband_db"] = json_number(r.stopband_db);
  o["window"] = design.at("window");
  o["phase"] = design.at("phase");
  const auto* fixed = std::get_if<dsp::TapsChoice::Fixed>(&r.taps.form);
  // The tap count is written as a string in both cases, so a fixed 255 comes out as "255", never
  // as the number 255.
  o["taps"] = fixed ? std::to_string(fixed->taps) : std::string("auto");
  o["is_default"] = r.is_default;
  if (r.saved) o["saved"] = *r.saved;
  if (r.saved_name) o["saved_name"] = *r.saved_name;
  o["matched"] = r.matched;
  return o;
}

Json to_json(const Budget& b) {
  // Saturating sum: the six figures are durations that cannot wrap in
  // practice, but a reply must never show a small total for a huge one.
  std::uint64_t total = 0;
  for (std::uint64_t x : {b.entry_ns, b.ipc_ns, b.upsampler_ns, b.nodes_ns, b.decimator_ns, b.dac_ns}) {
    // Clamps instead of wrapping: if total is UINT64_MAX minus 5 and x is 10, x exceeds the room
    // left and total becomes UINT64_MAX.
    total = x > UINT64_MAX - total ? UINT64_MAX : total + x;
  }
  Json o = Json::object();
  o["entry_ns"] = b.entry_ns;
  o["ipc_ns"] = b.ipc_ns;
  o["upsampler_ns"] = b.upsampler_ns;
  o["nodes_ns"] = b.nodes_ns;
  o["decimator_ns"] = b.decimator_ns;
  o["dac_ns"] = b.dac_ns;
  o["total_ns"] = total;
  // A total exactly at the budget gives overrun 0 and within_budget true. With the defaults only
  // ipc_ns and dac_ns are set, 2000000 in all, so overrun is 0 and the total is within budget.
  o["overrun_ns"] = total >= kLatencyBudgetNs ? total - kLatencyBudgetNs : 0;
  o["within_budget"] = total <= kLatencyBudgetNs;
  return o;
}

Json to_json(const OutputStage& s) {
  Json o = Json::object();
  o["depth"] = s.depth;
  o["dither"] = s.dither;
  o["headroom"] = s.headroom;
  o["limiter"] = s.limiter;
  if (s.ceiling_dbtp) o["ceiling_dbtp"] = json_number(*s.ceiling_dbtp);
  o["release_ms"] = json_number(s.release_ms);
  o["alters_signal"] = s.alters_signal;
  return o;
}

Json to_json(const FamilyConversionApplied& f) {
  Json o = Json::object();
  o["from_hz"] = f.from_hz;
  o["to_hz"] = f.to_hz;
  o["up"] = f.up;
  o["down"] = f.down;
  o["taps_per_phase"] = f.taps_per_phase;
  o["latency_frames"] = f.latency_frames;
  return o;
}

Json to_json(const SdmApplied& s) {
  Json o = Json::object();
  o["order"] = s.order;
  o["obg"] = json_number(s.obg);
  // Both members come from the same index, so an index past 7 writes an empty rate name with
  // dsd_hz 0.
  o["rate"] = std::string(dsd_rate_name(s.rate_index));
  o["dsd_hz"] = dsd_rate_hz(s.rate_index);
  o["attenuation_db"] = json_number(s.attenuation_db);
  o["convert_family"] = s.convert_family;
  o["family_conversion"] = or_null(s.family_conversion);
  return o;
}

Json to_json(const Session& s) {
  Json o = Json::object();
  o["input_device"] = s.input_device;
  o["output_device"] = s.output_device;
  o["rate_hz"] = s.rate_hz;
  o["exit_rate_hz"] = s.exit_rate_hz;
  o["block_frames"] = s.block_frames;
  o["partition"] = s.partition;
  o["precision"] = s.precision;
  o["chain"] = to_json(s.chain);
  o["resample"] = to_json(s.resample);
  o["budget"] = to_json(s.budget);
  o["output_stage"] = to_json(s.output_stage);
  o["exclusive_output"] = s.exclusive_output;
  o["sdm"] = or_null(s.sdm);
  o["convert_pcm_family"] = s.convert_pcm_family;
  o["family_conversion"] = or_null(s.family_conversion);
  // The node list is written by the graph module's own writer, not by a to_json here.
  o["graph"] = graph::write_summaries(s.graph);
  return o;
}

Json to_json(const Device& d) {
  Json o = Json::object();
  o["name"] = d.name;
  o["is_default"] = d.is_default;
  o["channels"] = d.channels;
  o["min_hz"] = d.min_hz;
  o["max_hz"] = d.max_hz;
  // Derived from the device's range each time the device is written, not stored in the record.
  o["known_rates"] = known_rates(d.min_hz, d.max_hz);
  // Written as null rather than left out when the rate could not be read.
  o["current_hz"] = d.current_hz ? Json(*d.current_hz) : Json(nullptr);
  return o;
}

Json to_json(const DeviceList& l) {
  Json o = Json::object();
  o["inputs"] = array_of(l.inputs);
  o["outputs"] = array_of(l.outputs);
  o["default_input"] = l.default_input;
  return o;
}

Json to_json(const ParamInfo& p) {
  Json o = Json::object();
  o["id"] = p.id;
  if (p.node) o["node"] = *p.node;
  if (p.kind) o["kind"] = *p.kind;
  o["name"] = p.name;
  o["default"] = json_number(p.default_value);
  o["min"] = json_number(p.min);
  o["max"] = json_number(p.max);
  // A stepped parameter gets no smoothing_ms member at all. For a smoothed one, the float is
  // widened to double before going through json_number.
  o["smoothing"] = p.smoothing == Smoothing::smoothed ? "smoothed" : "stepped";
  if (p.smoothing == Smoothing::smoothed) o["smoothing_ms"] = json_number(static_cast<double>(p.smoothing_ms));
  return o;
}

Json to_json(const ParamList& l) {
  Json o = Json::object();
  o["params"] = array_of(l.params);
  return o;
}

Json to_json(const RoomSweep& r) {
  Json o = Json::object();
  o["kind"] = r.kind;
  o["rate_hz"] = r.rate_hz;
  o["f_start_hz"] = json_number(r.f_start_hz);
  o["f_end_hz"] = json_number(r.f_end_hz);
  o["sweep_s"] = json_number(r.sweep_s);
  o["fade_ms"] = json_number(r.fade_ms);
  o["pre_ms"] = json_number(r.pre_ms);
  o["tail_ms"] = json_number(r.tail_ms);
  o["level_dbfs"] = json_number(r.level_dbfs);
  o["channels"] = r.channels;
  return o;
}

Json to_json(const MeasureState& m) {
  Json o = Json::object();
  o["playing"] = m.playing;
  o["completed"] = m.completed;
  o["aborted"] = m.aborted;
  o["through_graph"] = m.through_graph;
  return o;
}

Json to_json(const WorkspaceStatus& w) {
  Json o = Json::object();
  o["root"] = w.root;
  if (w.error) o["error"] = *w.error;
  o["restored"] = w.restored;
  return o;
}

// Overloads for the status reply, where a missing session or workspace is written as null.
Json to_json(const std::optional<Session>& s) { return or_null(s); }
Json to_json(const std::optional<WorkspaceStatus>& w) { return or_null(w); }

}  // namespace mirel::daemon::proto
