#include "daemon/server/engine_link.hpp"

#include "daemon/engine/engine.hpp"
#include "daemon/engine/frame.hpp"

namespace mirel::daemon::server::link {

std::optional<std::vector<std::uint8_t>> frame_bytes(engine::Engine& engine, std::uint64_t seq, bool spectrum,
                                                     std::optional<bool> soundstage_slots) {
  std::optional<engine::Engine::SoundstageAsk> ask;
  if (soundstage_slots) ask = engine::Engine::SoundstageAsk{*soundstage_slots};
  return engine::encode(engine.frame(seq, spectrum, ask));
}

void after_change(engine::Engine& engine) {
  // The stored playback settings are refreshed first (a save, rename or
  // rescan may have changed a chain graph's file name), then the change is
  // counted.
  engine.refresh_playback();
  engine.revision.fetch_add(1);
}

}  // namespace mirel::daemon::server::link
