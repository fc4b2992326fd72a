// The command line of mirel-daemon: options read left to right after a help
// pass, the usage text, and the errors that end a start.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "daemon/server/error.hpp"

namespace mirel::daemon::server {

inline constexpr std::uint16_t kDefaultPort = 8787;

struct CommandLine {
  std::uint16_t port = kDefaultPort;  // 0 lets the system choose
  bool quiet = false;
  bool use_workspace = true;
  bool exit_on_stdin_eof = false;  // sidecar mode

  bool operator==(const CommandLine&) const = default;
};

// "-h" or "--help" was given somewhere: print the usage and exit with 0.
struct HelpRequested {};

// The arguments after the program name, as raw bytes.
std::variant<CommandLine, HelpRequested, PlainError> parse_command_line(std::span<const std::string> args);

// The 24-line usage text, ending in one line break.
std::string usage_text();

// The port reader: an optional "+", then ASCII digits, at most 65535. The
// failure is the integer reader's description.
std::variant<std::uint16_t, std::string> read_port(std::string_view text);

}  // namespace mirel::daemon::server
