// The daemon's problem lines on standard error. Each line goes out in one
// write, so lines of concurrent threads never interleave. Tests may divert
// the lines to a sink of their own.
#pragma once

#include <functional>
#include <string_view>

namespace mirel::daemon::server {

// Writes `line` followed by a line break.
void log_line(std::string_view line);

// Replaces where lines go (none: standard error again). Returns the previous sink.
using LogSink = std::function<void(std::string_view line)>;
LogSink set_log_sink(LogSink sink);

}  // namespace mirel::daemon::server
