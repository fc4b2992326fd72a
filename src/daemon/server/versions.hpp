// Version numbers the control server announces.
#pragma once

#include <cstdint>

namespace mirel::daemon::server {

inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::uint32_t kTelemetryFrameVersion = 1;

}  // namespace mirel::daemon::server
