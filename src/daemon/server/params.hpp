// Parameter records of the control server's graph, slot, device and naming
// methods, and the one generic step that reads any method's record from a
// request's "params". Pure: runs on the connection thread, keeps nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/graph/graph.hpp"
#include "daemon/proto/rpc.hpp"
#include "policy/jsonio.hpp"
#include "policy/result.hpp"

namespace mirel::daemon::server {

using Json = policy::Json;
using policy::ReadError;
using SourceRef = graph::SourceRef;

// Reads record T (any type with `static Result<T, ReadError> read(const
// Json&)`) from a request's "params": absent or null params read as {}, and
// any reader failure is invalid_params with the reader's one-line text as
// data. The router calls it before the method does any work.
template <class T>
Result<T, proto::RpcError> parse_params(const std::optional<Json>& params) {
  return proto::parse_params(params, [](const Json& v) { return T::read(v); });
}

// What "graph.rename" names anew: only a saved graph, {"graph": id}.
struct RenameTarget {
  std::uint32_t graph = 0;

  static Result<RenameTarget, ReadError> read(const Json& v);
  friend bool operator==(const RenameTarget&, const RenameTarget&) = default;
};

// "graph.rename"
struct Rename {
  RenameTarget target;
  std::string name;
  static Result<Rename, ReadError> read(const Json& v);
  friend bool operator==(const Rename&, const Rename&) = default;
};

// "graph.validate": the document is tested by the dry run, not here.
struct ValidateGraph {
  Json graph;
  std::uint32_t internal_hz = 0;
  static Result<ValidateGraph, ReadError> read(const Json& v);
  friend bool operator==(const ValidateGraph&, const ValidateGraph&) = default;
};

// "graph.save"
struct SaveGraph {
  std::string name;
  Json graph;
  std::optional<std::uint32_t> id;  // replaces that saved graph when given
  static Result<SaveGraph, ReadError> read(const Json& v);
  friend bool operator==(const SaveGraph&, const SaveGraph&) = default;
};

// "graph.set_draft"
struct SetDraft {
  std::string key;
  std::optional<Json> value;
  static Result<SetDraft, ReadError> read(const Json& v);
  friend bool operator==(const SetDraft&, const SetDraft&) = default;
};

// "graph.load"; every member optional, so {} loads slot "a" with defaults.
struct LoadGraph {
  std::optional<Json> graph;
  std::optional<std::vector<SourceRef>> sources;
  double fade_ms = 10.0;
  std::string slot = "a";
  bool select = true;
  std::optional<SourceRef> source;
  static Result<LoadGraph, ReadError> read(const Json& v);
  friend bool operator==(const LoadGraph&, const LoadGraph&) = default;
};

// "graph.select"
struct SelectSlot {
  std::string slot;
  double fade_ms = 10.0;
  static Result<SelectSlot, ReadError> read(const Json& v);
  friend bool operator==(const SelectSlot&, const SelectSlot&) = default;
};

// "graph.ab"
struct AbMatch {
  bool match = false;
  static Result<AbMatch, ReadError> read(const Json& v);
  friend bool operator==(const AbMatch&, const AbMatch&) = default;
};

// "graph.forget_saved"
struct ForgetSaved {
  std::uint32_t graph_id = 0;
  static Result<ForgetSaved, ReadError> read(const Json& v);
  friend bool operator==(const ForgetSaved&, const ForgetSaved&) = default;
};

// "resample.forget"
struct ForgetResample {
  std::string logical;
  static Result<ForgetResample, ReadError> read(const Json& v);
  friend bool operator==(const ForgetResample&, const ForgetResample&) = default;
};

// "output.restore_default"
struct RestoreDefault {
  std::string device;
  static Result<RestoreDefault, ReadError> read(const Json& v);
  friend bool operator==(const RestoreDefault&, const RestoreDefault&) = default;
};

// "mirel.set_name"
struct MirelSetName {
  std::string name;
  static Result<MirelSetName, ReadError> read(const Json& v);
  friend bool operator==(const MirelSetName&, const MirelSetName&) = default;
};

Result<void, ReadError> read_into(const Json& v, RenameTarget& out);

}  // namespace mirel::daemon::server
