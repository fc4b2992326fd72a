#include "daemon/server/graph_methods.hpp"

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/engine/engine.hpp"
#include "daemon/graph/dryrun.hpp"
#include "daemon/graph/resolve.hpp"
#include "daemon/graph/schema.hpp"
#include "daemon/server/lan_work.hpp"
#include "daemon/server/params.hpp"

namespace mirel::daemon::server {

using policy::json_number;

using proto::ErrorCode;
using proto::RpcError;

namespace {

constexpr std::string_view kSlotText = "slot は a / b / bypass のいずれか: ";
constexpr std::string_view kMalformed = "graph.malformed: ";
constexpr std::string_view kSourceDiffers1 = "source が指すものと graph の中身が違う（source: ";
constexpr std::string_view kSourceDiffers2 =
    "）。台帳のものを載せるなら graph.list が返した graph をそのまま送る。別物を載せるなら source を省く";
constexpr std::string_view kRemoteOverwrite = "graph.save の上書き（id）は LAN からはできない";
constexpr std::string_view kGraphOrSources = "graph か sources のどちらか1つを送る";
constexpr std::string_view kSourcesAndSource = "sources と source は一緒に送れない（1本なら sources に1つ）";
constexpr std::string_view kRemoteLoad = "LAN からの graph.load は保存したグラフ1本（source）だけ";
constexpr std::string_view kRemoteTooLarge1 = "LAN から";
constexpr std::string_view kRemoteTooLarge2 = "できるグラフは ";
constexpr std::string_view kRemoteTooLarge3 = " ノードまで（送られたのは ";
constexpr std::string_view kRemoteTooLarge4 = " ノード）";
constexpr std::string_view kRemoteName1 = "LAN から保存するグラフの名前は UTF-8 で ";
constexpr std::string_view kRemoteName2 = " バイトまで（送られたのは ";
constexpr std::string_view kRemoteName3 = " バイト）";

RpcError invalid(std::string_view detail) {
  return RpcError(ErrorCode::invalid_params).with_detail(std::string(detail));
}

// The members a slot's load and a slot switch both report.
template <class Outcome>
Json slot_change_json(const Outcome& out, double fade_ms) {
  return Json{{"armed", graph::armed_json(out.armed)},
              {"fade_ms", json_number(fade_ms)},
              {"graph", graph::write_summaries(out.graph)},
              {"match_clamped", out.match_clamped},
              {"match_gain_db", json_number(out.match_gain_db)},
              {"reused", out.reused},
              {"slot", std::string(engine::slot_name(out.slot))}};
}

Json simulation_figures(const std::optional<rt::SimulationProof>& p) {
  if (!p) return nullptr;
  return Json{{"dc_offset", json_number(p->dc_offset)},
              {"level_db", json_number(p->level_db)},
              {"peak", json_number(p->peak)},
              {"ultrasonic_ratio_db", json_number(p->ultrasonic_ratio_db)}};
}

Json source_list(const std::vector<std::uint32_t>& ids) {
  std::vector<graph::SourceRef> refs;
  for (std::uint32_t id : ids) refs.push_back({id});
  return graph::write_sources(refs);
}

// The first slot marked live, "a" when none is.
std::string live_slot(const engine::Engine::SlotsOverview& o) {
  for (const auto& s : o.slots)
    if (s.live) return std::string(engine::slot_name(s.slot));
  return "a";
}

// The library's view of the workspace's file names.
class WorkspaceNames final : public graph::LogicalNames {
 public:
  explicit WorkspaceNames(workspace::Workspace& ws) : ws_(ws) {}
  std::optional<std::string> logical(std::uint32_t id) const override { return ws_.logical(id); }

 private:
  workspace::Workspace& ws_;
};

bool is_remote(const graph::SavedGraph& g) { return g.origin.has_value(); }

// A LAN peer may load one saved graph only.
RpcError remote_load_refused() {
  return RpcError(ErrorCode::remote_not_allowed).with_detail(std::string(kRemoteLoad));
}

}  // namespace

Result<engine::Slot, RpcError> parse_slot(std::string_view text) {
  if (text == "a" || text == "A") return engine::Slot::a;
  if (text == "b" || text == "B") return engine::Slot::b;
  if (text == "bypass") return engine::Slot::bypass;
  return Err(RpcError(ErrorCode::invalid_params).with_detail(std::string(kSlotText) + std::string(text)));
}

Result<graph::GraphSpec, RpcError> parse_graph(const Json& v) {
  auto spec = graph::GraphSpec::read(v);
  if (!spec) return Err(RpcError(ErrorCode::invalid_params).with_detail(std::string(kMalformed) + spec.error().text));
  return std::move(spec).value();
}

bool same_json(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    // Both integers: compare the values, not their signed or unsigned form.
    const bool a_neg = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_neg = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (a_neg != b_neg) return false;
    if (a_neg) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !same_json(it.value(), *other)) return false;
    }
    return true;
  }
  return a.type() == b.type() && a == b;
}

Result<void, RpcError> check_source(graph::Store& store, std::uint32_t id, const Json& sent) {
  auto saved = store.get_graph(id);
  if (!saved) return Err(std::move(saved).error());
  if (same_json(saved->graph, sent)) return {};
  const std::string ref = policy::write_compact(Json{{"graph", id}}).value_or("");
  return Err(RpcError(ErrorCode::invalid_params)
                 .with_detail(std::string(kSourceDiffers1) + ref + std::string(kSourceDiffers2)));
}

Result<void, RpcError> check_lan_nodes(const graph::GraphSpec& doc, std::string_view action) {
  if (doc.nodes.size() <= kLanGraphNodes) return {};
  return Err(RpcError(ErrorCode::remote_not_allowed)
                 .with_detail(std::string(kRemoteTooLarge1) + std::string(action) + std::string(kRemoteTooLarge2) +
                              std::to_string(kLanGraphNodes) + std::string(kRemoteTooLarge3) +
                              std::to_string(doc.nodes.size()) + std::string(kRemoteTooLarge4)));
}

Result<void, RpcError> check_lan_name(std::string_view name) {
  const std::size_t bytes = graph::trim_name(name).size();
  if (bytes <= kLanGraphName) return {};
  return Err(RpcError(ErrorCode::remote_not_allowed)
                 .with_detail(std::string(kRemoteName1) + std::to_string(kLanGraphName) + std::string(kRemoteName2) +
                              std::to_string(bytes) + std::string(kRemoteName3)));
}

MethodResult graph_schema_reply() { return Json{{"schema", graph::graph_schema()}}; }

MethodResult graph_list(graph::Store& store, workspace::Workspace* ws) {
  // A broken library lock lists nothing rather than failing the list.
  std::vector<graph::SavedGraph> saved;
  if (auto copies = store.list_graphs()) saved = std::move(copies).value();

  // The file names are read outside the library's lock; each entry comes
  // with the description it was stored with.
  std::optional<WorkspaceNames> names;
  if (ws) names.emplace(*ws);
  Json entries = Json::array();
  for (auto& g : saved)
    entries.push_back(graph::write_library_entry(graph::library_entry(std::move(g), names ? &*names : nullptr)));
  return Json{{"entries", std::move(entries)}};
}

MethodResult graph_save(const Params& params, graph::Store& store, workspace::Workspace* ws, bool remote,
                        const LanWait& wait) {
  auto p = parse_params<SaveGraph>(params);
  if (!p) return Err(std::move(p).error());
  if (remote && p->id) return Err(RpcError(ErrorCode::remote_not_allowed).with_detail(std::string(kRemoteOverwrite)));
  graph::Store::SaveOptions options;
  options.remote = remote;
  if (remote) {
    options.remote_limit = kLanRemoteGraphs;
    options.remote_bytes_limit = kLanGraphBytes;
  }
  // What a LAN peer may store is bounded before any resolving: its name, the
  // room left for its graphs, the size of the graph; then resolving it is
  // held to its cost and waits its turn among the LAN's graph work.
  std::optional<LanGate::Pass> lan_pass;
  if (remote) {
    if (auto ok = check_lan_name(p->name); !ok) return Err(std::move(ok).error());
    if (auto ok = store.check_new(p->name, p->graph, options); !ok) return Err(std::move(ok).error());
  }
  // Only a graph that could play is stored.
  auto spec = parse_graph(p->graph);
  if (!spec) return Err(std::move(spec).error());
  if (remote) {
    if (auto ok = check_lan_nodes(*spec, "保存"); !ok) return Err(std::move(ok).error());
    if (auto ok = admit_lan_save(*spec, lan_pass, wait); !ok) return Err(std::move(ok).error());
  }
  auto resolved = graph::ResolvedGraph::resolve(*spec);
  if (!resolved) return Err(std::move(resolved).error());

  auto described = std::make_shared<graph::Description>();
  described->nodes = graph::write_summaries(resolved->describe());
  described->nonlinear = spec->nonlinear();
  options.described = std::move(described);
  // The library and the file change under one hold: a rescan reads the
  // folder before both or after both, never a file the library is ahead of.
  const auto files = ws ? ws->hold_graph_files() : workspace::Workspace::FilesHold();
  auto stored = store.save_graph(p->id, p->name, std::move(p->graph), std::move(options));
  if (!stored) return Err(std::move(stored).error());
  if (ws) ws->save_graph(files, stored->id, stored->name, stored->graph, is_remote(*stored));
  return Json{{"graph_id", stored->id}, {"name", stored->name}};
}

MethodResult graph_rename(const Params& params, graph::Store& store, workspace::Workspace* ws) {
  auto p = parse_params<Rename>(params);
  if (!p) return Err(std::move(p).error());
  const auto files = ws ? ws->hold_graph_files() : workspace::Workspace::FilesHold();
  auto renamed = store.rename_graph(p->target.graph, std::string_view(p->name));
  if (!renamed) return Err(std::move(renamed).error());
  if (ws) ws->save_graph(files, renamed->id, renamed->name, renamed->graph, is_remote(*renamed));
  return Json{{"name", renamed->name}};
}

MethodResult graph_forget_saved(const Params& params, graph::Store& store, workspace::Workspace* ws) {
  auto p = parse_params<ForgetSaved>(params);
  if (!p) return Err(std::move(p).error());
  const auto files = ws ? ws->hold_graph_files() : workspace::Workspace::FilesHold();
  if (auto gone = store.forget_graph(p->graph_id); !gone) return Err(std::move(gone).error());
  if (ws) ws->forget_graph(files, p->graph_id);
  return Json::object();
}

MethodResult graph_drafts(workspace::Workspace* ws) {
  Json drafts = Json::object();
  if (ws)
    for (auto& [key, value] : ws->drafts()) drafts[key] = std::move(value);
  // Whether the drafts file holds these drafts.
  return Json{{"drafts", std::move(drafts)}, {"persisted", ws != nullptr && ws->drafts_persisted()}};
}

MethodResult graph_set_draft(const Params& params, workspace::Workspace* ws) {
  auto p = parse_params<SetDraft>(params);
  if (!p) return Err(std::move(p).error());
  // Whether the change reached the drafts file; without a workspace the
  // draft is kept nowhere.
  const bool persisted = ws != nullptr && ws->set_draft(p->key, std::move(p->value));
  return Json{{"persisted", persisted}};
}

namespace {

// What a LAN "graph.load" keeps of its message once it is read: the one
// saved graph it reloads in the slots that take it.
struct LanLoad {
  std::uint32_t id = 0;
  double fade_ms = 0;
};

// Reads a LAN "graph.load" down to what its reload needs, refusing what it
// may not do, and enters the LAN gate into `pass`. Nothing else of the
// message outlives this: the request may then wait long behind the host.
Result<LanLoad, RpcError> read_lan_load(const Params& params, engine::Engine& engine,
                                        std::optional<LanGate::Pass>& pass, const LanWait& wait) {
  auto p = parse_params<LoadGraph>(params);
  if (!p) return Err(std::move(p).error());
  // The slot name is still checked; the slot and "select" are not used.
  if (auto slot = parse_slot(p->slot); !slot) return Err(std::move(slot).error());
  LanLoad load{0, p->fade_ms};
  if (p->graph) {
    if (p->sources) return Err(invalid(kGraphOrSources));
    if (auto spec = parse_graph(*p->graph); !spec) return Err(std::move(spec).error());
    // The graph sent only names the saved one it claims to be.
    if (!p->source) return Err(remote_load_refused());
    if (auto ok = check_source(engine.store, p->source->graph, *p->graph); !ok) return Err(std::move(ok).error());
    load.id = p->source->graph;
    if (auto ok = admit_lan_load(engine, load.id, pass, wait); !ok) return Err(std::move(ok).error());
    return load;
  }
  if (!p->sources) return Err(invalid(kGraphOrSources));
  if (p->source) return Err(invalid(kSourcesAndSource));
  // A list is refused before anything of it is composed.
  if (p->sources->size() != 1) return Err(remote_load_refused());
  load.id = p->sources->front().graph;
  if (auto ok = admit_lan_load(engine, load.id, pass, wait); !ok) return Err(std::move(ok).error());
  // Its errors answer first; the reload composes each slot's chain itself.
  const std::vector<std::uint32_t> sources{load.id};
  if (auto composed = graph::compose(engine.store, sources); !composed) return Err(std::move(composed).error());
  return load;
}

MethodResult lan_graph_load(const Params& params, engine::Engine& engine, const LanWait& wait) {
  // A LAN load's turn at the gate, held until the load is done.
  std::optional<LanGate::Pass> lan_pass;
  auto load = read_lan_load(params, engine, lan_pass, wait);
  if (!load) return Err(std::move(load).error());
  // The reload is judged again in its turn, with the chains it finds then:
  // the host may have changed them while this request waited.
  const std::uint32_t id = load->id;
  auto replaced = engine.replace_remote(id, load->fade_ms, lan_turn(lan_pass, wait),
                                        [&engine, id](std::span<const std::vector<std::uint32_t>> chains) {
                                          return check_lan_load(engine, id, chains);
                                        });
  if (!replaced) return Err(std::move(replaced).error());
  Json names = Json::array();
  for (const auto& name : engine::slot_names(*replaced)) names.push_back(name);
  return Json{{"live", live_slot(engine.slots_summary())}, {"replaced", std::move(names)}};
}

}  // namespace

MethodResult graph_load(const Params& params, engine::Engine& engine, bool remote, const LanWait& wait) {
  if (remote) return lan_graph_load(params, engine, wait);
  auto p = parse_params<LoadGraph>(params);
  if (!p) return Err(std::move(p).error());
  auto slot = parse_slot(p->slot);
  if (!slot) return Err(std::move(slot).error());

  graph::GraphSpec doc;
  std::vector<std::uint32_t> sources;
  if (p->graph) {
    if (p->sources) return Err(invalid(kGraphOrSources));
    auto spec = parse_graph(*p->graph);
    if (!spec) return Err(std::move(spec).error());
    if (p->source) {
      if (auto ok = check_source(engine.store, p->source->graph, *p->graph); !ok) return Err(std::move(ok).error());
      sources.push_back(p->source->graph);
    }
    doc = std::move(spec).value();
  } else {
    if (!p->sources) return Err(invalid(kGraphOrSources));
    if (p->source) return Err(invalid(kSourcesAndSource));
    for (const auto& ref : *p->sources) sources.push_back(ref.graph);
    auto composed = graph::compose(engine.store, sources);
    if (!composed) return Err(std::move(composed).error());
    doc = std::move(composed).value();
  }

  auto out = engine.load_graph(doc, *slot, p->select, sources, p->fade_ms);
  if (!out) return Err(std::move(out).error());
  Json reply = slot_change_json(*out, p->fade_ms);
  reply["selected"] = out->selected;
  reply["simulate"] = simulation_figures(out->simulate);
  return reply;
}

MethodResult graph_select(const Params& params, engine::Engine& engine) {
  auto p = parse_params<SelectSlot>(params);
  if (!p) return Err(std::move(p).error());
  auto slot = parse_slot(p->slot);
  if (!slot) return Err(std::move(slot).error());
  auto out = engine.select_slot(*slot, p->fade_ms);
  if (!out) return Err(std::move(out).error());
  return slot_change_json(*out, p->fade_ms);
}

MethodResult graph_slots(engine::Engine& engine) {
  const engine::Engine::SlotsOverview o = engine.slots_summary();
  Json slots = Json::array();
  for (const auto& s : o.slots) {
    slots.push_back(Json{{"graph", graph::write_summaries(s.graph)},
                         {"live", s.live},
                         {"match_clamped", s.match_clamped},
                         {"match_gain_db", json_number(s.match_gain_db)},
                         {"match_measurable", s.match_measurable},
                         {"prepared", s.cached},
                         {"slot", std::string(engine::slot_name(s.slot))},
                         {"source", s.sources.size() == 1 ? Json{{"graph", s.sources.front()}} : Json(nullptr)},
                         {"sources", source_list(s.sources)}});
  }
  return Json{{"live", live_slot(o)}, {"match", o.level_match}, {"slots", std::move(slots)}};
}

MethodResult graph_ab(const Params& params, engine::Engine& engine) {
  auto p = parse_params<AbMatch>(params);
  if (!p) return Err(std::move(p).error());
  if (auto ok = engine.set_match_enabled(p->match); !ok) return Err(std::move(ok).error());
  return Json{{"match", p->match}};
}

}  // namespace mirel::daemon::server
