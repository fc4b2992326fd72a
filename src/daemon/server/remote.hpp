// The LAN service: a second WebSocket listener on every IPv4 interface for
// the companion app, announced on the local network with the identity of
// the LAN store, its state report and the display name it is announced
// under. LAN clients present the identity as "mirel" instead of the token
// and may call only the methods of lan_methods.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/server/connection.hpp"
#include "daemon/server/error.hpp"
#include "daemon/server/lan_store.hpp"
#include "policy/guarded.hpp"
#include "policy/jsonio.hpp"
#include "policy/result.hpp"
#include "tools/tools.hpp"

namespace mirel::daemon::server {

// One running LAN listener.
struct Listening {
  std::optional<platform::tools::Child> advert;  // none: running unannounced
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;  // "mirel-daemon-remote"
  std::shared_ptr<std::atomic<bool>> finished;  // the thread is at its end
  std::uint16_t port = 0;
};

struct RemoteStatus {
  bool listening = false;
  std::optional<std::uint16_t> port;
  std::vector<std::string> urls;  // empty or one entry
  bool advertised = false;
  std::string name;
  bool named = false;
  std::vector<std::string> methods;
};

// {"advertised", "listening", "methods", "name", "named", "port", "urls"},
// "port" null when not listening.
policy::Json to_value(const RemoteStatus& status);

struct RemoteOptions {
  // Where the listener binds; the daemon serves every IPv4 interface (tests
  // keep to the loop-back interface).
  std::string bind_ipv4 = "0.0.0.0";
  // LAN connections admitted (past the identity check) at once; one more is
  // closed after its check, without a reply.
  std::size_t max_connections = 16;
  // LAN connections in their handshake at once, and how long each may take.
  std::size_t max_handshakes = kMaxHandshakes;
  std::chrono::milliseconds handshake_deadline = kHandshakeDeadline;
  // Finds the address the LAN sees this computer at, in dotted form; none
  // when there is no network. Unset: the UDP probe of `remote::lan_address`.
  std::function<std::optional<std::string>()> lan_probe;
};

class Remote : public std::enable_shared_from_this<Remote> {
 public:
  static std::shared_ptr<Remote> make(std::unique_ptr<LanStore> store, RemoteOptions options = {});
  Remote(std::unique_ptr<LanStore> store, RemoteOptions options);
  ~Remote();
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  LanStore& store() { return *store_; }

  // Binds the LAN listener (the remembered port, else any free one, which is
  // then remembered), starts its accept thread and announces it. Does
  // nothing while one runs; a failure is reported on standard error and the
  // daemon goes on without a LAN listener.
  void start(std::shared_ptr<engine::Engine> engine, std::shared_ptr<ShutdownFlag> shutdown);

  // Withdraws the running listener's announcement, if any; the listener
  // goes on until `stop`.
  void withdraw();

  // Takes the running listener out, withdraws its announcement, stops its
  // accept loop and waits for its thread; once `stop_waiting` (when given)
  // is true, a thread still busy with a connection is left running. Nothing
  // when none runs.
  void stop(const std::function<bool()>& stop_waiting = {});

  RemoteStatus status();

  // Trims the text, refuses control characters and more than 63 bytes,
  // stores the name (or clears it when empty) and announces the listener
  // anew under it. The effective name, or the refusal text.
  Result<std::string, std::string> set_name(std::string_view text);

  // The stored name, or the computer's name when none is set.
  std::string effective_name();

 private:
  std::unique_ptr<LanStore> store_;
  RemoteOptions options_;
  Guarded<std::optional<Listening>> listening_;
};

namespace remote {

inline constexpr std::string_view kServiceType = "_orvek-mirel._tcp";
inline constexpr std::size_t kNameLimit = 63;  // bytes of UTF-8
inline constexpr std::string_view kControlCharacters = "名前に改行や制御文字は使えない";
std::string name_too_long();

// A bound, listening, non-blocking TCP socket on `ipv4` ("0.0.0.0") and
// `port` (0: any free port), or `Bind` with "{ipv4}:{port}".
Result<int, DaemonError> bind(std::uint16_t port, const std::string& ipv4 = "0.0.0.0");

// The child's argument vector: the announcing script run by "/bin/sh", with
// service type, port, "id=" and identity, and name (empty: the tool picks)
// as separate arguments. A tool other than the default is passed as one
// more argument, so no value ever becomes part of the script text.
std::vector<std::string> advert_argv(const std::string& tool, std::uint16_t port, std::string_view identity,
                                     const std::optional<std::string>& name);

// Announces the listener until `stop_advert`; none when the tool is absent
// (silently) or the child cannot be started (reported).
std::optional<platform::tools::Child> advertise(std::uint16_t port, std::string_view identity,
                                                const std::optional<std::string>& name);
void stop_advert(platform::tools::Child& advert);

// The computer's name as the system tool reports it, trimmed; "Mac" when
// the tool is absent, fails or answers nothing usable. Asked once per process.
std::string default_name();
// Forgets the remembered answer (tests).
void reset_default_name();

// The local IPv4 address of a UDP socket connected towards a documentation
// address (nothing is sent); none when any step fails.
std::optional<std::string> lan_address();

}  // namespace remote
}  // namespace mirel::daemon::server
