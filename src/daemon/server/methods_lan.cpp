// The LAN service's methods.
#include "daemon/server/methods.hpp"
#include "daemon/server/remote_methods.hpp"

namespace mirel::daemon::server::methods {

// Both forward the connection's LAN service handle unchanged; this file does no null check on it.
MethodResult remote_status(Call& call) { return server::remote_status(call.connection.remote_service); }

MethodResult mirel_set_name(Call& call) {
  return server::mirel_set_name(call.connection.remote_service, call.params);
}

}  // namespace mirel::daemon::server::methods
