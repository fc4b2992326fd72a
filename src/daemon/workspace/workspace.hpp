// The workspace folder: where it is, opening it, the shared `Workspace`
// record (every member behind its own lock, none of which ever fails a
// request when poisoned), the registry of saved-graph file names, the rules
// that make file names from display names, drafts and revealing the folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "daemon/workspace/atomic.hpp"
#include "daemon/workspace/report.hpp"
#include "dsp/resample_design.hpp"
#include "policy/guarded.hpp"
#include "policy/jsonio.hpp"
#include "policy/result.hpp"

namespace mirel::daemon::workspace {

// The id of a saved graph in the graph library.
using Ref = std::uint32_t;

// The sub-folders, created in this order.
inline constexpr std::string_view kFilters = "filters";
inline constexpr std::string_view kCoefficients = "coefficients";
inline constexpr std::string_view kGraphs = "graphs";
inline constexpr std::string_view kResample = "resample";
inline constexpr std::string_view kDrafts = "drafts";
inline constexpr std::string_view kDraftsFile = "graph-drafts.json";
// An unreadable drafts file goes aside to "graph-drafts.unreadable.json" (or
// the first free "graph-drafts.unreadable-N.json") before it is replaced.
inline constexpr std::string_view kUnreadableDraftsStem = "graph-drafts.unreadable";

// A note in the root naming the process that owns the folder: only a help
// for the start-up line of a daemon that is refused; the lock is the
// folder's own.
inline constexpr std::string_view kOwnerNoteFile = "daemon.lock";

// The longest logical name: with ".json" its file name still fits the file
// system (a temporary's name is cut to fit).
inline constexpr std::size_t kMaxLogical = kMaxFileName - 5;

// The file-name form of a display name: ASCII letters lower-cased, digits
// kept, every run of anything else one "-", no "-" at either end, cut to
// `kMaxLogical` bytes (the display name inside the file stays whole).
std::string slug(std::string_view text);

// "{base}-{n}", the base cut (at a character boundary, no "-" left at its
// end) so that the whole still fits `kMaxLogical`.
std::string numbered(std::string_view base, std::uint64_t n);

// Saved-graph ids and the logical names of their files.
struct Names {
  std::unordered_map<Ref, std::string> by_ref;
  std::unordered_map<std::string, Ref> by_name;
  // Every bound name plus the stems of graph files a load passed over.
  std::unordered_set<std::string> taken;

  void bind(Ref id, const std::string& name);
  void unbind(Ref id);
};

// One saved resample design held in memory.
struct SavedResample {
  dsp::ResampleDesign design;
  std::optional<std::uint64_t> min_partition;
  std::string logical;
  std::string name;
  std::vector<std::uint32_t> targets;
};

// One daemon owns a workspace folder at a time: it holds an advisory lock
// on the folder itself (its own descriptor, read-only, so a folder that
// cannot be written is locked too) for its whole life. No file in the
// folder can be deleted or replaced to defeat it. The system drops the lock
// with the process (and never hands it to a child), so the folder of a
// daemon that died is free at once. The owner's process id goes into
// `kOwnerNoteFile` when that can be done safely; it is never trusted.
class OwnerLock {
 public:
  struct Refusal {
    std::string text;          // why, for the start-up line
    bool other_owner = false;  // another process holds the lock
  };

  OwnerLock() = default;
  OwnerLock(OwnerLock&& other) noexcept;
  OwnerLock& operator=(OwnerLock&& other) noexcept;
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;
  ~OwnerLock();

  // Takes the lock of the existing folder `root` without waiting. Refused
  // with "{root} は別の mirel-daemon（pid {}）が使っている" (without the
  // parenthesis when the note names no running process) while another
  // holds it, or with "{root}: {error}" when the folder cannot be opened or
  // locked.
  static Result<OwnerLock, Refusal> take(const std::filesystem::path& root);

 private:
  explicit OwnerLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class Workspace {
 public:
  // What one reading of the folder found (daemon/workspace/library.hpp).
  struct Loaded;

  // The folder: `ORVEK_MIREL_HOME` when it is text and not blank (trimmed of
  // Unicode white space), else `HOME` (raw bytes) joined with "OrvekMirel",
  // else none. Relative paths stay relative.
  static std::optional<std::filesystem::path> locate();
  static std::optional<std::filesystem::path> locate_from(const char* mirel_home, const char* home);

  // Creates the five sub-folders in order (the first failure is returned,
  // unless it only says the folder cannot be written: see `read_only`),
  // then loads the drafts file.
  static Result<std::shared_ptr<Workspace>, std::error_code> open(const std::filesystem::path& root,
                                                                   const FileOps& ops = FileOps::system());

  const std::filesystem::path& root() const { return root_; }
  // The file operations every write of this workspace goes through.
  const FileOps& ops() const { return *ops_; }
  std::filesystem::path folder(std::string_view sub) const { return root_ / sub; }
  std::filesystem::path drafts_file() const { return root_ / kDrafts / kDraftsFile; }

  Guarded<Names> names;
  Guarded<std::optional<std::string>> last_error;
  Guarded<RestoreReport> restored;
  Guarded<std::map<std::string, SavedResample>> saved_resample;
  Guarded<std::set<std::string>> reserved_resample;

  // The file stem of a saved graph; none when unbound or the lock is poisoned.
  std::optional<std::string> logical(Ref id);
  void reserve(const std::string& stem);
  void reserve_resample(const std::string& stem);
  // The base, or the base with -2, -3, ... until no taken stem matches; the
  // name is bound to `id` before the lock is released.
  std::string claim_graph_name(const std::string& base, Ref id);
  // The first of base, base-2, base-3, ... that is neither saved nor
  // reserved; not reserved by this call.
  std::string free_resample_name(const std::string& base);

  // Reads the graph and design files and tests them; changes nothing but
  // the reserved stems. Files are never changed, moved or deleted. The
  // problems end with the drafts file's (`drafts_problem`).
  Loaded load();

  // Held by every change of the graph files and of their names (saves,
  // forgets and loads), so that a load never finds a file whose save has
  // not bound its name yet. A caller that changes the graph library too
  // holds it across both changes (taken before the library's lock), so that
  // a load sees the library and the files both before or both after.
  using FilesHold = std::unique_lock<std::mutex>;
  FilesHold hold_graph_files() { return FilesHold(graph_files_); }

  // Writes the file of a saved graph under its logical name, choosing one
  // first; a new display name moves the file to a new name. The id is bound
  // to the name once its file is written, so a name is only ever bound while
  // its file exists. A failed write is recorded with `fail` and otherwise
  // silent: the id keeps the name (and file) it had, or stays unbound.
  // `held` is this workspace's `hold_graph_files`.
  void save_graph(const FilesHold& held, Ref id, const std::string& name, const policy::Json& graph, bool remote);
  void save_graph(Ref id, const std::string& name, const policy::Json& graph, bool remote) {
    save_graph(hold_graph_files(), id, name, graph, remote);
  }
  // Removes the file of a bound graph and unbinds it; nothing when unbound.
  void forget_graph(const FilesHold& held, Ref id);
  void forget_graph(Ref id) { forget_graph(hold_graph_files(), id); }

  // Writes a resample design under a new logical name, or under `previous`
  // (moving it when the display name asks for another one). The failure is
  // "{path}: {error}", already recorded with `fail`.
  Result<SavedResample, std::string> save_resample(const std::optional<std::string>& previous,
                                                   const std::string& name, const dsp::ResampleDesign& design,
                                                   std::vector<std::uint32_t> targets,
                                                   std::optional<std::uint64_t> min_partition);
  // True when a design was held under the name (its file is then removed).
  bool forget_resample(const std::string& logical);
  std::optional<SavedResample> resample_get(const std::string& logical);
  // Every held design, by logical name in byte order.
  std::vector<SavedResample> resample_list();

  // Prints "作業フォルダへ保存できない: {text}" and keeps the text as the last error.
  void fail(std::string_view text);

  // Drafts: a copy of the map (empty when its lock is poisoned); setting one
  // (none removes the key) rewrites the drafts file with the newest map and
  // answers whether that write reached the file.
  std::map<std::string, policy::Json> drafts();
  bool set_draft(const std::string& key, std::optional<policy::Json> draft);
  // Whether the drafts file holds the map: false from a failed write until
  // the next one that succeeds.
  bool drafts_persisted() const { return drafts_saved_.load(); }

  // "{path}: {reader's text}" while the drafts file found at opening could
  // not be used: the path is the drafts file's until the first saved draft
  // moves it aside, then the path it was moved to. None otherwise.
  std::optional<std::string> drafts_problem();

  // Shows the folder with the system's folder-opening tool and waits for it;
  // its exit status does not matter.
  std::error_code reveal();

  // {"error"?, "restored", "root"} for the status reply.
  policy::Json status_json();

  explicit Workspace(std::filesystem::path root, const FileOps& ops);

  // Keeps the folder's lock for the life of this workspace.
  void keep(OwnerLock owner) { owner_ = std::move(owner); }

  // Why the folder was found read-only at opening (a read-only file system,
  // no write permission); none when it can be written. Such a folder is
  // read all the same; each write then fails and is answered as not kept.
  const std::optional<std::error_code>& read_only() const { return read_only_; }

 private:
  std::filesystem::path root_;
  const FileOps* ops_;
  std::optional<std::error_code> read_only_;
  // Each draft is shared, never changed once stored: writing the file takes
  // the map as it is without copying a draft.
  using Drafts = std::map<std::string, std::shared_ptr<const policy::Json>>;
  Guarded<Drafts> drafts_;
  // A drafts file that was there at opening but could not be used: why, and
  // where it went once moved aside.
  struct UnreadableDrafts {
    std::string error;
    std::optional<std::filesystem::path> aside;
  };
  std::mutex draft_writes_;  // one drafts-file write at a time; guards the next member
  std::optional<UnreadableDrafts> unreadable_drafts_;
  std::atomic<bool> drafts_saved_{true};  // written under `draft_writes_`
  std::size_t drafts_bytes_ = 0;           // the last drafts text's size, under `draft_writes_`
  std::string drafts_problem_text(const UnreadableDrafts& u) const;
  // Held by every graph-file write (save, rename, forget) from the choice of
  // the name until the old file is gone; taken before the graph library's
  // lock and before `names`.
  std::mutex graph_files_;
  // Held by design saves from the choice of the name to the map insert.
  std::mutex resample_saves_;
  OwnerLock owner_;

  // Whether "{sub}/{stem}.json" exists: a file no load has seen is never
  // written over.
  bool on_disk(std::string_view sub, const std::string& stem) const;
};

// Start-up: locate the workspace, take its lock and open it, printing why
// when there is none. `quiet` never hides these lines.
struct StartUp {
  std::shared_ptr<Workspace> workspace;  // none: the daemon runs without one
  // Another daemon owns the folder: this one must write none of its files.
  bool other_owner = false;
};
StartUp start_up(const std::optional<std::filesystem::path>& located, const FileOps& ops = FileOps::system());

}  // namespace mirel::daemon::workspace
