// The method router: the one place where a JSON-RPC method name becomes an
// action. It matches the name against the fixed table of methods, hands the
// request's "params" to the method, and returns the method's result or error.
//
// Each family of methods lives in its own file, methods_<family>.cpp, with
// the functions declared in methods.hpp; the table in router.cpp names each
// method once. Included by the connection loop and the method files only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "daemon/proto/rpc.hpp"
#include "daemon/server/connection.hpp"
#include "policy/result.hpp"

namespace mirel::daemon::server {

using Json = policy::Json;
using proto::ErrorCode;
using proto::RpcError;

// What a method answers: its result (an object, unless a method says
// otherwise) or its error. Objects are written with their members sorted by
// key, non-finite numbers as null.
using MethodResult = Result<Json, RpcError>;

// One call of a method, as the router hands it over.
struct Call {
  std::string_view method;
  // The request's "params"; none when the member was absent or null. Read it
  // with `parse_params<T>` (none reads as {}); a method without parameters
  // never looks at it.
  const std::optional<Json>& params;
  const std::shared_ptr<engine::Engine>& engine;
  // The calling connection's own record (telemetry fields, LAN flags).
  ConnectionState& connection;
  ShutdownFlag& shutdown;
};

using MethodFn = MethodResult (*)(Call&);

struct MethodEntry {
  std::string_view name;
  MethodFn fn;
  // After a successful call the message loop refreshes the stored playback
  // settings and counts the engine's revision up.
  bool changes_state;
};

// Every method, sorted by name (byte order).
std::span<const MethodEntry> method_table();

// The entry of exactly `name` (byte for byte, case-sensitive), if any.
const MethodEntry* find_method(std::string_view name);

// Whether `name` is one of the methods whose success changes stored state.
bool changes_state(std::string_view name);

// Runs one request on the calling connection's thread. A name outside the
// table is -32601 with data "{name}（一覧は proto モジュールの表）".
MethodResult dispatch(const proto::Request& request, const std::shared_ptr<engine::Engine>& engine,
                      ConnectionState& connection, ShutdownFlag& shutdown);

// ---------------------------------------------------------------------------
// Routines shared by the method families.

// 1017, no data: the method needs the workspace and the daemon runs without one.
RpcError workspace_unavailable();

// -32603 "Internal daemon error" with `detail` as data.
RpcError internal_error(std::string detail);

// Stands in for a method whose family is not in this build yet.
MethodResult not_yet_available(const Call& call);

}  // namespace mirel::daemon::server
