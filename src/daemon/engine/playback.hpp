// The engine-side playback state: the remembered start settings, the
// remembered chain and the resume flag. Filled in by the playback settings;
// until then the engine keeps the empty record.
#pragma once

namespace mirel::daemon::engine::playback {

struct State {};

}  // namespace mirel::daemon::engine::playback
