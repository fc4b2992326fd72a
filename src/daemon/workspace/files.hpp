// The documents the workspace stores: a saved graph (`GraphBundle`) and a
// saved resample design (`ResampleFile`), their readers (object or array
// form) and writers, and the pretty text form shared by every stored file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/graph/graph.hpp"
#include "dsp/resample_design.hpp"
#include "policy/jsonio.hpp"
#include "policy/result.hpp"

namespace mirel::daemon::workspace {

inline constexpr std::string_view kGraphKind = "graph-bundle";
inline constexpr std::string_view kResampleKind = "resample-design";
inline constexpr std::string_view kRemoteOrigin = "remote";

// Pretty text: two spaces per level, ": ", "[]" and "{}", no final line
// break, whole floats with ".0", non-finite numbers as null. Values held as
// plain JSON are written with their keys sorted at every level.
Result<std::string, std::string> pretty_text(const policy::OrderedJson& v);
Result<std::string, std::string> pretty_text(const policy::Json& v);

struct GraphBundle {
  graph::SpecVersion spec_version = graph::SpecVersion::current();
  std::string kind{kGraphKind};
  std::string name;
  std::vector<std::string> requirements;  // "requires": read, never used, written empty
  policy::Json graph;                     // the document as the library holds it
  bool remote_origin = false;             // "origin": "remote"

  // The version and kind are read as given; the caller tests them. With the
  // document the value came from, a member given twice is refused.
  static Result<GraphBundle, policy::ReadError> read(const policy::Json& v, const policy::Document* doc = nullptr);
  static Result<GraphBundle, std::string> parse(std::string_view text);
  // Members in declared order; "origin" only when remote.
  policy::OrderedJson to_ordered_json() const;
};

struct ResampleFile {
  graph::SpecVersion spec_version = graph::SpecVersion::current();
  std::string kind{kResampleKind};
  std::string name;
  dsp::ResampleDesign design;
  std::vector<std::uint32_t> targets;
  std::optional<std::uint64_t> min_partition;

  static Result<ResampleFile, policy::ReadError> read(const policy::Json& v, const policy::Document* doc = nullptr);
  static Result<ResampleFile, std::string> parse(std::string_view text);
  policy::OrderedJson to_ordered_json() const;
};

}  // namespace mirel::daemon::workspace
