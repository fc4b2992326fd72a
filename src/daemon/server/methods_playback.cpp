// Playback settings, workspace and updates. ("playback.stop" shares the
// code of "engine.stop".)
#include "daemon/engine/engine.hpp"
#include "daemon/engine/playback.hpp"
#include "daemon/proto/reply.hpp"
#include "daemon/server/graph_methods.hpp"
#include "daemon/server/lan_work.hpp"
#include "daemon/server/methods.hpp"
#include "daemon/workspace/atomic.hpp"
#include "daemon/workspace/library.hpp"
#include "daemon/workspace/workspace.hpp"

namespace mirel::daemon::server::methods {

namespace {

template <class T>
Result<T, RpcError> read_params(const Call& call) {
  return proto::parse_params(call.params, [](const Json& v) { return T::read(v); });
}

// Where the call comes from, for the engine's order of chain changes.
engine::Requester requester(const Call& call) {
  return call.connection.remote ? engine::Requester::lan : engine::Requester::host;
}

}  // namespace

MethodResult playback_get(Call& call) {
  auto view = call.engine->playback_view();
  if (!view) return Err(std::move(view).error());
  return engine::playback::to_json(*view);
}

MethodResult playback_set(Call& call) {
  auto params = read_params<engine::playback::SetParams>(call);
  if (!params) return Err(std::move(params).error());
  // A LAN chain is held to what loading it would cost, and loads in its
  // turn, judged again then: a session started or stopped meanwhile
  // changes the cost.
  std::optional<LanGate::Pass> lan_pass;
  engine::Turn turn(requester(call));
  engine::Engine::ChainAdmit admit;
  if (call.connection.remote && params->chain) {
    std::vector<std::uint32_t> ids;
    for (const auto& r : *params->chain) ids.push_back(r.graph);
    if (auto ok = admit_lan_chain(*call.engine, ids, lan_pass, call.connection.lan_wait); !ok)
      return Err(std::move(ok).error());
    turn = lan_turn(lan_pass, call.connection.lan_wait);
    admit = [&e = *call.engine](std::span<const std::uint32_t> ids) { return check_lan_chain(e, ids); };
  } else if (call.connection.remote) {
    // Settings alone load nothing, but still wait behind the host's chain
    // changes: within the same minute, answering the peer meanwhile.
    turn = lan_turn(call.connection.lan_wait);
  }
  auto view = call.engine->set_playback(*params, turn, admit);
  if (!view) return Err(std::move(view).error());
  return engine::playback::to_json(*view);
}

MethodResult playback_start(Call& call) {
  auto args = read_params<engine::playback::StartArgs>(call);
  if (!args) return Err(std::move(args).error());
  // Starting loads the remembered chain: from the LAN, only a chain the LAN
  // could set, in its turn; the chain the start reads is judged again, as
  // the host app may have changed it while this request waited.
  std::optional<LanGate::Pass> lan_pass;
  engine::Turn turn(requester(call));
  engine::Engine::ChainAdmit admit;
  if (call.connection.remote) {
    if (auto ok = admit_lan_start(*call.engine, lan_pass, call.connection.lan_wait); !ok)
      return Err(std::move(ok).error());
    turn = lan_turn(lan_pass, call.connection.lan_wait);
    admit = [&e = *call.engine](std::span<const std::uint32_t> ids) { return check_lan_chain(e, ids); };
  }
  auto started = call.engine->start_playback(args->rate_hz, turn, admit);
  if (!started) return Err(std::move(started).error());
  Json out = Json::object();
  out["session"] = proto::to_json(started->session);
  out["chain_error"] = proto::to_json(started->chain_error);
  return out;
}

MethodResult playback_mute(Call& call) {
  auto args = read_params<engine::playback::MuteArgs>(call);
  if (!args) return Err(std::move(args).error());
  call.engine->set_muted(args->muted);
  Json out = Json::object();
  out["muted"] = call.engine->muted.load();
  return out;
}

MethodResult workspace_rescan(Call& call) {
  auto& e = *call.engine;
  if (!e.workspace) return Err(workspace_unavailable());
  const auto report = workspace::ingest(*e.workspace, e.store);
  Json out = Json::object();
  out["restored"] = report.to_json();
  out["root"] = workspace::display(e.workspace->root());
  return out;
}

MethodResult workspace_reveal(Call& call) {
  auto& e = *call.engine;
  if (!e.workspace) return Err(workspace_unavailable());
  if (auto ec = e.workspace->reveal()) return Err(workspace_unavailable().with_detail(workspace::error_text(ec)));
  Json out = Json::object();
  out["root"] = workspace::display(e.workspace->root());
  return out;
}

MethodResult update_check(Call& call) {
  Json out = Json::object();
  out["requested"] = call.engine->host.request_check();
  return out;
}

MethodResult update_install(Call& call) {
  using E = engine::Engine;
  Json out = Json::object();
  switch (call.engine->request_update_install()) {
    case E::kInstallSent:
      out["accepted"] = true;
      return out;
    case E::kInstallNoUpdate:
      out["reason"] = "no_update";
      break;
    case E::kInstallBusy:
      out["reason"] = "installing";
      break;
    default:
      out["reason"] = "no_host";
      break;
  }
  out["accepted"] = false;
  return out;
}

}  // namespace mirel::daemon::server::methods
