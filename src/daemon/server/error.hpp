// Start-up errors of mirel-daemon: the `DaemonError` kinds with their one-line
// Japanese display texts and their debug forms, the plain-text errors of the
// command line, and the "Error: " line a failed start ends with.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace mirel::daemon::server {

// Text in debug form: between double quotes, with backslash, double quote and
// control characters escaped (\t \r \n \0, others as \u{hex}); every other
// character, Japanese included, unchanged.
std::string debug_string(std::string_view text);

struct DaemonError {
  // A listener could not be set up: socket address ("127.0.0.1:8787") and the
  // system's description of the failure.
  struct Bind {
    std::string addr;
    std::string reason;
  };
  // No usable access token.
  struct Entropy {
    std::string text;
  };

  std::variant<Bind, Entropy> kind;

  static DaemonError bind(std::string addr, std::string reason) { return {Bind{std::move(addr), std::move(reason)}}; }
  static DaemonError entropy(std::string text) { return {Entropy{std::move(text)}}; }

  // "{addr} を開けない: {reason}" / "起動トークンを作れないので待ち受けない: {text}".
  std::string display() const;
  // `Bind { addr: "…", reason: "…" }` / `Entropy("…")`.
  std::string debug() const;
};

// A command-line error carries only its text.
struct PlainError {
  std::string text;
};

// An I/O failure that is neither of the above (reading back a listener's
// address); `text` is the system's description.
struct IoFailure {
  std::string text;
};

// What a failed start returns.
using StartError = std::variant<DaemonError, PlainError, IoFailure>;

// The debug form of any start error (the plain text in debug form for
// command-line errors).
std::string debug_form(const StartError& e);

// "Error: {debug form}\n", written on standard error by a failed start, which
// then exits with status 1.
std::string error_line(const StartError& e);

inline constexpr int kExitOk = 0;
inline constexpr int kExitStartFailed = 1;

}  // namespace mirel::daemon::server
