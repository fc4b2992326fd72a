// The "status" reply, built by the router itself. It holds at most one lock
// at a time: the engine's running session, then the workspace's last error
// and restore report (inside `status_json`), then the host link.
#include "clock/clock.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/proto/reply.hpp"
#include "daemon/server/methods.hpp"
#include "daemon/server/remote.hpp"
#include "daemon/server/status.hpp"
#include "daemon/workspace/workspace.hpp"
#include "io/passthrough.hpp"

namespace mirel::daemon::server::methods {

namespace {

// The state, detail and session of a running session, read under the
// engine's `running` lock.
void read_session(engine::Engine& e, StatusView& v) {
  auto held = e.running.lock();
  if (held.poisoned()) {
    v.state = "stopped";
    v.detail = "daemon の内部状態が壊れている";
    return;
  }
  if (!held->has_value()) return;  // idle
  auto& p = (*held)->passthrough;
  const auto st = p.state();
  using Kind = io::PassthroughState::Kind;
  switch (st.kind) {
    case Kind::Running:
      v.state = "running";
      break;
    case Kind::Recovering:
      v.state = "recovering";
      v.detail = recovering_detail(io::fault_reason_text(st.reason), st.attempt);
      break;
    case Kind::Stopped:
      v.state = "stopped";
      v.detail = st.message;
      break;
  }
  v.session = proto::to_json(e.session_dto(p.session(), p.shared()->protection.load()));
}

}  // namespace

MethodResult status(Call& call) {
  StatusView view;
  if (call.engine) {
    auto& e = *call.engine;
    read_session(e, view);
    view.uptime_ms = uptime_ms(std::chrono::nanoseconds(platform::clock::now_ns() - e.started));
    if (e.workspace) view.workspace = e.workspace->status_json();
    view.revision = e.revision.load();
    view.muted = e.muted.load();
    // Present only while a host app is attached.
    view.update = e.host.status_json();
  }
  view.microphone = std::string(microphone_status());
  if (call.connection.remote_service) view.mirel_name = call.connection.remote_service->effective_name();
  return status_json(view);
}

}  // namespace mirel::daemon::server::methods
