// Serving the control listeners: the accept loop that starts one thread per
// connection, the per-connection record, and `serve`, which runs a
// connection's WebSocket handshake with its access checks and then its
// message loop. Sockets cross this header as plain descriptors so that the
// network library stays inside the .cpp files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace mirel::daemon::engine {
class Engine;
}

namespace mirel::daemon::server {

class Remote;  // the LAN service

// The one flag that stops both accept loops and every connection loop.
using ShutdownFlag = std::atomic<bool>;

// What the waits of a LAN request need from its connection. The message
// loop fills it in for each LAN message while the request is handled.
struct LanWait {
  using Clock = std::chrono::steady_clock;
  // How often a waiting request lets its connection answer the peer.
  static constexpr std::chrono::milliseconds kEvery{250};
  // When the message was read: the request's waits, all together, end
  // within a minute of it. None counts from when each wait begins.
  std::optional<Clock::time_point> since;
  // Lets the connection answer the peer meanwhile (its pings, its Close),
  // so that a client's keep-alive does not drop a connection whose request
  // waits its turn.
  std::function<void()> meanwhile;
  // Lets go of the message (its bytes, its parsed form and its share of
  // what the LAN may read at once) before the request waits behind the host
  // app's chain change, however long that takes; the request keeps only
  // what it has copied out of it.
  std::function<void()> let_go;
};

// One connection's own record, used by its message loop and the router.
struct ConnectionState {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next_due = Clock::now();
  std::optional<Clock::duration> interval;  // none: not subscribed
  std::uint64_t seq = 0;
  std::shared_ptr<Remote> remote_service;
  bool spectrum = false;
  bool soundstage = false;
  bool soundstage_slots = false;
  bool remote = false;  // came through the LAN listener
  LanWait lan_wait;     // the LAN request being handled
};

// How one listener bounds its connections, shared by its accept loop and its
// connection threads: those still in their handshake (not yet past reading
// the upgrade request) and those admitted (past the access check) are
// counted apart, so clients that never speak can take no place from one that
// presents the right token or identity.
class Gate {
 public:
  struct Seat {
    int fd = -1;
    std::chrono::steady_clock::time_point since;  // accepted
    bool handshaking = true;
    bool cut = false;       // shut down by the accept loop to make room
    bool admitted = false;
  };

  Gate(std::optional<std::size_t> max_handshakes, std::optional<std::size_t> max_admitted,
       std::chrono::milliseconds silent_after)
      : max_handshakes_(max_handshakes), max_admitted_(max_admitted), silent_after_(silent_after) {}

  // A new connection enters its handshake. With the handshake budget full, a
  // connection still in its handshake is cut first, as `kMaxHandshakes`
  // tells (its socket shut down, which ends the wait of its thread);
  // `cut_one` tells whether that happened.
  std::shared_ptr<Seat> enter(int fd, bool& cut_one);
  // The connection's upgrade request has been read, or reading it failed;
  // from here on the accept loop never touches its socket. True when the
  // accept loop cut it.
  bool request_read(Seat& seat);
  // Past the access check: takes an admitted place, or false when all are taken.
  bool admit(Seat& seat);
  // The connection has ended (or its thread never started).
  void leave(Seat& seat);

  // Connections in their handshake now.
  std::size_t handshaking();
  std::optional<std::size_t> max_admitted() const { return max_admitted_; }
  std::optional<std::size_t> max_handshakes() const { return max_handshakes_; }

 private:
  std::mutex m_;
  std::optional<std::size_t> max_handshakes_;
  std::optional<std::size_t> max_admitted_;
  std::chrono::milliseconds silent_after_;
  std::list<std::shared_ptr<Seat>> handshaking_;  // oldest first
  std::size_t admitted_ = 0;
};

// How long a client may take to send its whole upgrade request. Clients send
// it right after connecting; 3 s leaves room for a lost segment on a busy
// wireless network (TCP's first retransmission comes after 1 s) while a
// silent peer holds its place only briefly.
inline constexpr std::chrono::milliseconds kHandshakeDeadline{3'000};
// Connections of one listener in their handshake at once. One more cuts the
// oldest silent one: in its handshake for `kSilentAfter` already with
// nothing sent that its thread has not read. A legitimate handshake has its
// request waiting within moments, so silent clients never take its place;
// one whose request lost a segment on the way has it waiting after the
// retransmission, about 1 s, which `kSilentAfter` leaves room for. When none
// is silent (a burst of real clients) more are let through, up to four times
// as many, beyond which the oldest is cut whatever it sent. Each costs a
// thread and its socket's descriptor (the rest of a connection is made once
// its request has come), so both listeners together stay well below the 256
// descriptors a process may be started with.
inline constexpr std::size_t kMaxHandshakes = 16;
inline constexpr std::size_t kHandshakeCeilingFactor = 4;
inline constexpr std::chrono::milliseconds kSilentAfter{1'500};

struct ServeOptions {
  // A client that has not sent its whole upgrade request by then is dropped,
  // so a silent peer cannot hold a thread (or the shutdown) for ever.
  std::chrono::milliseconds handshake_deadline = kHandshakeDeadline;
  // The LAN identity a LAN client must present as "mirel", read at each
  // handshake; none (or no reader) refuses every LAN client.
  std::function<std::optional<std::string>()> lan_identity;
  // The connection's place in its listener's budgets, set by the accept loop
  // for each connection; none serves without budgets.
  std::shared_ptr<Gate> gate;
  std::shared_ptr<Gate::Seat> seat;
};

struct AcceptOptions {
  // Most connections admitted (past the access check) at once; none means no
  // limit. One more is closed after its access check, without a reply.
  std::optional<std::size_t> max_connections;
  // Connections in their handshake at once before silent ones are cut, and
  // how long a connection must have sent nothing to count as silent.
  std::optional<std::size_t> max_handshakes = kMaxHandshakes;
  std::chrono::milliseconds silent_after = kSilentAfter;
  ServeOptions serve;
  // How a connection thread is started; tests replace it to make starting fail.
  std::function<std::thread(std::function<void()>)> spawn;
  // When set, the number of connection threads still listed after each pass.
  std::atomic<std::size_t>* listed = nullptr;
  // Runs once the loop has stopped accepting, before its connections are
  // told to close and waited for: the daemon's stop does its first steps
  // there, whatever the connections are still doing.
  std::function<void()> on_leave;
  // Asked while connections are waited for: once true, those still busy are
  // left running (the process is about to end). Unset waits for every one.
  std::function<bool()> stop_waiting;
};

// Serves `listener_fd` (bound, listening, non-blocking) until `shutdown` or
// `stop` is set, then raises the connections' closing flag and joins every
// connection thread in order of acceptance (as far as `stop_waiting`
// allows). The caller closes the listener.
// `token` is given on the loop-back listener only; `remote` marks the LAN one.
void accept_loop(int listener_fd, std::optional<std::string> token, std::shared_ptr<engine::Engine> engine,
                 std::shared_ptr<ShutdownFlag> shutdown, const std::atomic<bool>& stop, bool remote,
                 std::shared_ptr<Remote> remote_service, AcceptOptions options = {});

// Runs one connection to its end and closes `fd`.
void serve(int fd, const std::optional<std::string>& token, std::shared_ptr<engine::Engine> engine,
           std::shared_ptr<ShutdownFlag> shutdown, std::shared_ptr<const std::atomic<bool>> closing,
           ConnectionState& state, const ServeOptions& options = {});

// "mirel-daemon-conn-127.0.0.1:50000" ("[::1]:50000" for IPv6).
std::string connection_thread_name(const std::string& peer);

// The full label of the calling thread (empty for threads not named here).
// The system keeps only 15 bytes of a thread's name, so it gets a short form.
const std::string& thread_label();
void set_thread_label(const std::string& label, const std::string& system_name);

}  // namespace mirel::daemon::server
