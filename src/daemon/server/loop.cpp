#include "daemon/server/loop.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include "daemon/proto/rpc.hpp"
#include "daemon/server/engine_link.hpp"
#include "daemon/server/lan_methods.hpp"
#include "daemon/server/lan_work.hpp"
#include "daemon/server/router.hpp"
#include "daemon/server/stderr_log.hpp"

namespace mirel::daemon::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;
using Clock = ConnectionState::Clock;
using namespace std::chrono_literals;

std::chrono::microseconds read_timeout(const ConnectionState& state, Clock::time_point now) {
  constexpr std::chrono::microseconds kIdle = 200ms, kLeast = 1ms;
  if (!state.interval) return kIdle;
  const auto left = state.next_due > now ? std::chrono::duration_cast<std::chrono::microseconds>(state.next_due - now)
                                         : std::chrono::microseconds(0);
  return std::clamp(left, kLeast, kIdle);
}

namespace {

constexpr std::string_view kBinaryRefused = "バイナリフレームは受け取らない（この daemon は係数を扱わない）";

Clock::time_point saturating_add(Clock::time_point t, Clock::duration d) {
  if (d > Clock::time_point::max() - t) return Clock::time_point::max();
  return t + d;
}

// A whole message read while a request waited, kept as it came, unparsed,
// until the requests before it are answered.
struct Held {
  bool text = true;
  beast::flat_buffer bytes;
  Clock::time_point at{};  // when it was read: its minute counts from here
  std::size_t charge() const { return bytes.size() + kHeldMessageCharge; }
};

// One frame as the server sends it (final, unmasked): its header.
std::size_t frame_head(bool text, std::size_t size, unsigned char (&head)[10]) {
  head[0] = static_cast<unsigned char>(0x80 | (text ? 0x1 : 0x2));
  if (size < 126) {
    head[1] = static_cast<unsigned char>(size);
    return 2;
  }
  const int extra = size <= 0xFFFF ? 2 : 8;
  head[1] = extra == 2 ? 126 : 127;
  for (int i = 0; i < extra; ++i)
    head[2 + i] = static_cast<unsigned char>((static_cast<std::uint64_t>(size) >> (8 * (extra - 1 - i))) & 0xFF);
  return 2 + static_cast<std::size_t>(extra);
}

class Loop {
 public:
  Loop(asio::io_context& ioc, WebSocket& ws, const std::shared_ptr<engine::Engine>& engine,
       const std::shared_ptr<ShutdownFlag>& shutdown, const std::shared_ptr<const std::atomic<bool>>& closing,
       ConnectionState& state)
      : ioc_(ioc), ws_(ws), engine_(engine), shutdown_(shutdown), closing_(closing), state_(state) {}

  void run() {
    // The socket underneath refuses a message above its limit as soon as a
    // frame header announces it; the library's own limit stays as a second line.
    ws_.read_message_max(state_.remote ? kLanMessageMax : kMessageMax);
    // Each message leaves as one frame.
    ws_.auto_fragment(false);
    while (true) {
      if (stopping()) return close_politely();
      // A connection whose read failed only answers what it had read before.
      if (!failed_ && !telemetry()) return;
      if (held_.empty() && !whole_) {
        if (failed_) return end_after_failed_read();
        // A message that came while the last request waited may be here
        // already, or part of one.
        read_message(Clock::now() + read_timeout(state_, Clock::now()));
        // On a time-out the read stays pending, so no frame is cut in half.
        if (!whole_) continue;
      }
      const bool text = take_message();
      const auto data = message_.cdata();
      const bool go_on =
          text ? handle_text(std::string_view(static_cast<const char*>(data.data()), data.size())) : refuse_binary();
      drop_message();
      if (!go_on) return failed_ ? end_after_failed_read() : void();
    }
  }

 private:
  // How much a read may add to what is held: without limit while nothing
  // is (the next message, of any size within the connection's limit), else
  // what is left of the budget for the messages after it. None when it is
  // spent: the library reads without limit when asked for zero bytes.
  std::size_t read_limit() const {
    if (held_.empty()) return std::numeric_limits<std::size_t>::max();
    const std::size_t used = held_charge_ - held_.front().charge() + in_.size();
    return used >= kHeldBudget ? 0 : kHeldBudget - used;
  }

  // Reads on into `in_` unless a read is pending, a whole message waits
  // there, the read failed, or the budget is spent. A read ends with some
  // of a message: a message is whole only once the library says so.
  void start_read() {
    if (reading_ || whole_ || failed_) return;
    const std::size_t limit = read_limit();
    if (limit == 0) return;
    reading_ = true;
    ws_.async_read_some(in_, limit, [this](error_code ec, std::size_t) {
      reading_ = false;
      if (ec) {
        failed_ = true;
        read_ec_ = ec;
        return;
      }
      if (!ws_.is_message_done()) return;
      whole_ = true;
      in_text_ = ws_.got_text();
      in_at_ = Clock::now();
    });
  }

  // Waits until a whole message is in `in_`, the read fails, or `until`.
  void read_message(Clock::time_point until) {
    while (!whole_ && !failed_) {
      start_read();
      if (!reading_) return;
      const auto now = Clock::now();
      if (now >= until) return;
      ioc_.restart();
      ioc_.run_one_for(until - now);
    }
  }

  // The next message, the oldest first, moved into `message_`; whether it
  // is Text. Its minute counts from when it was read. A held one gives
  // back all it counted, so the budget is whole again once none is held.
  bool take_message() {
    bool text = in_text_;
    if (!held_.empty()) {
      Held& h = held_.front();
      // Before the swap: afterwards `h.bytes` is the emptied buffer.
      held_charge_ -= h.charge();
      swap(message_, h.bytes);
      text = h.text;
      read_at_ = h.at;
      held_.pop_front();
      assert(!held_.empty() || held_charge_ == 0);
    } else {
      swap(in_, message_);
      whole_ = false;
      read_at_ = in_at_;
    }
    return text;
  }

  void drop_message() {
    message_.consume(message_.size());
    if (message_.capacity() > kReadBufferKept) message_.shrink_to_fit();
  }

  // The whole message in `in_` joins those held, in its own buffer cut to
  // its size: what a small message's read reserved is not kept with it.
  void hold_whole() {
    if (!whole_) return;
    Held h;
    h.text = in_text_;
    h.at = in_at_;
    swap(h.bytes, in_);
    whole_ = false;
    if (h.bytes.capacity() > h.bytes.size()) h.bytes.shrink_to_fit();
    held_charge_ += h.charge();
    held_.push_back(std::move(h));
  }

  // While a LAN request waits its turn: a read stays pending, so the
  // library answers the peer's pings (and its Close) as they come, and a
  // client's keep-alive does not drop the connection. Messages that arrive
  // meanwhile are held as they came, unparsed, until this request is
  // answered: one of any size, and those after it within `kHeldBudget`;
  // past it nothing more is read. Each call runs what is ready for a few
  // milliseconds at most, so a peer that floods the connection never holds
  // the wait past its end.
  void keep_alive() {
    const auto until = Clock::now() + kKeepAliveSlice;
    while (true) {
      hold_whole();
      start_read();
      ioc_.restart();
      if (ioc_.poll_one() == 0 || Clock::now() >= until) break;
    }
    hold_whole();
  }

  // The read failed (a frame header over the limit, the end of the peer's
  // stream, a Close, an error of the protocol) and what was read before it
  // is answered: the connection ends as that failure says.
  void end_after_failed_read() {
    if (read_ec_ == websocket::error::closed) return;
    log_line("接続を切る: " + read_ec_.message());
    if (is_too_big(read_ec_)) close_too_big();
  }

  // A failed read fails the library's stream for good, so what is still
  // owed goes out on the socket itself, framed here, when the peer can
  // still receive it: after a frame too big, or the end of its stream.
  // After a Close or an error of the protocol the library has already
  // closed the connection.
  bool can_still_reply() const { return is_too_big(read_ec_) || read_ec_ == asio::error::eof; }

  // The read failed at a frame header the library never saw: tell the
  // client why (1009, too big) and end the connection without waiting on it.
  void close_too_big() {
    static constexpr unsigned char kClose[4] = {0x88, 0x02, 0x03, 0xF1};
    error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.non_blocking(true, ec);
    asio::write(sock, asio::buffer(kClose), ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  bool stopping() const {
    return (shutdown_ && shutdown_->load(std::memory_order_acquire)) ||
           (closing_ && closing_->load(std::memory_order_acquire));
  }

  // Drives a pending write to its end. A peer that stops reading would hold
  // it for ever, so a daemon that shuts down gives up on it.
  void drain_write(const bool& done) {
    while (!done) {
      ioc_.restart();
      ioc_.run_one_for(50ms);
      if (!done && stopping()) {
        error_code ignored;
        beast::get_lowest_layer(ws_).cancel(ignored);
        while (!done) {
          ioc_.restart();
          ioc_.run_one();
        }
      }
    }
  }

  // A Close frame without status code or reason; the answer is not awaited.
  void close_politely() {
    error_code ec;
    if (reading_) {
      beast::get_lowest_layer(ws_).cancel(ec);
      while (reading_) {
        ioc_.restart();
        ioc_.run_one();
      }
    }
    static constexpr unsigned char kClose[2] = {0x88, 0x00};
    auto& sock = beast::get_lowest_layer(ws_);
    sock.non_blocking(true, ec);  // never wait on a peer that does not read
    asio::write(sock, asio::buffer(kClose), ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  bool send(bool text, asio::const_buffer bytes) {
    bool done = false;
    error_code ec;
    std::size_t sent = 0;
    auto written = [&](error_code e, std::size_t n) {
      ec = e;
      sent = n;
      done = true;
    };
    if (failed_) {
      if (!can_still_reply()) return false;
      unsigned char head[10];
      const std::size_t n = frame_head(text, bytes.size(), head);
      const std::array<asio::const_buffer, 2> frame{asio::buffer(head, n), bytes};
      asio::async_write(beast::get_lowest_layer(ws_), frame, written);
      drain_write(done);
      return !ec;
    }
    ws_.text(text);
    ws_.async_write(bytes, written);
    drain_write(done);
    // A read left pending while a request waited may fail while this write
    // is under way: the library then reports the write as failed too. A
    // frame it had written whole is delivered; one still waiting its turn
    // (behind a Pong) was never written, and goes out on the socket.
    if (ec && failed_) return sent == 0 ? send(text, bytes) : true;
    return !ec;
  }

  bool send_response(const proto::Response& r) {
    const std::string bytes = proto::reply_text(r);
    return send(true, asio::buffer(bytes));
  }

  // At most one frame per pass: frames missed while the loop was busy are
  // not made up.
  bool telemetry() {
    if (!state_.interval || Clock::now() < state_.next_due) return true;
    std::optional<bool> soundstage;
    if (state_.soundstage) soundstage = state_.soundstage_slots;
    std::optional<std::vector<std::uint8_t>> bytes;
    if (engine_) bytes = link::frame_bytes(*engine_, state_.seq, state_.spectrum, soundstage);
    state_.seq += 1;
    state_.next_due = saturating_add(Clock::now(), *state_.interval);
    if (!bytes) return true;
    return send(false, asio::buffer(*bytes));
  }

  bool refuse_binary() {
    auto e = RpcError(ErrorCode::invalid_request).with_detail(std::string(kBinaryRefused));
    return send_response(proto::Response::failure(std::move(e), Json(nullptr)));
  }

  bool refuse_text(std::string_view text, std::string reader_message) {
    auto e = proto::request_failure(text, std::move(reader_message));
    return send_response(proto::Response::failure(std::move(e), Json(nullptr)));
  }

  bool handle_text(std::string_view text) {
    // What the waits of this message's request need from the connection,
    // for as long as it is handled.
    struct Handling {
      ConnectionState& state;
      ~Handling() { state.lan_wait = LanWait{}; }
    } handling{state_};
    // A large LAN message's share of what the LAN may have read at once.
    std::optional<LanGate::Pass> reading;
    // A LAN client learns that a method is not for it from the envelope
    // alone: the params of a refused request are checked as text, never built.
    if (state_.remote) {
      auto envelope = proto::read_envelope(text);
      if (!envelope) return refuse_text(text, std::move(envelope).error());
      if (!remote::allowed(envelope->method)) {
        if (!envelope->id) return true;
        auto e = RpcError(ErrorCode::remote_not_allowed).with_detail(envelope->method);
        return send_response(proto::Response::failure(std::move(e), *envelope->id));
      }
      state_.lan_wait = LanWait{read_at_, [this] { keep_alive(); }, nullptr};
      if (auto ok = enter_lan_read(lan_read_gate(), text.size(), reading, state_.lan_wait); !ok) {
        if (!envelope->id) return true;
        return send_response(proto::Response::failure(std::move(ok).error(), *envelope->id));
      }
    }
    // Everything read from the message is gone, and its share given back,
    // before the reply is sent: a peer that does not read its replies holds
    // nothing but the reply's own bytes.
    const std::optional<std::string> reply = reply_to(text, reading);
    reading.reset();
    if (!reply) return true;
    return send(true, asio::buffer(*reply));
  }

  // The reply to a Text message as sent, or none for a request without id.
  // `text` and `reading` are let go of when a LAN request is to wait behind
  // the host app; neither is looked at again once the request is handled.
  std::optional<std::string> reply_to(std::string_view text, std::optional<LanGate::Pass>& reading) {
    auto request = proto::read_request(text);
    if (!request)
      return proto::reply_text(
          proto::Response::failure(proto::request_failure(text, std::move(request).error()), Json(nullptr)));
    // The id answers the request, whatever becomes of the rest of it.
    const std::optional<Json> id = std::move(request->id);
    request->id.reset();
    if (state_.remote) {
      state_.lan_wait.let_go = [this, &request, &reading] {
        request->params.reset();
        reading.reset();
        drop_message();
      };
    }
    MethodResult outcome = answer(*request);
    state_.lan_wait.let_go = nullptr;
    if (outcome && engine_ && changes_state(request->method)) link::after_change(*engine_);
    if (!id) return std::nullopt;
    if (outcome) return proto::reply_text(proto::Response::success(std::move(outcome).value(), *id));
    return proto::reply_text(proto::Response::failure(std::move(outcome).error(), *id));
  }

  MethodResult answer(const proto::Request& request) {
    if (state_.remote && !remote::allowed(request.method))
      return Err(RpcError(ErrorCode::remote_not_allowed).with_detail(request.method));
    try {
      return dispatch(request, engine_, state_, shutdown_ ? *shutdown_ : own_flag_);
    } catch (const std::exception& e) {
      // A method that fails abnormally answers; the connection goes on.
      return Err(internal_error(e.what()));
    }
  }

  asio::io_context& ioc_;
  WebSocket& ws_;
  const std::shared_ptr<engine::Engine>& engine_;
  const std::shared_ptr<ShutdownFlag>& shutdown_;
  const std::shared_ptr<const std::atomic<bool>>& closing_;
  ConnectionState& state_;
  ShutdownFlag own_flag_{false};  // for a connection served without a daemon-wide flag

  beast::flat_buffer in_;       // what reads fill: part of the next message, or all of it
  bool whole_ = false;          // `in_` holds a whole message
  bool in_text_ = true;
  Clock::time_point in_at_{};   // when the message in `in_` became whole
  std::deque<Held> held_;       // whole messages read while a request waited, oldest first
  std::size_t held_charge_ = 0;  // what they count against the budget, together
  beast::flat_buffer message_;  // the message being handled
  Clock::time_point read_at_{};  // when it was read
  bool reading_ = false;        // a read is pending
  bool failed_ = false;         // a read failed; nothing more is read
  error_code read_ec_;
};

}  // namespace

void message_loop(asio::io_context& ioc, WebSocket& ws, const std::shared_ptr<engine::Engine>& engine,
                  const std::shared_ptr<ShutdownFlag>& shutdown,
                  const std::shared_ptr<const std::atomic<bool>>& closing, ConnectionState& state) {
  Loop(ioc, ws, engine, shutdown, closing, state).run();
}

}  // namespace mirel::daemon::server
