/*
 * Carries control-protocol messages in and out as JSON-RPC 2.0. Incoming text goes through read,
 * which parses it into a document and binds the envelope members into a Request. Text that does
 * not read goes to request_failure, which picks parse_error or invalid_request. Failures are
 * RpcError values built from the kind table, whose rows must stay in enumeration order because
 * error_kind indexes it directly. write_response assembles each reply in a fixed member order, and
 * reply_text falls back to a fixed reply whenever that writing fails or throws.
 */
#include "daemon/proto/rpc.hpp"

#include <array>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace mirel::daemon::proto {

namespace {

using EC = ErrorCode;

// Each row holds the kind, its numeric code, the published name and the English and Japanese
// messages. Rows are placed by enumerator, not by code, which is why 1018 comes before 1017.
constexpr std::array<ErrorKind, 22> kKinds{{
    {EC::parse_error, -32700, "parse_error", "Not readable as JSON", "JSON として解析できません"},
    {EC::invalid_request, -32600, "invalid_request", "Not shaped like a JSON-RPC 2.0 request",
     "JSON-RPC 2.0 の要求形式に合っていません"},
    {EC::method_not_found, -32601, "method_not_found", "Method not found",
     "指定されたメソッドが見つかりません"},
    {EC::invalid_params, -32602, "invalid_params", "Argument has the wrong shape, or is out of range",
     "引数の形式が正しくないか、許容範囲外です"},
    {EC::internal_error, -32603, "internal_error", "Internal daemon error",
     "バックエンド処理の内部エラー"},
    {EC::already_running, 1001, "already_running",
     "The audio engine is already running. Stop playback before changing this configuration",
     "オーディオエンジンが既に動作しています。設定変更の前に再生を停止してください"},
    {EC::not_running, 1002, "not_running", "The audio engine is not running. Start playback first",
     "オーディオエンジンが動作していません。先に再生を開始してください"},
    {EC::device_unavailable, 1003, "device_unavailable", "Cannot open audio device",
     "オーディオデバイスを開けません"},
    {EC::unknown_param, 1004, "unknown_param", "Unknown parameter ID",
     "指定されたパラメータが見つかりません"},
    {EC::param_rejected, 1005, "param_rejected",
     "Real-time processing queue is full. Could not apply parameter update",
     "リアルタイム処理キューが満杯のため、パラメータ更新を適用できませんでした"},
    {EC::unknown_rate_family, 1006, "unknown_rate_family",
     "Sample rate must belong to the 44.1 kHz, 48 kHz, or 32 kHz family",
     "サンプリングレートは 44.1 kHz、48 kHz、または 32 kHz 系列を指定してください"},
    {EC::swap_rejected, 1011, "swap_rejected",
     "Real-time processing queue is full. Could not apply graph swap",
     "リアルタイム処理キューが満杯のため、グラフの切り替えを適用できませんでした"},
    {EC::not_armed, 1013, "not_armed",
     "Safety validation failed. Non-linear graphs require simulation verification and active "
     "protection limiter",
     "安全検証に合格していません。非線形ノードを含むグラフにはシミュレーション検証と保護リミッターが必要です"},
    {EC::unknown_graph, 1016, "unknown_graph",
     "Unknown graph ID. Check available graphs in the library",
     "指定されたグラフがライブラリに見つかりません"},
    {EC::entry_rate_unreadable, 1018, "entry_rate_unreadable",
     "Cannot detect input sample rate. Specify an explicit sample rate to open the device",
     "入力サンプリングレートを自動検出できませんでした。明示的にレートを指定して開いてください"},
    {EC::workspace_unavailable, 1017, "workspace_unavailable",
     "No workspace folder configured. Changes will not be saved across restarts",
     "作業フォルダが設定されていません。作成した設定は再起動時に失われます"},
    {EC::unknown_resample_design, 1019, "unknown_resample_design",
     "Unknown resample design name. Check available designs in the library",
     "指定されたリサンプル設計がライブラリに見つかりません"},
    {EC::resample_design_rejected, 1020, "resample_design_rejected",
     "The resample design failed validation checks",
     "リサンプル設計の検証チェックに合格しませんでした"},
    {EC::resample_selection_invalid, 1021, "resample_selection_invalid",
     "Invalid resample design configuration. Conflicting target sample rates detected",
     "リサンプル設計の構成が無効です。対象サンプリングレートの競合を確認してください"},
    {EC::sdm_design_rejected, 1022, "sdm_design_rejected",
     "The DSD modulator design failed validation checks. The audio device itself is operating "
     "normally",
     "DSD変調器の設計が検証チェックに合格しませんでした（オーディオデバイス自体は正常です）"},
    {EC::remote_not_allowed, 1023, "remote_not_allowed",
     "This operation cannot be performed over remote network connection",
     "この操作はリモートネットワーク接続経由では実行できません"},
    {EC::measurement_busy, 1024, "measurement_busy",
     "A measurement sweep is currently playing. Wait for it to complete or stop it first",
     "音響測定スイープが既に再生中です。完了まで待つか、測定を停止してください"},
}};

// Evaluated at compile time: any row whose kind does not equal its index makes the static_assert
// below fail the build.
constexpr bool table_in_enum_order() {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (static_cast<std::size_t>(kKinds[i].kind) != i) return false;
  }
  return true;
}
static_assert(table_in_enum_order(), "error kinds must be listed in enumeration order");

Json reject_data(std::string_view reject_code, std::string detail) {
  Json d = Json::object();
  d["reject_code"] = std::string(reject_code);
  d["detail"] = std::move(detail);
  return d;
}

}  // namespace

std::span<const ErrorKind> error_kinds() { return kKinds; }

// Indexes directly by the enumerator's value; the compile-time order check is what makes row i
// describe kind i.
const ErrorKind& error_kind(ErrorCode kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// Only the English message is carried; the Japanese text stays in the table.
RpcError::RpcError(ErrorCode kind)
    : code(error_kind(kind).code), message(error_kind(kind).en) {}

// Replaces any earlier data, a reject object included, with the detail as a JSON string.
RpcError RpcError::with_detail(std::string detail) && {
  data = Json(std::move(detail));
  return std::move(*this);
}
// The lvalue form copies first, which leaves the original error unchanged, then reuses the rvalue
// form.
RpcError RpcError::with_detail(std::string detail) const& {
  RpcError copy = *this;
  return std::move(copy).with_detail(std::move(detail));
}

RpcError RpcError::with_reject(std::string_view reject_code, std::string detail) && {
  data = reject_data(reject_code, std::move(detail));
  return std::move(*this);
}
RpcError RpcError::with_reject(std::string_view reject_code, std::string detail) const& {
  RpcError copy = *this;
  return std::move(copy).with_reject(reject_code, std::move(detail));
}

// Built as a JSON object, so its keys come out sorted when written, unlike the fixed order that
// write_response uses.
Json to_json(const std::optional<RpcError>& e) {
  if (!e) return Json(nullptr);
  Json o = Json::object();
  o["code"] = e->code;
  o["message"] = e->message;
  if (e->data) o["data"] = *e->data;
  return o;
}

// For example, an error made from not_running with no data reads RpcError(code=1002, message="The
// audio engine is not running. Start playback first", data=none).
std::string debug_text(const RpcError& e) {
  std::string s = "RpcError(code=" + std::to_string(e.code) + ", message=";
  // The replace handler makes the dump substitute for invalid UTF-8 in the message instead of
  // throwing, so building this text does not fail on bad bytes.
  s += Json(e.message).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  s += ", data=";
  s += e.data ? e.data->dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) : "none";
  s += ")";
  return s;
}

namespace {

// Of the envelope only "jsonrpc", "method" and "id" are kept when the params
// are not wanted; "params" and members of other names are checked as text.
bool not_envelope_key(std::string_view key) { return key != "jsonrpc" && key != "method" && key != "id"; }
// In the positional form [jsonrpc, method, params, id], index 2 is params and anything past 3 is
// extra, so only indices 0, 1 and 3 are built.
bool not_envelope_index(std::size_t i) { return i == 2 || i > 3; }

Result<Request, std::string> read(std::string_view text, bool with_params) {
  // Only the envelope's own members need places for failure texts; the
  // params are read later, from the value.
  policy::ParseOptions parse{policy::DuplicateKeys::keep_last, policy::Positions::top};
  // With params wanted, nothing is skipped and read_request builds the whole value. read_envelope
  // only checks the skipped parts; the rest of the parsing is shared between the two.
  if (!with_params) {
    parse.skip_key = not_envelope_key;
    parse.skip_index = not_envelope_index;
  }
  auto doc = policy::Document::parse(text, parse);
  // Text that does not parse fails here with the parser's own message.
  if (!doc) return Err(std::move(doc).error());
  Request r;
  policy::RecordOptions opts;
  opts.unknown = policy::Unknown::skip;
  // A known member given twice is refused, while members of any other name are passed over.
  opts.repeated = policy::Repeated::refuse;
  opts.doc = &*doc;
  // "params" and "id" are any value (null counts as absent); they are moved
  // out of the document afterwards rather than copied.
  Json* params_at = nullptr;
  Json* id_at = nullptr;
  auto take_params = [&](const Json& v) -> Result<void, policy::ReadError> {
    // Stores a pointer into the document's value; the const_cast lets the value be moved out later
    // instead of copied. A null leaves the pointer unset, so the member reads as absent.
    params_at = v.is_null() ? nullptr : const_cast<Json*>(&v);
    return {};
  };
  auto take_id = [&](const Json& v) -> Result<void, policy::ReadError> {
    id_at = v.is_null() ? nullptr : const_cast<Json*>(&v);
    return {};
  };
  auto ok = policy::read_record(doc->value(), "struct Request",
                                {
                                    policy::optional("jsonrpc", r.jsonrpc),
                                    policy::required("method", r.method),
                                    policy::optional("params", take_params),
                                    policy::optional("id", take_id),
                                },
                                opts);
  // Failures from the record reader are turned into text that carries the place in the input.
  if (!ok) return Err(doc->locate(ok.error()));
  // The members live in the root's own storage, which moving the root keeps.
  Json root = std::move(*doc).take();
  if (params_at) r.params = std::move(*params_at);
  if (id_at) r.id = std::move(*id_at);
  return r;
}

}  // namespace

Result<Request, std::string> read_request(std::string_view text) { return read(text, true); }

// Gives a request whose params are never set, so a caller can judge the method before paying to
// build the params.
Result<Request, std::string> read_envelope(std::string_view text) { return read(text, false); }

RpcError request_failure(std::string_view text, std::string reader_message) {
  // Leading white space in the Unicode sense (U+3000 included) is skipped.
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto len = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  bool shaped = false;
  // Walks one code point at a time. U8_NEXT moves i past each sequence and yields a negative c for
  // ill-formed bytes, which ends the loop just as a non-space character does.
  while (i < len) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c >= 0 && u_isUWhiteSpace(c)) continue;
    // Only the first byte of the first non-space code point is tested. For example, an ideographic
    // space followed by "[" gives invalid_request, "hello" gives parse_error, and empty or
    // all-white-space text leaves shaped false, so it also gives parse_error.
    shaped = s[start] == '{' || s[start] == '[';
    break;
  }
  return RpcError(shaped ? ErrorCode::invalid_request : ErrorCode::parse_error)
      .with_detail(std::move(reader_message));
}

// Sets result and leaves error empty; failure below does the reverse.
Response Response::success(Json result, Json id) {
  Response r;
  r.result = std::move(result);
  r.id = std::move(id);
  return r;
}

Response Response::failure(RpcError error, Json id) {
  Response r;
  r.error = std::move(error);
  r.id = std::move(id);
  return r;
}

Result<std::string, std::string> write_response(const Response& r) {
  // Written by hand rather than dumped from one Json object, whose keys would be sorted; this
  // keeps "jsonrpc" first and "id" last.
  std::string out = R"({"jsonrpc":"2.0")";
  if (r.result) {
    auto v = policy::write_compact(*r.result);
    // If any part cannot be written, the writer's failure is returned as is, and no partial text
    // leaves this function.
    if (!v) return v;
    out += R"(,"result":)";
    out += *v;
  }
  if (r.error) {
    out += R"(,"error":{"code":)";
    out += std::to_string(r.error->code);
    auto m = policy::write_compact(Json(r.error->message));
    if (!m) return m;
    out += R"(,"message":)";
    out += *m;
    // data is left out when absent, while code is written directly with std::to_string as an
    // integer.
    if (r.error->data) {
      auto d = policy::write_compact(*r.error->data);
      if (!d) return d;
      out += R"(,"data":)";
      out += *d;
    }
    out += '}';
  }
  // id is written in every reply, so a null id appears as "id":null.
  auto id = policy::write_compact(r.id);
  if (!id) return id;
  out += R"(,"id":)";
  out += *id;
  out += '}';
  return out;
}

std::string reply_text(const Response& r) {
  // A failed write and an exception thrown while building both end at the fixed reply, so the
  // caller gets that text instead.
  try {
    auto w = write_response(r);
    if (w) return std::move(w).value();
  } catch (...) {
    // Out of memory while building the text: fall through to the fixed reply.
  }
  return std::string(kFallbackReply);
}

}  // namespace mirel::daemon::proto
