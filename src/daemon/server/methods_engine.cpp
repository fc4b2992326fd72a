// The engine, device and daemon methods.
#include "daemon/engine/engine.hpp"
#include "daemon/graph/dryrun.hpp"
#include "daemon/proto/params.hpp"
#include "daemon/proto/reply.hpp"
#include "daemon/server/errors.hpp"
#include "daemon/server/methods.hpp"
#include "daemon/server/params.hpp"
#include "io/passthrough.hpp"

namespace mirel::daemon::server::methods {

// Reads no params; whatever the request carries is ignored.
MethodResult daemon_errors(Call&) { return errors_dto(); }

// Only the flag: the reply still goes out, and the loops see the flag at
// their next pass.
MethodResult daemon_shutdown(Call& call) {
  // The flag is set before the empty reply is built, so the reply still goes out before any loop
  // acts on the flag.
  call.shutdown.store(true, std::memory_order_relaxed);
  return Json::object();
}

// Inputs are listed before outputs, and either failure fails the whole call, so no partial list is
// ever answered. The default input is always the loopback device constant, whatever devices were
// found.
MethodResult devices_list(Call&) {
  proto::DeviceList list;
  auto inputs = engine::devices(false);
  if (!inputs) return Err(std::move(inputs).error());
  auto outputs = engine::devices(true);
  if (!outputs) return Err(std::move(outputs).error());
  list.inputs = std::move(inputs).value();
  list.outputs = std::move(outputs).value();
  list.default_input = std::string(engine::kLoopbackDevice);
  return proto::to_json(list);
}

MethodResult output_restore_default(Call& call) {
  auto req = parse_params<RestoreDefault>(call.params);
  if (!req) return Err(std::move(req).error());
  auto done = call.engine->restore_default_output(req->device);
  if (!done) return Err(std::move(done).error());
  Json out = Json::object();
  // The reply echoes the requested device, not a value read back from the engine.
  out["default_output"] = req->device;
  return out;
}

MethodResult engine_params(Call& call) {
  // A poisoned `live` lock answers internal_error. Otherwise the nodes are described once and that
  // snapshot is reused for every descriptor's entry.
  auto live = call.engine->live->lock();
  if (live.poisoned()) return Err(RpcError(ErrorCode::internal_error));
  const auto nodes = live->describe();
  proto::ParamList list;
  for (const auto& decl : live->descriptors()) list.params.push_back(graph::param_info(decl, nodes));
  return proto::to_json(list);
}

// Restarts the three dropout counters of the running session; the audio
// callbacks go on counting from zero.
MethodResult engine_reset_dropouts(Call& call) {
  // Fails when the engine lock cannot be taken, or (through session_of) when no session is
  // running.
  auto held = call.engine->lock();
  if (!held) return Err(std::move(held).error());
  auto session = engine::Engine::session_of(*held);
  if (!session) return Err(std::move(session).error());
  auto& shared = *(*session)->shared();
  // These are three separate relaxed stores, not one atomic step. A callback may add to a counter
  // between them, so the three are not zeroed at a single instant.
  shared.starved_blocks.store(0, std::memory_order_relaxed);
  shared.fifo_overflows.store(0, std::memory_order_relaxed);
  shared.overloaded_blocks.store(0, std::memory_order_relaxed);
  return Json::object();
}

MethodResult engine_start(Call& call) {
  auto params = parse_params<proto::StartParams>(call.params);
  if (!params) return Err(std::move(params).error());
  auto session = call.engine->start(*params);
  if (!session) return Err(std::move(session).error());
  return proto::to_json(*session);
}

// Also "playback.stop".
MethodResult engine_stop(Call& call) {
  auto done = call.engine->stop();
  if (!done) return Err(std::move(done).error());
  return Json::object();
}

MethodResult engine_session(Call& call) {
  auto session = call.engine->session();
  if (!session) return Err(std::move(session).error());
  return proto::to_json(*session);
}

MethodResult engine_reopen_exit(Call& call) {
  auto done = call.engine->reopen_exit();
  if (!done) return Err(std::move(done).error());
  return Json::object();
}
MethodResult engine_set_param(Call& call) {
  auto req = parse_params<proto::SetParam>(call.params);
  if (!req) return Err(std::move(req).error());
  // The raw id from the request is wrapped as an rt::ParamId; any check on the id or the value is
  // left to set_param.
  auto done = call.engine->set_param(rt::ParamId{req->id}, req->value);
  if (!done) return Err(std::move(done).error());
  return Json::object();
}

}  // namespace mirel::daemon::server::methods
