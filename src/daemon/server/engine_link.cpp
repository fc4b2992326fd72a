#include "daemon/server/engine_link.hpp"

#include "daemon/engine/engine.hpp"
#include "daemon/engine/frame.hpp"

namespace mirel::daemon::server::link {

// Frames join here with the engine's frame builder; until then a subscribed
// connection keeps its schedule and sends nothing.
std::optional<std::vector<std::uint8_t>> frame_bytes(engine::Engine&, std::uint64_t, bool, std::optional<bool>) {
  return std::nullopt;
}

void after_change(engine::Engine& engine) {
  // The stored playback settings are refreshed first (a save, rename or
  // rescan may have changed a chain graph's file name), then the change is
  // counted.
  engine.refresh_playback();
  engine.revision.fetch_add(1);
}

}  // namespace mirel::daemon::server::link
