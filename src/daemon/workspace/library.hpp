// Reading the workspace folder into memory: the graph files into the graph
// library (with their file names bound), the design files into the design
// map, and every file that cannot be used reported as a problem line and
// left where it is.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/graph/store.hpp"
#include "daemon/workspace/files.hpp"
#include "daemon/workspace/report.hpp"
#include "daemon/workspace/workspace.hpp"
#include "policy/result.hpp"

namespace mirel::daemon::workspace {

// One graph file that was read and accepted.
struct LoadedGraph {
  std::string logical;  // the file stem
  GraphBundle bundle;
};

struct Workspace::Loaded {
  std::vector<LoadedGraph> graphs;     // in file-name order
  std::vector<SavedResample> designs;  // in file-name order
  std::vector<std::string> problems;   // in the order met
};

// Whether a directory entry counts as a stored document: its name has an
// extension, after a "." that is not the first character, that is exactly
// "json", and that is not a write's temporary.
bool listed(std::string_view file_name);

// The coefficient sets a graph document names: per node with a
// "coefficients" member, its text, the text of its "set", or "係数".
std::vector<std::string> coefficient_refs(const policy::Json& graph);

// Reads the folder and merges it: designs first (one already held wins over
// the file), then each graph through the library (an id already bound to
// the stem is replaced in place). The report also becomes `restored`.
RestoreReport ingest(Workspace& ws, graph::Store& library);

// Start-up: ingest, then (unless `quiet`) the summary line and one line per
// problem on standard error.
RestoreReport ingest_at_start_up(Workspace& ws, graph::Store& library, bool quiet);
// "作業フォルダ: {root}（グラフ {} / リサンプル設計 {}[ / 参照が欠けたグラフ {}]）".
std::string summary_line(const std::filesystem::path& root, const RestoreReport& report);

}  // namespace mirel::daemon::workspace
