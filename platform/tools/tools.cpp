#include "tools/tools.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

extern char** environ;

namespace mirel::platform::tools {

namespace {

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
  if (const char* v = std::getenv(s.variable); v && *v) return v;
  return s.fallback;
}

void set_path(Tool tool, std::optional<std::string> p) {
  std::lock_guard lk(g_mutex);
  setting(tool).set = std::move(p);
}

std::error_code run(const std::vector<std::string>& argv, int* status, RunOptions options) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return std::make_error_code(std::errc::invalid_argument);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int e = posix_spawn_file_actions_init(&actions)) return {e, std::generic_category()};
  int e = 0;
  if (options.quiet_stdio) {
    e = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!e) e = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (!e) e = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (e) return {e, std::generic_category()};

  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return {errno, std::generic_category()};
  }
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  return {};
}

}  // namespace mirel::platform::tools
