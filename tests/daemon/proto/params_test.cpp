/*
 * Checks how request params are read into records. parse_params accepts a named object or a
 * positional array and turns any failure into a -32602 error whose data text names the fault.
 * read_params follows the router's path, including absent params. run compares each result with a
 * default record edited by the case, or compares the error text exactly. SdmParams additionally
 * has a stored-text reader and a writer whose output reads back to the same value.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/proto/params.hpp"
#include "daemon/proto/rpc.hpp"

namespace mirel::daemon::proto {
namespace {

// Parses with the project's document reader. Text that fails to parse records a failure and yields
// a null Json.
Json parse(const std::string& text) {
  auto doc = policy::Document::parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  return doc ? std::move(doc).value().take() : Json();
}

// Reads `params_text` the way the router does (absent params read as {}),
// giving the record or the exact data text of the -32602 error.
template <class T>
Result<T, std::string> read_params(const std::string& params_text) {
  // An empty text leaves params absent, as for a request without a "params" member.
  std::optional<Json> params;
  if (!params_text.empty()) params = parse(params_text);
  // The lambda lets one template serve every record type that has a static read.
  auto r = parse_params(params, [](const Json& v) { return T::read(v); });
  if (!r) {
    EXPECT_EQ(r.error().code, -32602);
    EXPECT_EQ(r.error().message, "Argument has the wrong shape, or is out of range");
    // Returning the data text lets cases compare exact wording. A missing data member yields "<no
    // data>", which no case expects.
    return Err(r.error().data ? r.error().data->template get<std::string>() : std::string("<no data>"));
  }
  return std::move(r).value();
}

template <class T>
struct Case {
  std::string params;                 // "" for an absent "params"
  std::function<void(T&)> expect;     // edits a default record into the expected one
  std::string error;                  // expected data text instead, when not empty
};

template <class T>
void run(const std::vector<Case<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto r = read_params<T>(c.params);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    // With a null expect the wanted record is the all-default one.
    T want{};
    if (c.expect) c.expect(want);
    // Records are compared as whole values with their own ==.
    EXPECT_TRUE(*r == want);
  }
}

TEST(StartParamsRead, DefaultsFormsAndRefusals) {
  using S = StartParams;
  dsp::ResampleDesign tight;
  tight.stopband_db = 140.0;
  // Absent params, {}, null and [] all read as the default record. Numbers for rate_hz must be
  // integers in u32: 48000.0, -1 and 2^32 are each refused.
  run<S>({
      {"", nullptr, ""},
      {"{}", nullptr, ""},
      {"null", nullptr, ""},
      {"[]", nullptr, ""},
      {R"({"ring_ms": 20, "rate_hz": 44100, "input": "X", "exit_rate_hz": null, "sdm": null})",
       [](S& s) {
         // 20 is stored as a float, and explicit nulls for exit_rate_hz and sdm read as absent.
         s.ring_ms = 20.0f;
         s.rate_hz = 44100;
         s.input = "X";
       },
       ""},
      {R"({"exit_rate_hz": 96000, "precision": "f32", "partition": 4096, "exclusive_output": true,
           "follow_input_rate": false, "convert_pcm_family": false, "output": "DAC"})",
       [](S& s) {
         s.exit_rate_hz = 96000;
         s.precision = "f32";
         s.partition = 4096;
         s.exclusive_output = true;
         s.follow_input_rate = false;
         s.convert_pcm_family = false;
         s.output = "DAC";
       },
       ""},
      // Positional form: fourteen members in order; trailing ones default.
      {R"(["In", "Out", 96000])",
       [](S& s) {
         s.input = "In";
         s.output = "Out";
         // Positional members follow the order of the unknown-field list, and trailing ones
         // default. A fifteenth element is too long, and a number where input belongs is refused
         // by type.
         s.rate_hz = 96000;
       },
       ""},
      // A repeated key keeps its last value.
      {R"({"rate_hz": 44100, "rate_hz": 88200})", [](S& s) { s.rate_hz = 88200; }, ""},
      // Values are not range-checked here; unknown texts pass to the engine.
      {R"({"output_stage": {"depth": "int16", "ceiling_dbtp": 3, "release_ms": 0}, "ring_ms": 0.5})",
       [](S& s) {
         // Texts and ranges are kept as given; a positive ceiling and a zero release both read.
         s.output_stage.depth = "int16";
         s.output_stage.ceiling_dbtp = 3.0;
         s.output_stage.release_ms = 0.0;
         s.ring_ms = 0.5f;
       },
       ""},
      // Any number reads: beyond single precision as infinite, which the
      // engine's own range check then refuses in its words.
      {R"({"ring_ms": 1e39})", [](S& s) { s.ring_ms = std::numeric_limits<float>::infinity(); }, ""},
      {R"({"ring_ms": -3.5e38})", [](S& s) { s.ring_ms = -std::numeric_limits<float>::infinity(); }, ""},
      {R"({"sdm": {"order": 5, "rate": "dsd128"}})", [](S& s) { s.sdm = SdmParams{5, {}, "dsd128", {}}; }, ""},
      {R"({"sdm": [7, 1.25, "dsd64", false]})", [](S& s) { s.sdm = SdmParams{7, 1.25, "dsd64", false}; }, ""},
      {R"({"resample": "warm"})", [](S& s) { s.resample.value = std::string("warm"); }, ""},
      {R"({"resample": ["a", "b"]})",
       [](S& s) { s.resample.value = ResampleChoice::Names{"a", "b"}; }, ""},
      {R"({"resample": {"stopband_db": 140}})", [&](S& s) { s.resample.value = tight; }, ""},
      {R"({"graph": {"spec_version": "0.1.0", "nodes": [{"type": "gain", "gain_db": -3}]}})",
       [](S& s) {
         // The expected graph's node is read through NodeSpec::read, the same path the params
         // reader takes.
         s.graph = graph::GraphSpec{graph::SpecVersion{"0.1.0"}, {}};
         s.graph->nodes.push_back(
             graph::NodeSpec::read(Json::parse(R"({"type":"gain","gain_db":-3})")).value());
       },
       ""},
      {R"({"rate_hz": 48000.0})", nullptr, "invalid type: floating point `48000.0`, expected u32"},
      {R"({"rate_hz": -1})", nullptr, "invalid value: integer `-1`, expected u32"},
      {R"({"partition": 4294967296})", nullptr, "invalid value: integer `4294967296`, expected u32"},
      {R"({"input": null})", nullptr, "invalid type: null, expected a string"},
      {R"({"tempo": 1, "limiter": 2})", nullptr,
       "unknown field `limiter`, expected one of `input`, `output`, `rate_hz`, `exit_rate_hz`, `sdm`, "
       "`convert_pcm_family`, `partition`, `precision`, `ring_ms`, `follow_input_rate`, `exclusive_output`, "
       "`output_stage`, `resample`, `graph`"},
      {R"({"output_stage": {"limiter": true}})", nullptr,
       "unknown field `limiter`, expected one of `depth`, `dither`, `headroom`, `ceiling_dbtp`, `release_ms`"},
      {R"({"output_stage": 3})", nullptr, "invalid type: integer `3`, expected struct OutputStageParams"},
      {R"({"sdm": {"rate": "dsd128"}})", nullptr, "missing field `order`"},
      {R"({"sdm": []})", nullptr, "invalid length 0, expected struct SdmParams with 4 elements"},
      {R"({"sdm": "dsd64"})", nullptr, "invalid type: string \"dsd64\", expected struct SdmParams"},
      {R"({"resample": 5})", nullptr, "data did not match any variant of untagged enum ResampleChoice"},
      {R"({"resample": ["a", 1]})", nullptr, "data did not match any variant of untagged enum ResampleChoice"},
      {R"({"resample": {"stopband": 140}})", nullptr,
       "data did not match any variant of untagged enum ResampleChoice"},
      {R"({"graph": {"spec_version": "0.1.0"}})", nullptr, "missing field `nodes`"},
      {R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15])", nullptr,
       "invalid type: integer `1`, expected a string"},
      {R"(["a","b",1,null,null,true,1,"f64",1,true,false,{},"x",null,0])", nullptr,
       "invalid length 15, expected fewer elements in array"},
      {R"("start")", nullptr, "invalid type: string \"start\", expected struct StartParams"},
  });
}

TEST(SmallParamsRead, SetParamMeasurePlaySubscribe) {
  // Both SetParam members are required, so absent params fail on the first missing field, id.
  run<SetParam>({
      {R"({"id": 16, "value": -3})", [](SetParam& p) { p = {16, -3.0}; }, ""},
      {R"([32, 0.5])", [](SetParam& p) { p = {32, 0.5}; }, ""},
      {R"({"id": 16})", nullptr, "missing field `value`"},
      {"", nullptr, "missing field `id`"},
      {R"([16])", nullptr, "invalid length 1, expected struct SetParam with 2 elements"},
      {R"({"id": 1, "value": "3"})", nullptr, "invalid type: string \"3\", expected f64"},
  });
  // through_graph must be a real boolean: 1 is refused, and a second positional element is too
  // many.
  run<MeasurePlay>({
      {"", nullptr, ""},
      {R"({"through_graph": true})", [](MeasurePlay& p) { p.through_graph = true; }, ""},
      {R"([true])", [](MeasurePlay& p) { p.through_graph = true; }, ""},
      {R"({"through_graph": 1})", nullptr, "invalid type: integer `1`, expected a boolean"},
      {R"([true, 1])", nullptr, "invalid length 2, expected fewer elements in array"},
  });
  // Every unknown Subscribe field gets this list in its error.
  const std::string five =
      "one of `hz`, `spectrum`, `soundstage`, `soundstage_3d`, `soundstage_slots`";
  run<Subscribe>({
      {"", nullptr, ""},
      {R"({"hz": 30, "spectrum": true})",
       [](Subscribe& s) {
         s.hz = 30.0f;
         s.spectrum = true;
       },
       ""},
      {R"({"soundstage_3d": true, "soundstage_slots": true})",
       [](Subscribe& s) { s.soundstage = s.soundstage_slots = true; }, ""},
      {R"([10, false, true])",
       [](Subscribe& s) {
         // Positionally, [10, false, true] fills hz, spectrum and soundstage.
         s.hz = 10.0f;
         s.soundstage = true;
       },
       ""},
      {R"({"soundstage": true, "soundstage_3d": false})", nullptr, "duplicate field `soundstage`"},
      {R"({"soundstage_3d": true, "soundstage": true})", nullptr, "duplicate field `soundstage`"},
      {R"({"levels": true})", nullptr, "unknown field `levels`, expected " + five},
      {R"([1, false, false, false, false])", nullptr, "invalid length 5, expected fewer elements in array"},
      {R"({"hz": "fast"})", nullptr, "invalid type: string \"fast\", expected f32"},
  });
}

TEST(SdmParamsText, ReadsStoredTextAndWritesDeclaredOrder) {
  // An explicit null for obg reads as absent.
  auto r = SdmParams::read_text(R"({"rate": "dsd256", "order": 7, "obg": null})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (SdmParams{7, {}, "dsd256", {}}));

  auto written = write_sdm_params_text(*r);
  ASSERT_TRUE(written.ok());
  // Members are written in declared order, not sorted, and absent ones are written as null.
  EXPECT_EQ(*written, R"({"order":7,"obg":null,"rate":"dsd256","convert_family":null})");
  auto full = write_sdm_params_text(SdmParams{5, 1.5, "dsd64fs48", true});
  EXPECT_EQ(*full, R"({"order":5,"obg":1.5,"rate":"dsd64fs48","convert_family":true})");
  // What is written reads back to the same request.
  EXPECT_EQ(*SdmParams::read_text(*full), (SdmParams{5, 1.5, "dsd64fs48", true}));

  // Stored text refuses a repeated key and says where a fault lies.
  auto dup = SdmParams::read_text(R"({"order": 5, "order": 6, "rate": "dsd64"})");
  ASSERT_FALSE(dup.ok());
  // Only the prefix is compared, since the stored-text message goes on to give a position.
  EXPECT_EQ(dup.error().rfind("duplicate field `order`", 0), 0u) << dup.error();
  auto missing = SdmParams::read_text(R"({"order": 5})");
  ASSERT_FALSE(missing.ok());
  // Column 12 is the closing brace of the 12-character text, where the missing rate is noticed.
  EXPECT_EQ(missing.error(), "missing field `rate` at line 1 column 12");
}

}  // namespace
}  // namespace mirel::daemon::proto
