// Access checks of the control server: which browser origins may connect, the
// per-start access token, the query-parameter rule, and the comparison of a
// presented secret.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/server/error.hpp"
#include "policy/result.hpp"

namespace mirel::daemon::server {

inline constexpr std::string_view kTokenVariable = "ORVEK_MIREL_TOKEN";

namespace auth {

// The origins the host app's web view sends: its custom scheme and its fixed
// local host name over plain and secure web.
inline constexpr std::array<std::string_view, 3> kWebViewOrigins = {
    "orvek-mirel://app",
    "http://app.orvek-mirel.localhost",
    "https://app.orvek-mirel.localhost",
};

// True when a connection with this Origin may proceed: none (a native
// client), one of the web-view origins, or a plain-web origin whose host is
// exactly "localhost", "127.0.0.1" or "[::1]" (any port, no path).
bool origin_allowed(std::optional<std::string_view> origin);

// The access token of one start.
struct Token {
  std::string value;

  // 32 bytes from "/dev/urandom" as 64 lowercase hexadecimal digits, or
  // `Entropy` with the system's description.
  static Result<Token, DaemonError> generate();
  // The same from another source of random bytes (tests use a short file).
  static Result<Token, DaemonError> generate_from(const char* path);
};

// The value of query parameter `name` in a request target: the part after the
// first "?", split at "&", each piece at its first "="; the first piece whose
// key matches exactly wins; no decoding. None when absent.
std::optional<std::string_view> query_param(std::string_view target, std::string_view name);

// Equal length and bytes, decided only after looking at every byte of the
// longer value, so the time taken does not tell where a difference lies.
bool secret_equal(std::string_view presented, std::string_view expected);

}  // namespace auth
}  // namespace mirel::daemon::server
