// Graphs and slots: the library with its workspace mirror, drafts, loading
// and switching the slots.
#include "daemon/engine/engine.hpp"
#include "daemon/server/graph_methods.hpp"
#include "daemon/server/methods.hpp"
#include "daemon/workspace/workspace.hpp"

namespace mirel::daemon::server::methods {

MethodResult graph_schema(Call&) { return graph_schema_reply(); }

// `workspace.get()` passes a raw pointer that is null when the engine has no workspace. The server
// functions take it as it is.
MethodResult graph_list(Call& call) {
  return server::graph_list(call.engine->store, call.engine->workspace.get());
}

MethodResult graph_save(Call& call) {
  // Like load, and like validate in the design file, saving forwards the connection's LAN flag and
  // wait; rename, forget and the draft calls do not.
  return server::graph_save(call.params, call.engine->store, call.engine->workspace.get(), call.connection.remote,
                            call.connection.lan_wait);
}

MethodResult graph_rename(Call& call) {
  return server::graph_rename(call.params, call.engine->store, call.engine->workspace.get());
}

MethodResult graph_forget_saved(Call& call) {
  return server::graph_forget_saved(call.params, call.engine->store, call.engine->workspace.get());
}

MethodResult graph_drafts(Call& call) { return server::graph_drafts(call.engine->workspace.get()); }

MethodResult graph_set_draft(Call& call) { return server::graph_set_draft(call.params, call.engine->workspace.get()); }

MethodResult graph_load(Call& call) {
  return server::graph_load(call.params, *call.engine, call.connection.remote, call.connection.lan_wait);
}

// The slot methods take the engine itself, dereferencing `call.engine` unchecked.
MethodResult graph_select(Call& call) { return server::graph_select(call.params, *call.engine); }
MethodResult graph_slots(Call& call) { return server::graph_slots(*call.engine); }
MethodResult graph_ab(Call& call) { return server::graph_ab(call.params, *call.engine); }

}  // namespace mirel::daemon::server::methods
