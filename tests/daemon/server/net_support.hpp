// Test helpers of the control server's socket tests: a client that speaks
// just enough HTTP to attempt a WebSocket handshake on 127.0.0.1, and a
// capture of the server's problem lines.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/server/stderr_log.hpp"

namespace mirel::daemon::server::net_support {

using namespace std::chrono_literals;

// Collects the server's problem lines for the length of a test.
class LogCapture {
 public:
  LogCapture() {
    set_log_sink([this](std::string_view l) {
      std::lock_guard lk(m_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { set_log_sink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lk(m_);
    return lines_;
  }
  // Waits up to 3 s for `n` lines.
  std::vector<std::string> wait_for(std::size_t n) {
    for (int i = 0; i < 300 && lines().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return lines();
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

inline int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline void send_all(int fd, std::string_view s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }

// Reads until the peer closes (or 3 s pass); `until` stops early once seen.
inline std::string read_reply(int fd, std::string_view until = {}) {
  std::string out;
  char buf[4096];
  while (true) {
    if (!until.empty() && out.find(until) != std::string::npos) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

inline std::string upgrade_request(std::string_view target, std::optional<std::string_view> origin) {
  std::string r = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (origin) r += "Origin: " + std::string(*origin) + "\r\n";
  return r + "\r\n";
}

// Performs a handshake and answers the reply (the 101 head, or the refusal).
inline std::string handshake(std::uint16_t port, std::string_view target, std::optional<std::string_view> origin) {
  const int fd = connect_to(port);
  send_all(fd, upgrade_request(target, origin));
  std::string reply = read_reply(fd, "\r\n\r\n");
  if (reply.starts_with("HTTP/1.1 101")) {
    ::close(fd);
    return "101";
  }
  reply += read_reply(fd);
  ::close(fd);
  return reply;
}

}  // namespace mirel::daemon::server::net_support
