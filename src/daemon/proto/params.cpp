/*
 * Reads the control protocol's parameter records and writes the sigma-delta request back out. Each
 * reader fills a record that starts with its declared defaults, passing read_record the record's
 * type name and one binding per member, marked required or optional. finish_record then yields
 * either the filled record or the failure. The read_into overloads at the end let one record be a
 * member of another, so StartParams reads its output stage, sigma-delta request and resample
 * choice through the same machinery. The sigma-delta request can also be read from stored text and
 * written back in a fixed key order.
 */
#include "daemon/proto/params.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "dsp/resample_design_json.hpp"

namespace mirel::daemon::proto {

using policy::optional;
using policy::read_record;
using policy::required;

// Every member is optional, so an empty object or array yields the defaults from the header, e.g.
// depth "float32" and release_ms 200.
Result<OutputStageParams, ReadError> OutputStageParams::read(const Json& v) {
  OutputStageParams p;
  auto ok = read_record(v, "struct OutputStageParams",
                        {optional("depth", p.depth), optional("dither", p.dither),
                         optional("headroom", p.headroom), optional("ceiling_dbtp", p.ceiling_dbtp),
                         optional("release_ms", p.release_ms)});
  return policy::finish_record(std::move(ok), std::move(p));
}

// order and rate are required: {"rate": "dsd128"} fails because order is missing, while obg and
// convert_family stay none when absent.
Result<SdmParams, ReadError> SdmParams::read(const Json& v) {
  SdmParams p;
  auto ok = read_record(v, "struct SdmParams",
                        {required("order", p.order), optional("obg", p.obg), required("rate", p.rate),
                         optional("convert_family", p.convert_family)});
  return policy::finish_record(std::move(ok), std::move(p));
}

// Unlike read, this parses the text itself with duplicate keys refused and every position
// recorded, then hands the parsed value to read; the parsed document is not needed beyond that.
Result<SdmParams, std::string> SdmParams::read_text(std::string_view json_text) {
  return policy::read_text<SdmParams>(
      json_text, policy::ParseOptions{policy::DuplicateKeys::refuse, policy::Positions::all},
      [](const Json& v, const policy::Document&) { return SdmParams::read(v); });
}

// Both optionals are always written, as null when none, so the stored object always has exactly
// four keys.
policy::OrderedJson write_sdm_params(const SdmParams& p) {
  policy::OrderedJson o = policy::OrderedJson::object();
  o["order"] = p.order;
  o["obg"] = p.obg ? policy::OrderedJson(*p.obg) : policy::OrderedJson(nullptr);
  o["rate"] = p.rate;
  o["convert_family"] = p.convert_family ? policy::OrderedJson(*p.convert_family) : policy::OrderedJson(nullptr);
  return o;
}

// A failure of the compact writer is passed through as this function's error text.
Result<std::string, std::string> write_sdm_params_text(const SdmParams& p) {
  return policy::write_compact(write_sdm_params(p));
}

// The forms are tried in a fixed order: a string is a name, an array of only strings is a list of
// names, and anything else goes to the design reader. An empty array counts as all strings and
// gives an empty list of names. ["a", 3] is not all strings, so it is offered to the design
// reader.
Result<ResampleChoice, ReadError> ResampleChoice::read(const Json& v) {
  if (v.is_string()) return ResampleChoice{v.get<std::string>()};
  if (v.is_array()) {
    // All elements are checked before any is copied, so a mixed array never leaves a partly built
    // list of names.
    bool all_strings = true;
    for (const Json& e : v) all_strings = all_strings && e.is_string();
    if (all_strings) {
      Names names;
      names.reserve(v.size());
      for (const Json& e : v) names.push_back(e.get<std::string>());
      return ResampleChoice{std::move(names)};
    }
  }
  auto design = dsp::read_resample_design(v);
  if (design) return ResampleChoice{std::move(design).value()};
  // The design reader's own failure is dropped, and the error points at the whole value.
  return Err(ReadError{std::string(kResampleChoiceMismatch), &v, false});
}

Result<StartParams, ReadError> StartParams::read(const Json& v) {
  StartParams p;
  // Nested records and the optional graph are read by their own readers through the bindings; a
  // member absent from the input keeps its default from the header.
  auto ok = read_record(
      v, "struct StartParams",
      {optional("input", p.input), optional("output", p.output), optional("rate_hz", p.rate_hz),
       optional("exit_rate_hz", p.exit_rate_hz), optional("sdm", p.sdm),
       optional("convert_pcm_family", p.convert_pcm_family), optional("partition", p.partition),
       optional("precision", p.precision), optional("ring_ms", p.ring_ms),
       optional("follow_input_rate", p.follow_input_rate), optional("exclusive_output", p.exclusive_output),
       optional("output_stage", p.output_stage), optional("resample", p.resample), optional("graph", p.graph)});
  return policy::finish_record(std::move(ok), std::move(p));
}

Result<SetParam, ReadError> SetParam::read(const Json& v) {
  SetParam p;
  // Both members are required, so {"id": 3} alone fails.
  auto ok = read_record(v, "struct SetParam", {required("id", p.id), required("value", p.value)});
  return policy::finish_record(std::move(ok), std::move(p));
}

Result<MeasurePlay, ReadError> MeasurePlay::read(const Json& v) {
  MeasurePlay p;
  // An absent through_graph leaves the default false.
  auto ok = read_record(v, "struct MeasurePlay", {optional("through_graph", p.through_graph)});
  return policy::finish_record(std::move(ok), std::move(p));
}

Result<Subscribe, ReadError> Subscribe::read(const Json& v) {
  Subscribe p;
  // A non-object value, such as an array, is read in member order. soundstage_3d has no position
  // there, so it can only be given by name.
  if (!v.is_object()) {
    // The positional form knows the four members only.
    auto ok = read_record(v, "struct Subscribe",
                          {optional("hz", p.hz), optional("spectrum", p.spectrum),
                           optional("soundstage", p.soundstage), optional("soundstage_slots", p.soundstage_slots)});
    return policy::finish_record(std::move(ok), std::move(p));
  }
  // Both names fill one member; members are visited in byte order, so the
  // second of the pair to arrive is the duplicate.
  bool seen = false;
  // Captures p and seen by reference, and both outlive the read_record call below. The same
  // callable is bound to both names, so seen catches the pair.
  auto soundstage = [&](const Json& e) -> Result<void, ReadError> {
    if (seen) return Err(policy::duplicate_field("soundstage", &e));
    seen = true;
    return policy::read_into(e, p.soundstage);
  };
  auto ok = read_record(v, "struct Subscribe",
                        {optional("hz", p.hz), optional("spectrum", p.spectrum), optional("soundstage", soundstage),
                         optional("soundstage_3d", soundstage), optional("soundstage_slots", p.soundstage_slots)});
  return policy::finish_record(std::move(ok), std::move(p));
}

// Each of these delegates to policy::read_into_record with the record itself, so a nested record
// is read by the same rules as a top-level one.
Result<void, ReadError> read_into(const Json& v, OutputStageParams& out) { return policy::read_into_record(v, out); }

Result<void, ReadError> read_into(const Json& v, SdmParams& out) { return policy::read_into_record(v, out); }

Result<void, ReadError> read_into(const Json& v, ResampleChoice& out) { return policy::read_into_record(v, out); }

}  // namespace mirel::daemon::proto
