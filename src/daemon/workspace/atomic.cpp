#include "daemon/workspace/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "daemon/server/stderr_log.hpp"
#include "daemon/server/text.hpp"
#include "files/files.hpp"

namespace mirel::daemon::workspace {

namespace fs = std::filesystem;

const FileOps& FileOps::system() {
  static const FileOps ops{
      [](const char* p, int flags, mode_t mode) { return ::open(p, flags, mode); },
      [](int fd, const void* b, size_t n) { return ::write(fd, b, n); },
      [](int fd) { return ::fsync(fd); },
      [](int fd) { return platform::files::full_fsync(fd); },
      [](int fd) { return ::close(fd); },
      [](const char* a, const char* b) { return ::rename(a, b); },
      [](const char* p, mode_t mode) { return ::mkdir(p, mode); },
  };
  return ops;
}

namespace {

// The workspace's own failures, which have no errno.
class WorkspaceErrors final : public std::error_category {
 public:
  const char* name() const noexcept override { return "workspace"; }
  std::string message(int) const override { return std::string(kNotRegularFile); }
};

const WorkspaceErrors& workspace_errors() {
  static const WorkspaceErrors category;
  return category;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// Flushes to stable storage, repeating a call a signal interrupted.
int sync_fd(const FileOps& ops, int fd) {
  int r;
  do r = ops.fsync(fd);
  while (r != 0 && errno == EINTR);
  return r;
}

// Flushes a file to the medium with the full-sync control; where the system
// lacks it or refuses it for this file, fsync is the best there is.
int sync_file(const FileOps& ops, int fd) {
  int r;
  do r = ops.full_fsync(fd);
  while (r != 0 && errno == EINTR);
  if (r == 0) return 0;
  return sync_fd(ops, fd);
}

// Numbers the temporaries of this process.
std::atomic<std::uint64_t> g_temporaries{0};

// A name a write that is already running cannot have: there is at most one
// per process and number.
constexpr int kTemporaryAttempts = 16;

// "{mark}{pid}-{n}.{stem}.{extension}" beside the target, the stem cut
// between characters when the name would not fit the file system.
fs::path temporary_for(const fs::path& target, std::string_view extension) {
  const std::string head =
      std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "-" + std::to_string(++g_temporaries) + ".";
  const std::string tail = "." + std::string(extension);
  std::string stem = target.stem().string();
  const std::size_t used = head.size() + tail.size();
  const std::size_t room = used >= kMaxFileName ? 0 : kMaxFileName - used;
  if (stem.size() > room) {
    std::size_t n = room;
    while (n > 0 && (static_cast<unsigned char>(stem[n]) & 0xC0) == 0x80) --n;
    stem.resize(n);
  }
  return target.parent_path() / (head + stem + tail);
}

}  // namespace

std::string display(const fs::path& p) { return server::utf8_lossy(p.native()); }

std::string error_text(const std::error_code& ec) {
  if (ec.category() == workspace_errors()) return ec.message();
  return server::os_error_text(ec.value());
}

std::error_code not_regular_file() { return {1, workspace_errors()}; }

std::error_code write_atomic(const fs::path& target, std::string_view bytes, const FileOps& ops,
                             const WriteOptions& options) {
  // Exclusive creation: a name that is somehow there already (left by a
  // process of the same id that ended mid-write) is passed over.
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    tmp = temporary_for(target, options.tmp_extension);
    fd = ops.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return last_error();
  // Up to the rename a failure leaves nothing behind: the target keeps its
  // content and the temporary goes.
  const auto abandon = [&](bool close_it) {
    const auto ec = last_error();
    if (close_it) ops.close(fd);
    ::unlink(tmp.c_str());
    return ec;
  };
  // The umask applies at creation: a private file gets exactly its bits.
  if (options.private_file && ::fchmod(fd, options.mode) != 0) return abandon(true);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ops.write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(true);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (sync_file(ops, fd) != 0) return abandon(true);
  if (ops.close(fd) != 0) return abandon(false);
  if (ops.rename(tmp.c_str(), target.c_str()) != 0) return abandon(false);
  // The new content is in place: from here on the write has succeeded. The
  // folder's entry is flushed too so that the rename survives a crash; when
  // that fails, it is told, never reported as a failed write (the caller
  // would otherwise treat the file as still holding its old content).
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code unflushed;
  const int dfd = ops.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dfd < 0) {
    unflushed = last_error();
  } else {
    if (sync_fd(ops, dfd) != 0) unflushed = last_error();
    ops.close(dfd);
  }
  if (unflushed) {
    if (options.folder_unflushed)
      options.folder_unflushed(unflushed);
    else
      server::log_line("作業フォルダへ保存できない: " + display(target) + ": " + error_text(unflushed));
  }
  return {};
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool is_temporary_name(std::string_view name, std::string_view extension) {
  if (!name.starts_with(kTemporaryPrefix)) return false;
  name.remove_prefix(kTemporaryPrefix.size());
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view numbers = name.substr(0, dot);
  const auto dash = numbers.find('-');
  if (dash == std::string_view::npos || !all_digits(numbers.substr(0, dash)) || !all_digits(numbers.substr(dash + 1)))
    return false;
  // The stem (possibly cut to nothing), then the extension.
  return name.substr(dot + 1).ends_with("." + std::string(extension));
}

void remove_stale_temporaries(const fs::path& dir, std::string_view extension) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (is_temporary_name(it->path().filename().native(), extension)) ::unlink(it->path().c_str());
  }
}

Result<std::string, std::error_code> read_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Err(last_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const auto ec = last_error();
    ::close(fd);
    return Err(ec);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err(not_regular_file());
  }
  // Read into place: growing the text as it comes would hold up to three
  // times a large file at once.
  std::string text;
  if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto ec = last_error();
      ::close(fd);
      return Err(ec);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Result<fs::path, std::error_code> move_aside(const fs::path& file, std::string_view stem, const FileOps& ops) {
  const fs::path folder = file.parent_path();
  std::string name(stem);
  for (std::uint64_t n = 2;; ++n) {
    const fs::path aside = folder / (name + ".json");
    std::error_code ec;
    const auto type = fs::symlink_status(aside, ec).type();
    if (type == fs::file_type::not_found) {
      if (ops.rename(file.c_str(), aside.c_str()) != 0) return Err(last_error());
      return aside;
    }
    // A folder that cannot be looked into must not send the search on for ever.
    if (type == fs::file_type::none) return Err(ec ? ec : std::make_error_code(std::errc::io_error));
    name = std::string(stem) + "-" + std::to_string(n);
  }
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
