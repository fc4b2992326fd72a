#include "daemon/server/host_link.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "daemon/engine/engine.hpp"
#include "daemon/graph/store.hpp"
#include "daemon/server/stderr_log.hpp"
#include "daemon/server/text.hpp"

namespace mirel::daemon::server {

namespace {

// Reads whole lines from a file descriptor; a last line without a line feed
// is still a line.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // False at the end of input or on a read error.
  bool next(std::string& line) {
    line.clear();
    for (;;) {
      if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        line.assign(buf_, 0, nl + 1);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return true;
      }
      scanned_ = buf_.size();
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0 && !buf_.empty()) {
          line.swap(buf_);
          buf_.clear();
          scanned_ = 0;
          return true;
        }
        return false;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  std::size_t scanned_ = 0;
};

}  // namespace

void watch_parent(const std::shared_ptr<engine::Engine>& engine, const std::shared_ptr<ShutdownFlag>& shutdown,
                  int fd) {
  LineReader reader(fd);
  std::string line;
  while (reader.next(line)) {
    if (!is_utf8(line)) break;
    auto parsed = engine::FromHost::parse(graph::trim_name(line));
    if (!parsed) continue;  // lines that do not read are dropped silently
    bool install_failed = false;
    if (!engine->host.apply(*parsed, install_failed)) continue;
    // The install failed: the next start-up must not restart playback.
    if (install_failed) engine->set_resume(false);
    engine->revision.fetch_add(1);
  }
  log_line(kParentGone);
  shutdown->store(true);
}

std::error_code start_parent_watch(const std::shared_ptr<engine::Engine>& engine,
                                   const std::shared_ptr<ShutdownFlag>& shutdown) {
  engine->host.attached.store(true);
  try {
    std::thread t([engine, shutdown] {
      // The kernel keeps 15 bytes of a thread name.
      ::pthread_setname_np(::pthread_self(), std::string(kThreadName).substr(0, 15).c_str());
      try {
        watch_parent(engine, shutdown);
      } catch (...) {
        // The host app can no longer be heard: stop as when it went away.
        log_line(kParentGone);
        shutdown->store(true);
      }
    });
    t.detach();
  } catch (const std::system_error& e) {
    log_line("親の監視スレッドを起動できない: " + os_error_text(e.code().value()));
    return e.code();
  }
  return {};
}

}  // namespace mirel::daemon::server
