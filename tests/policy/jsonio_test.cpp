/*
 * Tests for the policy JSON layer. `Document::parse` parses strictly: each failure text ends with
 * "at line L column C", depth is limited to 128, repeated keys are tracked per surviving object,
 * positions are recorded, and selected root members can be skipped. `describe` and `name_list`
 * produce the wording that failure texts use. The `read_*` converters check both kind and range,
 * and `read_name` reads a named value. `read_record` binds members by key or by position, under
 * options for unknown, repeated and tagged members. `read_text` and `read_stored` combine parsing
 * with a record reader and place the faults they report. The writers emit keys in a fixed order
 * with pinned number forms. The helpers reduce each outcome to a string for comparison.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "policy/jsonio.hpp"

using namespace mirel::policy;
using mirel::Err;
using mirel::Result;

namespace {

// A failed parse records a test failure with the parser's message but still returns a null Json,
// so the calling test carries on. `take()` moves the value out of the Document.
Json parse_ok(std::string_view text) {
  auto d = Document::parse(text);
  EXPECT_TRUE(d.ok()) << text << " -> " << (d ? "" : d.error());
  return d ? std::move(d).value().take() : Json();
}

// Returns the failure text, or "(parsed)" so that an unexpected success compares unequal to any
// failure text.
std::string parse_fail(std::string_view text, ParseOptions opt = {}) {
  auto d = Document::parse(text, opt);
  return d ? std::string("(parsed)") : d.error();
}

// Builds depth nested arrays with an empty innermost one; for example depth 3 gives "[[[]]]".
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// A small record with one member of each kind the readers handle.
enum class Shape { tanh, asymmetric };
// The member defaults are what an absent member reads as. For example, `gain_db` absent prints as
// "gain=-3.0" in the outcomes below.
struct Probe {
  std::uint32_t id = 0;                   // required
  double gain_db = -3.0;                  // default
  std::optional<std::string> label;       // null reads as none
  bool on = true;                         // default
  Shape shape = Shape::tanh;              // enumeration, default
};

Result<Probe, ReadError> read_probe(const Json& v, const RecordOptions& opt = {}) {
  Probe p;
  // A custom member reader. `read_name` returns an index into the name list, and the cast works
  // because the list order matches the enumerator order (tanh = 0, asymmetric = 1).
  auto shape = [&](const Json& x) -> Result<void, ReadError> {
    auto i = read_name(x, {"tanh", "asymmetric"});
    if (!i) return Err(std::move(i).error());
    p.shape = static_cast<Shape>(*i);
    return {};
  };
  // The list order is also the positional order of the array form, [id, gain_db, label, on,
  // shape], and the order of the names in "expected one of" texts.
  auto ok = read_record(v, "struct Probe",
                        {required("id", p.id), optional("gain_db", p.gain_db),
                         optional("label", p.label), optional("on", p.on),
                         optional("shape", shape)},
                        opt);
  if (!ok) return Err(std::move(ok).error());
  return p;
}

// Formats a successful read as one line, or returns the failure text. Dumping `gain_db` through
// Json makes 2 print as "2.0", and the shape prints as its enumerator number.
std::string probe_outcome(const Json& v) {
  auto r = read_probe(v);
  if (!r) return r.error().text;
  std::string s = "id=" + std::to_string(r->id) + " gain=" + Json(r->gain_db).dump() +
                  " label=" + (r->label ? *r->label : "-") + " on=" + (r->on ? "1" : "0") +
                  " shape=" + std::to_string(static_cast<int>(r->shape));
  return s;
}

}  // namespace

TEST(JsonText, ParsesStrictlyWithPlacedFailures) {
  struct Case {
    const char* text;
    const char* failure;
  };
  // Columns count from 1, and a failure names the column of the last character read. So empty text
  // reports column 0, and "{} x" reports column 4, the `x`.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1,\n 2", "EOF while parsing a list at line 2 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul!", "expected value at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid UTF-8 in string at line 1 column 2"},        // overlong "/"
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},    // encoded surrogate
      {"\"\xe3\x81\"", "invalid UTF-8 in string at line 1 column 2"},        // cut short
      {"{\n  \"a\": 1,\n  \"b\": ?}", "expected value at line 3 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_fail(c.text), c.failure) << c.text;
}

TEST(JsonText, ReadsValuesAndNumberKinds) {
  // "-0" reads as the integer 0. 18446744073709551615 (the u64 maximum) stays unsigned, and one
  // more than that can only be stored as a float.
  Json v = parse_ok(R"( {"b": [1, -2, 3.0, 1e2, -0, 18446744073709551615, 18446744073709551616],
                        "a": "x\u00e9\ud83c\udfb5\"", "c": [true, false, null], "d": "日本"} )");
  EXPECT_TRUE(v["b"][0].is_number_unsigned());
  EXPECT_TRUE(v["b"][1].is_number_integer());
  EXPECT_TRUE(v["b"][2].is_number_float());
  EXPECT_TRUE(v["b"][3].is_number_float());
  EXPECT_EQ(describe(v["b"][4]), "integer `0`");
  EXPECT_EQ(v["b"][5].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(v["b"][6].is_number_float());  // beyond 64 bits: a float
  EXPECT_EQ(v["a"].get<std::string>(), "x\xc3\xa9\xf0\x9f\x8e\xb5\"");
  EXPECT_EQ(v["d"].get<std::string>(), "日本");
  // Tiny numbers underflow to zero rather than fail.
  EXPECT_EQ(parse_ok("1e-400").get<double>(), 0.0);
  // Only the combined value of mantissa and exponent counts: here it underflows to zero. In the
  // next case the combined value overflows and fails at column 34, its last digit.
  EXPECT_EQ(parse_ok("0.000000000000000000000000000001e-300").get<double>(), 0.0);
  EXPECT_EQ(parse_fail("100000000000000000000000000000e300"),
            "number out of range at line 1 column 34");
}

TEST(JsonText, DepthLimitIs128) {
  // 128 levels are accepted. The 129th opening bracket is refused at its own column, 129.
  EXPECT_TRUE(Document::parse(nested(128)).ok());
  EXPECT_EQ(parse_fail(nested(129)), "recursion limit exceeded at line 1 column 129");
  // Deep enough to overflow a naive recursive reader: refused, not crashed.
  EXPECT_EQ(parse_fail(std::string(100000, '{')), "key must be a string at line 1 column 2");
  // The array flood stops at the 129th bracket, so the rest of the 100000 brackets are never read.
  EXPECT_EQ(parse_fail(std::string(100000, '[')), "recursion limit exceeded at line 1 column 129");
}

// A value replaced by a repeated key is freed during the parse; a later value
// may then live at its address and must not inherit its repeats or places.
TEST(JsonText, RepeatsBelongToTheValuesThatSurvive) {
  // `repeated` is whether `key` appeared more than once in the object at `path`.
  struct Case {
    const char* text;
    const char* path;  // JSON pointer of the object asked about
    const char* key;
    bool repeated;
  };
  // In the first four cases the repeat belongs to an earlier value of a root key that a later
  // value replaced, so the surviving object must not report it. With distinct keys "a" and "b",
  // both objects survive and each keeps its own answer.
  const Case cases[] = {
      {R"({"a":{"k":1,"k":2},"a":{"k":1}})", "/a", "k", false},
      {R"({"a":{"k":1,"k":2},"a":{"k":1}})", "", "a", true},
      {R"({"a":{"b":{"k":1,"k":2}},"a":{"b":{"k":1}}})", "/a/b", "k", false},
      {R"({"a":[{"k":1,"k":2}],"a":[{"k":1}]})", "/a/0", "k", false},
      {R"({"a":[{"k":1,"k":2}],"b":[{"k":1}]})", "/a/0", "k", true},
      {R"({"a":[{"k":1,"k":2}],"b":[{"k":1}]})", "/b/0", "k", false},
      // The later value is itself an object with a repeat of its own.
      {R"({"a":{"k":1},"a":{"k":{"x":1},"k":{"x":2,"x":3}}})", "/a", "k", true},
      {R"({"a":{"k":1},"a":{"k":{"x":1},"k":{"x":2,"x":3}}})", "/a/k", "x", true},
      {R"({"a":{"k":{"x":1,"x":0}},"a":{"k":{"x":2}}})", "/a/k", "x", false},
  };
  for (const auto& c : cases) {
    // Several rounds, so a freed block is likely to be handed out again.
    for (int round = 0; round < 4; ++round) {
      auto doc = Document::parse(c.text);
      ASSERT_TRUE(doc.ok()) << c.text;
      // An empty JSON pointer selects the root.
      const Json& object = doc->value().at(Json::json_pointer(c.path));
      EXPECT_EQ(doc->repeated(object, c.key), c.repeated) << c.text << " " << c.path;
    }
  }

  // A record read refusing repeats accepts the surviving value, and places
  // what it reports at the surviving text.
  const char* text = "{\"a\":{\"id\":1,\"id\":2},\"a\":{\"id\":\"x\"}}";
  auto doc = Document::parse(text);
  ASSERT_TRUE(doc.ok());
  RecordOptions refuse;
  // `doc` is what the record read uses to answer repeat and position questions for a value it was
  // handed.
  refuse.doc = &*doc;
  refuse.repeated = Repeated::refuse;
  auto r = read_probe(doc->value()["a"], refuse);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(doc->locate(r.error()), "invalid type: string \"x\", expected u32 at line 1 column 34");
  auto ok_doc = Document::parse(R"({"a":{"id":1,"id":2},"a":{"id":1}})");
  ASSERT_TRUE(ok_doc.ok());
  refuse.doc = &*ok_doc;
  // The surviving "a" has a single "id", so refusing repeats still accepts it.
  EXPECT_TRUE(read_probe(ok_doc->value()["a"], refuse).ok());
}

TEST(JsonText, RepeatedKeysFollowTheChosenPolicy) {
  // By default the last value wins: "a" reads 3 and "x" reads 2. Both keys are marked repeated,
  // but "b" is not.
  const char* text = "{\"a\": 1, \"b\": {\"x\": 1, \"x\": 2}, \"a\": 3}";
  auto kept = Document::parse(text);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->value()["a"], 3);
  EXPECT_EQ(kept->value()["b"]["x"], 2);
  EXPECT_TRUE(kept->repeated(kept->value(), "a"));
  EXPECT_FALSE(kept->repeated(kept->value(), "b"));
  EXPECT_TRUE(kept->repeated(kept->value()["b"], "x"));
  // With refusal, the inner repeat "x" is met before the root's second "a" and is reported at
  // column 26, the closing quote of the second "x" key.
  EXPECT_EQ(parse_fail(text, {DuplicateKeys::refuse, Positions::all}),
            "duplicate field `x` at line 1 column 26");
}

TEST(JsonText, SkippedRootMembersReadAsNullAndFailAlike) {
  // The predicates see only the root object's keys and the root array's indices. A skipped member
  // stays in the result as null.
  ParseOptions skip{DuplicateKeys::keep_last, Positions::all};
  skip.skip_key = [](std::string_view k) { return k == "big"; };
  skip.skip_index = [](std::size_t i) { return i == 1; };
  auto obj = Document::parse(R"({"big":{"a":[1,"s",true,null,{}]},"keep":{"a":[1]}})", skip);
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(obj->value(), Json::parse(R"({"big":null,"keep":{"a":[1]}})"));
  // The recorded position is the end of the skipped value, here its closing brace at column 33,
  // just as it would be if the value were kept.
  EXPECT_EQ(obj->position(obj->value()["big"]), (TextPos{1, 33}));  // as when kept
  auto arr = Document::parse(R"([1,[2,{"x":3}],"s"])", skip);
  ASSERT_TRUE(arr.ok());
  // Index 1 is skipped as a whole, nested object included.
  EXPECT_EQ(arr->value(), Json::parse(R"([1,null,"s"])"));
  // Only the root's own members are skipped, and a skipped value fails
  // where it would fail when kept, repeated keys included.
  for (const char* text : {R"({"big":{"a":1,"a":2}})", R"({"big":[1,2,]})", R"({"big":"\u12"})",
                           R"({"big":[1e400]})", R"({"big":{"a":1}}x)"}) {
    ParseOptions refuse = skip;
    refuse.duplicates = DuplicateKeys::refuse;
    EXPECT_EQ(parse_fail(text, refuse), parse_fail(text, {DuplicateKeys::refuse, Positions::all})) << text;
  }
}

TEST(JsonDescribe, NamesValuesAsFailureTextsDo) {
  struct Case {
    Json v;
    const char* text;
  };
  // Floats always show a fraction, and 1e20 is written out in full. Strings are quoted with JSON
  // escapes while non-ASCII text is kept. Arrays read as "sequence" and objects as "map".
  const Case cases[] = {
      {Json(nullptr), "null"},
      {Json(true), "boolean `true`"},
      {Json(-7), "integer `-7`"},
      {Json(3.0), "floating point `3.0`"},
      {Json(2.5), "floating point `2.5`"},
      {Json(0.1), "floating point `0.1`"},
      {Json(1e20), "floating point `100000000000000000000.0`"},
      {Json("b"), "string \"b\""},
      {Json("q\"\\\n\x01日"), "string \"q\\\"\\\\\\n\\u0001日\""},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.v), c.text);
  // One name is backquoted, two are joined by "or", and three or more take "one of" with commas.
  EXPECT_EQ(name_list({"a"}), "`a`");
  EXPECT_EQ(name_list({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(name_list({"a", "b", "c"}), "one of `a`, `b`, `c`");
}

TEST(JsonConvert, ChecksRangesAndKinds) {
  auto text = [](auto r) { return r ? std::string("ok") : r.error().text; };
  EXPECT_EQ(*read_u32(Json(4294967295u)), 4294967295u);
  // 4294967296 is one past the u32 maximum: right kind, wrong range, so "invalid value". 3.0 is a
  // float, so it is "invalid type" even though it is whole.
  EXPECT_EQ(text(read_u32(Json(4294967296ull))), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(text(read_u32(Json(-1))), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(text(read_u32(Json(3.0))), "invalid type: floating point `3.0`, expected u32");
  EXPECT_EQ(text(read_u32(Json("3"))), "invalid type: string \"3\", expected u32");
  // A number beyond u64 was parsed as a float, so it fails on kind.
  EXPECT_EQ(text(read_u64(parse_ok("18446744073709551616"))),
            "invalid type: floating point `18446744073709551616.0`, expected u64");
  EXPECT_EQ(*read_i32(Json(-2147483648LL)), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(text(read_i32(Json(2147483648LL))), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(*read_i64(parse_ok("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(text(read_i64(Json(9223372036854775808ull))),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(*read_f64(Json(5)), 5.0);
  EXPECT_EQ(text(read_f64(Json(nullptr))), "invalid type: null, expected f64");
  EXPECT_EQ(*read_f32(Json(0.5)), 0.5f);
  // Any number reads; beyond single precision it reads as infinite, from
  // where rounding to the nearest float would leave the finite range.
  const double flt_max = std::numeric_limits<float>::max(), half_step = 0x1p103;
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(*read_f32(Json(1e39)), inf);
  EXPECT_EQ(*read_f32(Json(-1e39)), -inf);
  EXPECT_EQ(*read_f32(Json(flt_max)), std::numeric_limits<float>::max());
  EXPECT_EQ(*read_f32(Json(std::nextafter(flt_max + half_step, 0.0))), std::numeric_limits<float>::max());
  EXPECT_EQ(*read_f32(Json(-(flt_max + half_step))), -inf);
  // A boolean is not taken from the integer 1, and a string is not taken from a number.
  EXPECT_EQ(text(read_bool(Json(1))), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(text(read_string(Json(5))), "invalid type: integer `5`, expected a string");
}

TEST(JsonConvert, NamedValuesTakeStringOrSingleKeyMap) {
  auto name = [](const char* text) -> std::string {
    auto r = read_name(parse_ok(text), {"peak", "rms"});
    return r ? std::to_string(*r) : r.error().text;
  };
  EXPECT_EQ(name(R"("rms")"), "1");
  // A map with a single key and a null value names its key. Matching is case sensitive, the value
  // must be null, and zero or two keys are refused.
  EXPECT_EQ(name(R"({"peak": null})"), "0");
  EXPECT_EQ(name(R"("Peak")"), "unknown variant `Peak`, expected `peak` or `rms`");
  EXPECT_EQ(name(R"({"x": null})"), "unknown variant `x`, expected `peak` or `rms`");
  EXPECT_EQ(name(R"({"peak": 1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(name(R"({})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(name(R"({"peak": null, "rms": null})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(name("3"), "invalid type: integer `3`, expected string or map");
}

TEST(JsonRecord, ObjectAndPositionalForms) {
  struct Case {
    const char* text;
    const char* outcome;
  };
  // An array binds members by position, and missing trailing elements take their defaults. An
  // empty array and a six-element array are refused by length, and a non-container value by kind.
  const Case cases[] = {
      {R"({"id": 7})", "id=7 gain=-3.0 label=- on=1 shape=0"},
      {R"({"shape": {"asymmetric": null}, "on": false, "label": "L", "gain_db": 2, "id": 1})",
       "id=1 gain=2.0 label=L on=0 shape=1"},
      {R"({"id": 7, "label": null})", "id=7 gain=-3.0 label=- on=1 shape=0"},
      {R"([7])", "id=7 gain=-3.0 label=- on=1 shape=0"},
      {R"([7, 1.5, null, false, "asymmetric"])", "id=7 gain=1.5 label=- on=0 shape=1"},
      // Faults.
      {R"({})", "missing field `id`"},
      {R"([])", "invalid length 0, expected struct Probe with 5 elements"},
      {R"([7, 1, "a", true, "tanh", 0])", "invalid length 6, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Probe"},
      {R"({"id": 3.0})", "invalid type: floating point `3.0`, expected u32"},
      {R"({"id": 1, "gain_db": null})", "invalid type: null, expected f64"},
      {R"({"id": 1, "shape": "Tanh"})", "unknown variant `Tanh`, expected `tanh` or `asymmetric`"},
      {R"({"id": 1, "extra": 0})",
       "unknown field `extra`, expected one of `id`, `gain_db`, `label`, `on`, `shape`"},
      // A present member is examined before absent ones are looked for.
      {R"({"on": 5})", "invalid type: integer `5`, expected a boolean"},
      // Members are visited in byte order of their keys, not text order.
      {R"({"z": 1, "on": 5, "id": 1})", "invalid type: integer `5`, expected a boolean"},
      {R"({"zz": 1, "aa": 2, "id": 1})",
       "unknown field `aa`, expected one of `id`, `gain_db`, `label`, `on`, `shape`"},
      // Null elements are null values, not missing ones.
      {R"([null])", "invalid type: null, expected u32"},
  };
  // Each case is parsed first, so only the record read's outcome is compared.
  for (const auto& c : cases) EXPECT_EQ(probe_outcome(parse_ok(c.text)), c.outcome) << c.text;
}

TEST(JsonRecord, OptionsForUnknownRepeatedAndTaggedMembers) {
  RecordOptions skip;
  // With unknown members skipped, "x" is passed over instead of failing.
  skip.unknown = Unknown::skip;
  EXPECT_TRUE(read_probe(parse_ok(R"({"id": 1, "x": [1]})"), skip).ok());

  // Last value wins unless the record refuses members given twice.
  auto doc = Document::parse(R"({"id": 1, "x": 1, "x": 2, "id": 2})");
  ASSERT_TRUE(doc.ok());
  RecordOptions last = skip;
  last.doc = &*doc;
  // The last "id", 2, wins.
  EXPECT_EQ(read_probe(doc->value(), last)->id, 2u);
  RecordOptions refuse = last;
  refuse.repeated = Repeated::refuse;
  auto r = read_probe(doc->value(), refuse);
  ASSERT_FALSE(r.ok());
  // The refusal names "id", placed at column 30, the closing quote of its second key, even though
  // "x" repeats earlier in the text.
  EXPECT_EQ(doc->locate(r.error()), "duplicate field `id` at line 1 column 30");

  // A tagged record passes over its tag and counts positions among members.
  RecordOptions tagged;
  // The tag key is ignored in the object form and taken as the first element in the array form.
  // Lengths are counted without it, so ["probe"] has length 0. `too_long` replaces the "fewer
  // elements in array" wording.
  tagged.tag = "type";
  tagged.too_long = "5 elements in sequence";
  EXPECT_EQ(read_probe(parse_ok(R"({"type": "probe", "id": 4})"), tagged)->id, 4u);
  EXPECT_EQ(read_probe(parse_ok(R"(["probe", 4])"), tagged)->id, 4u);
  EXPECT_EQ(read_probe(parse_ok(R"(["probe"])"), tagged).error().text,
            "invalid length 0, expected struct Probe with 5 elements");
  EXPECT_EQ(read_probe(parse_ok(R"(["probe", 1, 2, null, true, "tanh", 9])"), tagged).error().text,
            "invalid length 6, expected 5 elements in sequence");
}

TEST(JsonRecord, ShortArrayFormsGiveTheirOwnLength) {
  // Optional members before a required one: the text carries how many
  // elements came, not where the required member would have been.
  auto read = [](const char* text, const RecordOptions& opt = {}) {
    std::optional<std::string> name;
    double rate = 0;
    bool fast = false;
    auto ok = read_record(parse_ok(text), "struct Pair",
                          {optional("name", name), optional("fast", fast), required("rate", rate)}, opt);
    return ok ? std::string("ok") : ok.error().text;
  };
  // The reported length is the number of elements that came, and the expected count is all three
  // members, not the position of `rate`.
  EXPECT_EQ(read("[]"), "invalid length 0, expected struct Pair with 3 elements");
  EXPECT_EQ(read(R"(["n"])"), "invalid length 1, expected struct Pair with 3 elements");
  EXPECT_EQ(read(R"(["n", true, 2])"), "ok");
  RecordOptions tagged;
  tagged.tag = "type";
  EXPECT_EQ(read(R"(["pair"])", tagged), "invalid length 0, expected struct Pair with 3 elements");
  // With a tag, the tag element is not counted: ["pair", null, false] reports length 2.
  EXPECT_EQ(read(R"(["pair", null, false])", tagged), "invalid length 2, expected struct Pair with 3 elements");
}

TEST(JsonRecord, TextReadsPlaceTheirFaults) {
  auto read = [](std::string_view text) {
    // `read_text` parses the text, runs the reader and appends where the fault lies.
    auto r = read_text<Probe>(text, {}, [](const Json& v, const Document&) { return read_probe(v); });
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(read("{\n  \"id\": 3.0\n}"), "invalid type: floating point `3.0`, expected u32 at line 2 column 11");
  EXPECT_EQ(read("{\"id\": 1, \"bad\": 0}"),
            "unknown field `bad`, expected one of `id`, `gain_db`, `label`, `on`, `shape` at line 1 column 15");
  EXPECT_EQ(read("{\"on\": true\n}"), "missing field `id` at line 2 column 1");
  EXPECT_EQ(read("[1, 2, \"x\", true, \"tanh\", 6]"),
            "invalid length 6, expected fewer elements in array at line 1 column 28");
  EXPECT_EQ(read("[[1]]"), "invalid type: sequence, expected u32 at line 1 column 4");
  // A parse failure passes through as the parser gave it.
  EXPECT_EQ(read("{\"id\": 1} x"), "trailing characters at line 1 column 11");
}

// Stored files are read without positions; a fault is placed all the same,
// by a second reading, unless the text is too large to read again with them.
TEST(JsonRecord, StoredReadsPlaceTheirFaultsAsTextReadsDo) {
  // The reader ignores the Document, so any placement must come from `read_stored` itself.
  const auto reader = [](const Json& v, const Document&) { return read_probe(v); };
  const auto outcome = [&](const Result<Probe, std::string>& r) { return r ? "id=" + std::to_string(r->id) : r.error(); };
  // Every outcome must match `read_text`, including a parse failure, a success, and a repeated
  // "id" where the last value wins.
  for (std::string_view text : {"{\n  \"id\": 3.0\n}", "{\"on\": true\n}", "[[1]]", "{\"id\": 1} x", "{\"id\": 7}",
                                "{\"id\": 1, \"id\": 2}"})
    EXPECT_EQ(outcome(read_stored<Probe>(text, {}, reader)), outcome(read_text<Probe>(text, {}, reader))) << text;

  // A label of `kPlacedStoredText` characters puts the text past the size limit for a second
  // reading, so the record fault comes back without a place. The trailing-characters failure comes
  // from the parse itself and is still placed.
  const std::string large = "{\"label\": \"" + std::string(kPlacedStoredText, 'x') + "\",\n\"id\": -1}";
  EXPECT_EQ(outcome(read_stored<Probe>(large, {}, reader)), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(outcome(read_stored<Probe>(large + " x", {}, reader)), "trailing characters at line 2 column 11");
}

TEST(JsonWrite, PinsNumberFormsAndKeyOrder) {
  // Json orders its keys by bytes, so "Z" precedes the lowercase keys. NaN and infinity are
  // written as null, and whole floats and -0.0 keep ".0". 1e-5 and 1e20 take exponent forms here,
  // unlike in `describe`.
  Json v = Json::object();
  v["whole"] = 3.0;
  v["neg_zero"] = -0.0;
  v["tiny"] = 1e-5;
  v["tenth"] = 0.1;
  v["big"] = 1e20;
  v["int"] = -12;
  v["u64"] = std::numeric_limits<std::uint64_t>::max();
  v["nan"] = std::nan("");
  v["inf"] = std::numeric_limits<double>::infinity();
  v["Z"] = "日本";
  v["\xc3\xa9"] = 1;  // sorts after every ASCII key
  EXPECT_EQ(*write_compact(v),
            "{\"Z\":\"日本\",\"big\":1e+20,\"inf\":null,\"int\":-12,\"nan\":null,"
            "\"neg_zero\":-0.0,\"tenth\":0.1,\"tiny\":1e-05,\"u64\":18446744073709551615,"
            "\"whole\":3.0,\"\xc3\xa9\":1}");

  // OrderedJson keeps insertion order. Pretty output indents by two spaces and puts ": " between
  // key and value.
  OrderedJson rec = OrderedJson::object();
  rec["pass_hz"] = 20000.0;
  rec["shape"] = nullptr;
  rec["taps"] = OrderedJson::object({{"type", "auto"}});
  EXPECT_EQ(*write_pretty(rec),
            "{\n  \"pass_hz\": 20000.0,\n  \"shape\": null,\n  \"taps\": {\n    \"type\": \"auto\"\n  }\n}");
  EXPECT_EQ(*write_compact(rec), R"({"pass_hz":20000.0,"shape":null,"taps":{"type":"auto"}})");

  // Text that is not UTF-8 is refused rather than written.
  EXPECT_FALSE(write_compact(Json("\xff")).ok());

  // The size of the compact text, counted without writing it: escapes,
  // multi-byte text, numbers and nesting all count as written.
  Json nested = Json::array({v, Json::object({{"a\n\"b", Json::array({1, 2.5, nullptr, true})}}), "\x01", ""});
  for (const Json& w : {v, nested, Json(nullptr), Json::array(), Json::object()})
    EXPECT_EQ(compact_size(w), write_compact(w)->size()) << *write_compact(w);

  // A value appended at a depth reads as it does inside its container.
  Json inner = Json::parse(R"({"b": [1, {"c": []}, 2.0], "a": {}})");
  std::string out = "{\n  \"k\": ";
  ASSERT_TRUE(append_pretty(out, inner, 1).ok());
  EXPECT_EQ(out + "\n}", *write_pretty(Json{{"k", inner}}));
  std::string kept = "x";
  // Appending also refuses text that is not UTF-8.
  EXPECT_FALSE(append_pretty(kept, Json("\xff"), 0).ok());
}
