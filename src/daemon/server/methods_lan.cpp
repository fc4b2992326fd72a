// The LAN service: not in this build yet; each answers -32603 naming itself until
// its family is filled in.
#include "daemon/server/methods.hpp"

namespace mirel::daemon::server::methods {

MethodResult remote_status(Call& call) { return not_yet_available(call); }
MethodResult mirel_set_name(Call& call) { return not_yet_available(call); }

}  // namespace mirel::daemon::server::methods
