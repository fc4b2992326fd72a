/*
 * Implements the two LAN-service methods by turning the Remote service's answers into JSON-RPC
 * results: a missing service answers remote_unavailable, an exception from the status report
 * becomes an internal error carrying its message, and a refused name becomes invalid_params.
 */
#include "daemon/server/remote_methods.hpp"

#include <exception>

#include "daemon/server/params.hpp"
#include "daemon/server/remote.hpp"

namespace mirel::daemon::server {

using proto::ErrorCode;
using proto::RpcError;

RpcError remote_unavailable() {
  return RpcError(ErrorCode::internal_error).with_detail("この接続からは LAN の待ち受けを扱えない");
}

Result<proto::Json, RpcError> remote_status(const std::shared_ptr<Remote>& service) {
  if (!service) return Err(remote_unavailable());
  try {
    return to_value(service->status());
  } catch (const std::exception& e) {
    return Err(RpcError(ErrorCode::internal_error).with_detail(e.what()));
  }
}

Result<proto::Json, RpcError> mirel_set_name(const std::shared_ptr<Remote>& service,
                                             const std::optional<proto::Json>& params) {
  // Parameters are read before the service is checked, so a malformed request reports its parse
  // error even on a connection without a LAN service.
  auto p = parse_params<MirelSetName>(params);
  if (!p) return Err(std::move(p).error());
  if (!service) return Err(remote_unavailable());
  auto named = service->set_name(p->name);
  if (!named) return Err(RpcError(ErrorCode::invalid_params).with_detail(std::move(named).error()));
  proto::Json reply = proto::Json::object();
  reply["name"] = std::move(named).value();
  return reply;
}

}  // namespace mirel::daemon::server
