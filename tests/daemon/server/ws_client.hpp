// An in-process control server on 127.0.0.1 and a small WebSocket client for
// driving it over a real socket.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "daemon/server/connection.hpp"
#include "daemon/server/listener.hpp"

namespace mirel::daemon::server::testing {

inline constexpr std::string_view kTestToken = "loop-token";
inline constexpr std::string_view kTestLanId = "loop-lan-id";

// One accept loop on its own thread; stops and joins when destroyed.
class TestServer {
 public:
  explicit TestServer(std::shared_ptr<engine::Engine> engine = nullptr, bool lan = false)
      : lan_(lan), shutdown_(std::make_shared<ShutdownFlag>(false)) {
    // Binding port 0 lets the system pick a free port, and local_port reads that port back so
    // clients know where to connect.
    auto fd = bind_listener("127.0.0.1", 0);
    fd_ = fd.value();
    port_ = local_port(fd_).value();
    AcceptOptions options;
    // In LAN mode the server gets a lan_identity callback that answers kTestLanId and no token;
    // otherwise the token is set and the identity is left empty. target() builds the matching
    // query.
    if (lan) options.serve.lan_identity = [] { return std::optional<std::string>(kTestLanId); };
    std::optional<std::string> token;
    if (!lan) token = std::string(kTestToken);
    // The thread takes its own copies of token, options and engine; fd_, shutdown_ and stop_ are
    // reached through this, so the TestServer must outlive the thread, which the destructor's join
    // guarantees.
    thread_ = std::thread([this, token, lan, options, engine] {
      accept_loop(fd_, token, engine, shutdown_, stop_, lan, nullptr, options);
    });
  }
  // Order matters: stop_ is set before the join, and the descriptor is closed only after the loop
  // has returned, so the loop never uses a closed socket.
  ~TestServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string target() const {
    return lan_ ? "/?mirel=" + std::string(kTestLanId) : "/?token=" + std::string(kTestToken);
  }
  ShutdownFlag& shutdown() { return *shutdown_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool lan_;
  std::shared_ptr<ShutdownFlag> shutdown_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A client connection; reads give up after a time limit instead of blocking.
class WsClient {
 public:
  struct Message {
    boost::beast::error_code ec;  // timed_out when nothing came in time
    bool text = false;
    std::string data;
  };

  WsClient(std::uint16_t port, const std::string& target) : ws_(ioc_) {
    namespace asio = boost::asio;
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    // Disabling Nagle's delay lets each small frame go out at once, so replies are not held back.
    ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws_.handshake("127.0.0.1", target);
  }

  void send_text(std::string_view s) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(s));
  }
  void send_binary(std::string_view s) {
    ws_.binary(true);
    ws_.write(boost::asio::buffer(s));
  }

  // The read is started asynchronously and the io_context runs for at most limit. On a timeout the
  // socket is cancelled and the context runs again until the cancelled handler has finished. Only
  // then may b and m, which the handler holds by reference, go out of scope.
  Message read(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    boost::beast::flat_buffer b;
    Message m;
    bool done = false;
    ws_.async_read(b, [&](boost::beast::error_code ec, std::size_t) {
      m.ec = ec;
      done = true;
    });
    // restart is needed because an earlier run leaves the io_context stopped, and run_for would
    // then return at once.
    ioc_.restart();
    ioc_.run_for(limit);
    if (!done) {
      boost::beast::error_code ignored;
      ws_.next_layer().cancel(ignored);
      ioc_.restart();
      ioc_.run();
      m.ec = boost::asio::error::timed_out;
      return m;
    }
    m.text = ws_.got_text();
    m.data = boost::beast::buffers_to_string(b.data());
    return m;
  }

  // The next Text message as JSON (null when none came or it was binary).
  nlohmann::json read_json(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    // A Binary message is skipped and reading goes on, each wait with the full limit again; an
    // error or timeout gives null.
    while (true) {
      auto m = read(limit);
      if (m.ec) return nullptr;
      if (m.text) return nlohmann::json::parse(m.data);
    }
  }

  // Sends one request text and answers the reply.
  nlohmann::json call(std::string_view text) {
    send_text(text);
    return read_json();
  }

  boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& ws() { return ws_; }

 private:
  // ioc_ is declared before ws_ so that it is built first; ws_ is constructed from it in the
  // constructor's initializer list.
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

}  // namespace mirel::daemon::server::testing
