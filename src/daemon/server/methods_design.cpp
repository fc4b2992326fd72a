/*
 * Implements the design methods as free functions that take the request's params and, where the
 * engine or workspace is needed, a `DesignHost`; thin adapters in `methods` then bind them to a
 * `Call`. Each flow parses its params first and returns the parse error unchanged, then makes its
 * host calls in a fixed order, stopping at the first failure. Each adapter wraps `*call.engine` in
 * a fresh `EngineDesignHost` on its own stack, so the host lives only for that one call.
 * `graph_validate` needs no host: for LAN requests it hands the dry run an admit callback that
 * checks the cost and takes a gate pass before the graph is simulated.
 */
#include "daemon/server/methods_design.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "daemon/engine/engine.hpp"
#include "daemon/engine/select.hpp"
#include "daemon/graph/dryrun.hpp"
#include "daemon/server/design_dryrun.hpp"
#include "daemon/server/graph_methods.hpp"
#include "daemon/server/lan_work.hpp"
#include "daemon/server/methods.hpp"
#include "daemon/server/params.hpp"
#include "daemon/server/sdm_axes.hpp"
#include "daemon/workspace/workspace.hpp"

namespace mirel::daemon::server {

using proto::ErrorCode;
using proto::RpcError;

namespace {

// The error for a logical name the workspace does not hold, carrying the name as its detail.
// Saving over an unknown name and forgetting one both use it.
RpcError unknown_design(const std::string& logical) {
  return RpcError(ErrorCode::unknown_resample_design).with_detail(logical);
}

// The engine and its workspace behind the design flows.
class EngineDesignHost final : public DesignHost {
 public:
  // Holds only a reference, so the engine must outlive the host. The adapters below create it per
  // call and never keep it.
  explicit EngineDesignHost(engine::Engine& e) : engine_(e) {}

  io::CpuGate cpu_gate() override { return engine_.cpu_gate(); }
  Result<ChosenDesign, RpcError> resolve_resample(const proto::ResampleChoice& choice) override {
    return engine::resolve_resample(engine_.workspace, choice);
  }
  Result<void, RpcError> apply_resample(const ChosenDesign& design, double fade_ms) override {
    return engine_.apply_resample(design, fade_ms);
  }
  // The workspace forwards below dereference `engine_.workspace` without checking it. The flows in
  // this file call has_workspace() before each of them.
  bool has_workspace() override { return engine_.workspace != nullptr; }
  std::optional<SavedResample> resample_get(const std::string& logical) override {
    return engine_.workspace->resample_get(logical);
  }
  Result<SavedResample, std::string> save_resample(std::optional<std::string> previous, std::string name,
                                                  dsp::ResampleDesign design, std::vector<std::uint32_t> targets,
                                                  std::optional<std::uint64_t> min_partition) override {
    return engine_.workspace->save_resample(previous, name, design, std::move(targets), min_partition);
  }
  std::vector<SavedResample> resample_list() override { return engine_.workspace->resample_list(); }
  bool forget_resample(const std::string& logical) override { return engine_.workspace->forget_resample(logical); }

 private:
  engine::Engine& engine_;
};

}  // namespace

// Local requests leave `admit` empty, so the dry run applies no budget and no gate.
MethodResult graph_validate(const Params& params, bool remote, const LanWait& wait) {
  auto p = parse_params<ValidateGraph>(params);
  if (!p) return Err(std::move(p).error());
  // A LAN peer's dry run is held to the LAN budget by what it would cost,
  // then waits its turn: one LAN graph at a time is resolved and simulated.
  graph::DryRunAdmit admit;
  // Declared outside the lambda so that a pass set by enter_lan_gate stays alive until
  // graph_validate returns. The gate is therefore held through the whole dry run, not just the
  // admit call.
  std::optional<LanGate::Pass> pass;
  if (remote) {
    // The cost check comes before the gate. A document over the LAN budget is refused at once
    // instead of first waiting its turn. The rate is captured by value; the pass and the wait are
    // captured by reference.
    admit = [&pass, &wait, rate = p->internal_hz](const graph::GraphSpec& doc) -> Result<void, RpcError> {
      graph::CostTally tally(rate);
      tally.add(doc);
      if (auto ok = check_lan_cost(tally.dry_run(), "検証"); !ok) return ok;
      return enter_lan_gate(lan_gate(), pass, wait);
    };
  }
  auto run = graph::dry_run_value(p->graph, p->internal_hz, admit);
  if (!run) return Err(std::move(run).error());
  return dry_run_dto(*run);
}

// The design is resolved before the gate is built, so an unknown name (1019) is reported ahead of
// any gate error. Because the dry run works on a copy of the CPU model, the engine's model is left
// untouched.
MethodResult resample_validate(const Params& params, DesignHost& host) {
  auto p = parse_params<ValidateResample>(params);
  if (!p) return Err(std::move(p).error());
  auto resolved = host.resolve_resample(p->resample);
  if (!resolved) return Err(std::move(resolved).error());
  auto gate = validation_gate(host.cpu_gate(), *p);
  if (!gate) return Err(std::move(gate).error());
  return resample_dry_run(resolved->design, *p, *gate);
}

MethodResult resample_save(const Params& params, DesignHost& host) {
  auto p = parse_params<SaveResample>(params);
  if (!p) return Err(std::move(p).error());
  // Every check passes before anything is written.
  if (auto ok = check_targets(*p, host.cpu_gate()); !ok) return Err(std::move(ok).error());
  if (!host.has_workspace()) return Err(workspace_unavailable());
  // A given `logical` names an existing design to be replaced. If no design has that name, the
  // call fails here rather than saving a new design under it.
  if (p->logical && !host.resample_get(*p->logical)) return Err(unknown_design(*p->logical));
  auto saved = host.save_resample(p->logical, p->name, p->resample, p->targets, p->min_partition);
  // A failed write is reported as workspace-unavailable, with the write's failure text as its
  // detail.
  if (!saved) return Err(workspace_unavailable().with_detail(std::move(saved).error()));
  return Json{{"design", saved_resample_dto(*saved)}};
}

MethodResult resample_apply(const Params& params, DesignHost& host) {
  auto p = parse_params<ApplyResample>(params);
  if (!p) return Err(std::move(p).error());
  auto resolved = host.resolve_resample(p->resample);
  if (!resolved) return Err(std::move(resolved).error());
  // `fade_ms` is passed to the engine as it came in; this flow does no range check on it. Success
  // answers an empty object.
  if (auto ok = host.apply_resample(*resolved, p->fade_ms); !ok) return Err(std::move(ok).error());
  return Json::object();
}

// Without a workspace this answers an empty list rather than an error, unlike save and forget.
MethodResult resample_list(DesignHost& host) {
  std::vector<SavedResample> designs;
  if (host.has_workspace()) designs = host.resample_list();
  return resample_list_dto(designs);
}

MethodResult resample_forget(const Params& params, DesignHost& host) {
  auto p = parse_params<ForgetResample>(params);
  if (!p) return Err(std::move(p).error());
  if (!host.has_workspace()) return Err(workspace_unavailable());
  if (!host.forget_resample(p->logical)) return Err(unknown_design(p->logical));
  return Json::object();
}

// The sigma-delta flows touch neither the engine nor the workspace, so they take no host.
MethodResult sdm_list() { return sdm_list_dto(); }

MethodResult sdm_validate(const Params& params) {
  auto p = parse_params<ValidateSdm>(params);
  if (!p) return Err(std::move(p).error());
  return sdm_dry_run(*p);
}

MethodResult sdm_axes_method(const Params& params) {
  auto p = parse_params<SdmAxesParams>(params);
  if (!p) return Err(std::move(p).error());
  return sdm_axes(p->rate);
}

}  // namespace mirel::daemon::server

namespace mirel::daemon::server::methods {

// The connection's LAN flag and wait are forwarded here. A host-app request therefore gets an
// empty admit and is not held to the LAN budget.
MethodResult graph_validate(Call& call) {
  return server::graph_validate(call.params, call.connection.remote, call.connection.lan_wait);
}

MethodResult resample_list(Call& call) {
  // The adapters dereference `call.engine` without checking it, so they rely on the call always
  // carrying an engine.
  EngineDesignHost host(*call.engine);
  return server::resample_list(host);
}

MethodResult resample_validate(Call& call) {
  EngineDesignHost host(*call.engine);
  return server::resample_validate(call.params, host);
}

MethodResult resample_save(Call& call) {
  EngineDesignHost host(*call.engine);
  return server::resample_save(call.params, host);
}

MethodResult resample_apply(Call& call) {
  EngineDesignHost host(*call.engine);
  return server::resample_apply(call.params, host);
}

MethodResult resample_forget(Call& call) {
  EngineDesignHost host(*call.engine);
  return server::resample_forget(call.params, host);
}

MethodResult sdm_list(Call&) { return server::sdm_list(); }
MethodResult sdm_validate(Call& call) { return server::sdm_validate(call.params); }
MethodResult sdm_axes(Call& call) { return server::sdm_axes_method(call.params); }

}  // namespace mirel::daemon::server::methods
