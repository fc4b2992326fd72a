#include "daemon/workspace/workspace.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "daemon/server/stderr_log.hpp"
#include "daemon/server/text.hpp"
#include "daemon/workspace/env.hpp"
#include "daemon/workspace/files.hpp"
#include "tools/tools.hpp"

namespace mirel::daemon::workspace {

namespace fs = std::filesystem;
using policy::Json;

namespace {

// The longest start of `text` that leaves room for `room` more bytes within
// `kMaxLogical`, cut between characters and without a trailing "-".
std::string cut(std::string_view text, std::size_t room) {
  const std::size_t limit = room >= kMaxLogical ? 0 : kMaxLogical - room;
  if (text.size() <= limit) return std::string(text);
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  while (n > 0 && text[n - 1] == '-') --n;
  return std::string(text.substr(0, n));
}

}  // namespace

std::string numbered(std::string_view base, std::uint64_t n) {
  const std::string tail = "-" + std::to_string(n);
  return cut(base, tail.size()) + tail;
}

std::string slug(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto step = server::utf8_step(text, i);
    const char32_t c = step.valid ? step.code_point : 0xFFFD;
    i += step.length;
    if (c >= U'A' && c <= U'Z')
      out.push_back(static_cast<char>(c - U'A' + 'a'));
    else if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'))
      out.push_back(static_cast<char>(c));
    else if (out.empty() || out.back() != '-')
      out.push_back('-');
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return cut(std::string_view(out).substr(first, out.find_last_not_of('-') - first + 1), 0);
}

void Names::bind(Ref id, const std::string& name) {
  taken.insert(name);
  by_name[name] = id;
  by_ref[id] = name;
}

void Names::unbind(Ref id) {
  auto it = by_ref.find(id);
  if (it == by_ref.end()) return;
  const std::string name = std::move(it->second);
  by_ref.erase(it);
  by_name.erase(name);
  taken.erase(name);
}

Json RestoreReport::to_json() const {
  Json j = Json::object();
  j["added"] = added;
  j["broken"] = broken;
  j["graphs"] = graphs;
  j["problems"] = problems;
  j["resample"] = resample;
  return j;
}

namespace {

// Removes leading and trailing Unicode white space; none when not UTF-8.
std::optional<std::string> trim_unicode(std::string_view s) {
  if (!server::is_utf8(s)) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t begin = 0, end = 0;
  bool seen = false;
  for (int32_t i = 0; i < n;) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (!u_isUWhiteSpace(c)) {
      if (!seen) begin = at;
      seen = true;
      end = i;
    }
  }
  if (!seen) return std::string();
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

std::optional<fs::path> Workspace::locate_from(const char* mirel_home, const char* home) {
  if (mirel_home) {
    if (auto t = trim_unicode(mirel_home); t && !t->empty()) return fs::path(*t);
  }
  if (home) return fs::path(home) / kDefaultFolderName;
  return std::nullopt;
}

std::optional<fs::path> Workspace::locate() {
  return locate_from(std::getenv(std::string(kHomeVariable).c_str()), std::getenv("HOME"));
}

OwnerLock::OwnerLock(OwnerLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OwnerLock& OwnerLock::operator=(OwnerLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnerLock::~OwnerLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The longest note: a process id and a line feed.
constexpr std::size_t kNoteBytes = 24;

// Whether `text` is a note as an owner writes it, or what an owner that
// failed to write one left: nothing, or digits and a line feed.
bool is_note(std::string_view text) {
  if (text.empty()) return true;
  if (!text.ends_with('\n')) return false;
  text.remove_suffix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The note's content when it is a regular file of its own (never through a
// link, never waiting on a FIFO); none otherwise.
std::optional<std::string> read_note(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_size > static_cast<off_t>(kNoteBytes))
    return std::nullopt;
  char buf[kNoteBytes + 1] = {};
  const ssize_t n = ::pread(fd, buf, kNoteBytes + 1, 0);
  if (n < 0 || static_cast<std::size_t>(n) > kNoteBytes) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// The running process the note names; empty when there is none.
std::string noted_owner(const fs::path& root) {
  const int fd = ::open((root / kOwnerNoteFile).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  const auto text = read_note(fd);
  ::close(fd);
  if (!text || text->empty() || !is_note(*text) || text->size() > 11) return {};
  std::string pid = text->substr(0, text->size() - 1);
  // A note an earlier owner left names a process that is gone.
  const long long id = std::stoll(pid);
  if (id <= 0 || id > 0x7FFFFFFF || (::kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH)) return {};
  return pid;
}

// Writes this process's id into the note. Only into a note a daemon made (or
// a new file): never through a link, never into a file of the user's that
// happens to have the name. A failure (a folder that cannot be written)
// changes nothing.
void write_note(const fs::path& root) {
  const int fd = ::open((root / kOwnerNoteFile).c_str(),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return;
  if (const auto text = read_note(fd); text && is_note(*text)) {
    const std::string id = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, id.data(), id.size(), 0);
  }
  ::close(fd);
}

}  // namespace

Result<OwnerLock, OwnerLock::Refusal> OwnerLock::take(const fs::path& root) {
  const auto refused = [&](int err) {
    return Refusal{display(root) + ": " + error_text({err, std::generic_category()}), false};
  };
  // Never inherited: a child that outlived the daemon would keep the folder.
  // Read-only is all a lock needs.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Err(refused(errno));
  int r;
  do r = ::flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) return Err(refused(err));
    const std::string pid = noted_owner(root);
    return Err(Refusal{display(root) + " は別の mirel-daemon" + (pid.empty() ? " " : "（pid " + pid + "）") + "が使っている",
                       true});
  }
  write_note(root);
  return OwnerLock(fd);
}

Workspace::Workspace(fs::path root, const FileOps& ops) : root_(std::move(root)), ops_(&ops) {}

namespace {

// A folder this process may not write into: read-only file system, or no
// write permission.
bool unwritable(const std::error_code& ec) {
  return ec == std::errc::read_only_file_system || ec == std::errc::permission_denied ||
         ec == std::errc::operation_not_permitted;
}

}  // namespace

Result<std::shared_ptr<Workspace>, std::error_code> Workspace::open(const fs::path& root, const FileOps& ops) {
  // A folder that can be read but not written is still read: its missing
  // sub-folders only hold nothing.
  std::optional<std::error_code> read_only;
  for (auto sub : {kFilters, kCoefficients, kGraphs, kResample, kDrafts}) {
    if (auto ec = create_dir_all(root / sub, ops)) {
      if (!unwritable(ec)) return Err(ec);
      read_only = ec;
      break;
    }
  }
  if (!read_only && ::faccessat(AT_FDCWD, root.c_str(), W_OK, AT_EACCESS) != 0) {
    const std::error_code ec{errno, std::generic_category()};
    if (unwritable(ec)) read_only = ec;
  }
  auto ws = std::make_shared<Workspace>(root, ops);
  ws->read_only_ = read_only;
  // A missing drafts file leaves no drafts. One that is there but cannot be
  // used leaves none either; it is reported, and kept: the first saved draft
  // moves it aside instead of writing over the drafts it may hold.
  auto text = read_file(ws->drafts_file());
  if (!text) {
    if (text.error() != std::errc::no_such_file_or_directory)
      ws->unreadable_drafts_ = UnreadableDrafts{error_text(text.error()), std::nullopt};
    return ws;
  }
  if (!server::is_utf8(*text)) {
    ws->unreadable_drafts_ = UnreadableDrafts{std::string(kNotUtf8), std::nullopt};
    return ws;
  }
  // The members are moved out of the document, so a large draft is held
  // once; the document is read from then on only on a failure.
  ws->drafts_bytes_ = text->size();
  auto members = policy::read_stored<Json::object_t>(
      *text, {}, [](const Json& v, const policy::Document&) -> Result<Json::object_t, policy::ReadError> {
        if (!v.is_object()) return Err(policy::invalid_type(v, "a map"));
        return std::move(const_cast<Json&>(v).get_ref<Json::object_t&>());
      });
  if (!members) {
    ws->unreadable_drafts_ = UnreadableDrafts{std::move(members).error(), std::nullopt};
  } else {
    auto lk = ws->drafts_.lock();
    for (auto& [key, value] : *members) lk->emplace(key, std::make_shared<const Json>(std::move(value)));
  }
  return ws;
}

std::optional<std::string> Workspace::logical(Ref id) {
  auto lk = names.lock();
  if (lk.poisoned()) return std::nullopt;
  auto it = lk->by_ref.find(id);
  if (it == lk->by_ref.end()) return std::nullopt;
  return it->second;
}

void Workspace::reserve(const std::string& stem) {
  auto lk = names.lock();
  if (!lk.poisoned()) lk->taken.insert(stem);
}

void Workspace::reserve_resample(const std::string& stem) {
  auto lk = reserved_resample.lock();
  if (!lk.poisoned()) lk->insert(stem);
}

bool Workspace::on_disk(std::string_view sub, const std::string& stem) const {
  // Only an entry known to be there counts: a folder that cannot be looked
  // into must not make every candidate taken.
  std::error_code ec;
  const auto t = fs::symlink_status(root_ / sub / (stem + ".json"), ec).type();
  return t != fs::file_type::not_found && t != fs::file_type::none;
}

std::string Workspace::claim_graph_name(const std::string& base, Ref id) {
  auto lk = names.lock();
  std::string candidate = base;
  for (std::uint64_t n = 2; lk->taken.count(candidate) || on_disk(kGraphs, candidate); ++n)
    candidate = numbered(base, n);
  if (!lk.poisoned()) lk->bind(id, candidate);
  return candidate;
}

std::string Workspace::free_resample_name(const std::string& base) {
  auto saved = saved_resample.lock();
  if (saved.poisoned()) return base;
  auto reserved = reserved_resample.lock();
  const bool use_reserved = !reserved.poisoned();
  std::string candidate = base;
  for (std::uint64_t n = 2;
       saved->count(candidate) || (use_reserved && reserved->count(candidate)) || on_disk(kResample, candidate); ++n)
    candidate = numbered(base, n);
  return candidate;
}

void Workspace::fail(std::string_view text) {
  server::log_line("作業フォルダへ保存できない: " + std::string(text));
  auto lk = last_error.lock();
  if (!lk.poisoned()) *lk = std::string(text);
}

std::map<std::string, Json> Workspace::drafts() {
  Drafts held;
  {
    auto lk = drafts_.lock();
    if (lk.poisoned()) return {};
    held = *lk;
  }
  std::map<std::string, Json> out;
  for (const auto& [key, value] : held) out.emplace(key, *value);
  return out;
}

namespace {

// The drafts file's text: the pretty form of one object holding every
// draft, written draft by draft in place so that none is copied.
// `expected` is the size it is likely to have (the last one written): a
// large text then never exists twice while it grows.
Result<std::string, std::string> drafts_text(const std::map<std::string, std::shared_ptr<const Json>>& all,
                                             std::size_t expected) {
  if (all.empty()) return std::string("{}");
  std::string out;
  out.reserve(expected);
  out = "{";
  for (const auto& [key, value] : all) {
    out += out.size() == 1 ? "\n  " : ",\n  ";
    if (auto k = policy::append_pretty(out, Json(key), 1); !k) return Err(std::move(k).error());
    out += ": ";
    if (auto v = policy::append_pretty(out, *value, 1); !v) return Err(std::move(v).error());
  }
  out += "\n}";
  return out;
}

}  // namespace

bool Workspace::set_draft(const std::string& key, std::optional<Json> draft) {
  {
    auto lk = drafts_.lock();
    if (lk.poisoned()) return false;
    if (draft)
      (*lk)[key] = std::make_shared<const Json>(std::move(*draft));
    else
      lk->erase(key);
  }
  // Writes go one at a time, each with the map as it is when its turn
  // comes, so the file ends with the newest map.
  std::lock_guard w(draft_writes_);
  const fs::path file = drafts_file();
  const auto failed = [&](const std::string& why) {
    fail(display(file) + ": " + why);
    drafts_saved_ = false;
    return false;
  };
  if (unreadable_drafts_ && !unreadable_drafts_->aside) {
    const std::string before = drafts_problem_text(*unreadable_drafts_);
    auto aside = move_aside(file, kUnreadableDraftsStem, *ops_);
    std::optional<std::string> after;
    if (aside) {
      unreadable_drafts_->aside = std::move(aside).value();
      after = drafts_problem_text(*unreadable_drafts_);
    } else if (aside.error() == std::errc::no_such_file_or_directory) {
      // Removed by hand since: nothing is left to keep.
      unreadable_drafts_.reset();
    } else {
      // Not moved, not replaced: the drafts stay in memory until it can be.
      return failed(error_text(aside.error()));
    }
    auto lk = restored.lock();
    if (!lk.poisoned()) {
      auto& problems = lk->problems;
      if (after)
        std::replace(problems.begin(), problems.end(), before, *after);
      else
        problems.erase(std::remove(problems.begin(), problems.end(), before), problems.end());
    }
  }
  Drafts all;
  {
    auto lk = drafts_.lock();
    if (!lk.poisoned()) all = *lk;
  }
  auto text = drafts_text(all, drafts_bytes_ + drafts_bytes_ / 8);
  all.clear();
  if (!text) return failed(text.error());
  drafts_bytes_ = text->size();
  if (auto ec = write_atomic(file, *text, *ops_)) return failed(error_text(ec));
  drafts_saved_ = true;
  return true;
}

std::string Workspace::drafts_problem_text(const UnreadableDrafts& u) const {
  return display(u.aside ? *u.aside : drafts_file()) + ": " + u.error;
}

std::optional<std::string> Workspace::drafts_problem() {
  std::lock_guard w(draft_writes_);
  if (!unreadable_drafts_) return std::nullopt;
  return drafts_problem_text(*unreadable_drafts_);
}

std::error_code Workspace::reveal() {
  return platform::tools::run({platform::tools::path(platform::tools::Tool::open), root_.string()});
}

Json Workspace::status_json() {
  Json j = Json::object();
  j["root"] = display(root_);
  {
    auto lk = last_error.lock();
    if (!lk.poisoned() && lk->has_value()) j["error"] = **lk;
  }
  {
    auto lk = restored.lock();
    j["restored"] = lk.poisoned() ? RestoreReport{}.to_json() : lk->to_json();
  }
  return j;
}

StartUp start_up(const std::optional<fs::path>& located, const FileOps& ops) {
  if (!located) {
    server::log_line("作業フォルダの置き場が分からない（HOME が無い）。保存されない");
    return {};
  }
  const auto unusable = [](const std::string& why) {
    server::log_line("作業フォルダを開けない（保存されない状態で動く）: " + why);
  };
  // The lock comes first: a daemon that does not own the folder creates,
  // reads and writes nothing in it.
  if (auto ec = create_dir_all(*located, ops)) {
    unusable(error_text(ec));
    return {};
  }
  auto owner = OwnerLock::take(*located);
  if (!owner) {
    unusable(owner.error().text);
    return {nullptr, owner.error().other_owner};
  }
  auto ws = Workspace::open(*located, ops);
  if (!ws) {
    unusable(error_text(ws.error()));
    return {};
  }
  if (const auto why = (*ws)->read_only()) {
    server::log_line("作業フォルダは読み取り専用（読み込むが、保存されない状態で動く）: " + display(*located) + ": " +
                     error_text(*why));
  } else {
    // Writes of a daemon that ended mid-write left their temporaries; with
    // the folder ours, none of them can still be in use.
    for (const fs::path& dir : {*located, *located / kGraphs, *located / kResample, *located / kDrafts})
      remove_stale_temporaries(dir);
  }
  (*ws)->keep(std::move(owner).value());
  return {std::move(ws).value(), false};
}

}  // namespace mirel::daemon::workspace
