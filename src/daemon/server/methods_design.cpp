#include "daemon/server/methods_design.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "daemon/graph/dryrun.hpp"
#include "daemon/server/design_dryrun.hpp"
#include "daemon/server/params.hpp"
#include "daemon/server/sdm_axes.hpp"

namespace mirel::daemon::server {

using proto::ErrorCode;
using proto::RpcError;

namespace {

RpcError no_workspace() { return RpcError(ErrorCode::workspace_unavailable); }

RpcError unknown_design(const std::string& logical) {
  return RpcError(ErrorCode::unknown_resample_design).with_detail(logical);
}

}  // namespace

MethodResult graph_validate(const Params& params) {
  auto p = parse_params<ValidateGraph>(params);
  if (!p) return Err(std::move(p).error());
  auto run = graph::dry_run_value(p->graph, p->internal_hz);
  if (!run) return Err(std::move(run).error());
  return dry_run_dto(*run);
}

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
  if (!host.has_workspace()) return Err(no_workspace());
  if (p->logical && !host.resample_get(*p->logical)) return Err(unknown_design(*p->logical));
  auto saved = host.save_resample(p->logical, p->name, p->resample, p->targets, p->min_partition);
  if (!saved) return Err(no_workspace().with_detail(std::move(saved).error()));
  return Json{{"design", saved_resample_dto(*saved)}};
}

MethodResult resample_apply(const Params& params, DesignHost& host) {
  auto p = parse_params<ApplyResample>(params);
  if (!p) return Err(std::move(p).error());
  auto resolved = host.resolve_resample(p->resample);
  if (!resolved) return Err(std::move(resolved).error());
  if (auto ok = host.apply_resample(*resolved, p->fade_ms); !ok) return Err(std::move(ok).error());
  return Json::object();
}

MethodResult resample_list(DesignHost& host) {
  std::vector<SavedResample> designs;
  if (host.has_workspace()) designs = host.resample_list();
  return resample_list_dto(designs);
}

MethodResult resample_forget(const Params& params, DesignHost& host) {
  auto p = parse_params<ForgetResample>(params);
  if (!p) return Err(std::move(p).error());
  if (!host.has_workspace()) return Err(no_workspace());
  if (!host.forget_resample(p->logical)) return Err(unknown_design(p->logical));
  return Json::object();
}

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
