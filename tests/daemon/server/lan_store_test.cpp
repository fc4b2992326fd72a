// The LAN identity file: which files are used, which are replaced, and how
// a save writes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon/server/lan_store.hpp"
#include "net_support.hpp"
#include "temp_files.hpp"

namespace mirel::daemon::server {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using net_support::LogCapture;

// True only for exactly 16 lower-case hexadecimal digits, the form expected of a fresh identity;
// upper-case digits fail.
bool hex16(const std::string& id) {
  return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Each test gets its own fake home folder, so the store's path is built under it and never under
// the real home.
class LanStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    home_ = test::fresh_test_dir("lan-store");
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }
  // The folder the store is expected to use under the given home; file() is the identity file
  // inside it.
  fs::path folder() const { return home_ / "Library" / "Application Support" / "Orvek Mirel"; }
  fs::path file() const { return folder() / "remote-devices.json"; }
  // Creates the folder first, because the stream does not. Writes in binary so the bytes match
  // exactly what slurp reads back.
  void write(const std::string& text) {
    fs::create_directories(folder());
    std::ofstream(file(), std::ios::binary) << text;
  }
  fs::path home_;
};

TEST_F(LanStoreTest, OpeningTable) {
  // The expected log line starts with this text and ends with the file's full path.
  const std::string unreadable = "LAN の口の控えを読めない（Remote には別の Mac に見える）: ";
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no file
    const char* mirel_home;
    bool home;
    bool message;                       // the "cannot read" line
    std::optional<std::string> id;      // none: a fresh identity
    std::optional<std::uint16_t> port;
    std::optional<std::string> name;
    std::optional<std::string> after;   // the file right after opening (none: as it was, or absent)
    // Set for the rows where the store has no path and must never write the file.
    bool memory_only = false;
  };
  // A valid object-form record, reused by the rows that vary the environment rather than the
  // contents.
  const std::string kept = R"({"version": 1, "mirel_id": "0123456789abcdef", "port": 50123, "name": "Studio"})";
  // Nulls and an extra member are accepted. A wrong version, an empty id, an out-of-range port, a
  // repeated member, trailing text or broken JSON each log the line and give a fresh identity, and
  // bad UTF-8 gives one silently. A devices member, even null, makes opening rewrite the file at
  // once without it, which drops nulls too. The workspace variable, even blank, or no home gives a
  // memory-only store.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, nullptr, true, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"object form", kept, nullptr, true, false, "0123456789abcdef", 50123, "Studio", std::nullopt},
      {"array form", R"([1, "0123456789abcdef", 50123, "Studio"])", nullptr, true, false, "0123456789abcdef",
       50123, "Studio", std::nullopt},
      {"nulls", R"({"version": 1, "mirel_id": "x", "port": null, "name": null, "devices": null})", nullptr, true,
       false, "x", std::nullopt, std::nullopt, "{\n  \"version\": 1,\n  \"mirel_id\": \"x\"\n}"},
      {"extra member", R"({"version": 1, "mirel_id": "x", "extra": [1]})", nullptr, true, false, "x", std::nullopt,
       std::nullopt, std::nullopt},
      {"version 2", R"({"version": 2, "mirel_id": "x"})", nullptr, true, true, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt},
      {"empty id", R"({"version": 1, "mirel_id": ""})", nullptr, true, true, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt},
      {"port 65536", R"({"version": 1, "mirel_id": "x", "port": 65536, "name": "n"})", nullptr, true, true,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"negative version", R"({"version": -1, "mirel_id": "x"})", nullptr, true, true, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt},
      {"repeated member", R"({"version": 1, "mirel_id": "x", "mirel_id": "y"})", nullptr, true, true, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {"text after the value", R"({"version": 1, "mirel_id": "x"} {})", nullptr, true, true, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {"not JSON", "{", nullptr, true, true, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"not UTF-8 (silent)", "{\"version\": 1, \"mirel_id\": \"\xff\"}", nullptr, true, false, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {"devices dropped at once", R"({"devices": {"a": 1}, "version": 1, "mirel_id": "x", "port": 7, "name": "n"})",
       nullptr, true, false, "x", 7, "n",
       "{\n  \"version\": 1,\n  \"mirel_id\": \"x\",\n  \"port\": 7,\n  \"name\": \"n\"\n}"},
      {"devices in the array form", R"([1, "x", 7, "n", [{"a": 1}]])", nullptr, true, false, "x", 7, "n",
       "{\n  \"version\": 1,\n  \"mirel_id\": \"x\",\n  \"port\": 7,\n  \"name\": \"n\"\n}"},
      {"devices that are not JSON", R"({"version": 1, "mirel_id": "x", "devices": [1,]})", nullptr, true, true,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"workspace variable, even a blank", kept, " ", true, false, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, true},
      {"no HOME", kept, nullptr, false, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts with no folder at all, so a file from the previous row cannot leak in.
    fs::remove_all(folder());
    if (c.file) write(*c.file);
    // Captures log lines from here on, so only what opening writes is compared.
    LogCapture log;
    // The first argument is the mirel_home value (null when unset), and the second is the home
    // folder (null for no home).
    auto store = LanStore::open_from(c.mirel_home, c.home ? home_.c_str() : nullptr);
    if (c.message) {
      EXPECT_EQ(log.lines(), std::vector<std::string>{unreadable + file().string()});
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
    // Memory-only stores report no path, and every other row expects exactly file() under the test
    // home.
    EXPECT_EQ(store->path().has_value(), !c.memory_only);
    if (!c.memory_only) {
      EXPECT_EQ(*store->path(), file());
    }
    const auto id = store->mirel_id();
    if (c.id) {
      EXPECT_EQ(id, *c.id);
    } else {
      // A fresh identity's digits cannot be predicted, so only its form is checked.
      EXPECT_TRUE(hex16(id)) << id;
    }
    EXPECT_EQ(store->port(), c.port);
    EXPECT_EQ(store->name(), c.name);
    // An unusable file stays until the first save replaces it; memory only touches nothing.
    if (c.after) {
      EXPECT_EQ(slurp(file()), *c.after);
    } else if (c.file) {
      EXPECT_EQ(slurp(file()), *c.file);
    } else {
      EXPECT_FALSE(fs::exists(file()));
    }
    // A save from a memory-only store must leave the file's bytes exactly as they were written
    // before opening.
    if (c.memory_only) {
      auto lk = store->lock();
      lk->name = "changed";
      store->save(*lk);
      EXPECT_EQ(slurp(file()), *c.file);
    }
  }
}

// Unknown members vanish on save, the file gets owner-only permissions, and a later open reads
// back what was saved.
TEST_F(LanStoreTest, SaveWritesThePrivateFileAndDropsWhatItDoesNotKnow) {
  write(R"({"version": 1, "mirel_id": "0123456789abcdef", "extra": true})");
  auto store = LanStore::open_from(nullptr, home_.c_str());
  {
    auto lk = store->lock();
    lk->port = 8788;
    lk->name = "書斎の Mac";
    store->save(*lk);
  }
  // The saved form uses a two-space indent, in the order version, mirel_id, port, name. The
  // non-ASCII name is written as raw UTF-8, not escaped, and the "extra" member is gone.
  EXPECT_EQ(slurp(file()),
            "{\n  \"version\": 1,\n  \"mirel_id\": \"0123456789abcdef\",\n  \"port\": 8788,\n  \"name\": "
            "\"書斎の Mac\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Only the permission bits are compared; 0600 means read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A cleared name is no longer written.
  {
    auto lk = store->lock();
    lk->name.reset();
    store->save(*lk);
  }
  EXPECT_EQ(slurp(file()), "{\n  \"version\": 1,\n  \"mirel_id\": \"0123456789abcdef\",\n  \"port\": 8788\n}");
  // The next start reads what was saved.
  auto again = LanStore::open_from(nullptr, home_.c_str());
  EXPECT_EQ(again->mirel_id(), "0123456789abcdef");
  EXPECT_EQ(again->port(), 8788);
}

TEST_F(LanStoreTest, FirstSaveCreatesTheFolder) {
  auto store = LanStore::open_from(nullptr, home_.c_str());
  // With no file, opening makes the fresh identity only in memory, and not even the folder is
  // created until a save.
  EXPECT_FALSE(fs::exists(folder()));  // a fresh record is not saved at opening
  {
    auto lk = store->lock();
    lk->port = 1;
    store->save(*lk);
  }
  // The id in the file is whatever fresh identity the store made, so the expected text takes it
  // from the store itself.
  EXPECT_EQ(slurp(file()), "{\n  \"version\": 1,\n  \"mirel_id\": \"" + store->mirel_id() + "\",\n  \"port\": 1\n}");
}

// Neither a FIFO in place of the file (never waited on: a fresh identity,
// silently) nor a daemon that leaves the file to another (memory only)
// touches it.
TEST_F(LanStoreTest, StoresThatLeaveTheFileAlone) {
  fs::create_directories(folder());
  // A FIFO sits where the file should be. Opening must not block waiting for a writer, and gets a
  // fresh identity without logging.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  LogCapture log;
  auto fifo = LanStore::open_from(nullptr, home_.c_str());
  EXPECT_TRUE(hex16(fifo->mirel_id()));
  EXPECT_TRUE(log.lines().empty());
  // The FIFO is left in place and is not replaced by a regular file.
  EXPECT_TRUE(fs::is_fifo(file()));

  fs::remove(file());
  write(R"({"version": 1, "mirel_id": "0123456789abcdef"})");
  // memory_only ignores the file on disk, so the identity stored there is not picked up.
  auto second = LanStore::memory_only();
  EXPECT_FALSE(second->path().has_value());
  EXPECT_NE(second->mirel_id(), "0123456789abcdef");
  {
    auto lk = second->lock();
    lk->name = "other";
    second->save(*lk);
  }
  // The save changed nothing on disk: the original one-line text is still there byte for byte.
  EXPECT_EQ(slurp(file()), R"({"version": 1, "mirel_id": "0123456789abcdef"})");
}

TEST_F(LanStoreTest, FailedSaveKeepsTheFileAndSaysSo) {
  const std::string before = R"({"version": 1, "mirel_id": "0123456789abcdef"})";
  write(before);
  // Left by someone else beside the file: never written into.
  const fs::path stale = folder() / "remote-devices.json.tmp";
  std::ofstream(stale) << "stale";

  // What was written went to a temporary beside the file, never readable by
  // others, which is gone after the failure.
  std::string written;
  mode_t bits = 0;
  workspace::FileOps ops = workspace::FileOps::system();
  // Replaces rename so the test can capture the temporary's contents and permission bits, then
  // fails with EXDEV, so the file is never moved into place.
  ops.rename = [&](const char* from, const char*) {
    written = slurp(from);
    struct stat st {};
    if (::stat(from, &st) == 0) bits = st.st_mode & 0777;
    errno = EXDEV;
    return -1;
  };
  // The FileOps given at opening are the ones the store's later saves use.
  auto store = LanStore::open_from(nullptr, home_.c_str(), ops);
  LogCapture log;
  {
    auto lk = store->lock();
    lk->port = 9000;
    store->save(*lk);
  }
  // The failure is logged once, with the file's path and the system's text for errno, in which
  // EXDEV appears as error 18.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"LAN の口の控えを書けない（再起動すると Remote から別の Mac に見えうる）: " +
                                                  file().string() + ": Invalid cross-device link (os error 18)"});
  EXPECT_EQ(slurp(file()), before);
  // A failed save still leaves the in-memory record changed.
  EXPECT_EQ(store->port(), 9000);  // the value stays in memory
  EXPECT_EQ(written, "{\n  \"version\": 1,\n  \"mirel_id\": \"0123456789abcdef\",\n  \"port\": 9000\n}");
  // The temporary already had owner-only bits before the rename, so others could not read the
  // record while it was being written.
  EXPECT_EQ(bits, 0600u);
  // Only the original file and the stale leftover remain, because the store removed its own
  // temporary after the failed rename.
  EXPECT_EQ(test::folder_names(folder()), (std::vector<std::string>{"remote-devices.json", "remote-devices.json.tmp"}));
  EXPECT_EQ(slurp(stale), "stale");
}

// A fresh record is version 1 with no port, name or devices, and two calls give different
// identities.
TEST(LanStoreFresh, IdentityIsSixteenHexDigits) {
  const auto a = lan_store::fresh();
  const auto b = lan_store::fresh();
  EXPECT_EQ(a.version, 1u);
  EXPECT_TRUE(hex16(a.mirel_id)) << a.mirel_id;
  EXPECT_NE(a.mirel_id, b.mirel_id);
  EXPECT_FALSE(a.port || a.name || a.devices);
}

}  // namespace
}  // namespace mirel::daemon::server
