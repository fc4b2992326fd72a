// Graphs and slots: not in this build yet; each answers -32603 naming itself until
// its family is filled in.
#include "daemon/server/methods.hpp"

namespace mirel::daemon::server::methods {

MethodResult graph_schema(Call& call) { return not_yet_available(call); }
MethodResult graph_list(Call& call) { return not_yet_available(call); }
MethodResult graph_save(Call& call) { return not_yet_available(call); }
MethodResult graph_load(Call& call) { return not_yet_available(call); }
MethodResult graph_rename(Call& call) { return not_yet_available(call); }
MethodResult graph_forget_saved(Call& call) { return not_yet_available(call); }
MethodResult graph_drafts(Call& call) { return not_yet_available(call); }
MethodResult graph_set_draft(Call& call) { return not_yet_available(call); }
MethodResult graph_select(Call& call) { return not_yet_available(call); }
MethodResult graph_slots(Call& call) { return not_yet_available(call); }
MethodResult graph_ab(Call& call) { return not_yet_available(call); }

}  // namespace mirel::daemon::server::methods
