// The methods of the control protocol, one function per method, grouped by
// the file that holds each family. The router's table (router.cpp) names
// each of them once; a family joins by filling in its file.
#pragma once

#include "daemon/server/router.hpp"

namespace mirel::daemon::server {

// The telemetry rate to use for a requested one: zero, negative, infinite and
// NaN rates are -32602 "hz は正の有限値: {hz}"; others are limited to 60 Hz.
Result<float, RpcError> clamp_hz(float hz);

// The time between two frames at `hz` (positive and finite), 1 / hz seconds
// computed in single precision; a rate so low that the interval does not fit
// gets the longest interval there is.
ConnectionState::Clock::duration frame_interval(float hz);

}  // namespace mirel::daemon::server

namespace mirel::daemon::server::methods {

// methods_status.cpp
MethodResult status(Call& call);

// methods_engine.cpp: engine, devices and the daemon itself. "playback.stop"
// runs `engine_stop`.
MethodResult devices_list(Call& call);
MethodResult output_restore_default(Call& call);
MethodResult daemon_errors(Call& call);
MethodResult daemon_shutdown(Call& call);
MethodResult engine_start(Call& call);
MethodResult engine_stop(Call& call);
MethodResult engine_session(Call& call);
MethodResult engine_params(Call& call);
MethodResult engine_set_param(Call& call);
MethodResult engine_reopen_exit(Call& call);
MethodResult engine_reset_dropouts(Call& call);

// methods_telemetry.cpp: measurement sweeps, telemetry, soundstage.
MethodResult measure_stimulus(Call& call);
MethodResult measure_play(Call& call);
MethodResult measure_stop(Call& call);
MethodResult measure_status(Call& call);
MethodResult telemetry_subscribe(Call& call);
MethodResult telemetry_unsubscribe(Call& call);
MethodResult soundstage_snapshot(Call& call);

// methods_graph.cpp: graphs and slots.
MethodResult graph_schema(Call& call);
MethodResult graph_list(Call& call);
MethodResult graph_save(Call& call);
MethodResult graph_load(Call& call);
MethodResult graph_rename(Call& call);
MethodResult graph_forget_saved(Call& call);
MethodResult graph_drafts(Call& call);
MethodResult graph_set_draft(Call& call);
MethodResult graph_select(Call& call);
MethodResult graph_slots(Call& call);
MethodResult graph_ab(Call& call);

// methods_design.cpp: dry runs and the resample and sigma-delta catalogues.
MethodResult graph_validate(Call& call);
MethodResult resample_list(Call& call);
MethodResult resample_validate(Call& call);
MethodResult resample_save(Call& call);
MethodResult resample_apply(Call& call);
MethodResult resample_forget(Call& call);
MethodResult sdm_list(Call& call);
MethodResult sdm_validate(Call& call);
MethodResult sdm_axes(Call& call);

// methods_playback.cpp: playback settings, workspace and updates.
MethodResult playback_get(Call& call);
MethodResult playback_set(Call& call);
MethodResult playback_start(Call& call);
MethodResult playback_mute(Call& call);
MethodResult workspace_rescan(Call& call);
MethodResult workspace_reveal(Call& call);
MethodResult update_check(Call& call);
MethodResult update_install(Call& call);

// methods_lan.cpp: the LAN service.
MethodResult remote_status(Call& call);
MethodResult mirel_set_name(Call& call);

}  // namespace mirel::daemon::server::methods
