// The engine, device and daemon methods.
#include "daemon/server/errors.hpp"
#include "daemon/server/methods.hpp"

namespace mirel::daemon::server::methods {

MethodResult daemon_errors(Call&) { return errors_dto(); }

// Only the flag: the reply still goes out, and the loops see the flag at
// their next pass.
MethodResult daemon_shutdown(Call& call) {
  call.shutdown.store(true, std::memory_order_relaxed);
  return Json::object();
}

MethodResult devices_list(Call& call) { return not_yet_available(call); }
MethodResult output_restore_default(Call& call) { return not_yet_available(call); }
MethodResult engine_start(Call& call) { return not_yet_available(call); }
MethodResult engine_stop(Call& call) { return not_yet_available(call); }
MethodResult engine_session(Call& call) { return not_yet_available(call); }
MethodResult engine_params(Call& call) { return not_yet_available(call); }
MethodResult engine_set_param(Call& call) { return not_yet_available(call); }
MethodResult engine_reopen_exit(Call& call) { return not_yet_available(call); }
MethodResult engine_reset_dropouts(Call& call) { return not_yet_available(call); }

}  // namespace mirel::daemon::server::methods
