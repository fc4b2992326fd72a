// Both ends of a loopback WebSocket connection for the daemon benchmarks:
// the daemon's accept loop on a thread of its own, a plain server of the
// same library that answers each message (a baseline without the daemon),
// and a synchronous client for either.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "daemon/engine/engine.hpp"
#include "daemon/server/connection.hpp"
#include "daemon/server/listener.hpp"

namespace mirel::bench {

namespace ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Stream = websocket::stream<tcp::socket>;

// Called on the accept loop's thread, so that the engine is built (and its
// memory first touched) where the daemon would build it.
using EngineFactory = std::shared_ptr<daemon::engine::Engine> (*)();

inline std::shared_ptr<daemon::engine::Engine> no_engine() { return nullptr; }
inline std::shared_ptr<daemon::engine::Engine> new_engine() { return std::make_shared<daemon::engine::Engine>(); }

// The daemon's accept loop on 127.0.0.1 at a port of the system's choice.
// Stopping it joins the thread before the listener is closed, since the loop
// accepts on it until it sees `stop`.
struct DaemonLoop {
  std::shared_ptr<daemon::server::ShutdownFlag> shutdown = std::make_shared<daemon::server::ShutdownFlag>(false);
  std::atomic<bool> stop{false};
  int fd = -1;
  std::uint16_t port = 0;
  std::thread thread;

  DaemonLoop(std::optional<std::string> token, EngineFactory make_engine, bool remote,
             daemon::server::AcceptOptions options = {}) {
    fd = daemon::server::bind_listener("127.0.0.1", 0).value();
    port = daemon::server::local_port(fd).value();
    thread = std::thread([this, token = std::move(token), make_engine, remote, options = std::move(options)] {
      daemon::server::accept_loop(fd, token, make_engine(), shutdown, stop, remote, nullptr, options);
    });
  }
  DaemonLoop(const DaemonLoop&) = delete;
  DaemonLoop& operator=(const DaemonLoop&) = delete;
  ~DaemonLoop() {
    stop = true;
    thread.join();
    ::close(fd);
  }
};

// A plain WebSocket server, one synchronous thread for one connection, with
// the daemon's socket options and framing: no Nagle delay, and each message
// written as one frame. `answer(ws, buffer, ec)` is called with each message
// read whole into the buffer; it answers and leaves the buffer empty. The
// connection ends at the first error, the client's close included.
struct PlainServer {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;

  // `read_message_max`, when given, replaces the library's default limit on
  // a message's size.
  template <class Answer>
  PlainServer(std::optional<std::size_t> read_message_max, Answer answer) {
    thread = std::thread([this, read_message_max, answer] {
      tcp::socket sock(ioc);
      acceptor.accept(sock);
      sock.set_option(tcp::no_delay(true));
      Stream ws(std::move(sock));
      ws.auto_fragment(false);
      if (read_message_max) ws.read_message_max(*read_message_max);
      beast::error_code ec;
      ws.accept(ec);
      beast::flat_buffer b;
      while (!ec) {
        ws.read(b, ec);
        if (ec) break;
        answer(ws, b, ec);
      }
    });
  }
  PlainServer(const PlainServer&) = delete;
  PlainServer& operator=(const PlainServer&) = delete;
  ~PlainServer() { thread.join(); }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// A synchronous client; `b` holds the last message read. With `auto_fragment`
// false each message goes out as one frame, as the servers above write theirs.
struct Client {
  asio::io_context ioc;
  Stream ws{ioc};
  beast::flat_buffer b;

  Client(std::uint16_t port, const std::string& target, bool auto_fragment = true) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.next_layer().set_option(tcp::no_delay(true));
    if (!auto_fragment) ws.auto_fragment(false);
    ws.handshake("127.0.0.1", target);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Sends `text` as a text message and reads one answer; its size in bytes.
  std::size_t round_trip(std::string_view text) {
    ws.text(true);
    ws.write(asio::buffer(text));
    b.consume(b.size());
    ws.read(b);
    return b.size();
  }
  ~Client() {
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
  }
};

}  // namespace ws

}  // namespace mirel::bench
