/*
 * Keeps an in-memory library of saved graph documents keyed by a 32-bit id, all behind one lock
 * whose poisoning turns each call into an internal_error. Names are trimmed and documents
 * described before the lock is taken, so slow resolution never holds it. New ids come from a
 * counter that only rises within a run, and saves arriving over the LAN are bounded by entry count
 * and total held bytes in room_for. check_new runs a new save's checks without storing anything,
 * and library_entry with write_library_entry turns a saved entry into its JSON listing form.
 */
#include "daemon/graph/store.hpp"

#include <algorithm>
#include <limits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "daemon/graph/resolve.hpp"
#include "policy/jsonio.hpp"

namespace mirel::daemon::graph {

using proto::ErrorCode;
using proto::RpcError;

namespace {

constexpr std::string_view kLockBroken = "グラフの台帳のロックが壊れている";
constexpr std::string_view kSaveNameEmpty = "name が空。一覧から選ぶ単位なので名前が要る";
constexpr std::string_view kRenameNameEmpty = "name が空。改名で名前を外すことはできない";
constexpr std::string_view kIdsExhausted =
    "graph_id を使い切った（4294967295 まで払い出し済み）。daemon を再起動すると 1 から振り直す";

constexpr std::string_view kRemoteFull1 = "LAN から保存したグラフが上限の ";
constexpr std::string_view kRemoteFull2 = " 本に達した。ホストのアプリで要らないものを消してから保存する";
constexpr std::string_view kRemoteBytes1 = "LAN から保存したグラフは合計 ";
constexpr std::string_view kRemoteBytes2 = " バイトまで（保存済み ";
constexpr std::string_view kRemoteBytes3 = " バイト、送られたのは ";
constexpr std::string_view kRemoteBytes4 = " バイト）。ホストのアプリで要らないものを消してから保存する";

// The one error for every lookup, replace, rename or forget of an id that has no entry.
RpcError unknown_graph(std::uint32_t id) {
  return RpcError(ErrorCode::unknown_graph)
      .with_detail("graph_id " + std::to_string(id) + " は登録されていない");
}

// Whether the library has room for a new entry of `sent` held bytes saved
// with `options` (only saves over the LAN are bounded).
Result<void, RpcError> room_for(const Store::Contents& c, const Store::SaveOptions& options, std::size_t sent) {
  // Local saves are never bounded; only options.remote saves are counted against the two limits.
  if (!options.remote) return {};
  if (options.remote_limit) {
    // Counts every entry with any origin set, which is how remote saves are marked.
    const auto held = static_cast<std::size_t>(std::count_if(
        c.entries.begin(), c.entries.end(), [](const auto& kv) { return kv.second.origin.has_value(); }));
    // At the limit a new remote save is refused; e.g. a limit of 3 with 3 held refuses the fourth,
    // and a limit of 0 refuses all.
    if (held >= *options.remote_limit)
      return Err(RpcError(ErrorCode::remote_not_allowed)
                     .with_detail(std::string(kRemoteFull1) + std::to_string(*options.remote_limit) +
                                  std::string(kRemoteFull2)));
  }
  // The sum saturates at SIZE_MAX instead of wrapping: with held = SIZE_MAX - 3 and an entry of 10
  // bytes, min(SIZE_MAX - 3, SIZE_MAX - 10) + 10 gives SIZE_MAX.
  if (options.remote_bytes_limit) {
    std::size_t held = 0;
    for (const auto& [key, g] : c.entries)
      if (g.origin) held = std::min(held, SIZE_MAX - g.held_bytes()) + g.held_bytes();
    // Counted so that no sum can wrap around.
    if (held > *options.remote_bytes_limit || sent > *options.remote_bytes_limit - held)
      return Err(RpcError(ErrorCode::remote_not_allowed)
                     .with_detail(std::string(kRemoteBytes1) + std::to_string(*options.remote_bytes_limit) +
                                  std::string(kRemoteBytes2) + std::to_string(held) + std::string(kRemoteBytes3) +
                                  std::to_string(sent) + std::string(kRemoteBytes4)));
  }
  return {};
}

}  // namespace

// Strips leading and trailing Unicode whitespace from a UTF-8 name; inner whitespace stays. ICU's
// U8_NEXT gives a negative code point for a malformed sequence, and such bytes count as content,
// so they are kept. E.g. "  ab c  " gives "ab c"; an empty or all-whitespace name gives an empty
// string, which every caller here rejects.
std::string trim_name(std::string_view name) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto len = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  std::int32_t first = -1;  // byte offset of the first kept character
  std::int32_t end = 0;     // byte offset just past the last kept character
  while (i < len) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      if (first < 0) first = start;
      end = i;
    }
  }
  if (first < 0) return {};
  return std::string(name.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first)));
}

// A document that fails to read, or whose resolution fails, still gets a Description: only broken
// is set, with the reader's text or the error's string data (else its message), and nodes and
// nonlinear stay at their defaults.
Description describe_document(const Json& graph, const DescribeGraph& describe) {
  Description d;
  auto spec = GraphSpec::read(graph);
  if (!spec) {
    d.broken = std::move(spec).error().text;
    return d;
  }
  auto nodes = describe(*spec);
  if (!nodes) {
    const RpcError& err = nodes.error();
    d.broken = err.data && err.data->is_string() ? err.data->get<std::string>() : err.message;
    return d;
  }
  d.nodes = write_summaries(*nodes);
  d.nonlinear = spec->nonlinear();
  return d;
}

Store::Store() : describe_(describe_graph) {}

Store::Store(DescribeGraph describe) : describe_(std::move(describe)) {}

// Every method goes through this, so a poisoned lock reaches callers as internal_error instead of
// acting on possibly half-updated contents.
Result<Store::Lock, RpcError> Store::lock() {
  Lock l = g_.lock();
  if (l.poisoned()) return Err(RpcError(ErrorCode::internal_error).with_detail(std::string(kLockBroken)));
  return Result<Lock, RpcError>(std::in_place, std::move(l));
}

// Returns a copy, so the caller keeps it after the lock is released.
Result<SavedGraph, RpcError> Store::get_graph(std::uint32_t id) {
  auto l = lock();
  if (!l) return Err(std::move(l).error());
  auto& entries = (*l)->entries;
  const auto it = entries.find(id);
  if (it == entries.end()) return Err(unknown_graph(id));
  return it->second;
}

// Runs a new save's name, id and room checks without storing; the lock is released on return, so a
// later save_graph repeats the checks under its own lock.
Result<void, RpcError> Store::check_new(std::string_view name, const Json& graph, const SaveOptions& options) {
  SavedGraph entry;
  entry.name = trim_name(name);
  if (entry.name.empty()) return Err(RpcError(ErrorCode::invalid_params).with_detail(std::string(kSaveNameEmpty)));
  entry.document_bytes = policy::compact_size(graph);
  auto l = lock();
  if (!l) return Err(std::move(l).error());
  if ((**l).counter == std::numeric_limits<std::uint32_t>::max())
    return Err(RpcError(ErrorCode::internal_error).with_detail(std::string(kIdsExhausted)));
  return room_for(**l, options, entry.held_bytes());
}

// A poisoned lock reads as "not present".
bool Store::contains(std::uint32_t id) {
  auto l = lock();
  return l && (*l)->entries.count(id) != 0;
}

// True only for an entry whose origin is exactly Remote; a missing entry or a poisoned lock gives
// false.
bool Store::is_remote(std::uint32_t id) {
  auto l = lock();
  if (!l) return false;
  const auto it = (*l)->entries.find(id);
  return it != (*l)->entries.end() && it->second.origin == Origin::Remote;
}

Result<SavedGraph, RpcError> Store::save_graph(std::optional<std::uint32_t> id, std::string_view name,
                                               Json graph, SaveOptions options) {
  const bool remote = options.remote;
  std::string trimmed = trim_name(name);
  if (trimmed.empty()) return Err(RpcError(ErrorCode::invalid_params).with_detail(std::string(kSaveNameEmpty)));
  // Resolution may take a while: never under the library's lock.
  std::shared_ptr<const Description> described = std::move(options.described);
  // A Description passed in by the caller is used as is; otherwise the document is described here,
  // still outside the lock.
  if (!described) described = std::make_shared<const Description>(describe_document(graph, describe_));
  const std::size_t document_bytes = policy::compact_size(graph);

  auto l = lock();
  if (!l) return Err(std::move(l).error());
  Contents& c = **l;

  SavedGraph entry;
  entry.name = std::move(trimmed);
  entry.graph = std::move(graph);
  entry.description = std::move(described);
  entry.document_bytes = document_bytes;
  // No id means a new entry; an id must name an existing entry, which is then replaced.
  if (!id) {
    // Ids are never reused within a run; once the counter is at the top
    // there is none left, and wrapping would overwrite an existing graph.
    if (c.counter == std::numeric_limits<std::uint32_t>::max())
      return Err(RpcError(ErrorCode::internal_error).with_detail(std::string(kIdsExhausted)));
    if (auto ok = room_for(c, options, entry.held_bytes()); !ok) return Err(std::move(ok).error());
    // The id is counter + 1, and the counter only moves after the insert succeeds, so a failed
    // save consumes no id.
    entry.id = c.counter + 1;
    if (remote) entry.origin = Origin::Remote;
    // Build the copy handed back before committing, so that a failure to
    // allocate it leaves the library and the counter as they were.
    SavedGraph out = entry;
    c.entries.insert_or_assign(entry.id, std::move(entry));
    c.counter = out.id;
    return out;
  }
  const auto it = c.entries.find(*id);
  if (it == c.entries.end()) return Err(unknown_graph(*id));
  entry.id = *id;
  // A remote save marks the entry Remote; a local save over an existing entry keeps the origin it
  // already had.
  entry.origin = remote ? std::optional<Origin>(Origin::Remote) : it->second.origin;
  SavedGraph out = entry;
  it->second = std::move(entry);
  return out;
}

// A missing name and one that trims to nothing are refused alike, so an entry can never lose its
// name.
Result<SavedGraph, RpcError> Store::rename_graph(std::uint32_t id, std::optional<std::string_view> name) {
  std::string trimmed = name ? trim_name(*name) : std::string();
  if (trimmed.empty()) return Err(RpcError(ErrorCode::invalid_params).with_detail(std::string(kRenameNameEmpty)));
  auto l = lock();
  if (!l) return Err(std::move(l).error());
  auto& entries = (*l)->entries;
  const auto it = entries.find(id);
  if (it == entries.end()) return Err(unknown_graph(id));
  SavedGraph out = it->second;
  out.name = std::move(trimmed);
  // Only the name changes; the document, description and origin stay as saved.
  it->second.name = out.name;
  return out;
}

Result<void, RpcError> Store::forget_graph(std::uint32_t id) {
  auto l = lock();
  if (!l) return Err(std::move(l).error());
  // erase returns how many entries it removed, so 0 means the id was not present.
  if ((*l)->entries.erase(id) == 0) return Err(unknown_graph(id));
  return {};
}

Result<std::vector<SavedGraph>, RpcError> Store::list_graphs() {
  // A poisoned lock is reported as an error: an empty list would read as a
  // library that holds nothing.
  auto l = lock();
  if (!l) return Err(std::move(l).error());
  std::vector<SavedGraph> out;
  out.reserve((*l)->entries.size());
  for (const auto& [id, g] : (*l)->entries) out.push_back(g);
  // Sorting by id gives ascending id order, which is also the order the entries were created in,
  // whatever the container's own order.
  std::sort(out.begin(), out.end(), [](const SavedGraph& a, const SavedGraph& b) { return a.id < b.id; });
  return out;
}

// Looks up the logical name only when a table is passed, and describes the document if the entry
// carries no Description.
LibraryEntry library_entry(SavedGraph saved, const LogicalNames* names) {
  LibraryEntry e;
  if (names) e.logical = names->logical(saved.id);
  // An entry made by hand rather than by the library is described here.
  if (!saved.description)
    saved.description = std::make_shared<const Description>(describe_document(saved.graph, describe_graph));
  e.saved = std::move(saved);
  return e;
}

Json write_library_entry(LibraryEntry e) {
  // Stands in for a missing Description, so the output always has nodes and nonlinear at their
  // defaults.
  static const Description kUndescribed;
  const Description& d = e.saved.description ? *e.saved.description : kUndescribed;
  Json o = Json::object();
  if (d.broken) o["broken"] = *d.broken;
  o["graph"] = std::move(e.saved.graph);
  o["kind"] = "graph";
  // "logical" is always present, as null when there is no name, while "broken" and "origin" appear
  // only when set.
  o["logical"] = e.logical ? Json(std::move(*e.logical)) : Json(nullptr);
  o["name"] = std::move(e.saved.name);
  o["nodes"] = d.nodes;
  o["nonlinear"] = d.nonlinear;
  if (e.saved.origin) o["origin"] = write_origin(*e.saved.origin);
  o["source"] = Json{{"graph", e.saved.id}};
  return o;
}

}  // namespace mirel::daemon::graph
