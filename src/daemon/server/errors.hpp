// The error catalogue published by "daemon.errors": every JSON-RPC error
// kind and every check-code family, each entry with its English and
// Japanese message, built from the same tables the errors and checks use.
#pragma once

#include "daemon/server/versions.hpp"
#include "policy/jsonio.hpp"

namespace mirel::daemon::server {

// {"arm", "graph", "node", "protocol", "resample", "rpc", "sdm", "simulate"};
// built anew on each call, the same every time.
policy::Json errors_dto();

}  // namespace mirel::daemon::server
