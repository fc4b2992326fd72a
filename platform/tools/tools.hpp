// Stand-in for the command-line tools the daemon runs as child processes
// (announcing a service, asking for the computer's name, showing a folder).
// Each tool is an absolute path that is a setting of this layer: the
// environment variables MIREL_TOOL_OPEN, MIREL_TOOL_DNS_SD and
// MIREL_TOOL_SCUTIL, or a path a test sets, else the built-in default.
// Children are started from an argument vector, never through a shell.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace mirel::platform::tools {

enum class Tool {
  open,    // shows a folder to the user ("/usr/bin/xdg-open")
  dns_sd,  // service announcement ("/usr/bin/dns-sd")
  scutil,  // the computer's name ("/usr/sbin/scutil")
};

// The tool's path as currently set.
std::string path(Tool tool);
// Sets the tool's path for this process (none: back to the environment or
// the default).
void set_path(Tool tool, std::optional<std::string> path);

struct RunOptions {
  // Standard input and output of the child go to /dev/null, so the child
  // never reads or writes the daemon's own streams; standard error and the
  // environment are inherited.
  bool quiet_stdio = true;
  // When given, the child's standard output is collected here instead of
  // going to /dev/null (standard input stays on /dev/null).
  std::string* output = nullptr;
};

// Starts `argv[0]` (an absolute path, not searched for) with `argv` and waits
// for it. Its exit status is written to `status` when given. Failing to start
// or to wait is the error; any exit status is success.
std::error_code run(const std::vector<std::string>& argv, int* status = nullptr, RunOptions options = {});

// A child process that runs on while the daemon does, reading a pipe that
// this handle holds as its standard input; its standard output and error go
// to /dev/null. The child sees the end of its input when the handle closes
// the pipe, or when the daemon ends without doing so.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Finishes the child (see `finish`).
  ~Child();

  int pid() const { return pid_; }
  // Closes the pipe and waits for the child to end (a failure to wait is
  // ignored). Does nothing the second time.
  void finish();

  // Starts `argv[0]` (an absolute path) with `argv`; none with the reason
  // in `error` when it cannot be started.
  static std::optional<Child> start(const std::vector<std::string>& argv, std::error_code& error);

 private:
  Child(int pid, int input) : pid_(pid), input_(input) {}
  int pid_ = -1;
  int input_ = -1;
};

}  // namespace mirel::platform::tools
