// The approval step of the WebSocket handshake: Origin first, then the
// access token (loop-back listener) or the LAN identity (LAN listener).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirel::daemon::server {

struct Refusal {
  unsigned status;        // 403 or 401
  std::string_view text;  // the reply's body and the log line's detail
};

inline constexpr std::string_view kOriginRefused = "許可していない Origin";
inline constexpr std::string_view kTokenMissing = "?token= が無い";
inline constexpr std::string_view kTokenMismatch = "トークンが一致しない";

// `origin` is the first Origin header's raw value, if any; a value with a
// byte other than a tab or visible ASCII counts as none. With a `token` the
// request target must carry it as "token"; without one (the LAN listener) it
// must carry `lan_identity` as "mirel", and no identity refuses every client.
std::optional<Refusal> approve(std::optional<std::string_view> origin, std::string_view target,
                               const std::optional<std::string>& token,
                               const std::optional<std::string>& lan_identity);

}  // namespace mirel::daemon::server
