// The "status" reply, built by the router itself.
#include "daemon/server/methods.hpp"
#include "daemon/server/status.hpp"

namespace mirel::daemon::server::methods {

MethodResult status(Call&) {
  StatusView view;
  // The engine's part (state, session, uptime, workspace, revision, muted,
  // update) is read member by member, one lock at a time.
  view.microphone = std::string(microphone_status());
  return status_json(view);
}

}  // namespace mirel::daemon::server::methods
