// The two methods of the LAN service, as the router calls them: each gives
// the reply's result or the error to answer with.
#pragma once

#include <memory>
#include <optional>

#include "daemon/proto/rpc.hpp"
#include "policy/result.hpp"

namespace mirel::daemon::server {

class Remote;

// -32603 with the detail that this connection has no LAN service.
proto::RpcError remote_unavailable();

// "remote.status": the service's state report.
Result<proto::Json, proto::RpcError> remote_status(const std::shared_ptr<Remote>& service);

// "mirel.set_name": reads {"name"} from `params`, then names the service;
// a refused name is invalid_params with the refusal as detail. Replies
// {"name": the name now in effect}. A success changes state: the caller
// refreshes the playback settings and bumps the revision.
Result<proto::Json, proto::RpcError> mirel_set_name(const std::shared_ptr<Remote>& service,
                                                    const std::optional<proto::Json>& params);

}  // namespace mirel::daemon::server
