// The methods a connection that came through the LAN listener may call, in
// the order "remote.status" lists them. Everything else (starting the
// engine, devices, design work, the workspace, shutting down) stays with
// the host app on the loop-back listener.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace mirel::daemon::server::remote {

inline constexpr std::array<std::string_view, 24> kAllowedMethods = {
    "status",          "graph.schema",  "graph.validate", "graph.save",     "graph.load",     "graph.list",
    "graph.slots",     "measure.stimulus", "measure.play", "measure.stop",   "measure.status", "daemon.errors",
    "playback.get",    "playback.set",  "playback.start", "playback.stop",  "playback.mute",  "devices.list",
    "resample.list",   "sdm.list",      "engine.session", "update.check",   "update.install", "mirel.set_name",
};

// Exact, case-sensitive comparison: "Status" and "status " are refused.
inline bool allowed(std::string_view method) {
  return std::find(kAllowedMethods.begin(), kAllowedMethods.end(), method) != kAllowedMethods.end();
}

}  // namespace mirel::daemon::server::remote
