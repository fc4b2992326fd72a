// Keeping the playback state: resolving the remembered chain against the
// graph library and the workspace's file names, and writing "playback.json"
// whenever what it would hold changes.
#include <nlohmann/json.hpp>

#include "daemon/engine/engine.hpp"
#include "daemon/workspace/atomic.hpp"
#include "daemon/workspace/workspace.hpp"

namespace mirel::daemon::engine {

namespace {
constexpr std::string_view kPlaybackLockBroken = "接続設定のロックが壊れている";
}  // namespace

Result<Engine::PlaybackLock, RpcError> Engine::playback_state() {
  auto lk = playback.lock();
  if (lk.poisoned()) return Err(internal(kPlaybackLockBroken));
  return lk;
}

bool Engine::resolve_item(playback::ChainItem& item) {
  if (item.id) {
    if (store.get_graph(*item.id)) {
      if (workspace)
        if (auto name = workspace->logical(*item.id)) item.name = std::move(name);
      return true;
    }
    item.id.reset();
  }
  if (!item.name || !workspace) return false;
  auto names = workspace->names.lock();
  if (names.poisoned()) return false;
  auto it = names->by_name.find(*item.name);
  if (it == names->by_name.end()) return false;
  item.id = it->second;
  return true;
}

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

void Engine::persist_playback(workspace::Workspace* ws, const playback::State& state) {
  if (!ws) return;
  const auto file = ws->root() / playback::kFileName;
  auto text = playback::Stored::from(state).text();
  if (!text) {
    ws->fail(workspace::display(file) + ": " + text.error());
    return;
  }
  if (auto ec = workspace::write_atomic(file, *text, ws->ops()))
    ws->fail(workspace::display(file) + ": " + workspace::error_text(ec));
}

Result<playback::View, RpcError> Engine::playback_view() {
  auto lk = playback_state();
  if (!lk) return Err(std::move(lk).error());
  playback::View v;
  auto [ids, missing] = resolve_chain((**lk).chain);
  v.chain = std::move(ids);
  v.chain_missing = std::move(missing);
  v.settings = (**lk).settings;
  v.muted = muted.load();
  v.persisted = workspace != nullptr;
  return v;
}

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
  persist_playback(workspace.get(), *lk);
}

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
  if (names() != before) persist_playback(workspace.get(), *lk);
}

void Engine::set_resume(bool resume) {
  auto lk = playback.lock();
  if (lk.poisoned() || lk->resume == resume) return;
  lk->resume = resume;
  persist_playback(workspace.get(), *lk);
}

}  // namespace mirel::daemon::engine
