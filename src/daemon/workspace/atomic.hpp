// The one writer of every stored workspace file: the bytes go to a temporary
// beside the target, reach stable storage, and replace the target by a
// rename, so a reader sees either the old file or the new one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace mirel::daemon::workspace {

// The file operations the workspace uses; tests replace single ones to make
// a step fail. Each returns what the system call returns and sets errno.
struct FileOps {
  std::function<int(const char*, int, mode_t)> open;
  std::function<ssize_t(int, const void*, size_t)> write;
  std::function<int(int)> fsync;
  std::function<int(int)> close;
  std::function<int(const char*, const char*)> rename;
  std::function<int(const char*, mode_t)> mkdir;

  static const FileOps& system();
};

// "{path}" in display form: bytes that are not text shown as U+FFFD.
std::string display(const std::filesystem::path& p);

// An I/O error's text: "No such file or directory (os error 2)".
std::string error_text(const std::error_code& ec);

struct WriteOptions {
  // The temporary's name is the target's with its extension replaced by this.
  std::string_view tmp_extension = "tmp";
  // Permissions of the written file; the process umask applies to the
  // default, while a private file gets exactly these bits.
  mode_t mode = 0666;
  bool private_file = false;
};

// The temporary is the target with its extension replaced ("tmp" unless
// told otherwise). On a failure the target keeps its content and the
// temporary may stay behind (the next write of the same target truncates it).
std::error_code write_atomic(const std::filesystem::path& target, std::string_view bytes,
                             const FileOps& ops = FileOps::system(), const WriteOptions& options = {});

// Creates `dir` and its missing parents (0777 less the umask); an existing
// folder is no error.
std::error_code create_dir_all(const std::filesystem::path& dir, const FileOps& ops = FileOps::system());

}  // namespace mirel::daemon::workspace
