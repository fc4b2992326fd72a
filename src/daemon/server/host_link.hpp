// The host-link reader (sidecar mode): reads the host app's lines from
// standard input into the engine's update state, and stops the daemon when
// the host app goes away (end of input, a read error, or bytes that are not
// UTF-8).
#pragma once

#include <memory>
#include <string_view>
#include <system_error>

#include "daemon/server/connection.hpp"

namespace mirel::daemon::engine {
class Engine;
}  // namespace mirel::daemon::engine

namespace mirel::daemon::server {

inline constexpr std::string_view kThreadName = "mirel-daemon-parent-watch";
inline constexpr std::string_view kParentGone = "親プロセスが消えた（標準入力が EOF）。停止する";

// The thread body: one line at a time until the input ends, then the line
// above on standard error and the shutdown flag set. `fd` is standard input
// unless a test passes a pipe.
void watch_parent(const std::shared_ptr<engine::Engine>& engine, const std::shared_ptr<ShutdownFlag>& shutdown,
                  int fd = 0);

// Start-up step of sidecar mode: marks the host link attached and starts
// the detached thread "mirel-daemon-parent-watch". A thread that cannot be
// started prints "親の監視スレッドを起動できない: {}" and is returned as the
// error; the link stays marked attached.
std::error_code start_parent_watch(const std::shared_ptr<engine::Engine>& engine,
                                   const std::shared_ptr<ShutdownFlag>& shutdown);

}  // namespace mirel::daemon::server
