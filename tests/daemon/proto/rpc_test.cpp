/*
 * Checks the JSON-RPC layer: reading a request in object form or positional array form, the
 * lighter envelope reader, picking the error code for an unreadable request, writing replies byte
 * for byte, building RpcError values, the table of error kinds, and reading method parameters into
 * records. Requests pass through read_request or read_envelope, which must agree on every outcome.
 * Parameters are then read by parse_params with a record reader such as read_select, and failures
 * become -32602 errors. Read errors carry a line and column when read from text, but not when read
 * from an already parsed value.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "alloc_counter.hpp"
#include "daemon/proto/rpc.hpp"

using namespace mirel::daemon::proto;
using mirel::Err;
using mirel::Result;
using mirel::policy::ReadError;

namespace {

// Flattens a read into one line so each case compares as a string. Absent params or id print as
// "-", and a missing jsonrpc prints as empty.
std::string request_outcome(std::string_view text) {
  auto r = read_request(text);
  if (!r) return "error: " + r.error();
  return "jsonrpc=" + r->jsonrpc + " method=" + r->method +
         " params=" + (r->params ? r->params->dump() : "-") + " id=" + (r->id ? r->id->dump() : "-");
}

// Parameter records shaped like the control methods' own.
struct SelectSlot {
  std::string slot;
  // Stays 10.0 when the request leaves fade_ms out, because the reader only assigns members it
  // finds.
  double fade_ms = 10.0;
};
Result<SelectSlot, ReadError> read_select(const Json& v) {
  SelectSlot s;
  // The field list order is the positional order, so ["a",0] sets slot "a" and fade_ms 0. The
  // "struct SelectSlot" name is the one quoted in shape errors.
  auto ok = mirel::policy::read_record(
      v, "struct SelectSlot",
      {mirel::policy::required("slot", s.slot), mirel::policy::optional("fade_ms", s.fade_ms)});
  if (!ok) return Err(std::move(ok).error());
  return s;
}
struct AbMatch {
  bool match = false;
};
Result<AbMatch, ReadError> read_ab(const Json& v) {
  AbMatch a;
  auto ok = mirel::policy::read_record(v, "struct AbMatch", {mirel::policy::required("match", a.match)});
  if (!ok) return Err(std::move(ok).error());
  return a;
}

// Returns the params of an accepted request. For a refused request it flags the failure and
// returns nullopt.
std::optional<Json> params_of(std::string_view request_text) {
  auto r = read_request(request_text);
  EXPECT_TRUE(r.ok()) << request_text;
  return r ? r->params : std::nullopt;
}

}  // namespace

TEST(RpcRequest, ReadsObjectAndPositionalForms) {
  struct Case {
    const char* text;
    const char* outcome;
  };
  // A missing jsonrpc reads as an empty string, and null params or id count as absent. Repeats of
  // an unknown key are ignored, and repeats inside params keep the last value. The array form is
  // jsonrpc, method, params, id, and two elements are enough.
  const Case cases[] = {
      {R"({"method":"status"})", "jsonrpc= method=status params=- id=-"},
      {R"({"jsonrpc":"1.0","method":"status","id":7})", "jsonrpc=1.0 method=status params=- id=7"},
      {R"({"method":"status","x":[1,2],"x":{}})", "jsonrpc= method=status params=- id=-"},
      {R"({"method":"a","params":null,"id":null})", "jsonrpc= method=a params=- id=-"},
      {R"({"method":"a","params":{"slot":"a","slot":"b"},"id":"q"})",
       "jsonrpc= method=a params={\"slot\":\"b\"} id=\"q\""},
      {R"(["2.0","graph.ab",[true],1])", "jsonrpc=2.0 method=graph.ab params=[true] id=1"},
      {R"(["2.0","status"])", "jsonrpc=2.0 method=status params=- id=-"},
      // Refusals, each placed in the text.
      {R"({"method":"a","method":"b"})", "error: duplicate field `method` at line 1 column 22"},
      {R"({"id":1,"method":"a","id":2})", "error: duplicate field `id` at line 1 column 25"},
      {R"({"id":1})", "error: missing field `method` at line 1 column 8"},
      {R"({"method":5})", "error: invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"jsonrpc":null,"method":"a"})",
       "error: invalid type: null, expected a string at line 1 column 15"},
      {R"(["2.0"])", "error: invalid length 1, expected struct Request with 4 elements at line 1 column 7"},
      {R"(["2.0","a",null,1,2])",
       "error: invalid length 5, expected fewer elements in array at line 1 column 20"},
      {R"("status")", "error: invalid type: string \"status\", expected struct Request at line 1 column 8"},
      {R"({"method":"a"} {})", "error: trailing characters at line 1 column 16"},
  };
  // Positions point at the end of the offending token. In {"method":"a","method":"b"} the repeated
  // key's closing quote is at column 22, and for a missing field the column is the closing brace.
  // A null jsonrpc is refused, although null params and id are accepted.
  for (const auto& c : cases) EXPECT_EQ(request_outcome(c.text), c.outcome) << c.text;

  // Nesting is limited inside params too: a deep message cannot exhaust the stack.
  const std::string deep = R"({"method":"a","params":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // The outer request object counts as one level, so 127 brackets make 128 levels and pass.
  EXPECT_TRUE(read_request(deep).ok());
  const std::string deeper = R"({"method":"a","params":)" + std::string(128, '[') + std::string(128, ']') + "}";
  // The 128th bracket is the 129th level. After the 23-character prefix it sits at column 23 + 128
  // = 151, where reading stops.
  EXPECT_EQ(read_request(deeper).error(), "recursion limit exceeded at line 1 column 151");
}

TEST(RpcRequest, EnvelopeFailsWhereTheRequestFailsWithoutBuildingParams) {
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  // The cases mix accepted requests that have bulky params with refusals from malformed, too deep,
  // out-of-range or non-UTF-8 params. The envelope reader must therefore still reach the same
  // verdict on params it never keeps.
  const std::string cases[] = {
      R"({"method":"engine.start","params":{"graph":{"nodes":[1,2,{"a":"b"}]}},"id":[1,{"k":2}]})",
      R"(["2.0","engine.start",[0,0,0],"x"])",
      R"({"method":"a","params":{"k":1,"k":2},"id":3})",  // repeats inside params are kept-last
      R"({"params":[1,2],"method":"a","params":{}})",
      R"({"method":"a","junk":{"deep":[[[]]]},"id":1})",
      R"({"method":"a","params":[1,]})",
      R"({"method":"a","params":{"k" 1}})",
      R"({"method":"a","params":[1e999]})",
      R"({"method":"a","params":["\ud800"]})",
      "{\"method\":\"a\",\"params\":[\"\xff\"]}",
      R"({"method":"a","params":)" + deep + "}",
      R"({"method":"a","params":[1,2])",
      R"({"method":"a","method":"b","params":[]})",
      R"({"id":1,"params":[[[]]]})",
      R"(["2.0"])",
      R"(["2.0","a",null,1,[2,3]])",
      R"({"method":"a"} {})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    const auto full = read_request(text);
    const auto envelope = read_envelope(text);
    // On a mismatch, the message shows the error from whichever reader failed.
    ASSERT_EQ(full.ok(), envelope.ok()) << (full ? envelope.error() : full.error());
    if (!full) {
      EXPECT_EQ(envelope.error(), full.error());
      continue;
    }
    EXPECT_EQ(envelope->method, full->method);
    EXPECT_EQ(envelope->jsonrpc, full->jsonrpc);
    EXPECT_EQ(envelope->id, full->id);
    // The envelope never holds params, even when they are valid.
    EXPECT_FALSE(envelope->params.has_value());
  }

  // Ten thousand objects in the params: built one by one by the full
  // reader, only checked by the envelope reader.
  std::string big = R"({"jsonrpc":"2.0","method":"engine.start","params":[)";
  // Each of the 10,000 elements is an object holding an array, so building them all takes well
  // over 10,000 allocations.
  for (int i = 0; i < 10'000; ++i) big += i ? R"(,{"a":[1]})" : R"({"a":[1]})";
  big += R"(],"id":9})";
  std::size_t full_allocs = 0, envelope_allocs = 0;
  {
    mirel::test::AllocScope scope;
    ASSERT_TRUE(read_request(big).ok());
    full_allocs = scope.count();
  }
  {
    mirel::test::AllocScope scope;
    auto r = read_envelope(big);
    envelope_allocs = scope.count();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->id, Json(9));
  }
  // These bounds fix the difference: the full reader allocates per element, while the envelope
  // reader stays under 64 in total. An envelope reader that starts building params fails here.
  EXPECT_GT(full_allocs, 10'000u);
  EXPECT_LT(envelope_allocs, 64u);
}

TEST(RpcRequest, FailureKindDependsOnTheFirstCharacter) {
  // Leading whitespace is skipped before the first character is checked. A "{" or "[" selects
  // -32600 and carries the reader's message as data; anything else, including empty text, selects
  // -32700.
  const auto shaped = request_failure("  {\"id\":1}", "missing field `method` at line 1 column 10");
  EXPECT_EQ(shaped.code, -32600);
  EXPECT_EQ(*shaped.data, Json("missing field `method` at line 1 column 10"));
  EXPECT_EQ(request_failure("[", "x").code, -32600);
  EXPECT_EQ(request_failure("nope", "x").code, -32700);
  EXPECT_EQ(request_failure("", "x").code, -32700);
}

TEST(RpcResponse, WritesByteExactEnvelopes) {
  Json result = Json::object();
  result["zeta"] = 1;
  result["alpha"] = Json::object({{"b", 2.0}, {"a", nullptr}});
  // The envelope keeps jsonrpc, result or error, and id in that order, while keys inside result
  // are sorted (alpha before zeta, a before b).
  EXPECT_EQ(reply_text(Response::success(result, Json(7))),
            R"({"jsonrpc":"2.0","result":{"alpha":{"a":null,"b":2.0},"zeta":1},"id":7})");
  // Without a detail, the error object has no data key.
  EXPECT_EQ(reply_text(Response::failure(RpcError(ErrorCode::method_not_found), Json("x"))),
            R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":"x"})");
  EXPECT_EQ(reply_text(Response::failure(
                RpcError(ErrorCode::parse_error).with_detail("expected value at line 1 column 1"), Json())),
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Not readable as JSON",)"
            R"("data":"expected value at line 1 column 1"},"id":null})");
  // with_reject puts the reject code and detail into an object, whereas with_detail alone gives a
  // plain string.
  EXPECT_EQ(reply_text(Response::failure(
                RpcError(ErrorCode::invalid_params).with_reject("graph.aux_conflict", "補助バス"), Json(3))),
            R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Argument has the wrong shape, or is out of range",)"
            R"("data":{"detail":"補助バス","reject_code":"graph.aux_conflict"}},"id":3})");
  // A reply that cannot be written becomes the fixed fallback.
  EXPECT_EQ(reply_text(Response::success(Json("\xff"), Json(1))), std::string(kFallbackReply));
  // The fallback uses -32603 and a null id instead of echoing the request's id.
  EXPECT_EQ(kFallbackReply,
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"応答を組み立てられない"},"id":null})");
}

TEST(RpcError, BuildersReplaceDataAndConvertToValues) {
  const RpcError base(ErrorCode::not_running);
  EXPECT_EQ(base.message, "The audio engine is not running. Start playback first");
  // Each builder returns a new value: base keeps no data afterwards, and the second with_detail
  // replaces the first instead of appending.
  const RpcError twice = base.with_detail("one").with_detail("two");
  EXPECT_EQ(*twice.data, Json("two"));
  // with_reject replaces an earlier string detail with the object form.
  const RpcError rejected = RpcError(base).with_detail("one").with_reject("arm.no_limiter", "d");
  EXPECT_EQ(rejected.data->dump(), R"({"detail":"d","reject_code":"arm.no_limiter"})");
  EXPECT_FALSE(base.data.has_value());

  // to_json writes code and message, and adds data only when present; an empty optional is null.
  EXPECT_TRUE(to_json(std::nullopt).is_null());
  EXPECT_EQ(to_json(twice).dump(), R"({"code":1002,"data":"two","message":"The audio engine is not running. Start playback first"})");
  EXPECT_EQ(to_json(base).dump(), R"({"code":1002,"message":"The audio engine is not running. Start playback first"})");
  // debug_text shows the code, then the message, then the data.
  const std::string dbg = debug_text(twice);
  EXPECT_LT(dbg.find("1002"), dbg.find("not running"));
  EXPECT_LT(dbg.find("not running"), dbg.find("two"));
}

TEST(RpcError, KindTableHoldsTwentyTwoDistinctKinds) {
  const auto kinds = error_kinds();
  ASSERT_EQ(kinds.size(), 22u);
  std::set<int> codes;
  std::set<std::string_view> names;
  // Entry i must describe kind i, and every code and name must be distinct, with both the English
  // and Japanese texts non-empty.
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kinds[i].kind), i);
    codes.insert(kinds[i].code);
    names.insert(kinds[i].name);
    EXPECT_FALSE(kinds[i].en.empty());
    EXPECT_FALSE(kinds[i].ja.empty());
  }
  EXPECT_EQ(codes.size(), 22u);
  EXPECT_EQ(names.size(), 22u);
  // The kinds keep 1018 before 1017.
  EXPECT_EQ(kinds[14].code, 1018);
  EXPECT_EQ(kinds[14].name, "entry_rate_unreadable");
  EXPECT_EQ(kinds[15].code, 1017);
  EXPECT_EQ(error_kind(ErrorCode::measurement_busy).code, 1024);
  EXPECT_EQ(error_kind(ErrorCode::unknown_rate_family).ja,
            "サンプリングレートは 44.1 kHz、48 kHz、または 32 kHz 系列を指定してください");
  EXPECT_EQ(error_kind(ErrorCode::sdm_design_rejected).ja,
            "DSD変調器の設計が検証チェックに合格しませんでした（オーディオデバイス自体は正常です）");
}

TEST(RpcParams, ReadsRecordsOrAnswersInvalidParams) {
  // parse_params turns any read failure into -32602 whose data is the reader's message. That
  // message has no line or column, because the params are already a parsed value.
  auto select = [](std::string_view request) -> std::string {
    auto r = parse_params(params_of(request), read_select);
    if (!r) {
      EXPECT_EQ(r.error().code, -32602);
      EXPECT_EQ(r.error().message, "Argument has the wrong shape, or is out of range");
      return "error: " + r.error().data->get<std::string>();
    }
    return r->slot + "/" + Json(r->fade_ms).dump();
  };
  struct Case {
    const char* request;
    const char* outcome;
  };
  // Absent and null params both read as an empty record, so the required slot is reported missing.
  // An integer fade_ms is accepted as 5.0, but null is refused. For unknown keys the message names
  // fade, although zz comes earlier in the text.
  const Case cases[] = {
      {R"({"method":"m","params":{"slot":"b"}})", "b/10.0"},
      {R"({"method":"m","params":{"slot":"b","fade_ms":5}})", "b/5.0"},
      {R"({"method":"m","params":["a",0]})", "a/0.0"},
      {R"({"method":"m","params":{"slot":"a","slot":"b"}})", "b/10.0"},
      {R"({"method":"m"})", "error: missing field `slot`"},
      {R"({"method":"m","params":null})", "error: missing field `slot`"},
      {R"({"method":"m","params":{"slot":"a","fade_ms":null}})", "error: invalid type: null, expected f64"},
      {R"({"method":"m","params":"b"})", "error: invalid type: string \"b\", expected struct SelectSlot"},
      {R"({"method":"m","params":{"slot":"a","zz":1,"fade":1}})",
       "error: unknown field `fade`, expected `slot` or `fade_ms`"},
      {R"({"method":"m","params":["a",1,2]})", "error: invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(select(c.request), c.outcome) << c.request;

  auto ab = [](std::string_view request) -> std::string {
    auto r = parse_params(params_of(request), read_ab);
    return r ? (r->match ? "true" : "false") : r.error().data->get<std::string>();
  };
  EXPECT_EQ(ab(R"({"method":"graph.ab","params":[true]})"), "true");
  // An empty array lacks the single required element, and the message counts it as "1 element",
  // singular.
  EXPECT_EQ(ab(R"({"method":"graph.ab","params":[]})"), "invalid length 0, expected struct AbMatch with 1 element");
}
