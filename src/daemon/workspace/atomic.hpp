// The one writer of every stored workspace file: the bytes go to a temporary
// beside the target, reach stable storage, and replace the target by a
// rename, so a reader sees either the old file or the new one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "policy/result.hpp"

namespace mirel::daemon::workspace {

// The file operations the workspace uses; tests replace single ones to make
// a step fail. Each returns what the system call returns and sets errno.
struct FileOps {
  std::function<int(const char*, int, mode_t)> open;
  std::function<ssize_t(int, const void*, size_t)> write;
  std::function<int(int)> fsync;
  // The platform's full-sync file control (platform/files); refused where
  // the system has none, and then fsync serves.
  std::function<int(int)> full_fsync;
  std::function<int(int)> close;
  std::function<int(const char*, const char*)> rename;
  std::function<int(const char*, mode_t)> mkdir;

  static const FileOps& system();
};

// "{path}" in display form: bytes that are not text shown as U+FFFD.
std::string display(const std::filesystem::path& p);

// An I/O error's text: "No such file or directory (os error 2)"; the
// workspace's own errors (`not_regular_file`) give their message.
std::string error_text(const std::error_code& ec);

// What reading a stored file that is not a regular file (a FIFO, a device,
// a folder) fails with: such a file is never read, and left where it is.
std::error_code not_regular_file();
inline constexpr std::string_view kNotRegularFile = "通常のファイルではないので読まない。**消さずに置いてある**";

// The longest file name the workspace makes, in bytes (the limit of the
// file systems of both targets).
inline constexpr std::size_t kMaxFileName = 255;

// What every temporary's name begins with: hidden, and a mark of this
// daemon's own that no file of a user carries, so that what start-up removes
// is only ever a temporary a write of the daemon left.
inline constexpr std::string_view kTemporaryPrefix = ".mirel-tmp.";

struct WriteOptions {
  // The temporary's name is the mark, a number unique to the write, the
  // target's stem and this ("a.json" becomes ".mirel-tmp.{pid}-{n}.a.tmp").
  std::string_view tmp_extension = "tmp";
  // Permissions of the written file; the process umask applies to the
  // default, while a private file gets exactly these bits.
  mode_t mode = 0666;
  bool private_file = false;
  // Told when the new content is in place but the folder holding it could
  // not be flushed: the write has still succeeded. None prints the
  // workspace's error line with the target and the error.
  std::function<void(const std::error_code&)> folder_unflushed;
};

// The temporary lies beside the target under a name no other write uses
// (made with exclusive creation, so two writers, in this process or another,
// never write into the same temporary). The bytes reach stable storage with
// the full-sync control (fsync where it is refused) before the rename. On a
// failure up to the rename the target keeps its content and the temporary is
// removed; once the rename is done the write has succeeded, whatever the
// flush of the folder says.
std::error_code write_atomic(const std::filesystem::path& target, std::string_view bytes,
                             const FileOps& ops = FileOps::system(), const WriteOptions& options = {});

// Whether `name` has the exact form of a temporary that a write with
// `extension` makes: "{kTemporaryPrefix}{pid}-{n}.{stem}.{extension}".
bool is_temporary_name(std::string_view name, std::string_view extension = "tmp");

// Removes from `dir` the temporaries that writes with `extension` left
// behind when their process ended mid-write (names of that exact form,
// regular files only; a name that merely ends like one is left alone). Only
// for a folder that no other process writes into.
void remove_stale_temporaries(const std::filesystem::path& dir, std::string_view extension = "tmp");

// The reader's text for a stored file that is not UTF-8.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The whole content of a regular file, as bytes. Opening never waits (a FIFO
// without a writer would otherwise hold the caller for good); anything but a
// regular file fails with `not_regular_file` and is not read.
Result<std::string, std::error_code> read_file(const std::filesystem::path& p);

// Moves an unreadable `file` aside, never over an earlier copy: to
// "{stem}.json" beside it, or the first free of "{stem}-2.json",
// "{stem}-3.json", ... Returns the path it now has.
Result<std::filesystem::path, std::error_code> move_aside(const std::filesystem::path& file, std::string_view stem,
                                                          const FileOps& ops = FileOps::system());

// Creates `dir` and its missing parents (0777 less the umask); an existing
// folder is no error.
std::error_code create_dir_all(const std::filesystem::path& dir, const FileOps& ops = FileOps::system());

}  // namespace mirel::daemon::workspace
