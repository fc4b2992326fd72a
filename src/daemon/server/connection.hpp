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
#include <memory>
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
};

struct ServeOptions {
  // A client that has not sent its whole upgrade request by then is dropped,
  // so a silent peer cannot hold a thread (or the shutdown) for ever.
  std::chrono::milliseconds handshake_deadline{10'000};
  // The LAN identity a LAN client must present as "mirel", read at each
  // handshake; none (or no reader) refuses every LAN client.
  std::function<std::optional<std::string>()> lan_identity;
};

struct AcceptOptions {
  // Most connections served at once; none means no limit. A connection over
  // the limit is closed at once without a reply.
  std::optional<std::size_t> max_connections;
  ServeOptions serve;
  // How a connection thread is started; tests replace it to make starting fail.
  std::function<std::thread(std::function<void()>)> spawn;
  // When set, the number of connection threads still listed after each pass.
  std::atomic<std::size_t>* listed = nullptr;
};

// Serves `listener_fd` (bound, listening, non-blocking) until `shutdown` or
// `stop` is set, then raises the connections' closing flag and joins every
// connection thread in order of acceptance. The caller closes the listener.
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
