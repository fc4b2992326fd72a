// The "status" reply: what the daemon is, how long it has run, whether it
// plays, its workspace, the microphone authorization and the change counter.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "policy/jsonio.hpp"

namespace mirel::daemon::server {

inline constexpr std::string_view kDaemonName = "orvek-mirel-daemon";
inline constexpr std::string_view kDaemonVersion = "0.1.62";

// The members of the reply that vary; an absent optional member is left out
// of the reply, never written as null.
struct StatusView {
  std::uint64_t uptime_ms = 0;
  std::string state = "idle";  // "idle", "running", "recovering" or "stopped"
  std::optional<std::string> detail;
  std::optional<policy::Json> session;
  std::optional<policy::Json> workspace;  // {"error"?, "restored", "root"}
  std::string microphone = "unknown";
  std::uint64_t revision = 0;
  bool muted = false;
  std::optional<policy::Json> update;
  std::optional<std::string> mirel_name;
};

policy::Json status_json(const StatusView& view);

// "{reason}。開き直し中（{attempt} 回目）" with the fault reason's text.
std::string recovering_detail(std::string_view reason, std::uint32_t attempt);

// Whole milliseconds of `since_start`; 0 when it is negative.
std::uint64_t uptime_ms(std::chrono::nanoseconds since_start);

// The audio-capture authorization for a status value of the platform's
// query (none: the query could not be made): "undetermined", "restricted",
// "denied", "granted", else "unknown".
std::string_view microphone_text(std::optional<long> status);

// Asks the platform anew.
std::string_view microphone_status();

}  // namespace mirel::daemon::server
