// The byte stream under a connection's WebSocket layer. It watches the frame
// headers the client sends and stops at the first header that announces a
// frame above the frame limit, or a message above the message limit, before
// any of that payload is taken in: the bytes before that header are passed on
// (so the messages they complete are handled and answered in order, however
// the bytes were cut into reads), and the next read fails; the connection
// then ends at once, without waiting on the client. Only the connection's own
// sources include this header (it brings the network library with it).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace mirel::daemon::server {

// Largest frame a client may send, on either listener.
inline constexpr std::uint64_t kFrameMax = std::uint64_t{16} << 20;

// What a read ends with after an oversize header; the text names the limit.
boost::system::error_code too_big(std::uint64_t limit, bool frame);
// Whether a read ended so.
bool is_too_big(const boost::system::error_code& ec);

// Follows the client's frames through the bytes as they arrive: headers are
// decoded, payloads only counted. A message is a data frame and the
// continuation frames up to the final one; control frames between them do
// not count.
class FrameWatch {
 public:
  FrameWatch(std::uint64_t frame_limit, std::uint64_t message_limit)
      : frame_limit_(frame_limit), message_limit_(message_limit) {}

  // Takes the next `n` bytes and tells how many of them come before the
  // first header above a limit: all of them while there is none; else those
  // before that header's first byte (none when it began in earlier bytes).
  // Once a header is refused, nothing more is taken.
  std::size_t take(const unsigned char* p, std::size_t n);
  bool failed() const { return failed_; }
  // After a refusal: the error naming the limit.
  boost::system::error_code error() const { return too_big(frame_over_ ? frame_limit_ : message_limit_, frame_over_); }

 private:
  std::uint64_t frame_limit_;
  std::uint64_t message_limit_;
  std::uint64_t skip_ = 0;     // payload bytes of the current frame still to come
  std::uint64_t message_ = 0;  // payload of the current message so far
  bool message_done_ = true;
  unsigned char head_[14] = {};
  std::size_t have_ = 0;
  bool failed_ = false;
  bool frame_over_ = false;
};

class FrameLimitedSocket {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;

  FrameLimitedSocket(socket_type&& s, std::uint64_t frame_limit, std::uint64_t message_limit)
      : sock_(std::move(s)), watch_(frame_limit, message_limit) {}

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  socket_type& next_layer() noexcept { return sock_; }
  const socket_type& next_layer() const noexcept { return sock_; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    if (watch_.failed()) {
      ec = watch_.error();
      return 0;
    }
    const std::size_t n = sock_.read_some(buffers, ec);
    return ec ? n : pass(buffers, n, ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    auto ex = boost::asio::get_associated_executor(handler, get_executor());
    if (watch_.failed()) {
      // Completes through the handler's executor, never inside this call.
      boost::asio::post(ex, boost::beast::bind_front_handler(std::forward<Handler>(handler), watch_.error(),
                                                             std::size_t{0}));
      return;
    }
    sock_.async_read_some(buffers, boost::asio::bind_executor(ex, [this, buffers, h = std::forward<Handler>(handler)](
                                                                      boost::system::error_code ec,
                                                                      std::size_t n) mutable {
      if (!ec) n = pass(buffers, n, ec);
      std::move(h)(ec, n);
    }));
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    return sock_.write_some(buffers, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    return sock_.write_some(buffers);
  }
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return sock_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  // Of the `n` bytes just read, those before a refused header: all when
  // there is none. When none are left to pass on, the read fails at once.
  template <class Buffers>
  std::size_t pass(const Buffers& buffers, std::size_t n, boost::system::error_code& ec) {
    std::size_t kept = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         n > 0 && !watch_.failed() && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer b(*it);
      const std::size_t k = std::min(n, b.size());
      kept += watch_.take(static_cast<const unsigned char*>(b.data()), k);
      n -= k;
    }
    if (watch_.failed() && kept == 0) ec = watch_.error();
    return kept;
  }

  socket_type sock_;
  FrameWatch watch_;
};

// Closing goes to the socket underneath, as for a plain socket.
inline void teardown(boost::beast::role_type role, FrameLimitedSocket& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, FrameLimitedSocket& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace mirel::daemon::server
