// Playback settings, workspace and updates: not in this build yet; each answers -32603 naming itself until
// its family is filled in.
#include "daemon/server/methods.hpp"

namespace mirel::daemon::server::methods {

MethodResult playback_get(Call& call) { return not_yet_available(call); }
MethodResult playback_set(Call& call) { return not_yet_available(call); }
MethodResult playback_start(Call& call) { return not_yet_available(call); }
MethodResult playback_mute(Call& call) { return not_yet_available(call); }
MethodResult workspace_rescan(Call& call) { return not_yet_available(call); }
MethodResult workspace_reveal(Call& call) { return not_yet_available(call); }
MethodResult update_check(Call& call) { return not_yet_available(call); }
MethodResult update_install(Call& call) { return not_yet_available(call); }

}  // namespace mirel::daemon::server::methods
