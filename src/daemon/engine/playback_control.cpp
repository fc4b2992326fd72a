// Keeping the playback state: resolving the remembered chain against the
// graph library and the workspace's file names, and writing "playback.json"
// whenever what it would hold changes.
#include <nlohmann/json.hpp>

#include "daemon/engine/engine.hpp"
#include "daemon/graph/resolve.hpp"
#include "daemon/workspace/atomic.hpp"
#include "daemon/workspace/workspace.hpp"

namespace mirel::daemon::engine {

namespace {
// This internal error is returned when the playback state's lock is poisoned.
constexpr std::string_view kPlaybackLockBroken = "接続設定のロックが壊れている";
// The crossfade of a chain change when the request names none.
constexpr double kDefaultChainFadeMs = 10.0;
}  // namespace

// The guard is returned so the caller holds the lock for as long as it uses the state; a poisoned
// lock is refused rather than read.
Result<Engine::PlaybackLock, RpcError> Engine::playback_state() {
  auto lk = playback.lock();
  if (lk.poisoned()) return Err(internal(kPlaybackLockBroken));
  return lk;
}

// Tries the id first: if the store holds it, the name is refreshed from the workspace and the item
// resolves. A stale id is dropped and the name is looked up instead, so {name "x", id 5}, with 5
// gone and "x" now mapped to 9, becomes {"x", 9}. Without a name or a workspace it fails.
bool Engine::resolve_item(playback::ChainItem& item) {
  if (item.id) {
    if (store.contains(*item.id)) {
      if (workspace)
        if (auto name = workspace->logical(*item.id)) item.name = std::move(name);
      return true;
    }
    item.id.reset();
  }
  if (!item.name || !workspace) return false;
  auto names = workspace->names.lock();
  // A poisoned name table counts as not found rather than as an error.
  if (names.poisoned()) return false;
  auto it = names->by_name.find(*item.name);
  if (it == names->by_name.end()) return false;
  item.id = it->second;
  return true;
}

// Rewrites the elements in place, as resolve_item does; an unresolved element without a name is
// reported as an empty string.
std::pair<std::vector<graph::SourceRef>, std::vector<std::string>> Engine::resolve_chain(
    std::vector<playback::ChainItem>& chain) {
  std::vector<graph::SourceRef> ids;
  std::vector<std::string> missing;
  for (auto& item : chain) {
    if (resolve_item(item))
      ids.push_back(graph::SourceRef{*item.id});
    else
      missing.push_back(item.name.value_or(std::string()));
  }
  return {std::move(ids), std::move(missing)};
}

// Without a workspace nothing is written and playback_saved keeps its value. A failed write is
// reported through the workspace and clears playback_saved, which views then show as persisted
// false.
void Engine::persist_playback(const playback::State& state) {
  auto* ws = workspace.get();
  if (!ws) return;
  const auto file = ws->root() / playback::kFileName;
  auto text = playback::Stored::from(state).text();
  std::optional<std::string> failure;
  if (!text)
    failure = text.error();
  else if (auto ec = workspace::write_atomic(file, *text, ws->ops()))
    failure = workspace::error_text(ec);
  if (failure) ws->fail(workspace::display(file) + ": " + *failure);
  playback_saved = !failure;
}

Result<playback::View, RpcError> Engine::playback_view() {
  auto lk = playback_state();
  if (!lk) return Err(std::move(lk).error());
  playback::View v;
  // Resolving may rewrite the remembered chain in place without writing the file.
  auto [ids, missing] = resolve_chain((**lk).chain);
  v.chain = std::move(ids);
  v.chain_missing = std::move(missing);
  v.settings = (**lk).settings;
  v.muted = muted.load();
  // Whether the file holds what this view shows.
  v.persisted = workspace != nullptr && playback_saved.load();
  return v;
}

// Does nothing when the lock is poisoned. An id the store lacks ends up with neither a name nor an
// id, so it shows as "" among the missing elements and is left out of the file.
void Engine::remember_chain(const std::vector<std::uint32_t>& ids) {
  auto lk = playback.lock();
  if (lk.poisoned()) return;
  std::vector<playback::ChainItem> chain;
  chain.reserve(ids.size());
  for (auto id : ids) {
    playback::ChainItem item{std::nullopt, id};
    resolve_item(item);
    chain.push_back(std::move(item));
  }
  lk->chain = std::move(chain);
  persist_playback(*lk);
}

// Writes the file only when some element's name changed, for instance when a graph is newly saved
// under a name. Because the file holds names only, a change of id alone needs no write.
void Engine::refresh_playback() {
  auto lk = playback.lock();
  if (lk.poisoned()) return;
  auto names = [&] {
    std::vector<std::optional<std::string>> out;
    for (const auto& item : lk->chain) out.push_back(item.name);
    return out;
  };
  const auto before = names();
  resolve_chain(lk->chain);
  if (names() != before) persist_playback(*lk);
}

void Engine::set_resume(bool resume) {
  auto lk = playback.lock();
  // An unchanged value is not written again.
  if (lk.poisoned() || lk->resume == resume) return;
  lk->resume = resume;
  persist_playback(*lk);
}

Result<playback::View, RpcError> Engine::set_playback(const playback::SetParams& params, const Turn& turn,
                                                      const ChainAdmit& admit) {
  // One step against a start: the chain set here is either the one a start
  // loads, or loaded over what it loaded.
  auto order = playback_order.take(turn);
  if (!order) return Err(std::move(order).error());
  if (params.chain) {
    std::vector<std::uint32_t> ids;
    ids.reserve(params.chain->size());
    for (const auto& r : *params.chain) ids.push_back(r.graph);
    // Judged in the turn: a session started or stopped while the request
    // waited changes what loading the chain costs.
    if (admit)
      if (auto ok = admit(ids); !ok) return Err(std::move(ok).error());
    // The engine lock is held only to see whether a session runs, and it is released before the
    // chain is loaded or remembered.
    bool playing = false;
    {
      auto held = lock();
      if (!held) return Err(std::move(held).error());
      playing = session_of(*held).ok();
    }
    if (playing) {
      // The load remembers the chain itself.
      auto resolved = graph::compose_resolved(store, ids);
      if (!resolved) return Err(std::move(resolved).error());
      auto loaded = load_slot(std::move(resolved).value(), Slot::a, LoadPlan{true, false, std::nullopt}, ids,
                              params.fade_ms.value_or(kDefaultChainFadeMs));
      if (!loaded) return Err(std::move(loaded).error());
    } else {
      // With nothing playing, an id the store does not hold must still be fetchable, so an unknown
      // graph is refused before anything is remembered.
      for (auto id : ids)
        if (!store.contains(id))
          if (auto g = store.get_graph(id); !g) return Err(std::move(g).error());
      remember_chain(ids);
    }
  }
  // Settings are applied only after the chain step has succeeded, so a refused chain leaves them
  // as they were.
  if (params.settings) {
    auto lk = playback_state();
    if (!lk) return Err(std::move(lk).error());
    (**lk).settings = *params.settings;
    persist_playback(**lk);
  }
  return playback_view();
}

Result<Engine::PlaybackStart, RpcError> Engine::start_playback(std::optional<std::uint32_t> rate_hz,
                                                               const Turn& turn, const ChainAdmit& admit) {
  // Reading the remembered chain, starting, loading the chain and
  // remembering it again are one step against "playback.set": what
  // "playback.get" names afterwards is what plays.
  auto order = playback_order.take(turn);
  if (!order) return Err(std::move(order).error());
  proto::StartParams params;
  std::vector<graph::SourceRef> ids;
  std::vector<std::string> missing;
  {
    auto lk = playback_state();
    if (!lk) return Err(std::move(lk).error());
    auto read = playback::start_params((**lk).settings, rate_hz);
    if (!read) return Err(std::move(read).error());
    params = std::move(read).value();
    auto resolved = resolve_chain((**lk).chain);
    ids = std::move(resolved.first);
    missing = std::move(resolved.second);
  }
  // The chain judged is the one read: no change can come between the two.
  if (admit) {
    std::vector<std::uint32_t> loading;
    // A chain with any missing element is not loaded, so admission judges an empty load.
    if (missing.empty())
      for (const auto& r : ids) loading.push_back(r.graph);
    if (auto ok = admit(loading); !ok) return Err(std::move(ok).error());
  }
  pause(Pause::chain_read);

  auto session = start(params);
  if (!session) return Err(std::move(session).error());
  PlaybackStart out{std::move(session).value(), std::nullopt};

  // The start is not undone: the session plays without a chain, and the missing names come back as
  // chain_error alongside it.
  if (!missing.empty()) {
    std::string names;
    for (std::size_t i = 0; i < missing.size(); ++i) names += (i ? ", " : "") + missing[i];
    out.chain_error =
        RpcError(ErrorCode::unknown_graph).with_detail("掛けるものが見つからない: " + names + "（素通しで鳴らしている）");
    return out;
  }
  if (ids.empty()) return out;

  std::vector<std::uint32_t> chain;
  for (const auto& r : ids) chain.push_back(r.graph);
  auto resolved = graph::compose_resolved(store, chain);
  // A failure to compose or load the chain likewise leaves the session running and is reported in
  // chain_error.
  if (!resolved) {
    out.chain_error = std::move(resolved).error();
  } else if (auto loaded = load_slot(std::move(resolved).value(), Slot::a, LoadPlan{true, false, std::nullopt}, chain,
                                     kDefaultChainFadeMs);
             !loaded) {
    out.chain_error = std::move(loaded).error();
  }
  // The session is read again so the reply reflects the loaded chain; if that read fails, the
  // value from the start remains.
  if (auto again = this->session()) out.session = std::move(again).value();
  return out;
}

}  // namespace mirel::daemon::engine
