/*
 * These tests cover the workspace folder itself: finding its root from the environment and
 * creating its subfolders, then the single-owner lock and the cleanup of leftover temporaries at
 * start-up. They also cover how names become file stems, write_atomic step by step through the
 * FileOps seam, regular-file reading, move_aside, and the text forms of graph bundles and resample
 * files. The last tests cover the drafts file, reveal and fail. WorkspaceTest gives each test a
 * fresh folder and captures log lines, and TearDown also resets the path of the open tool, since
 * that setting is process-wide.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon/server/stderr_log.hpp"
#include "daemon/workspace/files.hpp"
#include "daemon/workspace/library.hpp"
#include "daemon/workspace/workspace.hpp"
#include "files/files.hpp"
#include "tools/tools.hpp"
#include "temp_files.hpp"

namespace mirel::daemon::workspace {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;
using policy::Json;

class WorkspaceTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::fresh_test_dir("ws");
    fs::create_directories(dir_);
    server::set_log_sink([this](std::string_view l) {
      std::lock_guard lk(m_);
      lines_.emplace_back(l);
    });
  }
  void TearDown() override {
    server::set_log_sink(nullptr);
    // RevealRunsTheToolWithTheFolder points the open tool at a script, and leaving it set would
    // affect later tests.
    platform::tools::set_path(platform::tools::Tool::open, std::nullopt);
    fs::remove_all(dir_);
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(m_);
    return lines_;
  }
  // open_ws reports a failed open through EXPECT and returns nullptr, so callers that go on using
  // it fail loudly.
  std::shared_ptr<Workspace> open_ws() {
    auto ws = Workspace::open(dir_ / "ws");
    EXPECT_TRUE(ws.ok());
    return ws.ok() ? std::move(ws).value() : nullptr;
  }
  fs::path dir_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

TEST(Locate, EnvironmentChoosesTheFolder) {
  struct Case {
    const char* mirel_home;
    const char* home;
    std::optional<std::string> folder;
  };
  // The first value is trimmed, including ideographic and no-break spaces, and a relative path is
  // kept. If it is blank, empty or not valid UTF-8, the home folder plus the fixed folder name is
  // used, and home is taken as raw bytes. An empty home gives the bare relative name, and with no
  // home at all there is no location.
  const Case cases[] = {
      {"  /data/mirel \t", "/home/u", "/data/mirel"},
      {"\u3000/data/x\u00a0", "/home/u", "/data/x"},  // Unicode white space trimmed too
      {"rel/dir", "/home/u", "rel/dir"},
      {" \n ", "/home/u", "/home/u/OrvekMirel"},
      {"", "/home/u", "/home/u/OrvekMirel"},
      {"/bad\xff", "/home/u", "/home/u/OrvekMirel"},
      {nullptr, "/home/\xff", "/home/\xff/OrvekMirel"},  // HOME as raw bytes
      {nullptr, "", "OrvekMirel"},
      {nullptr, nullptr, std::nullopt},
      {"   ", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = Workspace::locate_from(c.mirel_home, c.home);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.folder)
        << (c.mirel_home ? c.mirel_home : "(unset)") << " / " << (c.home ? c.home : "(unset)");
  }
}

TEST_F(WorkspaceTest, OpenCreatesTheFoldersInOrderAndStopsAtTheFirstFailure) {
  auto ws = open_ws();
  // Opening an existing folder again must also succeed.
  for (auto sub : {"filters", "coefficients", "graphs", "resample", "drafts"}) EXPECT_TRUE(fs::is_directory(dir_ / "ws" / sub));
  EXPECT_TRUE(Workspace::open(dir_ / "ws").ok());  // existing folders are fine

  spit(dir_ / "file", "x");
  auto below_file = Workspace::open(dir_ / "file" / "root");
  ASSERT_FALSE(below_file.ok());
  EXPECT_EQ(below_file.error(), std::errc::not_a_directory);

  // Other failures through the file-operation seam (tests run as root).
  // One that only says the folder cannot be written opens it read-only,
  // creating nothing more; any other stops the opening.
  for (int err : {ENOSPC, EACCES, EROFS}) {
    SCOPED_TRACE(err);
    const fs::path root = dir_ / ("other-" + std::to_string(err));
    FileOps ops = FileOps::system();
    ops.mkdir = [err](const char* p, mode_t m) {
      if (std::string_view(p).ends_with("/graphs")) {
        errno = err;
        return -1;
      }
      return ::mkdir(p, m);
    };
    auto opened = Workspace::open(root, ops);
    if (err == ENOSPC) {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error(), std::errc::no_space_on_device);
    } else {
      ASSERT_TRUE(opened.ok());
      EXPECT_EQ((*opened)->read_only(), std::error_code(err, std::generic_category()));
    }
    EXPECT_TRUE(fs::is_directory(root / "coefficients"));
    EXPECT_FALSE(fs::exists(root / "resample"));
  }
  EXPECT_EQ(ws->read_only(), std::nullopt);
}

TEST_F(WorkspaceTest, StartUpSaysWhyThereIsNoWorkspace) {
  // With no location, start_up gives no workspace and logs the missing-HOME line. Below a file it
  // logs the open failure. The successful third call logs nothing, which is why exactly two lines
  // are expected.
  EXPECT_EQ(start_up(std::nullopt).workspace, nullptr);
  spit(dir_ / "file", "x");
  EXPECT_EQ(start_up(dir_ / "file" / "root").workspace, nullptr);
  EXPECT_NE(start_up(dir_ / "ok").workspace, nullptr);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "作業フォルダの置き場が分からない（HOME が無い）。保存されない",
                         "作業フォルダを開けない（保存されない状態で動く）: Not a directory (os error 20)",
                     }));
}

// One daemon owns a folder: a second start-up on it gets no workspace, says
// who holds it, and creates nothing there; nothing done to the note in the
// folder changes who owns it; the lock goes with its holder.
TEST_F(WorkspaceTest, OneOwnerAtATime) {
  const fs::path root = dir_ / "ws";
  fs::create_directories(root);
  // The note holds the holder's pid and a newline. The checks that follow show ownership does not
  // depend on the note, since deleting or changing it never frees the folder.
  auto first = OwnerLock::take(root);
  ASSERT_TRUE(first.ok()) << first.error().text;
  const fs::path note = root / "daemon.lock";
  const std::string pid = std::to_string(::getpid()) + "\n";
  EXPECT_EQ(slurp(note), pid);

  auto second = start_up(root);
  EXPECT_EQ(second.workspace, nullptr);
  EXPECT_TRUE(second.other_owner);
  const std::string held = "作業フォルダを開けない（保存されない状態で動く）: " + root.string() +
                           " は別の mirel-daemon（pid " + std::to_string(::getpid()) + "）が使っている";
  EXPECT_EQ(lines(), std::vector<std::string>{held});
  // The refused start-up must create no subfolders, so it checks ownership before making anything.
  EXPECT_FALSE(fs::exists(root / "graphs"));
  EXPECT_EQ(slurp(note), pid);

  // The note deleted, emptied, naming a process that is gone, or replaced
  // by a link or a folder: still held, only without the holder's id.
  const std::string anonymous = root.string() + " は別の mirel-daemon が使っている";
  spit(dir_ / "outside", "precious");
  // Each change is made to a note while first still holds the lock. A refusal then names no pid:
  // 2147483647 is a pid with no live process, and the others leave no readable pid.
  const std::function<void()> notes[] = {
      [&] { fs::remove(note); },
      [&] { spit(note, ""); },
      [&] { spit(note, "2147483647\n"); },
      [&] { fs::create_symlink(dir_ / "outside", note); },
      [&] { fs::create_directory(note); },
  };
  for (const auto& change : notes) {
    fs::remove_all(note);
    change();
    auto refused = OwnerLock::take(root);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().other_owner);
    EXPECT_EQ(refused.error().text, anonymous);
  }
  fs::remove_all(note);

  // Released with its holder (a daemon that died): free at once. The note
  // is written where the name is free or holds a note, never through a
  // link and never over a file of someone else's.
  { OwnerLock gone = std::move(first).value(); }
  // The lock was released when first was destroyed. A symlink at the note name must be replaced
  // rather than followed, so the outside file keeps "precious".
  fs::create_symlink(dir_ / "outside", note);
  auto owned = start_up(root);
  ASSERT_NE(owned.workspace, nullptr);
  EXPECT_FALSE(owned.other_owner);
  EXPECT_TRUE(fs::is_directory(root / "graphs"));
  EXPECT_FALSE(OwnerLock::take(root).ok());  // held by the workspace for its life
  owned.workspace.reset();
  EXPECT_EQ(slurp(dir_ / "outside"), "precious");
  fs::remove(note);
  // A note with foreign text is left as it is. A pid note or an empty note is overwritten with
  // this process's pid.
  for (const std::string& content : {std::string("notes of mine"), std::string("12\n"), std::string()}) {
    spit(note, content);
    auto taken = OwnerLock::take(root);
    ASSERT_TRUE(taken.ok());
    EXPECT_EQ(slurp(note), content == "notes of mine" ? content : pid);
  }
  fs::remove(note);
  // The note name is now a second name of the outside file. Taking the lock must succeed without
  // writing through it, so outside keeps "7\n".
  fs::create_hard_link(dir_ / "outside", note);  // a second name of another file
  spit(dir_ / "outside", "7\n");
  EXPECT_TRUE(OwnerLock::take(root).ok());
  EXPECT_EQ(slurp(dir_ / "outside"), "7\n");

  // A folder that cannot be opened: not owned, and not for another owner.
  auto refused = OwnerLock::take(dir_ / "outside");
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().other_owner);
  EXPECT_EQ(refused.error().text, (dir_ / "outside").string() + ": Not a directory (os error 20)");
}

// Temporaries of a daemon that died mid-write go once the folder is ours;
// everything else stays.
TEST_F(WorkspaceTest, StartUpRemovesTemporariesLeftByAnEndedWrite) {
  const fs::path root = dir_ / "ws";
  fs::create_directories(root / "graphs");
  // Removed names follow ".mirel-tmp.{pid}-{n}.{stem}.tmp", where the stem may be empty. The kept
  // names show that a non-numeric or negative part, a missing stem segment, an extra suffix, a
  // missing leading dot, or being a directory rules a name out.
  const std::string left[] = {".mirel-tmp.4242-1.playback.tmp", "graphs/.mirel-tmp.17-230.room.tmp",
                              "graphs/.mirel-tmp.1-2..tmp"};
  // Names that only look like temporaries are someone else's.
  const std::string kept[] = {"graphs/room.json", "graphs/notes.tmp", "graphs/room.17-230.tmp", "playback.4242-1.tmp",
                              "graphs/.mirel-tmp.1-x.a.tmp", "graphs/.mirel-tmp.-1.b.tmp", "graphs/.mirel-tmp.1-2.tmp",
                              "graphs/.mirel-tmp.1-2.c.tmp.json", "graphs/mirel-tmp.1-2.d.tmp", "playback.json"};
  for (const auto& f : left) spit(root / f, "{");
  for (const auto& f : kept) spit(root / f, "{}");
  fs::create_directories(root / "graphs" / ".mirel-tmp.1-2.dir.tmp");

  auto owned = start_up(root);
  ASSERT_NE(owned.workspace, nullptr);
  for (const auto& f : left) EXPECT_FALSE(fs::exists(root / f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(root / f)) << f;
  EXPECT_TRUE(fs::is_directory(root / "graphs" / ".mirel-tmp.1-2.dir.tmp"));
}

TEST(Names, SlugAndUniqueNames) {
  // Runs of anything other than ASCII letters and digits become one "-", ends are trimmed, and
  // letters are lowercased. Non-ASCII characters and invalid bytes are dropped, so "Äpfel" gives
  // "pfel".
  const std::pair<std::string, std::string> cases[] = {
      {"My Graph (v.2)", "my-graph-v-2"}, {"--A__b--", "a-b"}, {"Äpfel", "pfel"}, {"---", ""},
      {"x  y", "x-y"}, {"", ""}, {"日本語", ""}, {"A-B", "a-b"}, {"Z9\xff!", "z9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(slug(in), out) << in;

  // Names are cut so that "{name}.json" fits 255 bytes: the slug to 250
  // bytes, a numbered name's base to leave room for its suffix, never
  // leaving a "-" before the cut.
  const std::string a300(300, 'a');
  EXPECT_EQ(slug(a300), std::string(250, 'a'));
  std::string dashes;
  for (int i = 0; i < 200; ++i) dashes += "aé";
  // "aé" repeated gives "a-a-…", 399 bytes. Cutting to 250 ends on a "-" at index 249, which is
  // dropped, leaving 249.
  EXPECT_EQ(slug(dashes).size(), 249u);  // "a-a-...-a": the cut fell after a "-"
  // numbered keeps base plus suffix within 250 bytes: "-2" leaves 248, and "-100" leaves 246. In
  // the "-cd" case, 248 bytes would end in "-", so the base becomes 247 b's. For the é case, 240 +
  // 2 leaves 248 bytes: 240 x's and four two-byte é.
  EXPECT_EQ(numbered(std::string(250, 'b'), 2), std::string(248, 'b') + "-2");
  EXPECT_EQ(numbered(std::string(250, 'b'), 100), std::string(246, 'b') + "-100");
  EXPECT_EQ(numbered(std::string(247, 'b') + "-cd", 2), std::string(247, 'b') + "-2");
  EXPECT_EQ(numbered("short", 2), "short-2");
  EXPECT_EQ(numbered(std::string(240, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 7),
            std::string(240, 'x') + "\u00e9\u00e9\u00e9\u00e9-7");  // cut between characters

  // This Workspace is built directly on a path that is never touched, so only its in-memory name
  // tables are used.
  Workspace ws("/nowhere", FileOps::system());
  EXPECT_EQ(ws.claim_graph_name("foo", 1), "foo");
  ws.reserve("foo-2");  // a file a load passed over
  // "foo" is held by id 1 and "foo-2" is reserved, so id 2 gets "foo-3". After id 1 is unbound,
  // "foo" is free for id 4.
  EXPECT_EQ(ws.claim_graph_name("foo", 2), "foo-3");
  EXPECT_EQ(ws.logical(2), "foo-3");
  ws.names.lock()->unbind(1);
  EXPECT_EQ(ws.logical(1), std::nullopt);
  EXPECT_EQ(ws.claim_graph_name("foo", 4), "foo");

  ws.saved_resample.lock()->emplace("bar", SavedResample{});
  ws.reserve_resample("bar-2");
  EXPECT_EQ(ws.free_resample_name("bar"), "bar-3");
  EXPECT_EQ(ws.free_resample_name("baz"), "baz");
  ws.names.set_poisoned(true);
  // A poisoned names lock makes lookups answer none instead of failing.
  EXPECT_EQ(ws.logical(4), std::nullopt);  // a poisoned lock reads as none
}

TEST_F(WorkspaceTest, WriteAtomicFailsOnlyUntilTheRename) {
  const fs::path target = dir_ / "a.json";
  // Left by someone else: never written into, never removed.
  spit(dir_ / "a.tmp", "stale");
  // fail_at < open_dir below relies on this order: every step before open_dir happens up to and
  // including the rename.
  enum Step { open_tmp, write, sync, close, rename, open_dir, sync_dir };
  for (Step fail_at : {open_tmp, write, sync, close, rename, open_dir, sync_dir}) {
    SCOPED_TRACE(fail_at);
    spit(target, "old");
    server::set_log_sink(nullptr);
    std::vector<std::string> printed;
    server::set_log_sink([&](std::string_view l) { printed.emplace_back(l); });
    FileOps ops = FileOps::system();
    auto fail = [](int err) {
      errno = err;
      return -1;
    };
    auto is_dir = [](int fd) {
      struct stat st {};
      return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    };
    // O_DIRECTORY separates the two kinds of open: open_tmp fails file opens and open_dir fails
    // folder opens, each with ENOSPC.
    if (fail_at == open_tmp || fail_at == open_dir)
      ops.open = [=](const char* p, int f, mode_t m) {
        const bool dir = (f & O_DIRECTORY) != 0;
        return dir == (fail_at == open_dir) ? fail(ENOSPC) : ::open(p, f, m);
      };
    if (fail_at == write) ops.write = [=](int, const void*, size_t) -> ssize_t { return fail(EIO); };
    if (fail_at == sync) {
      // Both flush paths fail for files, so the file flush fails whichever of them write_atomic
      // uses, while folder flushes go through.
      ops.full_fsync = [=](int) { return fail(EIO); };
      ops.fsync = [=](int fd) { return is_dir(fd) ? ::fsync(fd) : fail(EIO); };
    }
    if (fail_at == sync_dir) ops.fsync = [=](int fd) { return is_dir(fd) ? fail(EIO) : ::fsync(fd); };
    // The real descriptor is closed first, so a failed close still leaks no descriptor.
    if (fail_at == close) ops.close = [=](int fd) { ::close(fd); return fail(EIO); };
    if (fail_at == rename) ops.rename = [=](const char*, const char*) { return fail(EXDEV); };
    const auto ec = write_atomic(target, "new", ops);
    // Whatever failed, no temporary stays behind.
    EXPECT_EQ(test::folder_names(dir_), (std::vector<std::string>{"a.json", "a.tmp"}));
    EXPECT_EQ(slurp(dir_ / "a.tmp"), "stale");
    if (fail_at < open_dir) {
      // Up to the rename the target keeps its content.
      EXPECT_TRUE(ec);
      EXPECT_EQ(slurp(target), "old");
      EXPECT_TRUE(printed.empty());
    } else {
      // The new content is in place: done, and the unflushed folder told.
      EXPECT_FALSE(ec);
      EXPECT_EQ(slurp(target), "new");
      const std::string why = fail_at == open_dir ? "No space left on device (os error 28)" : "Input/output error (os error 5)";
      EXPECT_EQ(printed, std::vector<std::string>{"作業フォルダへ保存できない: " + target.string() + ": " + why});
    }
  }

  // A missing parent gives ENOENT, and error_text formats it as the system message followed by
  // "(os error N)".
  const auto gone = write_atomic(dir_ / "removed" / "b.json", "x");
  EXPECT_EQ(gone, std::errc::no_such_file_or_directory);
  EXPECT_EQ(error_text(gone), "No such file or directory (os error 2)");
}

// Each write has a temporary of its own, ".mirel-tmp.{pid}-{n}.{stem}.tmp", cut to fit
// beside the longest file name the workspace makes; writers of one target
// never write into each other's temporary, so every reader sees one whole
// content.
TEST_F(WorkspaceTest, WritersOfOneTargetNeverMix) {
  std::vector<std::string> temporaries;
  std::mutex m;
  FileOps ops = FileOps::system();
  // The hook records the name of every non-directory open, which is each write's temporary.
  ops.open = [&](const char* p, int f, mode_t mode) {
    if (!(f & O_DIRECTORY)) {
      std::lock_guard lk(m);
      temporaries.push_back(fs::path(p).filename().string());
    }
    return ::open(p, f, mode);
  };
  const std::string long_stem(250, 'g');
  // A 250-byte stem makes the temporary exactly kMaxFileName long, with the stem cut so the ".tmp"
  // ending survives. The two writes to a.json use different numbers, so their temporaries differ.
  ASSERT_FALSE(write_atomic(dir_ / (long_stem + ".json"), "x", ops));
  ASSERT_FALSE(write_atomic(dir_ / "a.json", "x", ops));
  ASSERT_FALSE(write_atomic(dir_ / "a.json", "y", ops));
  const std::string pid = std::to_string(::getpid());
  ASSERT_EQ(temporaries.size(), 3u);
  EXPECT_EQ(temporaries[0].size(), kMaxFileName);
  for (const auto& t : temporaries) EXPECT_TRUE(is_temporary_name(t)) << t;
  EXPECT_TRUE(temporaries[0].starts_with(".mirel-tmp." + pid + "-") && temporaries[0].ends_with("ggg.tmp"))
      << temporaries[0];
  EXPECT_TRUE(temporaries[1].starts_with(".mirel-tmp." + pid + "-") && temporaries[1].ends_with(".a.tmp"))
      << temporaries[1];
  EXPECT_NE(temporaries[1], temporaries[2]);
  EXPECT_EQ(test::folder_names(dir_), (std::vector<std::string>{"a.json", long_stem + ".json"}));

  const fs::path target = dir_ / "shared.json";
  constexpr std::size_t kSize = 1 << 16;
  spit(target, std::string(kSize, 'a'));
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  // Three writers each replace a 64 KiB file twenty times with one repeated byte, while a reader
  // checks that every read is full length and made of one byte only. Replacing by rename means a
  // reader sees either the old or the new content whole.
  for (char c : {'b', 'c', 'd'})
    writers.emplace_back([&, c] {
      const std::string content(kSize, c);
      for (int i = 0; i < 20; ++i) EXPECT_FALSE(write_atomic(target, content));
    });
  int mixed = 0;
  std::thread reader([&] {
    while (!done) {
      const std::string seen = slurp(target);
      if (seen.size() != kSize || seen.find_first_not_of(seen[0]) != std::string::npos) ++mixed;
    }
  });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(mixed, 0);
  // This leaves a.json, the long file and shared.json.
  EXPECT_EQ(test::folder_names(dir_).size(), 3u);  // no temporary left
}

// Only regular files are read; opening one never waits (a FIFO without a
// writer would otherwise hold the reader for good).
TEST_F(WorkspaceTest, ReadFileTakesOnlyRegularFiles) {
  spit(dir_ / "plain.json", "{}");
  fs::create_symlink(dir_ / "plain.json", dir_ / "link.json");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0644), 0);
  fs::create_directories(dir_ / "folder.json");
  // A symlink to a regular file is followed. A FIFO, a directory and a link to a device are
  // refused with not_regular_file, and opening the FIFO must not block while it waits for a
  // writer.
  fs::create_symlink("/dev/zero", dir_ / "device.json");
  EXPECT_EQ(read_file(dir_ / "plain.json").value(), "{}");
  EXPECT_EQ(read_file(dir_ / "link.json").value(), "{}");
  for (const char* name : {"fifo.json", "folder.json", "device.json"}) {
    auto r = read_file(dir_ / name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), not_regular_file()) << name;
    EXPECT_EQ(error_text(r.error()), "通常のファイルではないので読まない。**消さずに置いてある**");
  }
  EXPECT_EQ(read_file(dir_ / "missing.json").error(), std::errc::no_such_file_or_directory);
}

TEST_F(WorkspaceTest, WriteAtomicFlushesTheFileWithTheFullSyncControl) {
  const fs::path target = dir_ / "a.json";
  struct Case {
    std::vector<int> full;   // what the full-sync control answers, call by call (0: done)
    std::vector<int> plain;  // what fsync answers for the file
    std::vector<std::string> calls;
  };
  // Each list scripts one answer per call. A full sync answers 0 and goes straight to the folder
  // fsync. ENOTSUP or EINVAL falls back to a plain fsync of the file. EINTR repeats the same call.
  // .at() throws on any call beyond the script, so an extra call fails the test.
  const Case cases[] = {
      {{0}, {}, {"full file", "fsync folder"}},
      {{ENOTSUP}, {0}, {"full file", "fsync file", "fsync folder"}},  // refused: fsync serves
      {{EINVAL}, {0}, {"full file", "fsync file", "fsync folder"}},
      {{EINTR, 0}, {}, {"full file", "full file", "fsync folder"}},  // interrupted calls are repeated
      {{ENOTSUP}, {EINTR, 0}, {"full file", "fsync file", "fsync file", "fsync folder"}},
  };
  for (const Case& c : cases) {
    spit(target, "old");
    std::vector<std::string> calls;
    std::size_t full_at = 0, plain_at = 0;
    auto kind = [](int fd) {
      struct stat st {};
      return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? std::string("folder") : std::string("file");
    };
    FileOps ops = FileOps::system();
    ops.full_fsync = [&](int fd) {
      calls.push_back("full " + kind(fd));
      const int e = c.full.at(full_at++);
      errno = e;
      return e == 0 ? 0 : -1;
    };
    ops.fsync = [&](int fd) {
      calls.push_back("fsync " + kind(fd));
      if (kind(fd) == "folder") return ::fsync(fd);
      const int e = c.plain.at(plain_at++);
      errno = e;
      return e == 0 ? 0 : -1;
    };
    EXPECT_FALSE(write_atomic(target, "new", ops));
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(slurp(target), "new");
  }
  // The seam's default is the platform's control.
  const int fd = ::open((dir_ / "a.json").c_str(), O_RDONLY);
  errno = 0;
  EXPECT_EQ(FileOps::system().full_fsync(fd), platform::files::full_fsync(fd));
  ::close(fd);
}

TEST_F(WorkspaceTest, MoveAsideNeverReplacesAnEarlierCopy) {
  spit(dir_ / "x.unreadable.json", "first");
  spit(dir_ / "x.unreadable-2.json", "second");
  for (std::string_view content : {"third", "fourth"}) {
    spit(dir_ / "x.json", content);
    // The first free name among "x.unreadable", "-2", "-3"… is taken. Since the first two exist,
    // the third and fourth contents land in -3 and -4, and the path moved to is returned.
    auto aside = move_aside(dir_ / "x.json", "x.unreadable");
    ASSERT_TRUE(aside.ok());
    EXPECT_EQ(slurp(*aside), content);
    EXPECT_FALSE(fs::exists(dir_ / "x.json"));
  }
  EXPECT_EQ(slurp(dir_ / "x.unreadable.json"), "first");
  EXPECT_EQ(slurp(dir_ / "x.unreadable-2.json"), "second");
  EXPECT_EQ(slurp(dir_ / "x.unreadable-3.json"), "third");
  EXPECT_EQ(slurp(dir_ / "x.unreadable-4.json"), "fourth");
  // With no source file, move_aside fails with ENOENT.
  EXPECT_EQ(move_aside(dir_ / "x.json", "x.unreadable").error(), std::errc::no_such_file_or_directory);
}

TEST(Files, GraphBundleTextAndReaders) {
  GraphBundle b;
  b.name = "My Graph";
  b.graph = Json::parse(R"({"spec_version":"0.1.0","nodes":[{"type":"gain","z":1,"gain_db":120.0,"b":{"y":[],"a":{}}}]})");
  b.graph["nodes"][0]["bad"] = std::nan("");
  b.remote_origin = true;
  // Top-level members come in a fixed order, with origin only when remote_origin is set. Inside
  // the graph, keys are sorted, NaN is written as null, and 120.0 keeps its decimal point.
  auto text = pretty_text(b.to_ordered_json());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({
  "spec_version": "0.1.0",
  "kind": "graph-bundle",
  "name": "My Graph",
  "requires": [],
  "graph": {
    "nodes": [
      {
        "b": {
          "a": {},
          "y": []
        },
        "bad": null,
        "gain_db": 120.0,
        "type": "gain",
        "z": 1
      }
    ],
    "spec_version": "0.1.0"
  },
  "origin": "remote"
})");
  auto back = GraphBundle::parse(*text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(back->remote_origin);
  EXPECT_EQ(back->name, "My Graph");

  // The positional form accepts a numeric version and keeps its text "0.2". Parsing does not judge
  // the version, since loading refuses such versions later. Without a sixth element the bundle is
  // not remote.
  auto array = GraphBundle::parse(R"([0.2, "graph-bundle", "n", ["x"], {"nodes": []}])");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->spec_version.text, "0.2");
  EXPECT_FALSE(array->remote_origin);

  // An origin other than "remote" is refused. An extra member, or an origin of null, is accepted.
  EXPECT_FALSE(GraphBundle::parse(R"({"spec_version":"0.1.0","kind":"graph-bundle","name":"n","requires":[],"graph":{},"origin":"lan"})").ok());
  auto bad_version = GraphBundle::parse(R"({"spec_version":true,"kind":"graph-bundle","name":"n","requires":[],"graph":{}})");
  ASSERT_FALSE(bad_version.ok());
  EXPECT_TRUE(bad_version.error().starts_with("spec_version は X.Y.Z の文字列（受け取ったのは true）")) << bad_version.error();
  EXPECT_TRUE(GraphBundle::parse(R"({"spec_version":"0.1.0","kind":"graph-bundle","name":"n","requires":[],"graph":{},"extra":1,"origin":null})").ok());
}

// A member named twice makes a stored file unreadable; inside the held graph
// document the last value counts, as it does for any graph value.
TEST(Files, RepeatedMembersOfStoredFiles) {
  struct Case {
    bool bundle;
    const char* text;
    const char* error;  // prefix of the failure text, or null when accepted
  };
  const Case cases[] = {
      {true, R"({"spec_version":"0.1.0","kind":"graph-bundle","name":"a","name":"b","requires":[],"graph":{}})",
       "duplicate field `name`"},
      {true, R"({"spec_version":"0.1.0","kind":"graph-bundle","name":"a","requires":[],"graph":{"x":1,"x":2}})",
       nullptr},
      {false, R"({"spec_version":"0.1.0","kind":"resample-design","kind":"resample-design","name":"n","design":{}})",
       "duplicate field `kind`"},
      {false, R"({"spec_version":"0.1.0","kind":"resample-design","name":"n","design":{"stopband_db":100,"stopband_db":140}})",
       "duplicate field `stopband_db`"},
  };
  for (const Case& c : cases) {
    std::string error;
    // For the bundle read with duplicate "x" inside graph, the last value wins, giving {"x": 2}.
    if (c.bundle) {
      auto r = GraphBundle::parse(c.text);
      if (!r) error = r.error();
      else EXPECT_EQ(r->graph, (Json{{"x", 2}})) << c.text;
    } else {
      auto r = ResampleFile::parse(c.text);
      if (!r) error = r.error();
    }
    if (c.error) EXPECT_TRUE(error.starts_with(c.error)) << c.text << " -> " << error;
    else EXPECT_EQ(error, "") << c.text;
  }
}

TEST(Files, ResampleFileRoundTripAndDefaults) {
  ResampleFile f;
  f.name = "Soft";
  f.targets = {44100, 48000};
  auto text = pretty_text(f.to_ordered_json());
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->starts_with("{\n  \"spec_version\": \"0.1.0\",\n  \"kind\": \"resample-design\",\n  \"name\": \"Soft\",\n  \"design\": {"));
  // min_partition is written as null when unset, and targets are always written, even when empty.
  EXPECT_TRUE(text->ends_with("\"targets\": [\n    44100,\n    48000\n  ],\n  \"min_partition\": null\n}")) << *text;
  auto back = ResampleFile::parse(*text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->targets, f.targets);
  // A four-element array with no targets or min_partition reads as empty targets and no
  // min_partition. An unknown member inside design is refused.
  auto short_array = ResampleFile::parse(R"(["0.1.0", "resample-design", "n", {}])");
  ASSERT_TRUE(short_array.ok()) << short_array.error();
  EXPECT_TRUE(short_array->targets.empty());
  EXPECT_FALSE(short_array->min_partition.has_value());
  EXPECT_FALSE(ResampleFile::parse(R"({"spec_version":"0.1.0","kind":"resample-design","name":"n","design":{"bogus":1}})").ok());
}

TEST_F(WorkspaceTest, DraftsFileFollowsEveryChange) {
  auto ws = open_ws();
  const fs::path file = dir_ / "ws" / "drafts" / "graph-drafts.json";
  // Every change rewrites the whole file with sorted keys. Removing the last key writes "{}", and
  // removing a key that was never set changes nothing.
  ws->set_draft("b", Json(1));
  ws->set_draft("a", Json::parse(R"({"z": 1, "b": [2.0]})"));
  EXPECT_EQ(slurp(file), "{\n  \"a\": {\n    \"b\": [\n      2.0\n    ],\n    \"z\": 1\n  },\n  \"b\": 1\n}");
  ws->set_draft("a", std::nullopt);
  EXPECT_EQ(slurp(file), "{\n  \"b\": 1\n}");
  ws->set_draft("never", std::nullopt);
  ws->set_draft("b", std::nullopt);
  EXPECT_EQ(slurp(file), "{}");
  ws->set_draft("k", Json("v"));

  auto again = open_ws();  // loaded back at opening
  EXPECT_EQ(again->drafts(), (std::map<std::string, Json>{{"k", Json("v")}}));
  EXPECT_TRUE(lines().empty());
}

TEST_F(WorkspaceTest, UnusableDraftsFilesAreReportedAndMovedAsideBeforeTheFirstDraft) {
  const fs::path file = dir_ / "ws" / "drafts" / "graph-drafts.json";
  const fs::path aside = dir_ / "ws" / "drafts" / "graph-drafts.unreadable.json";
  const std::pair<std::string_view, std::string> cases[] = {
      {"[1, 2]", "invalid type: sequence, expected a map at line 1 column 6"},
      {"{not json", "key must be a string at line 1 column 2"},
      {"{\"a\": 1} x", "trailing characters at line 1 column 10"},
      {"\"text\"", "invalid type: string \"text\", expected a map at line 1 column 6"},
      {"{\"a\": \"\xff\"}", "stream did not contain valid UTF-8"},
  };
  for (const auto& [content, why] : cases) {
    SCOPED_TRACE(content);
    fs::remove_all(dir_ / "ws");
    fs::create_directories(dir_ / "ws" / "drafts");
    // Each case writes a file that cannot be read as a string-keyed map. Opening leaves it
    // untouched and reports the reason both in drafts_problem and among load().problems.
    spit(file, content);
    auto ws = open_ws();
    EXPECT_TRUE(ws->drafts().empty());
    EXPECT_EQ(slurp(file), content);  // opening changes nothing
    EXPECT_EQ(ws->drafts_problem(), file.string() + ": " + why);
    EXPECT_EQ(ws->load().problems, std::vector<std::string>{file.string() + ": " + why});

    // The first draft moves the bad file to the ".unreadable" name and then writes a fresh file.
    // The problem now names the moved copy, and later drafts do not move anything again.
    ws->set_draft("a", Json(true));
    EXPECT_EQ(slurp(aside), content);
    EXPECT_EQ(slurp(file), "{\n  \"a\": true\n}");
    EXPECT_EQ(ws->drafts_problem(), aside.string() + ": " + why);
    ws->set_draft("b", Json(false));  // moved once only
    EXPECT_EQ(slurp(aside), content);
  }
  // A file that cannot be moved aside is not written over: the draft stays
  // in memory and the failure is told.
  spit(file, "[");
  FileOps ops = FileOps::system();
  bool refuse = true;
  // Only the move aside is refused, with EACCES. The bad file is then not overwritten, the draft
  // stays in memory and the failure is logged, while drafts_problem still names the original file.
  ops.rename = [&refuse](const char* from, const char* to) {
    if (refuse && std::string_view(to).ends_with(".unreadable.json")) {
      errno = EACCES;
      return -1;
    }
    return ::rename(from, to);
  };
  fs::remove(aside);
  auto ws = Workspace::open(dir_ / "ws", ops).value();
  ws->set_draft("k", Json(1));
  EXPECT_EQ(slurp(file), "[");
  EXPECT_EQ(ws->drafts().size(), 1u);
  EXPECT_EQ(lines(), std::vector<std::string>{"作業フォルダへ保存できない: " + file.string() + ": Permission denied (os error 13)"});
  EXPECT_EQ(ws->drafts_problem(), file.string() + ": EOF while parsing a value at line 1 column 1");

  // Removed by hand before the first draft: nothing left to keep.
  refuse = false;
  fs::remove(file);
  ws->set_draft("k", Json(2));
  EXPECT_EQ(ws->drafts_problem(), std::nullopt);
  EXPECT_EQ(slurp(file), "{\n  \"k\": 2\n}");
  // No file at all is no problem.
  fs::remove(file);
  EXPECT_EQ(open_ws()->drafts_problem(), std::nullopt);
}

TEST_F(WorkspaceTest, DraftsStayInMemoryWhenTheFolderIsGone) {
  auto ws = open_ws();
  EXPECT_TRUE(ws->drafts_persisted());
  fs::remove_all(dir_ / "ws" / "drafts");
  // set_draft returns false when the file cannot be written, but it keeps the draft in memory and
  // logs each failure.
  EXPECT_FALSE(ws->set_draft("a", Json(1)));
  EXPECT_FALSE(ws->set_draft("b", Json(2)));
  EXPECT_FALSE(ws->drafts_persisted());
  EXPECT_EQ(ws->drafts().size(), 2u);
  const std::string expected = "作業フォルダへ保存できない: " + (dir_ / "ws" / "drafts" / "graph-drafts.json").string() +
                               ": No such file or directory (os error 2)";
  EXPECT_EQ(lines(), (std::vector<std::string>{expected, expected}));
  const Json status = ws->status_json();
  // The status error is the same text without the log prefix, and restored problems show as an
  // empty array.
  EXPECT_EQ(status["error"], expected.substr(std::string("作業フォルダへ保存できない: ").size()));
  EXPECT_EQ(status["root"], (dir_ / "ws").string());
  EXPECT_EQ(status["restored"]["problems"], Json::array());

  // Once the folder is back, the next draft writes them all.
  fs::create_directories(dir_ / "ws" / "drafts");
  // The next successful write holds the whole in-memory map, including the drafts that failed to
  // save.
  EXPECT_TRUE(ws->set_draft("c", Json(3)));
  EXPECT_TRUE(ws->drafts_persisted());
  EXPECT_EQ(slurp(dir_ / "ws" / "drafts" / "graph-drafts.json"), "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3\n}");
}

TEST_F(WorkspaceTest, ConcurrentDraftsLeaveTheNewestMapInTheFile) {
  auto ws = open_ws();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each key's last value is 9. The file must end with all four, so no write of an older map
      // may land after the newest.
      for (int i = 0; i < 10; ++i) ws->set_draft("k" + std::to_string(t), Json(i));
    });
  for (auto& th : threads) th.join();
  auto doc = Json::parse(slurp(dir_ / "ws" / "drafts" / "graph-drafts.json"));
  for (int t = 0; t < 4; ++t) EXPECT_EQ(doc["k" + std::to_string(t)], 9);
}

TEST_F(WorkspaceTest, RevealRunsTheToolWithTheFolder) {
  auto ws = open_ws();
  const fs::path script = dir_ / "show";
  // The script records its argument count, its first argument and where stdin and stdout point,
  // then exits 7.
  spit(script, "#!/bin/sh\nin=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
               "printf '%s|%s|%s|%s\\n' \"$#\" \"$1\" \"$in\" \"$out\" > '" + (dir_ / "record").string() + "'\nexit 7\n");
  ::chmod(script.c_str(), 0755);
  platform::tools::set_path(platform::tools::Tool::open, script.string());
  // reveal passes the root as the only argument, with stdin and stdout on /dev/null. The exit
  // status is not treated as an error, and a missing tool gives ENOENT.
  EXPECT_FALSE(ws->reveal());  // a non-zero status is still done
  EXPECT_EQ(slurp(dir_ / "record"), "1|" + (dir_ / "ws").string() + "|/dev/null|/dev/null\n");

  platform::tools::set_path(platform::tools::Tool::open, (dir_ / "missing-tool").string());
  EXPECT_EQ(ws->reveal(), std::errc::no_such_file_or_directory);
}

TEST_F(WorkspaceTest, FailKeepsTheLatestText) {
  auto ws = open_ws();
  // Each fail replaces last_error and also logs its text with the save-failure prefix.
  ws->fail("first");
  ws->fail("second");
  EXPECT_EQ(*ws->last_error.lock(), std::optional<std::string>("second"));
  EXPECT_EQ(lines(), (std::vector<std::string>{"作業フォルダへ保存できない: first", "作業フォルダへ保存できない: second"}));
}

}  // namespace
}  // namespace mirel::daemon::workspace
