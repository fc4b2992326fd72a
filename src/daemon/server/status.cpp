/*
 * Builds the JSON of the "status" reply from a StatusView, adding the daemon's fixed name and
 * version numbers, and supplies the helpers that fill the view: uptime in whole milliseconds, the
 * recovering detail text, and the microphone authorization asked of the platform.
 */
#include "daemon/server/status.hpp"

#include <nlohmann/json.hpp>

#include "avf/avf.hpp"
#include "daemon/graph/graph.hpp"
#include "daemon/server/versions.hpp"

namespace mirel::daemon::server {

using Json = policy::Json;


Json status_json(const StatusView& v) {
  const std::string spec = graph::SpecVersion::current().text;
  Json o = Json::object();
  o["name"] = std::string(kDaemonName);
  o["version"] = std::string(kDaemonVersion);
  o["protocol"] = kProtocolVersion;
  o["telemetry_version"] = kTelemetryFrameVersion;
  // Both spec members carry the same current graph spec text.
  o["graph_spec_version"] = spec;
  o["resample_spec_version"] = spec;
  o["uptime_ms"] = v.uptime_ms;
  o["state"] = v.state;
  if (v.detail) o["detail"] = *v.detail;
  if (v.session) o["session"] = *v.session;
  if (v.workspace) o["workspace"] = *v.workspace;
  o["microphone"] = v.microphone;
  o["internal_rates"] = Json::array({705600u, 768000u});
  o["revision"] = v.revision;
  o["muted"] = v.muted;
  if (v.update) o["update"] = *v.update;
  if (v.mirel_name) o["mirel_name"] = *v.mirel_name;
  return o;
}

std::string recovering_detail(std::string_view reason, std::uint32_t attempt) {
  return std::string(reason) + "。開き直し中（" + std::to_string(attempt) + " 回目）";
}

std::uint64_t uptime_ms(std::chrono::nanoseconds since_start) {
  // Casting a negative count to unsigned would wrap to a huge uptime, so it reads as 0.
  if (since_start.count() < 0) return 0;
  // Truncates: 2,999,999 ns gives 2 ms.
  return static_cast<std::uint64_t>(since_start.count()) / 1'000'000u;
}

std::string_view microphone_text(std::optional<long> status) {
  if (!status) return "unknown";
  switch (*status) {
    case 0: return "undetermined";
    case 1: return "restricted";
    case 2: return "denied";
    case 3: return "granted";
    default: return "unknown";
  }
}

std::string_view microphone_status() {
  const auto cls = platform::avf::objc_getClass("AVCaptureDevice");
  // Without the class there is nothing to query, so the answer is "unknown".
  if (!cls) return microphone_text(std::nullopt);
  // The media type of audio, four UTF-8 bytes.
  return microphone_text(platform::avf::authorization_status_for_media_type(cls, "soun"));
}

}  // namespace mirel::daemon::server
