// Turning a start request's "resample", "sdm" and output-stage names into
// what the audio I/O layer takes: a resample selection (one design per set
// of entry rates), the sigma-delta choice and validated output-stage
// settings. Designs are named by the logical name the workspace keeps them
// under.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "daemon/proto/params.hpp"
#include "daemon/proto/rpc.hpp"
#include "dsp/resample_design.hpp"
#include "io/resample.hpp"
#include "policy/result.hpp"
#include "rt/output.hpp"

namespace mirel::daemon::workspace {
class Workspace;
struct SavedResample;
}  // namespace mirel::daemon::workspace

namespace mirel::daemon::engine {

// One design with, for a saved design, its logical and display names.
struct ChosenDesign {
  dsp::ResampleDesign design;
  std::optional<io::ResampleOrigin> origin;
};

// The saved design of that logical name: unknown_resample_design (1019)
// with the name as data without a workspace or without such a design.
Result<workspace::SavedResample, proto::RpcError> saved_resample(const std::shared_ptr<workspace::Workspace>& ws,
                                                                  std::string_view logical);

// One design: a saved design by name (its target rates are not used) or the
// inline design; a list is refused (1021), only a start takes one.
Result<ChosenDesign, proto::RpcError> resolve_resample(const std::shared_ptr<workspace::Workspace>& ws,
                                                       const proto::ResampleChoice& choice);

// The selection of a start: a single choice serves every entry rate; a
// list gives one entry per saved design covering its declared target rates,
// in list order, refused (1021) when two designs declare no rate or a rate
// is declared twice. The first missing name fails the whole list.
Result<io::ResampleSelection, proto::RpcError> resolve_selection(const std::shared_ptr<workspace::Workspace>& ws,
                                                                 const proto::ResampleChoice& choice);

// invalid_params "{key} は {allowed} のいずれか: {value}".
proto::RpcError output_stage_refusal(std::string_view key, std::string_view allowed, std::string_view value);

// The output-stage names checked member by member in the order depth,
// dither, headroom; the numbers pass unchanged.
Result<rt::OutputStageSettings, proto::RpcError> output_stage_settings(const proto::OutputStageParams& p);

}  // namespace mirel::daemon::engine
