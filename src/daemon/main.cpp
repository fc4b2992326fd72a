// mirel-daemon: the headless audio engine's program.
#include <csignal>
#include <string>
#include <vector>

#include "daemon/server/startup.hpp"

namespace {

// Writing to a closed pipe or socket fails with an error instead of ending
// the process; set before anything else runs.
const bool g_broken_pipe_ignored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  (void)g_broken_pipe_ignored;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return mirel::daemon::server::run_daemon(args);
}
