// Trying designs without touching the audio path: the graph dry run's reply,
// the resample dry run (stage plan, designed kernels, CPU load and latency),
// the guard a resample design passes before it is stored, and the replies
// that describe saved designs and the design catalogues. Pure: runs on the
// connection thread of the request and keeps nothing between requests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/graph/dryrun.hpp"
#include "daemon/proto/params.hpp"
#include "daemon/proto/rpc.hpp"
#include "daemon/workspace/workspace.hpp"
#include "dsp/resample_design.hpp"
#include "io/resample.hpp"
#include "policy/jsonio.hpp"
#include "policy/result.hpp"

namespace mirel::daemon::server {

using Json = policy::Json;
using policy::ReadError;
using workspace::SavedResample;

// The partitions a stored design may ask for, ascending.
inline constexpr std::uint64_t kPartitions[5] = {4096, 8192, 16384, 32768, 65536};
inline constexpr std::uint64_t kDefaultPartition = 16384;
// Added latency allowed to the resampling stages of one session.
inline constexpr std::uint64_t kLatencyBudgetNs = 10'000'000;

// "resample.validate"
struct ValidateResample {
  proto::ResampleChoice resample;  // default: the default design
  std::uint32_t rate_hz = 0;
  std::optional<std::uint32_t> exit_rate_hz;  // none: the entry rate
  std::optional<std::uint64_t> min_partition;  // none: the CPU gate's partition
  std::optional<std::string> precision;        // none: the CPU gate's precision

  static Result<ValidateResample, ReadError> read(const Json& v);
};

// "resample.save"
struct SaveResample {
  std::optional<std::string> logical;  // the stored design to replace
  std::string name;
  dsp::ResampleDesign resample;        // inline only: a name is refused here
  std::vector<std::uint32_t> targets;  // entry rates the design is meant for
  std::optional<std::uint64_t> min_partition;

  static Result<SaveResample, ReadError> read(const Json& v);
};

// "resample.apply"
struct ApplyResample {
  proto::ResampleChoice resample;
  double fade_ms = 10.0;

  static Result<ApplyResample, ReadError> read(const Json& v);
};

// The "graph.validate" reply of a graph dry run record.
Json dry_run_dto(const graph::DryRun& d);

// The gate a resample dry run uses: the engine's, with the request's
// "min_partition" (taken unchanged) and "precision" (exactly "f64" or "f32",
// else invalid_params "知らない精度: {}").
Result<io::CpuGate, proto::RpcError> validation_gate(io::CpuGate gate, const ValidateResample& p);

// The resample dry run for entry rate p.rate_hz and the requested exit rate:
// the stages it needs, each designed and checked, then the CPU load and the
// added latency. Every refusal is a reply with "accepted" false; a refused
// stage ends the run without CPU, latency or "is_default" members.
Json resample_dry_run(const dsp::ResampleDesign& design, const ValidateResample& p, const io::CpuGate& gate);

// What a design must pass before it is stored: its minimum partition (one of
// kPartitions, 4096 when absent), its target rates (44100 and 48000 when
// none are given; each one of the eighteen) and a full plan of every target,
// in that order, the first failure ending the check. A rate listed more than
// once is planned once, so the check costs at most eighteen plans however
// long the list.
Result<void, proto::RpcError> check_targets(const SaveResample& p, const io::CpuGate& gate);

// {"is_default", "logical", "min_partition", "name", "resample", "targets"}.
Json saved_resample_dto(const SavedResample& s);

// The "resample.list" reply over the workspace's saved designs (in their
// order; none without a workspace).
Json resample_list_dto(std::span<const SavedResample> designs);

// The "sdm.list" reply: constants only.
Json sdm_list_dto();

}  // namespace mirel::daemon::server
