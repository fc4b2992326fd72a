/*
 * Resolves the paths of external tools and runs them as child processes without a shell. path
 * picks, under one mutex, a value given to set_path, else a non-empty environment variable, else a
 * fixed default. run spawns an absolute argv, can silence its input and output or capture its
 * standard output through a pipe, and waits for its exit status. Child starts a tool whose
 * standard input is a pipe the parent holds, and reaps it when it is finished, destroyed or
 * overwritten.
 */
#include "tools/tools.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <unistd.h>

extern char** environ;

namespace mirel::platform::tools {

namespace {

// An override in set beats both the variable and the fallback; setting indexes this table by the
// Tool value, so the entries must stay in enumerator order.
struct Setting {
  const char* variable;
  const char* fallback;
  std::optional<std::string> set;
};

std::mutex g_mutex;
Setting g_settings[] = {
    {"MIREL_TOOL_OPEN", "/usr/bin/xdg-open", std::nullopt},
    {"MIREL_TOOL_DNS_SD", "/usr/bin/dns-sd", std::nullopt},
    {"MIREL_TOOL_SCUTIL", "/usr/sbin/scutil", std::nullopt},
};

Setting& setting(Tool t) { return g_settings[static_cast<int>(t)]; }

}  // namespace

std::string path(Tool tool) {
  std::lock_guard lk(g_mutex);
  const Setting& s = setting(tool);
  if (s.set) return *s.set;
  // An empty variable counts as unset.
  if (const char* v = std::getenv(s.variable); v && *v) return v;
  return s.fallback;
}

// Passing nullopt removes the override, so the tool goes back to the environment or the default.
void set_path(Tool tool, std::optional<std::string> p) {
  std::lock_guard lk(g_mutex);
  setting(tool).set = std::move(p);
}

namespace {

std::error_code os_error(int e) { return {e, std::generic_category()}; }

// posix_spawn runs args[0] without any path search, so only absolute first arguments are accepted.
bool absolute(const std::vector<std::string>& argv) { return !argv.empty() && !argv[0].empty() && argv[0][0] == '/'; }

// Spawns with the actions `prepare` adds; returns the child's id or the error.
template <class F>
std::error_code spawn(const std::vector<std::string>& argv, pid_t& pid, F&& prepare) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (int e = posix_spawn_file_actions_init(&actions)) return os_error(e);
  // A child starts with no signal blocked, whatever the spawning thread
  // blocks for itself (a tool must still stop when it is told to).
  posix_spawnattr_t attr;
  if (int e = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return os_error(e);
  }
  sigset_t none;
  sigemptyset(&none);
  // Each step runs only if every step before it succeeded, the first error is kept, and both
  // attribute objects are destroyed on every path once initialized.
  int e = posix_spawnattr_setsigmask(&attr, &none);
  if (!e) e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  if (!e) e = prepare(actions);
  if (!e) e = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return e ? os_error(e) : std::error_code{};
}

std::error_code wait_for(pid_t pid, int* status) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return os_error(errno);
  }
  // Exit code for a normal exit, else 128 plus the signal number, so a child ended by signal 15
  // gives 143; any other state gives 128.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  return {};
}

// Resets the descriptor to -1, so a second call does nothing.
void close_quietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::error_code run(const std::vector<std::string>& argv, int* status, RunOptions options) {
  if (!absolute(argv)) return std::make_error_code(std::errc::invalid_argument);
  int out[2] = {-1, -1};
  if (options.output && ::pipe2(out, O_CLOEXEC) != 0) return os_error(errno);
  pid_t pid = -1;
  const std::error_code ec = spawn(argv, pid, [&](posix_spawn_file_actions_t& a) {
    int e = 0;
    // Capturing output also gives the child /dev/null as input; quiet_stdio silences input and
    // output but leaves standard error alone.
    if (options.quiet_stdio || options.output) e = posix_spawn_file_actions_addopen(&a, 0, "/dev/null", O_RDONLY, 0);
    if (!e && options.output) e = posix_spawn_file_actions_adddup2(&a, out[1], 1);
    else if (!e && options.quiet_stdio) e = posix_spawn_file_actions_addopen(&a, 1, "/dev/null", O_WRONLY, 0);
    return e;
  });
  // The parent's copy of the write end is closed at once, so read reaches end of file when the
  // child closes its end.
  close_quietly(out[1]);
  if (ec) {
    close_quietly(out[0]);
    return ec;
  }
  // Output is read to end of file before waiting, so a child that writes more than the pipe holds
  // is not stuck waiting for the parent.
  if (options.output) {
    options.output->clear();
    char buf[4096];
    while (true) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      options.output->append(buf, static_cast<std::size_t>(n));
    }
    close_quietly(out[0]);
  }
  return wait_for(pid, status);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), input_(std::exchange(other.input_, -1)) {}

// Finishes the current child, closing its input and reaping it, before taking over the other's.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    finish();
    pid_ = std::exchange(other.pid_, -1);
    input_ = std::exchange(other.input_, -1);
  }
  return *this;
}

Child::~Child() { finish(); }

// Closing input first lets a child that reads standard input see end of file and exit; waitpid
// then blocks until it has.
void Child::finish() {
  close_quietly(input_);
  if (pid_ > 0) (void)wait_for(pid_, nullptr);
  pid_ = -1;
}

// Standard output and error go to /dev/null; only the write end of the input pipe stays with the
// parent, inside the returned Child.
std::optional<Child> Child::start(const std::vector<std::string>& argv, std::error_code& error) {
  error.clear();
  if (!absolute(argv)) {
    error = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  // Both ends close on exec, so no other child ever holds this pipe open.
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    error = os_error(errno);
    return std::nullopt;
  }
  pid_t pid = -1;
  error = spawn(argv, pid, [&](posix_spawn_file_actions_t& a) {
    int e = posix_spawn_file_actions_adddup2(&a, in[0], 0);
    if (!e) e = posix_spawn_file_actions_addopen(&a, 1, "/dev/null", O_WRONLY, 0);
    if (!e) e = posix_spawn_file_actions_addopen(&a, 2, "/dev/null", O_WRONLY, 0);
    return e;
  });
  // The read end now lives only in the child.
  close_quietly(in[0]);
  if (error) {
    close_quietly(in[1]);
    return std::nullopt;
  }
  return Child(pid, in[1]);
}

}  // namespace mirel::platform::tools
