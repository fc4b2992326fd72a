/*
 * Turns a request's JSON "params" into the server's parameter records. Each record's read starts
 * from a default-constructed instance and passes read_record its label and a list of required and
 * optional field bindings that write into that instance. finish_record then joins the outcome with
 * the filled record. RenameTarget is read as a variant instead: its variant name must carry a
 * payload, which is read as an unsigned 32-bit graph id.
 */
#include "daemon/server/params.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace mirel::daemon::server {

using policy::optional;
using policy::read_record;
using policy::required;

namespace {

// read_variant checks the key against this list, so {"graph": 7} is accepted and any other variant
// name is refused there.
constexpr std::array<std::string_view, 1> kTargetVariants{"graph"};

}  // namespace

Result<RenameTarget, ReadError> RenameTarget::read(const Json& v) {
  auto variant = policy::read_variant(v, kTargetVariants);
  // Errors from read_variant are passed on unchanged.
  if (!variant) return Err(std::move(variant).error());
  // A bare name carries no id, which the one variant needs.
  if (variant->payload == nullptr) return Err(ReadError{"invalid type: unit variant, expected newtype variant", &v});
  // Example: {"graph": 7} has payload 7, which read_u32 turns into RenameTarget{7}; any payload
  // read_u32 refuses ends the read with its error.
  auto id = policy::read_u32(*variant->payload);
  if (!id) return Err(std::move(id).error());
  return RenameTarget{*id};
}

// Lets the generic record reader fill a RenameTarget in place by delegating to read_into_record.
Result<void, ReadError> read_into(const Json& v, RenameTarget& out) { return policy::read_into_record(v, out); }

Result<Rename, ReadError> Rename::read(const Json& v) {
  Rename r;
  // Both keys are required, so {"name": "x"} without "target" fails as a whole.
  auto ok = read_record(v, "struct Rename", {required("target", r.target), required("name", r.name)});
  return policy::finish_record(std::move(ok), std::move(r));
}

Result<ValidateGraph, ReadError> ValidateGraph::read(const Json& v) {
  ValidateGraph r;
  auto ok =
      read_record(v, "struct ValidateGraph", {required("graph", r.graph), required("internal_hz", r.internal_hz)});
  return policy::finish_record(std::move(ok), std::move(r));
}

Result<SaveGraph, ReadError> SaveGraph::read(const Json& v) {
  SaveGraph r;
  auto ok = read_record(v, "struct SaveGraph",
                        {required("name", r.name), required("graph", r.graph), optional("id", r.id)});
  return policy::finish_record(std::move(ok), std::move(r));
}

Result<SetDraft, ReadError> SetDraft::read(const Json& v) {
  SetDraft r;
  // A missing "value" leaves r.value empty.
  auto ok = read_record(v, "struct SetDraft", {required("key", r.key), optional("value", r.value)});
  return policy::finish_record(std::move(ok), std::move(r));
}

Result<LoadGraph, ReadError> LoadGraph::read(const Json& v) {
  LoadGraph r;
  // All six keys are optional, so {} keeps every default set in the header.
  auto ok = read_record(v, "struct LoadGraph",
                        {optional("graph", r.graph), optional("sources", r.sources), optional("fade_ms", r.fade_ms),
                         optional("slot", r.slot), optional("select", r.select), optional("source", r.source)});
  return policy::finish_record(std::move(ok), std::move(r));
}

Result<SelectSlot, ReadError> SelectSlot::read(const Json& v) {
  SelectSlot r;
  // Only "slot" is required; fade_ms falls back to its default.
  auto ok = read_record(v, "struct SelectSlot", {required("slot", r.slot), optional("fade_ms", r.fade_ms)});
  return policy::finish_record(std::move(ok), std::move(r));
}

Result<AbMatch, ReadError> AbMatch::read(const Json& v) {
  AbMatch r;
  auto ok = read_record(v, "struct AbMatch", {required("match", r.match)});
  return policy::finish_record(std::move(ok), std::move(r));
}

Result<ForgetSaved, ReadError> ForgetSaved::read(const Json& v) {
  ForgetSaved r;
  auto ok = read_record(v, "struct ForgetSaved", {required("graph_id", r.graph_id)});
  return policy::finish_record(std::move(ok), std::move(r));
}

Result<ForgetResample, ReadError> ForgetResample::read(const Json& v) {
  ForgetResample r;
  auto ok = read_record(v, "struct ForgetResample", {required("logical", r.logical)});
  return policy::finish_record(std::move(ok), std::move(r));
}

Result<RestoreDefault, ReadError> RestoreDefault::read(const Json& v) {
  RestoreDefault r;
  auto ok = read_record(v, "struct RestoreDefault", {required("device", r.device)});
  return policy::finish_record(std::move(ok), std::move(r));
}

Result<MirelSetName, ReadError> MirelSetName::read(const Json& v) {
  MirelSetName r;
  auto ok = read_record(v, "struct MirelSetName", {required("name", r.name)});
  return policy::finish_record(std::move(ok), std::move(r));
}

}  // namespace mirel::daemon::server
