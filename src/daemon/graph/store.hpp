// The graph library: the daemon's in-memory list of saved graphs, each under
// a numeric id and a display name. Documents are kept exactly as received;
// reading and resolving them is the caller's business on every use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/graph/graph.hpp"
#include "daemon/proto/rpc.hpp"
#include "policy/guarded.hpp"
#include "policy/result.hpp"

namespace mirel::daemon::graph {

// One library entry, always handed out as a copy.
struct SavedGraph {
  std::string name;               // display name, trimmed, never empty
  Json graph;                     // the document exactly as received
  std::uint32_t id = 0;           // unique within the library
  std::optional<Origin> origin;   // Remote when last saved over the LAN

  friend bool operator==(const SavedGraph&, const SavedGraph&) = default;
};

// What the library needs of the workspace: the logical (file) name bound to
// a saved graph's id, or none when unbound or unavailable. Never fails.
class LogicalNames {
 public:
  virtual ~LogicalNames() = default;
  virtual std::optional<std::string> logical(std::uint32_t id) const = 0;
};

// Removes leading and trailing characters with the Unicode White_Space
// property from UTF-8 text. Bytes that do not decode are kept.
std::string trim_name(std::string_view name);

class Store {
 public:
  struct Contents {
    std::unordered_map<std::uint32_t, SavedGraph> entries;
    std::uint32_t counter = 0;  // the last id handed out
  };
  using Lock = Guarded<Contents>::Lock;

  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The held lock, or internal_error when an earlier holder failed while
  // holding it.
  Result<Lock, proto::RpcError> lock();

  Result<SavedGraph, proto::RpcError> get_graph(std::uint32_t id);
  // Without an id: a new entry under the next id (refused once every 32-bit
  // id has been handed out). With an id: replaces that existing entry; a
  // local save keeps a remote origin.
  Result<SavedGraph, proto::RpcError> save_graph(std::optional<std::uint32_t> id, std::string_view name,
                                                 Json graph, bool remote);
  Result<SavedGraph, proto::RpcError> rename_graph(std::uint32_t id, std::optional<std::string_view> name);
  Result<void, proto::RpcError> forget_graph(std::uint32_t id);
  // Copies of every entry in ascending id order.
  Result<std::vector<SavedGraph>, proto::RpcError> list_graphs();

 private:
  Guarded<Contents> g_;
};

// One item of the graph list reply.
struct LibraryEntry {
  SavedGraph saved;
  std::optional<std::string> logical;  // workspace file name, none without one
  std::vector<NodeSummary> nodes;      // empty when broken
  bool nonlinear = false;              // false when broken
  std::optional<std::string> broken;   // why the document can no longer be used
};

// Resolves a read document and describes its nodes; supplied by resolution.
using DescribeGraph = std::function<Result<std::vector<NodeSummary>, proto::RpcError>(const GraphSpec&)>;

// Builds the list item of one saved graph: re-reads its document, resolves
// and describes it; a document that no longer reads or resolves is listed
// with "broken". `names` is null when the daemon runs without a workspace.
LibraryEntry library_entry(const SavedGraph& saved, const LogicalNames* names, const DescribeGraph& describe);

// {"broken"?, "graph", "kind": "graph", "logical", "name", "nodes",
//  "nonlinear", "origin"?, "source"}.
Json write_library_entry(const LibraryEntry& e);

}  // namespace mirel::daemon::graph
