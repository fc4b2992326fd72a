#include "daemon/server/engine_link.hpp"

namespace mirel::daemon::server::link {

// The engine's frames and revision counter join here with the engine itself;
// until then a connection sends no frames and counts nothing.
std::optional<std::vector<std::uint8_t>> frame_bytes(engine::Engine&, std::uint64_t, bool, std::optional<bool>) {
  return std::nullopt;
}

void after_change(engine::Engine&) {}

}  // namespace mirel::daemon::server::link
