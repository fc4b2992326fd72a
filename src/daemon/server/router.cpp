/*
 * Maps JSON-RPC method names to their functions through one constant table that is sorted by name,
 * checked at compile time and searched by binary search. dispatch builds a Call from the request
 * and the calling connection, then hands it to the function it found. changes_state lets the
 * message loop ask whether a successful call needs the stored settings refreshed. The file also
 * holds the error helpers shared by the method families.
 */
#include "daemon/server/router.hpp"

#include <algorithm>
#include <array>

#include "daemon/server/methods.hpp"

namespace mirel::daemon::server {

namespace {

namespace m = methods;

// Sorted by name in byte order, so a lookup is a binary search. The third
// column marks the methods after whose success the stored playback settings
// are refreshed and the revision counts up.
constexpr std::array<MethodEntry, 50> kMethods{{
    {"daemon.errors", m::daemon_errors, false},
    {"daemon.shutdown", m::daemon_shutdown, false},
    {"devices.list", m::devices_list, false},
    {"engine.params", m::engine_params, false},
    {"engine.reopen_exit", m::engine_reopen_exit, false},
    {"engine.reset_dropouts", m::engine_reset_dropouts, false},
    {"engine.session", m::engine_session, false},
    {"engine.set_param", m::engine_set_param, false},
    {"engine.start", m::engine_start, false},
    {"engine.stop", m::engine_stop, false},
    {"graph.ab", m::graph_ab, true},
    {"graph.drafts", m::graph_drafts, false},
    {"graph.forget_saved", m::graph_forget_saved, true},
    {"graph.list", m::graph_list, false},
    {"graph.load", m::graph_load, true},
    {"graph.rename", m::graph_rename, true},
    {"graph.save", m::graph_save, true},
    {"graph.schema", m::graph_schema, false},
    {"graph.select", m::graph_select, true},
    {"graph.set_draft", m::graph_set_draft, false},
    {"graph.slots", m::graph_slots, false},
    {"graph.validate", m::graph_validate, false},
    {"measure.play", m::measure_play, false},
    {"measure.status", m::measure_status, false},
    {"measure.stimulus", m::measure_stimulus, false},
    {"measure.stop", m::measure_stop, false},
    {"mirel.set_name", m::mirel_set_name, true},
    {"output.restore_default", m::output_restore_default, false},
    {"playback.get", m::playback_get, false},
    {"playback.mute", m::playback_mute, true},
    {"playback.set", m::playback_set, true},
    {"playback.start", m::playback_start, true},
    {"playback.stop", m::engine_stop, true},  // the same code as "engine.stop"
    {"remote.status", m::remote_status, false},
    {"resample.apply", m::resample_apply, false},
    {"resample.forget", m::resample_forget, false},
    {"resample.list", m::resample_list, false},
    {"resample.save", m::resample_save, false},
    {"resample.validate", m::resample_validate, false},
    {"sdm.axes", m::sdm_axes, false},
    {"sdm.list", m::sdm_list, false},
    {"sdm.validate", m::sdm_validate, false},
    {"soundstage.snapshot", m::soundstage_snapshot, false},
    {"status", m::status, false},
    {"telemetry.subscribe", m::telemetry_subscribe, false},
    {"telemetry.unsubscribe", m::telemetry_unsubscribe, false},
    {"update.check", m::update_check, true},
    {"update.install", m::update_install, true},
    {"workspace.rescan", m::workspace_rescan, true},
    {"workspace.reveal", m::workspace_reveal, false},
}};

// Strict less-than between neighbours proves both byte order and the absence of duplicates; two
// entries both named "status" would fail the test and stop the build.
constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < kMethods.size(); ++i)
    if (!(kMethods[i - 1].name < kMethods[i].name)) return false;
  return true;
}
static_assert(sorted_and_unique(), "the method table must stay sorted by name");

}  // namespace

// The span views the static array, so it stays valid for the whole process.
std::span<const MethodEntry> method_table() { return kMethods; }

const MethodEntry* find_method(std::string_view name) {
  // lower_bound gives the first entry not less than `name`; for "graph.loa" that is "graph.load",
  // which the equality test below then rejects.
  const auto it = std::lower_bound(kMethods.begin(), kMethods.end(), name,
                                   [](const MethodEntry& e, std::string_view n) { return e.name < n; });
  if (it == kMethods.end() || it->name != name) return nullptr;
  return &*it;
}

bool changes_state(std::string_view name) {
  const auto* e = find_method(name);
  // An unknown name counts as not changing state.
  return e && e->changes_state;
}

MethodResult dispatch(const proto::Request& request, const std::shared_ptr<engine::Engine>& engine,
                      ConnectionState& connection, ShutdownFlag& shutdown) {
  const auto* entry = find_method(request.method);
  if (!entry)
    return Err(RpcError(ErrorCode::method_not_found).with_detail(request.method + "（一覧は proto モジュールの表）"));
  // Call holds references to the request's params, the engine pointer, the connection record and
  // the shutdown flag, so it must not outlive this call; `method` views the table's own name
  // string.
  Call call{entry->name, request.params, engine, connection, shutdown};
  return entry->fn(call);
}

// Unlike internal_error, this carries no detail.
RpcError workspace_unavailable() { return RpcError(ErrorCode::workspace_unavailable); }

RpcError internal_error(std::string detail) {
  return RpcError(ErrorCode::internal_error).with_detail(std::move(detail));
}

// Each method routed here answers -32603, and the detail names the method that was called.
MethodResult not_yet_available(const Call& call) {
  return Err(internal_error("この daemon ではまだ使えない: " + std::string(call.method)));
}

}  // namespace mirel::daemon::server
