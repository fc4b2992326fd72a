// Dry runs and the resample and sigma-delta catalogues: not in this build yet; each answers -32603 naming itself until
// its family is filled in.
#include "daemon/server/methods.hpp"

namespace mirel::daemon::server::methods {

MethodResult graph_validate(Call& call) { return not_yet_available(call); }
MethodResult resample_list(Call& call) { return not_yet_available(call); }
MethodResult resample_validate(Call& call) { return not_yet_available(call); }
MethodResult resample_save(Call& call) { return not_yet_available(call); }
MethodResult resample_apply(Call& call) { return not_yet_available(call); }
MethodResult resample_forget(Call& call) { return not_yet_available(call); }
MethodResult sdm_list(Call& call) { return not_yet_available(call); }
MethodResult sdm_validate(Call& call) { return not_yet_available(call); }
MethodResult sdm_axes(Call& call) { return not_yet_available(call); }

}  // namespace mirel::daemon::server::methods
