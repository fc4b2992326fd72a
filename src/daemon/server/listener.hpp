// Setting up a listening TCP socket for the control server.
#pragma once

#include <cstdint>
#include <string>

#include "daemon/server/error.hpp"
#include "policy/result.hpp"

namespace mirel::daemon::server {

// Binds `ipv4` (dotted quad) at `port` (0: any free port) with address reuse,
// a backlog of 128, close-on-exec, in non-blocking mode. A failure is `Bind`
// with "{ipv4}:{port}" and the system's reason; nothing stays open.
Result<int, DaemonError> bind_listener(const std::string& ipv4, std::uint16_t port);

// The port a bound socket listens on, or the system's description of why it
// cannot be read.
Result<std::uint16_t, std::string> local_port(int fd);

}  // namespace mirel::daemon::server
