// What a connection's message loop needs of the engine: its telemetry frames
// as bytes, and the step after a successful state-changing method.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace mirel::daemon::engine {
class Engine;
}

namespace mirel::daemon::server::link {

// The engine's next telemetry frame, encoded for the wire. `soundstage_slots`
// is none when the connection wants no soundstage, else whether it wants the
// per-slot analysis. None when the engine makes no frame.
std::optional<std::vector<std::uint8_t>> frame_bytes(engine::Engine& engine, std::uint64_t seq, bool spectrum,
                                                     std::optional<bool> soundstage_slots);

// Refreshes the stored playback settings, then counts the revision up by one.
void after_change(engine::Engine& engine);

}  // namespace mirel::daemon::server::link
