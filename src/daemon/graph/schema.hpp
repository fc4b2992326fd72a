// The JSON Schema (draft 2020-12) of the graph document, for editors and
// clients, with English texts and Japanese ones under "x-" keys. It
// describes; it decides nothing: the readers and resolution remain the
// authority on what plays, and the daemon never validates against it.
#pragma once

#include "policy/jsonio.hpp"

namespace mirel::daemon::graph {

// The whole document as a value (members sorted when written). The same on
// every call; cannot fail.
policy::Json graph_schema();

// The fifteen node schemas in the order "oneOf" lists them.
policy::Json node_schemas();

}  // namespace mirel::daemon::graph
