/*
 * Tests for `run`, `Child` and the tool path settings. `run` takes an argument vector whose first
 * element must be an absolute path, and it passes every element through untouched. It connects the
 * child's standard streams to /dev/null unless output is asked for, and it reports the exit
 * status. `Child::start` launches a program that reads from a pipe; `finish` closes that pipe and
 * waits for the program to end. `path` takes an explicit setting first, then the environment
 * variable, then a built-in default. The fixture's `TearDown` restores both the setting and the
 * variable, so each test starts from the defaults.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/tools.hpp"

namespace mirel::platform::tools {
namespace {

namespace fs = std::filesystem;

// Reads the whole file into a string. A file that cannot be opened gives an empty string rather
// than an error, so a missing file shows up as a mismatch.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class ToolsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps this directory apart from the directories of other test processes
    // running at the same time.
    dir_ = fs::temp_directory_path() / ("mirel-tools-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    // Clears what `PathsAreSettings` sets, so a later test sees the default path again.
    set_path(Tool::open, std::nullopt);
    ::unsetenv("MIREL_TOOL_OPEN");
  }
  // A script that records its arguments and where its standard streams lead.
  fs::path recorder(int exit_status) {
    // The script writes each argument on its own line to `args`, resolves its fd 0 and fd 1
    // through /proc into `stdin` and `stdout`, and exits with `exit_status`. Each call rewrites
    // the same script file.
    const fs::path script = dir_ / "recorder";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "printf '%s\\n' \"$@\" > '" << (dir_ / "args").string() << "'\n"
                          << "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
                          << "echo \"$in\" > '" << (dir_ / "stdin").string() << "'\n"
                          << "echo \"$out\" > '" << (dir_ / "stdout").string() << "'\n"
                          << "exit " << exit_status << "\n";
    ::chmod(script.c_str(), 0755);
    return script;
  }
  fs::path dir_;
};

TEST_F(ToolsTest, RunsFromAnArgumentVectorWithQuietStreams) {
  const auto script = recorder(3);
  int status = -1;
  // A shell word splitter would break or expand these; an argument vector keeps them whole.
  const std::error_code ec = run({script.string(), "a folder; echo x", "$HOME"}, &status);
  // `run` returns an error only when launching fails; the child's exit code comes back through
  // `status`.
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(status, 3);
  // `printf '%s\n'` prints one line per argument, so two lines show that the `;` and the space
  // were not split and `$HOME` was not expanded.
  EXPECT_EQ(slurp(dir_ / "args"), "a folder; echo x\n$HOME\n");
  EXPECT_EQ(slurp(dir_ / "stdin"), "/dev/null\n");
  EXPECT_EQ(slurp(dir_ / "stdout"), "/dev/null\n");
}

TEST_F(ToolsTest, MissingToolOrRelativePathIsAnError) {
  // An absolute path that does not exist fails as not found. The relative `sh` and an empty vector
  // are both refused as invalid arguments.
  EXPECT_EQ(run({(dir_ / "none").string()}), std::errc::no_such_file_or_directory);
  EXPECT_EQ(run({"sh", "-c", "true"}), std::errc::invalid_argument);
  EXPECT_EQ(run({}), std::errc::invalid_argument);
}

TEST_F(ToolsTest, CollectsStandardOutputWhenAsked) {
  // The script prints two lines with no final newline, writes its stdin target to stderr and exits
  // with 4. This shows that only stdout is collected, byte for byte.
  const fs::path script = dir_ / "speaker";
  std::ofstream(script) << "#!/bin/sh\nprintf 'two\\nlines' ; readlink /proc/$$/fd/0 >&2; exit 4\n";
  ::chmod(script.c_str(), 0755);
  // The stale contents show that the collected output replaces the string rather than being
  // appended to it.
  std::string out = "stale";
  int status = -1;
  ASSERT_FALSE(run({script.string()}, &status, RunOptions{.output = &out}));
  EXPECT_EQ(out, "two\nlines");
  EXPECT_EQ(status, 4);
}

// A child starts with no signal blocked, whatever the spawning thread blocks
// (the daemon blocks its stop signals in every thread of its own).
TEST_F(ToolsTest, ChildStartsWithNoSignalBlocked) {
  sigset_t stop, before;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop, &before);
  std::string out;
  int status = -1;
  // grep reads its own /proc/self/status, so the SigBlk line reports the child's mask and not the
  // test's mask.
  const auto ec = run({"/bin/grep", "^SigBlk:", "/proc/self/status"}, &status, RunOptions{.output = &out});
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(status, 0);
  // Sixteen zero hex digits mean that no signal is blocked in the child.
  EXPECT_EQ(out, "SigBlk:\t0000000000000000\n");
}

TEST_F(ToolsTest, ChildReadsAPipeUntilTheHandleFinishesIt) {
  // The child records that it started, then waits for the end of its input.
  const fs::path script = dir_ / "waiter";
  // The script records its arguments and then blocks in `read`. At end of input the line is empty,
  // so `end` gets exactly "end:".
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_ / "args").string() << "'\n"
                        << "read -r line; echo \"end:$line\" > '" << (dir_ / "end").string() << "'\n";
  ::chmod(script.c_str(), 0755);
  std::error_code ec;
  auto child = Child::start({script.string(), "a b", "$x"}, ec);
  ASSERT_TRUE(child) << ec.message();
  // This polls for up to 300 × 10 ms = 3 s for the script to start.
  for (int i = 0; i < 300 && !fs::exists(dir_ / "args"); ++i) ::usleep(10'000);
  EXPECT_FALSE(fs::exists(dir_ / "end"));  // still waiting on its input
  // After the move, the optional still holds a handle, but an emptied one; `reset` destroys that
  // handle, and this must neither close the pipe nor wait.
  Child moved = std::move(*child);
  child.reset();  // an emptied handle ends nothing
  EXPECT_FALSE(fs::exists(dir_ / "end"));
  // `finish` closes the child's input, so `read` sees end of file and the script writes `end`
  // before exiting.
  moved.finish();  // returns once the child has ended
  EXPECT_EQ(slurp(dir_ / "end"), "end:\n");
  EXPECT_EQ(slurp(dir_ / "args"), "a b\n$x\n");
  // A second `finish` on a handle that is already finished must be harmless.
  moved.finish();

  // `start` gives the same errors as `run`: not found for a missing absolute path, and invalid
  // argument for a relative one.
  EXPECT_FALSE(Child::start({(dir_ / "none").string()}, ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(Child::start({"sh"}, ec));
  EXPECT_EQ(ec, std::errc::invalid_argument);
}

TEST_F(ToolsTest, PathsAreSettings) {
  EXPECT_EQ(path(Tool::open), "/usr/bin/xdg-open");
  EXPECT_EQ(path(Tool::scutil), "/usr/sbin/scutil");
  ::setenv("MIREL_TOOL_OPEN", "/opt/show", 1);
  EXPECT_EQ(path(Tool::open), "/opt/show");
  set_path(Tool::open, "/tmp/other");
  EXPECT_EQ(path(Tool::open), "/tmp/other");
}

}  // namespace
}  // namespace mirel::platform::tools
