/*
 * Checks how `parse_params` reads request parameters into each method's record. A table of cases
 * per record type gives the params text and then either an edit that turns a default record into
 * the expected one, or the exact error data text. `read` parses the text as requests are parsed
 * and checks the fixed code and message on failure, then hands back only the data text. `run` then
 * compares either whole records with `==` or error texts by equality. Object form, positional
 * array form, absent params and null params are all exercised.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/server/params.hpp"

namespace mirel::daemon::server {
namespace {

// "params" as a request gives it: "" for absent, else JSON text (parsed as
// requests are, so a repeated key keeps its last value).
template <class T>
Result<T, std::string> read(const std::string& params_text) {
  // An empty text leaves params empty, which is the absent case; any other text, even "null", is
  // parsed into a present value.
  std::optional<Json> params;
  if (!params_text.empty()) {
    auto doc = policy::Document::parse(params_text);
    EXPECT_TRUE(doc.ok()) << params_text;
    params = std::move(doc).value().take();
  }
  auto r = parse_params<T>(params);
  if (r) return std::move(r).value();
  // Every refusal must carry code -32602 and the one fixed message; only the data string differs
  // between cases, so that string is what the tables compare.
  EXPECT_EQ(r.error().code, -32602);
  EXPECT_EQ(r.error().message, "Argument has the wrong shape, or is out of range");
  EXPECT_TRUE(r.error().data && r.error().data->is_string());
  // With no data the returned error text is empty, so the caller still receives an error result
  // after the expectations above have failed.
  return Err(r.error().data ? r.error().data->template get<std::string>() : std::string());
}

// One row of a table; an empty `error` means the read must succeed.
template <class T>
struct Case {
  std::string params;
  std::function<void(T&)> expect;  // edits a default record into the expected one
  std::string error;               // the exact data text, when the read must fail
};

// A non-empty error demands a failed read with exactly that text. Otherwise a default T, edited by
// `expect` when one is given, must equal the result, so a null `expect` means every member keeps
// its default.
template <class T>
void run(const std::vector<Case<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto r = read<T>(c.params);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      T want{};
      if (c.expect) c.expect(want);
      // Equality is checked inside EXPECT_TRUE, so a record type only needs `==`, not a printer.
      EXPECT_TRUE(*r == want);
    }
  }
}

// Rename takes a target that must be a map with the single key `graph` holding a u32, plus a
// string name, given by name or by position; each error text names the first fault found.
TEST(ServerParams, RenameAndItsTarget) {
  // Both the object form and the two-element array form must yield graph 7 named Warm.
  auto to7 = [](Rename& r) {
    r.target.graph = 7;
    r.name = "Warm";
  };
  run<Rename>({
      {R"({"target": {"graph": 7}, "name": "Warm"})", to7, ""},
      {R"([{"graph": 7}, "Warm"])", to7, ""},
      {"", nullptr, "missing field `target`"},
      {"null", nullptr, "missing field `target`"},
      // A present member is examined before missing members are looked for.
      {R"({"name": 5})", nullptr, "invalid type: integer `5`, expected a string"},
      {R"({"target": {"graph": 7}})", nullptr, "missing field `name`"},
      {R"({"target": {"graph": 7}, "name": "x", "extra": 1})", nullptr,
       "unknown field `extra`, expected `target` or `name`"},
      // The key first in byte order is named, whatever the text's order.
      {R"({"zeta": 1, "name": "x", "alpha": 2})", nullptr, "unknown field `alpha`, expected `target` or `name`"},
      {R"({"target": "graph", "name": "x"})", nullptr, "invalid type: unit variant, expected newtype variant"},
      {R"({"target": {"graph": 1, "folder": 2}, "name": "x"})", nullptr,
       "invalid value: map, expected map with a single key"},
      {R"({"target": {}, "name": "x"})", nullptr, "invalid value: map, expected map with a single key"},
      {R"({"target": {"folder": 1}, "name": "x"})", nullptr, "unknown variant `folder`, expected `graph`"},
      {R"({"target": 3, "name": "x"})", nullptr, "invalid type: integer `3`, expected string or map"},
      {R"({"target": {"graph": -1}, "name": "x"})", nullptr, "invalid value: integer `-1`, expected u32"},
      {R"([{"graph": 7}])", nullptr, "invalid length 1, expected struct Rename with 2 elements"},
      {R"([{"graph": 7}, "a", "b"])", nullptr, "invalid length 3, expected fewer elements in array"},
      {R"("Warm")", nullptr, "invalid type: string \"Warm\", expected struct Rename"},
  });
}

// Every member of LoadGraph is optional: absent params, null, an empty object and an empty array
// all give the default record. A member given as null is taken for `sources` but refused for
// `fade_ms`.
TEST(ServerParams, LoadAndSelect) {
  // The keys are listed in declaration order, which is also the positional order: the third slot
  // of "[null, null, 20]" is fade_ms.
  const std::string load_keys = "one of `graph`, `sources`, `fade_ms`, `slot`, `select`, `source`";
  run<LoadGraph>({
      {"", nullptr, ""},
      {"null", nullptr, ""},
      {"{}", nullptr, ""},
      {"[]", nullptr, ""},
      {"[null, null, 20]", [](LoadGraph& l) { l.fade_ms = 20.0; }, ""},
      {R"({"sources": [{"graph": 1}, {"graph": 2}], "slot": "b", "select": false})",
       [](LoadGraph& l) {
         // SourceRef is built from a graph id, so {1} and {2} refer to graphs 1 and 2.
         l.sources = std::vector<SourceRef>{{1}, {2}};
         l.slot = "b";
         l.select = false;
       },
       ""},
      {R"({"graph": {"nodes": "anything"}, "source": {"graph": 4}, "sources": null})",
       [](LoadGraph& l) {
         // `graph` is kept as raw JSON whatever it holds, here an object with a string member.
         l.graph = Json::parse(R"({"nodes": "anything"})");
         l.source = SourceRef{4};
       },
       ""},
      {R"({"fade": 5})", nullptr, "unknown field `fade`, expected " + load_keys},
      {R"({"fade_ms": null})", nullptr, "invalid type: null, expected f64"},
      {R"({"source": {"graph": "x"}})", nullptr, "data did not match any variant of untagged enum SourceRef"},
      {R"({"sources": {"graph": 1}})", nullptr, "invalid type: map, expected a sequence"},
  });
  // A repeated key keeps its last value ("slot" a then b gives b), and a fade_ms of 0 is stored as
  // 0.0 rather than treated as absent.
  run<SelectSlot>({
      {R"({"slot": "b"})", [](SelectSlot& s) { s.slot = "b"; }, ""},
      {R"({"slot": "a", "fade_ms": 0})",
       [](SelectSlot& s) {
         s.slot = "a";
         s.fade_ms = 0.0;
       },
       ""},
      {R"({"slot": "a", "fade_ms": 5})",
       [](SelectSlot& s) {
         s.slot = "a";
         s.fade_ms = 5.0;
       },
       ""},
      {R"({"slot": "a", "slot": "b"})", [](SelectSlot& s) { s.slot = "b"; }, ""},
      {R"({"slot": "a", "fade_ms": null})", nullptr, "invalid type: null, expected f64"},
      {R"("b")", nullptr, "invalid type: string \"b\", expected struct SelectSlot"},
      {R"(true)", nullptr, "invalid type: boolean `true`, expected struct SelectSlot"},
  });
  // The one-element array maps onto `match`; an empty array reports the struct's expected length
  // of 1.
  run<AbMatch>({
      {"[true]", [](AbMatch& a) { a.match = true; }, ""},
      {"[]", nullptr, "invalid length 0, expected struct AbMatch with 1 element"},
      {R"({"match": "on"})", nullptr, "invalid type: string \"on\", expected a boolean"},
  });
}

// A u32 id takes 4294967295 but refuses 4294967296, negatives, floating point values even when
// whole, and null.
TEST(ServerParams, IdsNamesAndDocuments) {
  run<ForgetSaved>({
      {R"({"graph_id": 4294967295})", [](ForgetSaved& f) { f.graph_id = 4294967295u; }, ""},
      {R"({"graph_id": 4294967296})", nullptr, "invalid value: integer `4294967296`, expected u32"},
      {R"({"graph_id": -1})", nullptr, "invalid value: integer `-1`, expected u32"},
      {R"({"graph_id": 3.0})", nullptr, "invalid type: floating point `3.0`, expected u32"},
      {R"({"graph_id": null})", nullptr, "invalid type: null, expected u32"},
      {R"([1, 2])", nullptr, "invalid length 2, expected fewer elements in array"},
  });
  // `graph` is required yet may be null, while `id` may be null or absent and then keeps its
  // default.
  run<SaveGraph>({
      {R"({"name": "A", "graph": {"x": 1}, "id": null})",
       [](SaveGraph& s) {
         s.name = "A";
         s.graph = Json::parse(R"({"x": 1})");
       },
       ""},
      {R"({"name": "A", "graph": null, "id": 3})",
       [](SaveGraph& s) {
         // A null graph is kept as a JSON null, whereas a null id leaves the id at its default.
         s.name = "A";
         s.graph = nullptr;
         s.id = 3;
       },
       ""},
      {R"({"name": "A"})", nullptr, "missing field `graph`"},
      {R"({"name": "A", "graph": {}, "title": "t"})", nullptr,
       "unknown field `title`, expected one of `name`, `graph`, `id`"},
  });
  // internal_hz 705600 is a rate that does not fit in 16 bits; both members are required.
  run<ValidateGraph>({
      {R"({"graph": [1], "internal_hz": 705600})",
       [](ValidateGraph& v) {
         v.graph = Json::parse("[1]");
         v.internal_hz = 705600;
       },
       ""},
      {R"({"graph": {}})", nullptr, "missing field `internal_hz`"},
  });
  // A null value and an absent value both leave `value` at its default; only `key` is required.
  run<SetDraft>({
      {R"({"key": "k"})", [](SetDraft& d) { d.key = "k"; }, ""},
      {R"({"key": "k", "value": null})", [](SetDraft& d) { d.key = "k"; }, ""},
      {R"({"key": "k", "value": [1, "a"]})",
       [](SetDraft& d) {
         d.key = "k";
         d.value = Json::parse(R"([1, "a"])");
       },
       ""},
      {R"({"value": 1})", nullptr, "missing field `key`"},
  });
  // `logical` is required, so even absent params fail with the missing-field text.
  run<ForgetResample>({{R"({"logical": "steep-2"})", [](ForgetResample& f) { f.logical = "steep-2"; }, ""},
                       {"", nullptr, "missing field `logical`"}});
  // In the one-element array form a bare string is read as the device.
  run<RestoreDefault>({{R"(["DAC"])", [](RestoreDefault& r) { r.device = "DAC"; }, ""},
                       {R"({"device": 1})", nullptr, "invalid type: integer `1`, expected a string"}});
  // With only one field, the unknown-field text names just `name` rather than listing
  // alternatives.
  run<MirelSetName>({{R"({"name": "Studio"})", [](MirelSetName& m) { m.name = "Studio"; }, ""},
                     {R"({"name": "a", "names": "b"})", nullptr, "unknown field `names`, expected `name`"}});
}

}  // namespace
}  // namespace mirel::daemon::server
