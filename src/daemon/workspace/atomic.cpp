#include "daemon/workspace/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/server/text.hpp"

namespace mirel::daemon::workspace {

namespace fs = std::filesystem;

const FileOps& FileOps::system() {
  static const FileOps ops{
      [](const char* p, int flags, mode_t mode) { return ::open(p, flags, mode); },
      [](int fd, const void* b, size_t n) { return ::write(fd, b, n); },
      [](int fd) { return ::fsync(fd); },
      [](int fd) { return ::close(fd); },
      [](const char* a, const char* b) { return ::rename(a, b); },
      [](const char* p, mode_t mode) { return ::mkdir(p, mode); },
  };
  return ops;
}

std::string display(const fs::path& p) { return server::utf8_lossy(p.native()); }

std::string error_text(const std::error_code& ec) { return server::os_error_text(ec.value()); }

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Flushes to stable storage, repeating a call a signal interrupted.
int sync_fd(const FileOps& ops, int fd) {
  int r;
  do r = ops.fsync(fd);
  while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

std::error_code write_atomic(const fs::path& target, std::string_view bytes, const FileOps& ops,
                             const WriteOptions& options) {
  fs::path tmp = target;
  tmp.replace_extension(std::string(options.tmp_extension));
  const int fd = ops.open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode);
  if (fd < 0) return last_error();
  // A temporary left behind by an earlier failure keeps its own bits: set
  // them, so that a private file never passes through a readable state.
  if (options.private_file && ::fchmod(fd, options.mode) != 0) {
    const auto ec = last_error();
    ops.close(fd);
    return ec;
  }
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ops.write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto ec = last_error();
      ops.close(fd);
      return ec;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (sync_fd(ops, fd) != 0) {
    const auto ec = last_error();
    ops.close(fd);
    return ec;
  }
  if (ops.close(fd) != 0) return last_error();
  if (ops.rename(tmp.c_str(), target.c_str()) != 0) return last_error();
  // The rename itself reaches stable storage with the folder's entry.
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const int dfd = ops.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dfd < 0) return last_error();
  if (sync_fd(ops, dfd) != 0) {
    const auto ec = last_error();
    ops.close(dfd);
    return ec;
  }
  ops.close(dfd);
  return {};
}

std::error_code create_dir_all(const fs::path& dir, const FileOps& ops) {
  if (dir.empty()) return {};
  if (ops.mkdir(dir.c_str(), 0777) == 0) return {};
  const auto ec = last_error();
  std::error_code ignored;
  if (fs::is_directory(dir, ignored)) return {};
  if (ec.value() != ENOENT) return ec;
  const fs::path parent = dir.parent_path();
  if (parent == dir) return ec;
  if (auto e = create_dir_all(parent, ops)) return e;
  if (ops.mkdir(dir.c_str(), 0777) == 0) return {};
  const auto again = last_error();
  return fs::is_directory(dir, ignored) ? std::error_code{} : again;
}

}  // namespace mirel::daemon::workspace
