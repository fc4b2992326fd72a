/*
 * Implements the access checks declared beside it: the Origin test of an upgrade request, the
 * per-start token drawn from a random source, the lookup of one query parameter, and a comparison
 * of secrets whose running time does not follow where the bytes first differ. The functions share
 * no state and may be called in any order.
 */
#include "daemon/server/auth.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "daemon/server/text.hpp"

namespace mirel::daemon::server::auth {

bool origin_allowed(std::optional<std::string_view> origin) {
  if (!origin) return true;
  const std::string_view o = *origin;
  for (auto w : kWebViewOrigins)
    if (o == w) return true;
  std::string_view rest;
  if (o.starts_with("http://"))
    rest = o.substr(7);
  else if (o.starts_with("https://"))
    rest = o.substr(8);
  else
    return false;
  if (rest.find('/') != std::string_view::npos) return false;
  std::string_view host;
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
  } else {
    // Without a ":" the whole rest is the host, since substr with npos takes everything.
    host = rest.substr(0, rest.find(':'));
  }
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

Result<Token, DaemonError> Token::generate() { return generate_from("/dev/urandom"); }

Result<Token, DaemonError> Token::generate_from(const char* path) {
  int fd;
  // Both open and read are retried when a signal interrupts them. Any other failure becomes an
  // Entropy error that carries the system's description.
  do fd = ::open(path, O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(DaemonError::entropy(os_error_text(errno)));
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Err(DaemonError::entropy(os_error_text(err)));
    }
    // A source that ends before 32 bytes, such as a short test file, is refused rather than giving
    // a shorter token.
    if (n == 0) {
      ::close(fd);
      return Err(DaemonError::entropy("failed to fill whole buffer"));
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  static constexpr char kHex[] = "0123456789abcdef";
  Token t;
  t.value.reserve(64);
  // Each byte becomes two digits, high half first, so 0xA7 gives "a7" and the token is always 64
  // characters.
  for (unsigned char b : bytes) {
    t.value.push_back(kHex[b >> 4]);
    t.value.push_back(kHex[b & 15]);
  }
  return t;
}

std::optional<std::string_view> query_param(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  // Walks the pieces left to right. For "/?a=1&token=x&token=y" and name "token", "a=1" is skipped
  // and "x" is returned. A piece without "=" never matches.
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) return piece.substr(eq + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    rest = rest.substr(amp + 1);
  }
}

bool secret_equal(std::string_view presented, std::string_view expected) {
  const std::size_t n = presented.size() > expected.size() ? presented.size() : expected.size();
  // Lengths folded in as a whole word, so lengths that differ by a multiple
  // of 256 still count.
  std::uint64_t diff = static_cast<std::uint64_t>(presented.size()) ^ static_cast<std::uint64_t>(expected.size());
  // The shorter value is padded with zero bytes, so the loop always runs the longer length and a
  // mismatch only sets bits in diff.
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned a = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0u;
    const unsigned b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0u;
    diff |= a ^ b;
  }
  // Keep the compiler from turning the loop into an early exit.
  volatile std::uint64_t sink = diff;
  return sink == 0;
}

}  // namespace mirel::daemon::server::auth
