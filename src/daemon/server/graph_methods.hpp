// The flows behind the router's graph and slot methods (methods_graph.cpp):
// the graph library with its workspace mirror, drafts, and the argument
// readers the loading and switching methods share. The library decides
// whether a save, rename or forget succeeds; the workspace only follows it,
// and its failures never change a reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "daemon/engine/slots.hpp"

namespace mirel::daemon::engine {
class Engine;
}  // namespace mirel::daemon::engine
#include "daemon/graph/graph.hpp"
#include "daemon/graph/store.hpp"
#include "daemon/proto/rpc.hpp"
#include "daemon/server/connection.hpp"
#include "daemon/workspace/workspace.hpp"
#include "policy/jsonio.hpp"
#include "policy/result.hpp"

namespace mirel::daemon::server {

using Json = policy::Json;
using Params = std::optional<Json>;
using MethodResult = Result<Json, proto::RpcError>;

// "a" or "A", "b" or "B", "bypass" (lower case only); anything else is
// invalid_params "slot は a / b / bypass のいずれか: {}".
Result<engine::Slot, proto::RpcError> parse_slot(std::string_view text);

// A graph document read from a copy of the value; invalid_params
// "graph.malformed: {reader's text}" when it does not read.
Result<graph::GraphSpec, proto::RpcError> parse_graph(const Json& v);

// Deep equality as a client means it: integers equal as integers, 1 and 1.0
// equal, objects by key whatever their order, arrays in order, values of
// different types never equal.
bool same_json(const Json& a, const Json& b);

// The saved graph `id` must hold the document that was sent alongside it:
// 1016 for an unknown id, else invalid_params naming the reference.
Result<void, proto::RpcError> check_source(graph::Store& store, std::uint32_t id, const Json& sent);

// What a LAN peer may keep in the library, so that a peer that holds the
// announced identity can neither fill memory and disk nor make every later
// list and load slow: a graph saved over the LAN holds at most this many
// nodes (four times the 64 the published schema advises, so no graph a
// client checks against it is refused), and at most this many entries of
// remote origin are held. Saves over the loop-back listener are not bounded.
inline constexpr std::size_t kLanGraphNodes = 256;
inline constexpr std::size_t kLanRemoteGraphs = 128;
// Every list, load and file of the library carries each entry's name and
// document, so a LAN peer's are bounded by their bytes as well: a name it
// gives holds at most `kLanGraphName` bytes of UTF-8 once trimmed, and the
// entries of remote origin together hold at most `kLanGraphBytes`, each
// counted as its document's compact JSON text plus its name. Names already
// stored, and those the host app gives, are kept as they are.
inline constexpr std::size_t kLanGraphName = 256;
inline constexpr std::size_t kLanGraphBytes = std::size_t{16} << 20;

// 1023 with "LAN から保存するグラフの名前は UTF-8 で 256 バイトまで（送られた
// のは {n} バイト）" for a name longer than `kLanGraphName` once trimmed.
Result<void, proto::RpcError> check_lan_name(std::string_view name);

// A document a LAN peer saves is held to `kLanGraphNodes` once read and
// before anything of it is resolved: 1023 with "LAN から{action}できるグラフ
// は 256 ノードまで（送られたのは {n} ノード）", where `action` names the
// request ("保存"). What a LAN peer may have resolved and simulated is held
// to its cost instead (lan_work.hpp).
Result<void, proto::RpcError> check_lan_nodes(const graph::GraphSpec& doc, std::string_view action);

// The library methods; `ws` is null when the daemon runs without a workspace,
// `remote` is whether the request came through the LAN listener, and `wait`
// what a LAN request's waits need from its connection.
MethodResult graph_schema_reply();
MethodResult graph_list(graph::Store& store, workspace::Workspace* ws);
MethodResult graph_save(const Params& params, graph::Store& store, workspace::Workspace* ws, bool remote,
                        const LanWait& wait = {});
MethodResult graph_rename(const Params& params, graph::Store& store, workspace::Workspace* ws);
MethodResult graph_forget_saved(const Params& params, graph::Store& store, workspace::Workspace* ws);
// Drafts are kept only in a workspace: "persisted" says whether one exists.
MethodResult graph_drafts(workspace::Workspace* ws);
MethodResult graph_set_draft(const Params& params, workspace::Workspace* ws);

// The slot methods. A load takes an inline "graph" (optionally checked
// against the one saved "source" it claims to be) or composes "sources"; a
// LAN connection may only reload one saved graph in the slots that use it.
MethodResult graph_load(const Params& params, engine::Engine& engine, bool remote, const LanWait& wait = {});
MethodResult graph_select(const Params& params, engine::Engine& engine);
MethodResult graph_slots(engine::Engine& engine);
MethodResult graph_ab(const Params& params, engine::Engine& engine);

}  // namespace mirel::daemon::server
