/*
 * Restarts playback once after an update when the stored settings carry the resume flag, clearing
 * the flag before the start is tried.
 */
#include "daemon/server/resume.hpp"

#include "daemon/engine/engine.hpp"
#include "daemon/server/stderr_log.hpp"

namespace mirel::daemon::server {

bool resume_playback(engine::Engine& engine) {
  bool resume = false;
  {
    auto lk = engine.playback.lock();
    // A poisoned lock reads as no resume, so nothing is restarted.
    resume = !lk.poisoned() && lk->resume;
  }
  if (!resume) return false;
  engine.set_resume(false);
  auto started = engine.start_playback(std::nullopt);
  if (started)
    log_line("更新の前に鳴っていたので、同じ設定で鳴らし直した");
  else
    log_line("更新の後に鳴らし直せなかった: " + proto::debug_text(started.error()));
  return true;
}

}  // namespace mirel::daemon::server
