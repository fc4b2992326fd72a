#include "daemon/workspace/library.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "daemon/server/stderr_log.hpp"
#include "daemon/server/text.hpp"

namespace mirel::daemon::workspace {

namespace fs = std::filesystem;
using policy::Json;

namespace {

constexpr std::string_view kNameNotUtf8 = "ファイル名が UTF-8 ではないので読まない。**消さずに置いてある**";

std::string version_text() { return graph::SpecVersion::current().text; }

// The names of the listed entries of a folder; a failure while listing ends
// the listing with what was found so far, a folder that cannot be opened
// gives nothing.
std::vector<std::string> list_folder(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (listed(name)) out.push_back(std::move(name));
  }
  return out;
}

// The whole file as UTF-8 text, or the read error's text.
Result<std::string, std::string> read_text_file(const fs::path& p) {
  auto text = read_file(p);
  if (!text) return Err(error_text(text.error()));
  if (!server::is_utf8(*text)) return Err(std::string(kNotUtf8));
  return std::move(text).value();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The shared walk over "graphs" and "resample": each listed file in name
// order with its UTF-8 stem, or a problem when the name is not text.
template <class Fn>
void each_file(const fs::path& dir, std::vector<std::string>& problems, Fn&& fn) {
  auto names = list_folder(dir);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const fs::path path = dir / name;
    const std::string stem = name.substr(0, name.rfind('.'));
    if (!server::is_utf8(stem)) {
      // Left alone and bound to nothing: no name could ever be saved over it.
      problems.push_back(display(path) + ": " + std::string(kNameNotUtf8));
      continue;
    }
    fn(path, stem);
  }
}

}  // namespace

bool listed(std::string_view file_name) {
  // A write's temporary is never a stored document, whatever it ends in.
  if (file_name.starts_with(kTemporaryPrefix)) return false;
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return file_name.substr(dot + 1) == "json";
}

std::vector<std::string> coefficient_refs(const Json& graph) {
  std::vector<std::string> refs;
  if (!graph.is_object()) return refs;
  auto nodes = graph.find("nodes");
  if (nodes == graph.end() || !nodes->is_array()) return refs;
  for (const auto& node : *nodes) {
    if (!node.is_object()) continue;
    auto c = node.find("coefficients");
    if (c == node.end()) continue;
    if (c->is_string()) {
      refs.push_back(c->get<std::string>());
      continue;
    }
    if (c->is_object()) {
      auto set = c->find("set");
      if (set != c->end() && set->is_string()) {
        refs.push_back(set->get<std::string>());
        continue;
      }
    }
    refs.emplace_back("係数");
  }
  return refs;
}

Workspace::Loaded Workspace::load() {
  Loaded out;
  for (auto sub : {kFilters, kCoefficients}) {
    const fs::path dir = folder(sub);
    const auto count = list_folder(dir).size();
    if (count > 0)
      out.problems.push_back(display(dir) + ": 係数 " + std::to_string(count) +
                             " 件はこの実装では読み込まない（グラフの fir ノードは外した）。**消さずに置いてある**");
  }

  each_file(folder(kGraphs), out.problems, [&](const fs::path& path, const std::string& stem) {
    auto text = read_text_file(path);
    auto bundle = text ? GraphBundle::parse(*text) : Result<GraphBundle, std::string>(Err(text.error()));
    if (!bundle) {
      reserve(stem);
      out.problems.push_back(display(path) + ": " + bundle.error());
      return;
    }
    if (!bundle->spec_version.readable_by()) {
      reserve(stem);
      out.problems.push_back(display(path) + ": 束の版 " + bundle->spec_version.text + " はこの実装（" +
                             version_text() + "）では読めない。**消さずに置いてある**");
      return;
    }
    if (bundle->kind != kGraphKind) {
      reserve(stem);
      out.problems.push_back(display(path) + ": 束ではない（kind）");
      return;
    }
    out.graphs.push_back(LoadedGraph{stem, std::move(bundle).value()});
  });

  each_file(folder(kResample), out.problems, [&](const fs::path& path, const std::string& stem) {
    auto text = read_text_file(path);
    auto file = text ? ResampleFile::parse(*text) : Result<ResampleFile, std::string>(Err(text.error()));
    if (!file) {
      reserve_resample(stem);
      out.problems.push_back(display(path) + ": " + file.error());
      return;
    }
    if (!file->spec_version.readable_by()) {
      reserve_resample(stem);
      out.problems.push_back(display(path) + ": リサンプル設計の版 " + file->spec_version.text + " はこの実装（" +
                             version_text() + "）では読めない。**消さずに置いてある**");
      return;
    }
    if (file->kind != kResampleKind) {
      reserve_resample(stem);
      out.problems.push_back(display(path) + ": リサンプル設計ではない（kind）");
      return;
    }
    out.designs.push_back(SavedResample{std::move(file->design), file->min_partition, stem, std::move(file->name),
                                        std::move(file->targets)});
  });

  if (auto p = drafts_problem()) out.problems.push_back(std::move(*p));
  return out;
}

RestoreReport ingest(Workspace& ws, graph::Store& library) {
  // A save in the middle of writing its file has not bound its name yet:
  // read the folder only between saves.
  const auto files = ws.hold_graph_files();
  auto loaded = ws.load();
  RestoreReport report;
  report.problems = std::move(loaded.problems);

  {
    auto saved = ws.saved_resample.lock();
    if (!saved.poisoned()) {
      for (auto& d : loaded.designs) {
        ++report.resample;
        // A design already held stays: a rescan never replaces what a
        // client saved or applied with an edit made on disk.
        if (saved->count(d.logical)) continue;
        std::string key = d.logical;
        saved->emplace(std::move(key), std::move(d));
        ++report.added;
      }
    }
  }

  std::unordered_map<std::string, Ref> known;
  {
    auto names = ws.names.lock();
    if (!names.poisoned()) known = names->by_name;
  }

  for (auto& g : loaded.graphs) {
    const auto refs = coefficient_refs(g.bundle.graph);
    std::optional<Ref> id;
    if (auto it = known.find(g.logical); it != known.end()) id = it->second;
    auto saved = library.save_graph(id, g.bundle.name, g.bundle.graph, g.bundle.remote_origin);
    if (!saved) {
      // The file stays and keeps its name: no later save may write over it.
      ws.reserve(g.logical);
      report.problems.push_back(g.bundle.name + ": " + saved.error().message);
      continue;
    }
    {
      auto names = ws.names.lock();
      if (!names.poisoned()) names->bind(saved->id, g.logical);
    }
    if (!id) ++report.added;
    if (refs.empty()) {
      ++report.graphs;
    } else {
      ++report.broken;
      report.problems.push_back("「" + g.bundle.name + "」が参照している " + join(refs, " / ") + " が無い");
    }
  }

  {
    auto restored = ws.restored.lock();
    if (!restored.poisoned()) *restored = report;
  }
  return report;
}

std::string summary_line(const fs::path& root, const RestoreReport& r) {
  std::string line = "作業フォルダ: " + display(root) + "（グラフ " + std::to_string(r.graphs) + " / リサンプル設計 " +
                     std::to_string(r.resample);
  if (r.broken != 0) line += " / 参照が欠けたグラフ " + std::to_string(r.broken);
  return line + "）";
}

RestoreReport ingest_at_start_up(Workspace& ws, graph::Store& library, bool quiet) {
  auto report = ingest(ws, library);
  if (!quiet) {
    server::log_line(summary_line(ws.root(), report));
    for (const auto& p : report.problems) server::log_line("  ⚠️ " + p);
  }
  return report;
}

// ---------------------------------------------------------------------------
// Saving and forgetting.

void Workspace::save_graph(const FilesHold& held, Ref id, const std::string& name, const Json& graph, bool remote) {
  // Held through the write: no other save, forget or load chooses or binds
  // a graph name meanwhile, so the name chosen here stays free until bound.
  assert(held.mutex() == &graph_files_ && held.owns_lock());
  (void)held;
  const std::string s = slug(name);

  // The name the id has now (its file exists) and the one this save writes:
  // the same name, or for a new display name the first free name from its
  // slug (the current name still counted as taken); for an unbound id the
  // first free name from the slug, or from "graph-{id}" when it is empty.
  std::optional<std::string> current;
  std::string logical;
  {
    auto lk = names.lock();
    if (lk.poisoned()) {
      logical = "graph-" + std::to_string(id);
    } else {
      if (auto it = lk->by_ref.find(id); it != lk->by_ref.end()) current = it->second;
      if (current && (s.empty() || s == *current)) {
        logical = *current;
      } else {
        const std::string base = !s.empty() ? s : "graph-" + std::to_string(id);
        logical = base;
        for (std::uint64_t n = 2; lk->taken.count(logical) || on_disk(kGraphs, logical); ++n)
          logical = numbered(base, n);
      }
    }
  }

  GraphBundle bundle;
  bundle.name = name;
  bundle.graph = graph;
  bundle.remote_origin = remote;
  const fs::path target = folder(kGraphs) / (logical + ".json");
  std::optional<std::string> failure;
  if (auto text = pretty_text(bundle.to_ordered_json()); !text)
    failure = text.error();
  else if (auto ec = write_atomic(target, *text, *ops_))
    failure = error_text(ec);
  if (failure) {
    // Nothing was bound: the id keeps the file it had, if any, which was
    // never touched.
    fail(display(target) + ": " + *failure);
    return;
  }

  // The file exists: from now on the id is bound to it.
  if (logical != current) {
    auto lk = names.lock();
    if (!lk.poisoned()) {
      lk->unbind(id);
      lk->bind(id, logical);
    }
  }
  if (current && *current != logical) {
    std::error_code ec;
    fs::remove(folder(kGraphs) / (*current + ".json"), ec);
  }
}

void Workspace::forget_graph(const FilesHold& held, Ref id) {
  assert(held.mutex() == &graph_files_ && held.owns_lock());
  (void)held;
  auto name = logical(id);
  if (!name) return;
  std::error_code ec;
  fs::remove(folder(kGraphs) / (*name + ".json"), ec);
  auto lk = names.lock();
  if (!lk.poisoned()) lk->unbind(id);
}

Result<SavedResample, std::string> Workspace::save_resample(const std::optional<std::string>& previous,
                                                            const std::string& name,
                                                            const dsp::ResampleDesign& design,
                                                            std::vector<std::uint32_t> targets,
                                                            std::optional<std::uint64_t> min_partition) {
  std::lock_guard saves(resample_saves_);
  const std::string s = slug(name);
  std::string chosen;
  if (previous)
    chosen = s.empty() || s == *previous ? *previous : free_resample_name(s);
  else
    chosen = free_resample_name(s.empty() ? std::string("resample") : s);

  ResampleFile file;
  file.name = name;
  file.design = design;
  file.targets = targets;
  file.min_partition = min_partition;
  const fs::path target = folder(kResample) / (chosen + ".json");
  std::optional<std::string> failure;
  if (auto text = pretty_text(file.to_ordered_json()); !text)
    failure = text.error();
  else if (auto ec = write_atomic(target, *text, *ops_))
    failure = error_text(ec);
  if (failure) {
    std::string t = display(target) + ": " + *failure;
    fail(t);
    return Err(std::move(t));
  }

  const bool moved = previous && *previous != chosen;
  if (moved) {
    std::error_code ec;
    fs::remove(folder(kResample) / (*previous + ".json"), ec);
  }
  SavedResample entry{design, min_partition, chosen, name, std::move(targets)};
  auto lk = saved_resample.lock();
  if (!lk.poisoned()) {
    if (moved) lk->erase(*previous);
    (*lk)[chosen] = entry;
  }
  return entry;
}

bool Workspace::forget_resample(const std::string& logical) {
  {
    auto lk = saved_resample.lock();
    if (lk.poisoned() || lk->erase(logical) == 0) return false;
  }
  std::error_code ec;
  fs::remove(folder(kResample) / (logical + ".json"), ec);
  return true;
}

std::optional<SavedResample> Workspace::resample_get(const std::string& logical) {
  auto lk = saved_resample.lock();
  if (lk.poisoned()) return std::nullopt;
  auto it = lk->find(logical);
  if (it == lk->end()) return std::nullopt;
  return it->second;
}

std::vector<SavedResample> Workspace::resample_list() {
  auto lk = saved_resample.lock();
  if (lk.poisoned()) return {};
  std::vector<SavedResample> out;
  out.reserve(lk->size());
  for (const auto& [k, v] : *lk) out.push_back(v);
  return out;
}

}  // namespace mirel::daemon::workspace
