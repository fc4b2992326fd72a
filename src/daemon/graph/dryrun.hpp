// The graph dry run: a client's graph taken through the four stages playback
// applies (shape, validate, simulate, arm) at one internal rate, stopping at
// the first that refuses and reporting what was learnt up to there. Nothing
// plays and no engine state changes; it runs on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/graph/gain_match.hpp"
#include "daemon/graph/graph.hpp"
#include "daemon/proto/reply.hpp"
#include "daemon/proto/rpc.hpp"
#include "policy/result.hpp"
#include "rt/arm.hpp"
#include "rt/param.hpp"

namespace mirel::daemon::graph {

enum class DryRunStage : std::uint8_t { shape, validate, simulate, arm };

// "shape", "validate", "simulate", "arm".
std::string_view stage_name(DryRunStage s) noexcept;

// The figures of a simulation report that a dry run passes on.
struct DryRunSimulation {
  double peak = 0.0;
  double dc_offset = 0.0;
  double ultrasonic_ratio_db = 0.0;
  double level_db = 0.0;
  std::uint64_t frames = 0;         // stimulus length
  std::uint64_t warmup_frames = 0;  // warm-up samples
  friend bool operator==(const DryRunSimulation&, const DryRunSimulation&) = default;
};

struct DryRun {
  std::optional<rt::Arming> armed;  // only when every stage passed
  std::vector<NodeSummary> nodes;
  std::vector<proto::ParamInfo> params;
  std::optional<std::string> reject_code;
  std::optional<std::string> detail;
  std::optional<DryRunSimulation> simulation;
  std::optional<GainMatch> match;
  std::uint32_t internal_hz = 0;
  bool accepted = false;
  bool nonlinear = false;
  std::optional<DryRunStage> failed_at;

  // An arm-stage refusal; the caller fills in what the earlier stages learnt.
  static DryRun refused(std::uint32_t internal_hz, std::string reject_code, std::string detail);
};

// What a caller may refuse of a document once it has been read and before
// anything of it is resolved (a LAN peer's graph beyond what it may cost); its
// error is the dry run's.
using DryRunAdmit = std::function<Result<void, proto::RpcError>(const GraphSpec&)>;

// Runs `graph` (a document as a JSON value) at `internal_hz` (705600 or
// 768000). Stage refusals are results; errors are a bad rate, a refusal of
// `admit`, an error of the simulation itself and a section that cannot be
// built.
Result<DryRun, proto::RpcError> dry_run_value(const Json& graph, std::uint32_t internal_hz,
                                              const DryRunAdmit& admit = {});

// The two string members of an error's object data: (reject_code, detail).
std::pair<std::optional<std::string>, std::optional<std::string>> structured_reject(const proto::RpcError& e);

// A live-parameter declaration as the replies describe it; "node" and "kind"
// only when id >> 4 indexes a node of `nodes`.
proto::ParamInfo param_info(const rt::ParamDecl& decl, const std::vector<NodeSummary>& nodes);

// {"limiter", "simulated", "soft_start_ms"}: arming settings in replies.
Json armed_json(const rt::Arming& a);

// The "graph.validate" result: members sorted, non-finite numbers as null.
Json to_json(const DryRun& d);

}  // namespace mirel::daemon::graph
