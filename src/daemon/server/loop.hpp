// A connection's message loop, run by `serve` after the handshake. Only the
// connection's own sources include this header (it brings the WebSocket
// library with it).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "daemon/server/connection.hpp"
#include "daemon/server/frame_limit.hpp"

namespace mirel::daemon::server {

using WebSocket = boost::beast::websocket::stream<FrameLimitedSocket>;

// Largest message a client may send: the host app's loop-back connections
// carry whole designs and graphs; what the LAN methods carry (a saved graph
// of a few hundred KiB at most) stays far below the LAN limit.
inline constexpr std::size_t kMessageMax = std::size_t{64} << 20;
inline constexpr std::size_t kLanMessageMax = std::size_t{1} << 20;

// A read buffer larger than this is given back once its message is handled,
// so an idle connection does not keep what its largest message needed.
inline constexpr std::size_t kReadBufferKept = std::size_t{128} << 10;

// While a request waits its turn, the messages the client sends meanwhile
// are read and held, so that its pings go on being answered: the first of
// any size, the ones after it while together they count no more than
// `kHeldBudget`, each its bytes and `kHeldMessageCharge` (what holding it
// costs beyond them, so that a flood of empty messages is not free).
inline constexpr std::size_t kHeldBudget = std::size_t{64} << 10;
inline constexpr std::size_t kHeldMessageCharge = 512;
// The longest a waiting request lets its connection run at a time.
inline constexpr std::chrono::milliseconds kKeepAliveSlice{5};

// Until the connection ends: each pass honours the stop flags, sends a due
// telemetry frame, then waits for the client's next message no longer than
// until the next frame is due (at most 200 ms), and answers it.
void message_loop(boost::asio::io_context& ioc, WebSocket& ws, const std::shared_ptr<engine::Engine>& engine,
                  const std::shared_ptr<ShutdownFlag>& shutdown,
                  const std::shared_ptr<const std::atomic<bool>>& closing, ConnectionState& state);

// How long a pass waits for a message: 200 ms when not subscribed, else the
// time until `next_due`, raised to 1 ms and lowered to 200 ms, in whole
// microseconds.
std::chrono::microseconds read_timeout(const ConnectionState& state, ConnectionState::Clock::time_point now);

}  // namespace mirel::daemon::server
