/*
 * Sends each line to the installed sink, or else to standard error; one mutex guards both reading
 * and calling the sink.
 */
#include "daemon/server/stderr_log.hpp"

#include <cerrno>
#include <mutex>
#include <string>

#include <unistd.h>

namespace mirel::daemon::server {

namespace {
std::mutex g_sink_mutex;
LogSink g_sink;
}  // namespace

void log_line(std::string_view line) {
  {
    // The sink runs under the lock, so set_log_sink waits for a sink call already running.
    std::lock_guard lk(g_sink_mutex);
    if (g_sink) {
      g_sink(line);
      return;
    }
  }
  // Line and break share one buffer, so they go out in a single write.
  std::string out(line);
  out.push_back('\n');
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    // A partial write resumes at the first byte not yet written.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lk(g_sink_mutex);
  LogSink old = std::move(g_sink);
  g_sink = std::move(sink);
  return old;
}

}  // namespace mirel::daemon::server
