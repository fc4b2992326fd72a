#include "daemon/server/handshake.hpp"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "daemon/server/auth.hpp"
#include "daemon/server/connection.hpp"
#include "daemon/server/loop.hpp"
#include "daemon/server/stderr_log.hpp"

namespace mirel::daemon::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using beast::error_code;

std::optional<Refusal> approve(std::optional<std::string_view> origin, std::string_view target,
                               const std::optional<std::string>& token,
                               const std::optional<std::string>& lan_identity) {
  if (origin) {
    const bool visible = std::all_of(origin->begin(), origin->end(), [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return c == '\t' || (c >= 32 && c <= 126);
    });
    if (!visible) origin.reset();
  }
  if (!auth::origin_allowed(origin)) return Refusal{403, kOriginRefused};
  if (token) {
    const auto presented = auth::query_param(target, "token");
    if (!presented) return Refusal{401, kTokenMissing};
    if (!auth::secret_equal(*presented, *token)) return Refusal{401, kTokenMismatch};
    return std::nullopt;
  }
  const auto presented = auth::query_param(target, "mirel");
  if (!presented || !lan_identity || !auth::secret_equal(*presented, *lan_identity))
    return Refusal{401, kTokenMismatch};
  return std::nullopt;
}

namespace {

// The checks the WebSocket library makes of an upgrade request, made here
// first so that the library never answers a refusal in its own way: a request
// that fails them gets no reply at all.
error_code check_upgrade(const http::request<http::empty_body>& req) {
  if (req.version() < 11) return websocket::error::bad_http_version;
  if (req.method() != http::verb::get) return websocket::error::bad_method;
  if (req.find(http::field::host) == req.end()) return websocket::error::no_host;
  {
    auto it = req.find(http::field::connection);
    if (it == req.end()) return websocket::error::no_connection;
    if (!http::token_list{it->value()}.exists("upgrade")) return websocket::error::no_connection_upgrade;
  }
  {
    auto it = req.find(http::field::upgrade);
    if (it == req.end()) return websocket::error::no_upgrade;
    // The value itself, letter case ignored: a list, or "websocket"
    // followed by anything, is not an upgrade to WebSocket.
    if (!beast::iequals(it->value(), "websocket")) return websocket::error::no_upgrade_websocket;
  }
  {
    auto it = req.find(http::field::sec_websocket_key);
    if (it == req.end()) return websocket::error::no_sec_key;
    // The base64 form of 16 bytes: 22 characters, the last of which carries
    // only two bits, then "==".
    const auto key = it->value();
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    bool ok = key.size() == 24 && key.substr(22) == "==";
    for (std::size_t i = 0; ok && i < 22; ++i) ok = kAlphabet.find(key[i]) != std::string_view::npos;
    if (ok) ok = std::string_view("AQgw").find(key[21]) != std::string_view::npos;
    if (!ok) return websocket::error::bad_sec_key;
  }
  {
    auto it = req.find(http::field::sec_websocket_version);
    if (it == req.end()) return websocket::error::no_sec_version;
    if (it->value() != "13") return websocket::error::bad_sec_version;
  }
  return {};
}

bool stopping(const std::shared_ptr<ShutdownFlag>& shutdown, const std::shared_ptr<const std::atomic<bool>>& closing) {
  return (shutdown && shutdown->load(std::memory_order_acquire)) ||
         (closing && closing->load(std::memory_order_acquire));
}

void send_refusal(tcp::socket& sock, const Refusal& r) {
  std::string reply = "HTTP/1.1 " + std::to_string(r.status) + " ";
  const auto reason = http::obsolete_reason(static_cast<http::status>(r.status));
  reply.append(reason.data(), reason.size());
  reply += "\r\n\r\n";
  reply += r.text;
  error_code ec;
  asio::write(sock, asio::buffer(reply), ec);
  sock.shutdown(tcp::socket::shutdown_send, ec);
}

// Reads the upgrade request straight from the socket, bounded by the
// deadline and the stop flags. Nothing else is made for a client before its
// request has come, so one in its handshake costs its thread and its socket
// only. The failures are those the WebSocket library would report.
error_code read_upgrade_request(int fd, http::request_parser<http::empty_body>& parser, Clock::time_point deadline,
                                const std::shared_ptr<ShutdownFlag>& shutdown,
                                const std::shared_ptr<const std::atomic<bool>>& closing) {
  // The parser takes a header only whole, and refuses one above its limit.
  beast::flat_buffer buffer;
  while (true) {
    if (buffer.size() > 0) {
      error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (!ec && parser.is_done()) return {};
      if (ec && ec != http::error::need_more) return ec;
      if (!ec && used > 0) continue;
    }
    const auto now = Clock::now();
    if (now >= deadline) return beast::error::timeout;
    if (stopping(shutdown, closing)) return asio::error::operation_aborted;
    const auto wait = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100));
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (ready < 0 && errno != EINTR) return error_code(errno, boost::system::system_category());
    if (ready <= 0) continue;
    const auto space = buffer.prepare(4096);
    const ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return error_code(errno, boost::system::system_category());
    }
    if (n == 0) {
      if (!parser.got_some()) return http::error::end_of_stream;
      error_code ec;
      parser.put_eof(ec);
      if (!ec && parser.is_done()) return {};
      return ec ? ec : error_code(http::error::partial_message);
    }
    buffer.commit(static_cast<std::size_t>(n));
  }
}

}  // namespace

void serve(int fd, const std::optional<std::string>& token, std::shared_ptr<engine::Engine> engine,
           std::shared_ptr<ShutdownFlag> shutdown, std::shared_ptr<const std::atomic<bool>> closing,
           ConnectionState& state, const ServeOptions& options) {
  // The accepted socket may have inherited the listener's non-blocking mode.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a failure only costs latency

  http::request_parser<http::empty_body> parser;
  error_code ec =
      read_upgrade_request(fd, parser, Clock::now() + options.handshake_deadline, shutdown, closing);
  // A connection cut to make room for newer ones was reported by the accept
  // loop, once for the lot.
  if (options.gate && options.gate->request_read(*options.seat)) {
    ::close(fd);
    return;
  }

  asio::io_context ioc(1);
  tcp::socket sock(ioc);
  {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6;
    error_code assigned;
    sock.assign(v6 ? tcp::v6() : tcp::v4(), fd, assigned);
    if (assigned) {
      ::close(fd);
      log_line("ハンドシェイクに失敗: " + assigned.message());
      return;
    }
  }
  if (!ec) ec = check_upgrade(parser.get());
  if (ec) {
    log_line("ハンドシェイクに失敗: " + ec.message());
    return;
  }

  const auto& req = parser.get();
  std::optional<std::string_view> origin;
  if (auto it = req.find(http::field::origin); it != req.end())
    origin = std::string_view(it->value().data(), it->value().size());
  std::optional<std::string> identity;
  if (!token && options.lan_identity) identity = options.lan_identity();
  const auto target = req.target();
  if (auto refusal = approve(origin, std::string_view(target.data(), target.size()), token, identity)) {
    send_refusal(sock, *refusal);
    log_line("接続を拒否: " + std::string(refusal->text));
    return;
  }
  // Only a client that passed the access check takes one of the places.
  if (options.gate && !options.gate->admit(*options.seat)) {
    log_line(std::string("接続を拒否: ") + (token ? "" : "LAN の") + "同時接続が上限（" +
             std::to_string(options.gate->max_admitted().value_or(0)) + "）に達している");
    return;
  }

  WebSocket ws(std::move(sock), kFrameMax, state.remote ? kLanMessageMax : kMessageMax);
  ws.accept(req, ec);
  if (ec) {
    log_line("ハンドシェイクに失敗: " + ec.message());
    return;
  }
  message_loop(ioc, ws, engine, shutdown, closing, state);
}

}  // namespace mirel::daemon::server
