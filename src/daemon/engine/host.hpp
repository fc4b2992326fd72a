// The link to the host app (sidecar mode): update state and the outgoing
// host lines. Filled in by the host link; until then the engine keeps the
// empty record.
#pragma once

namespace mirel::daemon::engine {

struct Host {};

}  // namespace mirel::daemon::engine
