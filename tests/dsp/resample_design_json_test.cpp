/*
 * Tests reading, writing and round-tripping a ResampleDesign through JSON in two forms. read_value
 * parses text into a Document and passes the parsed value to read_resample_design, so its failure
 * texts carry no position. parse_resample_design reads text directly, refuses repeated members and
 * ends its failures with " at line L column C". resample_design_to_json builds a value that writes
 * compactly with keys in byte order, while write_resample_design pretty-prints in declaration
 * order; an infinite depth in the value form and a NaN depth in the text form both come out as
 * null.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "dsp/resample_design_json.hpp"

using namespace mirel::dsp;
using mirel::policy::Document;
using mirel::policy::Json;

namespace {

// Reads `text` as a parsed value (no positions in the failure text).
std::string read_value(std::string_view text, ResampleDesign* out = nullptr) {
  // A parse failure is returned with a "(parse) " prefix, so it can never equal an expected reader
  // failure text or "ok".
  auto doc = Document::parse(text);
  if (!doc) return "(parse) " + doc.error();
  // Reading from the parsed value rather than the text is what keeps line and column out of the
  // failure texts compared below.
  auto r = read_resample_design(doc->value());
  if (!r) return r.error().text;
  // out is written only on success; on any failure the caller's design is left untouched.
  if (out) *out = *r;
  return "ok";
}

// Starts from the default design and applies one change; a captureless lambda converts to this
// function pointer, which lets expected values be built inline in the case tables.
ResampleDesign with(void (*f)(ResampleDesign&)) {
  ResampleDesign d;
  f(d);
  return d;
}

// The expected-variant list for window errors, in the order the reader reports it.
const std::string kWindows =
    "one of `kaiser`, `hann`, `hamming`, `blackman`, `blackman_harris`, `gaussian`";

}  // namespace

// Each accepted form is read and compared with its expected design, and is_default is checked too,
// since a form can spell out default values and still count as default.
TEST(ResampleDesignJson, ReadsTheAcceptedForms) {
  struct Case {
    const char* text;
    ResampleDesign expect;
    bool is_default;
  };
  // The cases show that explicit default values and null for stop_hz or shape still read as
  // default, and that an empty array is the positional form with every member left out. Unknown
  // keys inside nested maps ("note", "extra") are ignored, and tagged maps may list their members
  // in any order. An "auto" taps ignores a stray taps member. The positional array runs pass_hz,
  // stop_hz, shape, stopband_db, window, phase, taps, and the last case gives all seven.
  const Case cases[] = {
      {"{}", ResampleDesign{}, true},
      {R"({"pass_hz": 20000.0})", ResampleDesign{}, true},
      {R"({"stop_hz": null, "shape": null})", ResampleDesign{}, true},
      {"[]", ResampleDesign{}, true},
      {R"({"pass_hz": {"of_nyquist": 0.9, "plus_hz": 0, "note": "x"}})",
       with([](ResampleDesign& d) { d.pass_hz = FreqSpec::of_nyquist(0.9, 0); }), false},
      {R"({"stop_hz": [1, -1500]})",
       with([](ResampleDesign& d) { d.stop_hz = FreqSpec::of_nyquist(1, -1500); }), false},
      {R"({"taps": {"type": "fixed", "taps": 4095}})",
       with([](ResampleDesign& d) { d.taps = TapsChoice::fixed(4095); }), false},
      {R"({"taps": {"type": "fixed", "taps": 18446744073709551615}})",
       with([](ResampleDesign& d) { d.taps = TapsChoice::fixed(~std::uint64_t{0}); }), false},
      {R"({"taps": {"taps": 7, "type": "auto"}})", ResampleDesign{}, true},
      {R"({"taps": ["fixed", 64]})", with([](ResampleDesign& d) { d.taps = TapsChoice::fixed(64); }), false},
      {R"({"window": {"gaussian": null}, "phase": {"minimum": null}})",
       with([](ResampleDesign& d) {
         d.window = ResampleWindow::gaussian;
         d.phase = FirPhase::minimum;
       }),
       false},
      {R"({"shape": {"transition_hz": 10, "cutoff_hz": 20, "extra": [1], "type": "high_pass"}})",
       with([](ResampleDesign& d) { d.shape = ResampleShape{ResampleShape::HighPass{20, 10}}; }), false},
      {R"({"shape": ["band_stop", 1000, 2000, 300]})",
       with([](ResampleDesign& d) { d.shape = ResampleShape{ResampleShape::BandStop{1000, 2000, 300}}; }),
       false},
      {R"([19000, 21000, null, 100, "blackman_harris", "minimum", {"type": "auto"}])",
       with([](ResampleDesign& d) {
         d.pass_hz = FreqSpec::hz(19000);
         d.stop_hz = FreqSpec::hz(21000);
         d.stopband_db = 100;
         d.window = ResampleWindow::blackman_harris;
         d.phase = FirPhase::minimum;
       }),
       false},
  };
  for (const auto& c : cases) {
    ResampleDesign got;
    ASSERT_EQ(read_value(c.text, &got), "ok") << c.text;
    EXPECT_EQ(got, c.expect) << c.text;
    EXPECT_EQ(got.is_default(), c.is_default) << c.text;
  }
}

// Every reader failure is pinned to its exact text, so any change to wording or to which fault is
// found first shows up here.
TEST(ResampleDesignJson, FailureTexts) {
  // The one text returned for every malformed frequency: null, a string, a map missing plus_hz, a
  // map with a string plus_hz, or a one-element array.
  const std::string freq(kFreqSpecMismatch);
  struct Case {
    const char* text;
    std::string error;
  };
  // An eight-element top-level array is one longer than the seven members. For taps, -1 is an
  // "invalid value" but 4095.0 is an "invalid type": a float is refused even when it is integral.
  // In the shape array, "invalid length" counts only the elements after the tag, so ["high_pass",
  // 20] reports 1 of 2.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected struct ResampleDesign"},
      {R"({"bogus": 1})", "unknown field `bogus`, expected one of `pass_hz`, `stop_hz`, `shape`, "
                          "`stopband_db`, `window`, `phase`, `taps`"},
      {R"([20000, null, null, 120, "kaiser", "linear", {"type": "auto"}, 1])",
       "invalid length 8, expected fewer elements in array"},
      // Frequencies: one fixed text for every wrong form.
      {R"({"pass_hz": null})", freq},
      {R"({"pass_hz": "20000"})", freq},
      {R"({"pass_hz": {"of_nyquist": 0.9}})", freq},
      {R"({"stop_hz": {"of_nyquist": 0.9, "plus_hz": "0"}})", freq},
      {R"({"stop_hz": [0.9]})", freq},
      // Plain members: null is refused.
      {R"({"stopband_db": null})", "invalid type: null, expected f64"},
      {R"({"stopband_db": "120"})", "invalid type: string \"120\", expected f64"},
      {R"({"window": "Kaiser"})", "unknown variant `Kaiser`, expected " + kWindows},
      {R"({"window": null})", "invalid type: null, expected string or map"},
      {R"({"phase": "maximum"})", "unknown variant `maximum`, expected `linear` or `minimum`"},
      // Members are visited in byte order: phase before window.
      {R"({"window": "x", "phase": "y"})", "unknown variant `y`, expected `linear` or `minimum`"},
      // Shapes.
      {R"({"shape": 5})", "invalid type: integer `5`, expected internally tagged enum ResampleShape"},
      {R"({"shape": {"cutoff_hz": 20}})", "missing field `type`"},
      {R"({"shape": {"type": "notch"}})", "unknown variant `notch`, expected `high_pass` or `band_stop`"},
      {R"({"shape": {"type": "band_stop", "low_hz": 1000, "high_hz": 2000}})", "missing field `transition_hz`"},
      {R"({"shape": {"type": "high_pass", "cutoff_hz": true, "transition_hz": 1}})",
       "invalid type: boolean `true`, expected f64"},
      {R"({"shape": ["high_pass", 20]})",
       "invalid length 1, expected struct variant ResampleShape::HighPass with 2 elements"},
      {R"({"shape": ["band_stop"]})",
       "invalid length 0, expected struct variant ResampleShape::BandStop with 3 elements"},
      {R"({"shape": []})", "invalid length 0, expected internally tagged enum ResampleShape"},
      // A tag is a plain string; the named-value object form is only for window and phase.
      {R"({"shape": {"type": {"high_pass": null}, "cutoff_hz": 20, "transition_hz": 10}})",
       "invalid type: map, expected internally tagged enum ResampleShape"},
      {R"({"shape": [5, 20, 10]})", "invalid type: integer `5`, expected internally tagged enum ResampleShape"},
      // Taps.
      {R"({"taps": null})", "invalid type: null, expected internally tagged enum TapsChoice"},
      {R"({"taps": "auto"})", "invalid type: string \"auto\", expected internally tagged enum TapsChoice"},
      {R"({"taps": {"type": "many"}})", "unknown variant `many`, expected `auto` or `fixed`"},
      {R"({"taps": {"type": {"auto": null}}})", "invalid type: map, expected internally tagged enum TapsChoice"},
      {R"({"taps": {"type": "fixed"}})", "missing field `taps`"},
      {R"({"taps": {"type": "fixed", "taps": -1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"taps": {"type": "fixed", "taps": 4095.0}})", "invalid type: floating point `4095.0`, expected u64"},
      {R"({"taps": ["fixed"]})", "invalid length 0, expected struct variant TapsChoice::Fixed with 1 element"},
  };
  // read_value returns the error text itself here, so each comparison is against the exact
  // message.
  for (const auto& c : cases) EXPECT_EQ(read_value(c.text), c.error) << c.text;
}

TEST(ResampleDesignJson, TextReaderRefusesRepeatsAndPlacesFaults) {
  auto ok = parse_resample_design("{\n  \"window\": \"hann\",\n  \"taps\": {\"type\": \"fixed\", \"taps\": 301}\n}");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->window, ResampleWindow::hann);
  EXPECT_EQ(ok->taps, TapsChoice::fixed(301));

  for (const char* text : {R"({"window": "hann", "window": "kaiser"})",
                           R"({"taps": {"type": "auto", "type": "fixed"}})"}) {
    auto r = parse_resample_design(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().rfind("duplicate field `", 0), 0u) << r.error();
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  }
  auto bad = parse_resample_design("{\n  \"phase\": \"Linear\"\n}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("unknown variant `Linear`, expected `linear` or `minimum` at line 2 column ", 0), 0u)
      << bad.error();
}

// The compact value form lists every member, with null for an absent stop_hz or shape, and writes
// pass_hz as 20000.0 even though it was set from an integer.
TEST(ResampleDesignJson, ValueFormIsSortedAndComplete) {
  auto compact = mirel::policy::write_compact(resample_design_to_json(ResampleDesign{}));
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact,
            R"({"pass_hz":20000.0,"phase":"linear","shape":null,"stop_hz":null,"stopband_db":120.0,)"
            R"("taps":{"type":"auto"},"window":"kaiser"})");

  ResampleDesign d;
  d.pass_hz = FreqSpec::of_nyquist(0.9, 0);
  d.shape = ResampleShape{ResampleShape::BandStop{1000, 2000, 300}};
  // An infinite depth has no JSON number, so it is written as null below.
  d.stopband_db = std::numeric_limits<double>::infinity();
  d.taps = TapsChoice::fixed(4095);
  compact = mirel::policy::write_compact(resample_design_to_json(d));
  ASSERT_TRUE(compact.ok());
  // plus_hz 0 is written as 0.0, while the fixed tap count stays the integer 4095.
  EXPECT_EQ(*compact,
            R"({"pass_hz":{"of_nyquist":0.9,"plus_hz":0.0},"phase":"linear",)"
            R"("shape":{"high_hz":2000.0,"low_hz":1000.0,"transition_hz":300.0,"type":"band_stop"},)"
            R"("stop_hz":null,"stopband_db":null,"taps":{"taps":4095,"type":"fixed"},"window":"kaiser"})");
}

// The text form uses two-space indentation and declaration order, and puts a tagged map's type
// member first, unlike the sorted value form.
TEST(ResampleDesignJson, TextFormKeepsDeclarationOrder) {
  ResampleDesign d;
  d.stop_hz = FreqSpec::of_nyquist(1, -1500);
  d.shape = ResampleShape{ResampleShape::HighPass{20, 10}};
  d.window = ResampleWindow::blackman_harris;
  d.phase = FirPhase::minimum;
  d.taps = TapsChoice::fixed(4096);
  auto text = write_resample_design(d);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({
  "pass_hz": 20000.0,
  "stop_hz": {
    "of_nyquist": 1.0,
    "plus_hz": -1500.0
  },
  "shape": {
    "type": "high_pass",
    "cutoff_hz": 20.0,
    "transition_hz": 10.0
  },
  "stopband_db": 120.0,
  "window": "blackman_harris",
  "phase": "minimum",
  "taps": {
    "type": "fixed",
    "taps": 4096
  }
})");
}

// Each design must come back equal both through text (write then parse) and through the value
// form. The second design uses edge values: the largest u64 tap count, a 1/3 transition that must
// print with enough digits to read back exactly, and a tiny negative depth.
TEST(ResampleDesignJson, RoundTrips) {
  const ResampleDesign designs[] = {
      ResampleDesign{},
      with([](ResampleDesign& d) {
        d.pass_hz = FreqSpec::of_nyquist(0.4535, 12.5);
        d.stop_hz = FreqSpec::hz(24100.25);
        d.shape = ResampleShape{ResampleShape::BandStop{1e-3, 5e4, 1.0 / 3.0}};
        d.stopband_db = -7.25e-5;
        d.window = ResampleWindow::gaussian;
        d.taps = TapsChoice::fixed(~std::uint64_t{0});
      }),
  };
  for (const auto& d : designs) {
    auto text = write_resample_design(d);
    ASSERT_TRUE(text.ok());
    auto back = parse_resample_design(*text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, d) << *text;
    auto value = read_resample_design(resample_design_to_json(d));
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, d);
  }
  // A non-finite depth is written as null, which does not read back.
  ResampleDesign nan_db;
  nan_db.stopband_db = std::numeric_limits<double>::quiet_NaN();
  auto text = write_resample_design(nan_db);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"stopband_db\": null"), std::string::npos);
  auto back = parse_resample_design(*text);
  ASSERT_FALSE(back.ok());
  // Only the message prefix is checked, because the text reader appends a position after it.
  EXPECT_EQ(back.error().rfind("invalid type: null, expected f64", 0), 0u);
}
