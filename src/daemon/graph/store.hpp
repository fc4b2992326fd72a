// The graph library: the daemon's in-memory list of saved graphs, each under
// a numeric id and a display name. Documents are kept exactly as received,
// together with the description the graph list gives of them, worked out
// once when a document is stored: it follows from the document alone, and
// resolving every entry again on each list costs far more than the reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// What the graph list says of a saved document besides the document itself.
struct Description {
  Json nodes = Json::array();         // the written node summaries; [] when broken
  bool nonlinear = false;             // false when broken
  std::optional<std::string> broken;  // why the document can no longer be used

  friend bool operator==(const Description&, const Description&) = default;
};

// One library entry, always handed out as a copy.
struct SavedGraph {
  std::string name;               // display name, trimmed, never empty
  Json graph;                     // the document exactly as received
  std::uint32_t id = 0;           // unique within the library
  std::optional<Origin> origin;   // Remote when last saved over the LAN
  // Worked out from `graph` when it was stored, shared by every copy; set on
  // every entry the library holds.
  std::shared_ptr<const Description> description;
  // The length of the document's compact JSON text, counted when stored.
  std::size_t document_bytes = 0;

  // What the entry holds, as the budget of LAN saves counts it: the
  // document's compact text and the name's UTF-8 bytes.
  std::size_t held_bytes() const noexcept {
    return document_bytes > SIZE_MAX - name.size() ? SIZE_MAX : document_bytes + name.size();
  }

  // The description follows from the document, so it takes no part.
  friend bool operator==(const SavedGraph& a, const SavedGraph& b) {
    return a.name == b.name && a.graph == b.graph && a.id == b.id && a.origin == b.origin;
  }
};

// Resolves a read document and describes its nodes; resolution's
// `describe_graph` in the daemon.
using DescribeGraph = std::function<Result<std::vector<NodeSummary>, proto::RpcError>(const GraphSpec&)>;

// Reads a document and describes it. One that no longer reads is broken with
// the reader's text; one that does not resolve is broken with the error's
// data when that is a text, its message otherwise.
Description describe_document(const Json& graph, const DescribeGraph& describe);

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

  struct SaveOptions {
    bool remote = false;  // saved over the LAN
    // A new entry saved over the LAN is refused (remote_not_allowed) while
    // this many entries of remote origin are held.
    std::optional<std::size_t> remote_limit;
    // ... and when, with it, the entries of remote origin would hold more
    // than this many bytes (`SavedGraph::held_bytes`).
    std::optional<std::size_t> remote_bytes_limit;
    // The document's description when the caller has already resolved it;
    // worked out here otherwise.
    std::shared_ptr<const Description> described;
  };

  // Describes documents with resolution.
  Store();
  explicit Store(DescribeGraph describe);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The held lock, or internal_error when an earlier holder failed while
  // holding it. Entries put in through it directly must carry their
  // description and their document's size.
  Result<Lock, proto::RpcError> lock();

  Result<SavedGraph, proto::RpcError> get_graph(std::uint32_t id);
  // Whether the library holds `id`, and whether that graph was saved over
  // the LAN, without copying its document (false when the lock is broken).
  bool contains(std::uint32_t id);
  bool is_remote(std::uint32_t id);
  // Without an id: a new entry under the next id (refused once every 32-bit
  // id has been handed out). With an id: replaces that existing entry; a
  // local save keeps a remote origin. The document is described before the
  // lock is taken.
  Result<SavedGraph, proto::RpcError> save_graph(std::optional<std::uint32_t> id, std::string_view name,
                                                 Json graph, SaveOptions options);
  Result<SavedGraph, proto::RpcError> save_graph(std::optional<std::uint32_t> id, std::string_view name,
                                                 Json graph, bool remote) {
    return save_graph(id, name, std::move(graph), SaveOptions{remote, std::nullopt, std::nullopt, nullptr});
  }
  // Whether a new entry (no id) of `name` holding `graph` could be saved now
  // with `options`, without storing it: the errors `save_graph` gives for
  // the name, the ids and the limits on entries of remote origin. Cheap (no
  // resolving), so a save over the LAN is refused before it costs anything;
  // `save_graph` checks again as it stores.
  Result<void, proto::RpcError> check_new(std::string_view name, const Json& graph, const SaveOptions& options);
  // A rename keeps the entry's document and so its description.
  Result<SavedGraph, proto::RpcError> rename_graph(std::uint32_t id, std::optional<std::string_view> name);
  Result<void, proto::RpcError> forget_graph(std::uint32_t id);
  // Copies of every entry in ascending id order.
  Result<std::vector<SavedGraph>, proto::RpcError> list_graphs();

 private:
  DescribeGraph describe_;
  Guarded<Contents> g_;
};

// One item of the graph list reply.
struct LibraryEntry {
  SavedGraph saved;
  std::optional<std::string> logical;  // workspace file name, none without one
};

// The list item of one saved graph, described as it was stored. `names` is
// null when the daemon runs without a workspace.
LibraryEntry library_entry(SavedGraph saved, const LogicalNames* names);

// {"broken"?, "graph", "kind": "graph", "logical", "name", "nodes",
//  "nonlinear", "origin"?, "source"}.
Json write_library_entry(LibraryEntry e);

}  // namespace mirel::daemon::graph
