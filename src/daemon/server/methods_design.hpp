// The flows behind the router's design methods (methods_design.cpp): graph
// and resample dry runs, saving, applying, listing and forgetting resample
// designs, and the sigma-delta catalogue, dry run and feasibility map. Each
// takes the request's "params" (absent or null reads as {}) and answers a
// result or the reply's error; what they need of the engine and the
// workspace comes through `DesignHost`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "daemon/engine/select.hpp"
#include "daemon/proto/params.hpp"
#include "daemon/proto/rpc.hpp"
#include "daemon/server/connection.hpp"
#include "daemon/workspace/workspace.hpp"
#include "dsp/resample_design.hpp"
#include "io/resample.hpp"
#include "policy/jsonio.hpp"
#include "policy/result.hpp"

namespace mirel::daemon::server {

using Json = policy::Json;
using Params = std::optional<Json>;
using workspace::SavedResample;

using engine::ChosenDesign;

// What the design methods need of the engine and of the workspace's saved
// designs. The workspace calls are made only when has_workspace() is true.
class DesignHost {
 public:
  virtual ~DesignHost() = default;

  // A copy of the engine's CPU cost model; dry runs change only the copy.
  virtual io::CpuGate cpu_gate() = 0;
  // A saved name (1019 when unknown), an inline design, or a list (1021).
  virtual Result<ChosenDesign, proto::RpcError> resolve_resample(const proto::ResampleChoice& choice) = 0;
  virtual Result<void, proto::RpcError> apply_resample(const ChosenDesign& design, double fade_ms) = 0;

  virtual bool has_workspace() = 0;
  virtual std::optional<SavedResample> resample_get(const std::string& logical) = 0;
  // The stored design, or the failure text of its write.
  virtual Result<SavedResample, std::string> save_resample(std::optional<std::string> previous, std::string name,
                                                          dsp::ResampleDesign design,
                                                          std::vector<std::uint32_t> targets,
                                                          std::optional<std::uint64_t> min_partition) = 0;
  // Ordered by logical name.
  virtual std::vector<SavedResample> resample_list() = 0;
  // True when a design was removed.
  virtual bool forget_resample(const std::string& logical) = 0;
};

using MethodResult = Result<Json, proto::RpcError>;

// `remote`: the request came through the LAN listener, whose documents are
// held to the LAN budget before they are resolved; `wait`: what its waits
// need from its connection.
MethodResult graph_validate(const Params& params, bool remote = false, const LanWait& wait = {});
MethodResult resample_validate(const Params& params, DesignHost& host);
MethodResult resample_save(const Params& params, DesignHost& host);
MethodResult resample_apply(const Params& params, DesignHost& host);
MethodResult resample_list(DesignHost& host);
MethodResult resample_forget(const Params& params, DesignHost& host);
MethodResult sdm_list();
MethodResult sdm_validate(const Params& params);
MethodResult sdm_axes_method(const Params& params);

}  // namespace mirel::daemon::server
