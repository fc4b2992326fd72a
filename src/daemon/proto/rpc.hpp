// The JSON-RPC 2.0 envelope of the control protocol: the incoming `Request`,
// the outgoing `Response` with its byte-exact writer, the `RpcError` every
// failing operation answers with, and the daemon's table of error kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "policy/jsonio.hpp"
#include "policy/result.hpp"

namespace mirel::daemon::proto {

using Json = policy::Json;

// The daemon's error kinds, in catalogue-table order.
enum class ErrorCode : std::uint8_t {
  parse_error,
  invalid_request,
  method_not_found,
  invalid_params,
  internal_error,
  already_running,
  not_running,
  device_unavailable,
  unknown_param,
  param_rejected,
  unknown_rate_family,
  swap_rejected,
  not_armed,
  unknown_graph,
  entry_rate_unreadable,
  workspace_unavailable,
  unknown_resample_design,
  resample_design_rejected,
  resample_selection_invalid,
  sdm_design_rejected,
  remote_not_allowed,
  measurement_busy,
};

struct ErrorKind {
  ErrorCode kind;
  std::int32_t code;
  std::string_view name;  // snake_case, as published
  std::string_view en;    // the message an RpcError carries
  std::string_view ja;
};

// All 22 kinds in enumeration order (entry_rate_unreadable, 1018, before
// workspace_unavailable, 1017). A catalogue that lists them otherwise orders
// this table itself.
std::span<const ErrorKind> error_kinds();
const ErrorKind& error_kind(ErrorCode kind);

// A JSON-RPC error: the kind's code and English message, and optional data
// (a detail text, or {"reject_code", "detail"}).
struct RpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<Json> data;

  explicit RpcError(ErrorCode kind);

  // Data becomes the detail as a JSON string, replacing earlier data.
  RpcError with_detail(std::string detail) &&;
  RpcError with_detail(std::string detail) const&;
  // Data becomes {"reject_code": reject_code, "detail": detail}.
  RpcError with_reject(std::string_view reject_code, std::string detail) &&;
  RpcError with_reject(std::string_view reject_code, std::string detail) const&;

  bool operator==(const RpcError&) const = default;
};

// JSON null when absent; else {"code", "data"?, "message"} (sorted, being a value).
Json to_json(const std::optional<RpcError>& e);

// Developer-readable text naming code, message and data, in that order.
std::string debug_text(const RpcError& e);

// One incoming message.
struct Request {
  std::string jsonrpc;        // never compared; empty when absent
  std::string method;
  std::optional<Json> params;  // null reads as absent
  std::optional<Json> id;      // null reads as absent
};

// Read a request from a frame's text: the object form or the positional form
// [jsonrpc, method, params, id]. Other members are skipped; a known member
// given twice, a missing method, text after the value and nesting deeper than
// 128 levels are refused. The failure is the reader's message with its place.
Result<Request, std::string> read_request(std::string_view text);

// The same reading without the params: it fails exactly where `read_request`
// fails, with the same text, but "params" (and members of other names) are
// only checked, never built, so a request can be judged by its method at a
// cost near its own size. The result never holds params.
Result<Request, std::string> read_envelope(std::string_view text);

// The answer to text that did not read as a request: invalid_request when its
// first character after Unicode white space opens an object or array, else parse_error; the
// reader's message as detail. (The reply to it carries "id" null.)
RpcError request_failure(std::string_view text, std::string reader_message);

// One outgoing reply: exactly one of result and error is set.
struct Response {
  std::optional<Json> result;
  std::optional<RpcError> error;
  Json id;  // null for a reply to text that was not a request

  static Response success(Json result, Json id);
  static Response failure(RpcError error, Json id);
};

// Compact bytes: "jsonrpc", then "result" or "error" ("code", "message",
// "data"), then "id"; objects inside result and data sorted by key.
Result<std::string, std::string> write_response(const Response& r);

// Sent in place of a reply that cannot be written.
inline constexpr std::string_view kFallbackReply =
    R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"応答を組み立てられない"},"id":null})";

// The written reply, or the fallback when writing fails.
std::string reply_text(const Response& r);

// Read a method's parameter record from a request's "params". Absent (or
// null) params read as an empty object, so a record whose members all have
// defaults is built from them. Any reader failure is invalid_params with the
// reader's text as detail. `read` is `Result<T, policy::ReadError>(const Json&)`.
template <class F>
auto parse_params(const std::optional<Json>& params, F&& read)
    -> Result<typename std::invoke_result_t<F&, const Json&>::value_type, RpcError> {
  static const Json kEmpty = Json::object();
  const Json& v = params && !params->is_null() ? *params : kEmpty;
  auto r = read(v);
  if (!r) return Err(RpcError(ErrorCode::invalid_params).with_detail(std::move(r.error().text)));
  return std::move(r).value();
}

}  // namespace mirel::daemon::proto
