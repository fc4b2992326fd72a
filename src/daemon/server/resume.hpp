// Start-up after an update: playback that was running when the install was
// requested starts again with the stored settings.
#pragma once

namespace mirel::daemon::engine {
class Engine;
}  // namespace mirel::daemon::engine

namespace mirel::daemon::server {

// When the stored resume flag is set: clears it (rewriting the stored
// settings first, so a restart that fails is not tried again at the next
// start-up), then starts playback and prints how that went (also with
// --quiet). Returns whether a restart was tried.
bool resume_playback(engine::Engine& engine);

}  // namespace mirel::daemon::server
