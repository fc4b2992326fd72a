// Parameter records of the control protocol that the graph model and the
// engine share: the start parameters with their nested output stage,
// sigma-delta request and resample choice, and the small records of the
// live-parameter, measurement and telemetry methods.
//
// Readers take a JSON value (an object keyed by member name, or an array in
// member order), check only types, and fail with the reader's one-line text;
// the engine decides later which values it can use. A key that a request
// repeats has already been reduced to its last value when the request was
// parsed, so it is never an error here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/graph/graph.hpp"
#include "dsp/resample_design.hpp"
#include "policy/jsonio.hpp"
#include "policy/result.hpp"

namespace mirel::daemon::proto {

using Json = policy::Json;
using policy::ReadError;
using graph::GraphSpec;

// Word-length output stage settings; the texts are mapped (and refused) by
// the engine, not here.
struct OutputStageParams {
  std::string depth = "float32";  // "int24", "int32", "float32"
  std::string dither = "off";     // "off", "tpdf"
  std::string headroom = "detect";  // "off", "detect", "auto"
  double ceiling_dbtp = -1.0;
  double release_ms = 200.0;

  static Result<OutputStageParams, ReadError> read(const Json& v);
  friend bool operator==(const OutputStageParams&, const OutputStageParams&) = default;
};

// A sigma-delta output request.
struct SdmParams {
  std::uint64_t order = 0;
  std::optional<double> obg;            // none: the engine uses 1.5
  std::string rate;                     // DSD rate name, e.g. "dsd128"
  std::optional<bool> convert_family;   // none: the engine takes true

  static Result<SdmParams, ReadError> read(const Json& v);
  // From stored text: the same rules; a key repeated anywhere in the text is
  // refused, and failures end with their place in the text.
  static Result<SdmParams, std::string> read_text(std::string_view json_text);
  friend bool operator==(const SdmParams&, const SdmParams&) = default;
};

// {"order", "obg", "rate", "convert_family"} in that order, absent optionals
// written as null (the form stored in the playback settings).
policy::OrderedJson write_sdm_params(const SdmParams& p);
Result<std::string, std::string> write_sdm_params_text(const SdmParams& p);

// Failure text of a "resample" value that is none of the three forms.
inline constexpr std::string_view kResampleChoiceMismatch =
    "data did not match any variant of untagged enum ResampleChoice";

// The "resample" parameter: a saved design's logical name, a list of them
// (only "engine.start" takes a list), or an inline design.
struct ResampleChoice {
  using Names = std::vector<std::string>;
  std::variant<std::string, Names, dsp::ResampleDesign> value{dsp::ResampleDesign{}};

  const std::string* name() const { return std::get_if<std::string>(&value); }
  const Names* names() const { return std::get_if<Names>(&value); }
  const dsp::ResampleDesign* design() const { return std::get_if<dsp::ResampleDesign>(&value); }

  // Tries the three forms in that order; when none reads, the one fixed
  // text whatever the inner failure was.
  static Result<ResampleChoice, ReadError> read(const Json& v);
  friend bool operator==(const ResampleChoice&, const ResampleChoice&) = default;
};

// The parameters of "engine.start"; every member has a default.
struct StartParams {
  std::string input = "Orvek Mirel";
  std::string output;  // empty: the system default output
  std::uint32_t rate_hz = 48000;
  std::optional<std::uint32_t> exit_rate_hz;
  std::optional<SdmParams> sdm;  // none: PCM through the output stage
  bool convert_pcm_family = true;
  std::uint32_t partition = 16384;
  std::string precision = "f64";
  float ring_ms = 40.0f;
  bool follow_input_rate = true;
  bool exclusive_output = false;
  OutputStageParams output_stage;
  ResampleChoice resample;
  std::optional<GraphSpec> graph;  // none: an empty graph

  static Result<StartParams, ReadError> read(const Json& v);
  friend bool operator==(const StartParams&, const StartParams&) = default;
};

// "engine.set_param".
struct SetParam {
  std::uint32_t id = 0;
  double value = 0.0;

  static Result<SetParam, ReadError> read(const Json& v);
  friend bool operator==(const SetParam&, const SetParam&) = default;
};

// "measure.play".
struct MeasurePlay {
  bool through_graph = false;

  static Result<MeasurePlay, ReadError> read(const Json& v);
  friend bool operator==(const MeasurePlay&, const MeasurePlay&) = default;
};

// "telemetry.subscribe". "soundstage_3d" is a second name of "soundstage";
// giving both is a duplicate. The array form has the four members only.
struct Subscribe {
  float hz = 20.0f;
  bool spectrum = false;
  bool soundstage = false;
  bool soundstage_slots = false;

  static Result<Subscribe, ReadError> read(const Json& v);
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};

// So that these records can be members of other records.
Result<void, ReadError> read_into(const Json& v, OutputStageParams& out);
Result<void, ReadError> read_into(const Json& v, SdmParams& out);
Result<void, ReadError> read_into(const Json& v, ResampleChoice& out);

}  // namespace mirel::daemon::proto
