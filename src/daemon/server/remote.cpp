/*
 * Runs the LAN listener for the companion app. start binds a TCP socket (the remembered port
 * first, else any free one) and stores the port actually bound. It hands the socket to an accept
 * thread and launches a child shell that announces the service until its standard input closes.
 * The running listener lives in the guarded listening_ slot, which withdraw, stop, status and
 * set_name each lock; withdraw and stop move state out before finishing children or joining, so no
 * lock is held while waiting. The remote namespace builds the announcing argument vector, caches
 * the computer's name and probes the route for the LAN address.
 */
#include "daemon/server/remote.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "daemon/graph/store.hpp"
#include "daemon/server/lan_methods.hpp"
#include "daemon/server/listener.hpp"
#include "daemon/server/stderr_log.hpp"
#include "daemon/server/text.hpp"

namespace mirel::daemon::server {

namespace tools = platform::tools;
using policy::Json;

namespace {

// Long label for set_thread_label, passed together with the shorter system name below.
constexpr std::string_view kThreadLabel = "mirel-daemon-remote";
constexpr std::string_view kThreadSystemName = "mirel-remote";  // the system keeps 15 bytes
// advert_argv compares the tool path with this; only an equal path uses the script with the path
// written into it.
constexpr std::string_view kDefaultTool = "/usr/bin/dns-sd";

// The registration runs in the background while the shell waits for its
// standard input to end (the daemon closes the pipe, or ends); then it ends
// the registration. The values stay positional arguments.
constexpr std::string_view kAdvertScript =
    R"(/usr/bin/dns-sd -R "$4" "$1" local "$2" "$3" >/dev/null 2>&1 & d=$!; read -r _; kill "$d")";
// The same with the tool's path as the fifth argument.
constexpr std::string_view kAdvertScriptWithTool =
    R"("$5" -R "$4" "$1" local "$2" "$3" >/dev/null 2>&1 & d=$!; read -r _; kill "$d")";

void report_start_failure(const DaemonError& e) {
  // Printed also with --quiet: the user needs to know why the app cannot connect.
  log_line("Orvek Remote のための LAN の待ち受けを開けない: " + e.display());
}

// An address the LAN can reach this computer at: IPv4, not 0.0.0.0, not loop-back.
bool reachable(const std::string& dotted) {
  in_addr a{};
  if (::inet_pton(AF_INET, dotted.c_str(), &a) != 1) return false;
  const std::uint32_t host = ntohl(a.s_addr);
  return host != 0 && (host >> 24) != 127;
}

// C0 controls, DEL and the C1 range: U+000A is refused, U+00A0 is accepted.
bool control_character(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

Json to_value(const RemoteStatus& s) {
  Json j = Json::object();
  j["advertised"] = s.advertised;
  j["listening"] = s.listening;
  j["methods"] = s.methods;
  j["name"] = s.name;
  j["named"] = s.named;
  // A missing port is written as JSON null so the key is always present.
  j["port"] = s.port ? Json(*s.port) : Json(nullptr);
  j["urls"] = s.urls;
  return j;
}

// The Remote must be owned by a shared_ptr because start calls shared_from_this and
// weak_from_this.
std::shared_ptr<Remote> Remote::make(std::unique_ptr<LanStore> store, RemoteOptions options) {
  return std::make_shared<Remote>(std::move(store), std::move(options));
}

Remote::Remote(std::unique_ptr<LanStore> store, RemoteOptions options)
    : store_(std::move(store)), options_(std::move(options)) {}

// Calls stop without stop_waiting, so it joins the accept thread unless it runs on that very
// thread.
Remote::~Remote() { stop(); }

void Remote::start(std::shared_ptr<engine::Engine> engine, std::shared_ptr<ShutdownFlag> shutdown) {
  // The lock is held through the whole start, so a second call while one runs returns here instead
  // of binding again.
  auto lk = listening_.lock();
  if (lk->has_value()) return;

  const auto remembered = store_->port();
  auto bound = remote::bind(remembered.value_or(0), options_.bind_ipv4);
  // A remembered port another program took costs the app a rescan, not the listener.
  if (!bound && remembered) bound = remote::bind(0, options_.bind_ipv4);
  if (!bound) {
    report_start_failure(bound.error());
    return;
  }
  const int fd = *bound;
  // Reads the port actually bound, which differs from the request when port 0 was used.
  const auto port = local_port(fd);
  if (!port) {
    ::close(fd);
    report_start_failure(DaemonError::bind(options_.bind_ipv4 + ":0", port.error()));
    return;
  }
  {
    // Rewrites the store only when the port changed, so restarts on the remembered port do not
    // save again.
    auto rec = store_->lock();
    if (rec->port != *port) {
      rec->port = *port;
      store_->save(*rec);
    }
  }

  // Shared between the thread and Listening, so both flags outlive whichever side ends first.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  AcceptOptions accept;
  accept.max_connections = options_.max_connections;
  accept.max_handshakes = options_.max_handshakes;
  accept.serve.handshake_deadline = options_.handshake_deadline;
  // Holds only a weak pointer, so the accept options do not keep the Remote alive; once it is
  // destroyed the callback yields none.
  accept.serve.lan_identity = [weak = weak_from_this()]() -> std::optional<std::string> {
    if (auto self = weak.lock()) return self->store().mirel_id();
    return std::nullopt;
  };
  std::thread thread;
  try {
    // The thread owns fd and keeps the Remote alive through self; that is why stop may find itself
    // running on this thread.
    thread = std::thread([fd, engine = std::move(engine), shutdown = std::move(shutdown), stop, finished,
                          self = shared_from_this(), accept = std::move(accept)]() mutable {
      set_thread_label(std::string(kThreadLabel), std::string(kThreadSystemName));
      try {
        accept_loop(fd, std::nullopt, std::move(engine), std::move(shutdown), *stop, true, self, std::move(accept));
      } catch (const std::exception& e) {
        log_line("accept に失敗: " + std::string(e.what()));
      } catch (...) {
        log_line("accept に失敗: unknown failure");
      }
      ::close(fd);
      // Set with release after the socket is closed, so stop's acquire load sees a thread that has
      // released everything.
      finished->store(true, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    ::close(fd);
    // std::thread throws system_error when no thread can be created; no thread owns the socket
    // then, so it is closed here.
    report_start_failure(DaemonError::bind(options_.bind_ipv4 + ":" + std::to_string(*port),
                                           os_error_text(e.code().value())));
    return;
  }

  Listening l;
  // Announced only after the thread runs; a missing advert leaves the listener running
  // unannounced.
  l.advert = remote::advertise(*port, store_->mirel_id(), store_->name());
  l.stop = std::move(stop);
  l.thread = std::move(thread);
  l.finished = std::move(finished);
  l.port = *port;
  *lk = std::move(l);
}

void Remote::withdraw() {
  std::optional<tools::Child> advert;
  {
    auto lk = listening_.lock();
    if (!lk->has_value()) return;
    // The child is moved out under the lock and finished after the lock is released.
    advert = std::move((*lk)->advert);
    (*lk)->advert.reset();
  }
  if (advert) remote::stop_advert(*advert);
}

void Remote::stop(const std::function<bool()>& stop_waiting) {
  std::optional<Listening> taken;
  {
    auto lk = listening_.lock();
    // Emptying the slot first makes status report not listening at once and lets a later start
    // bind anew.
    taken = std::move(*lk);
    lk->reset();
  }
  if (!taken) return;
  if (taken->advert) remote::stop_advert(*taken->advert);
  taken->stop->store(true, std::memory_order_release);
  if (!taken->thread.joinable()) return;
  // The accept thread holds this service; when it drops the last reference
  // the service ends on that very thread, which cannot wait for itself.
  if (taken->thread.get_id() == std::this_thread::get_id()) {
    taken->thread.detach();
    return;
  }
  // With stop_waiting, polls every 10 ms until the thread finishes or stop_waiting turns true;
  // without it, the join below waits unconditionally.
  if (stop_waiting) {
    while (!taken->finished->load(std::memory_order_acquire) && !stop_waiting())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!taken->finished->load(std::memory_order_acquire)) {
      taken->thread.detach();  // the process ends before it does
      return;
    }
  }
  taken->thread.join();
}

// Copies the listener's state under the lock, then probes the address after releasing it.
RemoteStatus Remote::status() {
  RemoteStatus s;
  {
    auto lk = listening_.lock();
    if (lk->has_value()) {
      s.listening = true;
      s.port = (*lk)->port;
      s.advertised = (*lk)->advert.has_value();
    }
  }
  if (s.listening) {
    const auto address = options_.lan_probe ? options_.lan_probe() : remote::lan_address();
    if (address && reachable(*address))
      s.urls.push_back("ws://" + *address + ":" + std::to_string(*s.port) + "/?mirel=" + store_->mirel_id());
  }
  const auto stored = store_->name();
  s.named = stored.has_value();
  // When no name is stored, named is false and the computer's name is reported.
  s.name = stored ? *stored : remote::default_name();
  s.methods.assign(remote::kAllowedMethods.begin(), remote::kAllowedMethods.end());
  return s;
}

Result<std::string, std::string> Remote::set_name(std::string_view text) {
  const std::string trimmed = graph::trim_name(text);
  // Control characters first: a name that has both faults is refused for
  // the one the user cannot see.
  for (std::size_t at = 0; at < trimmed.size();) {
    // Only valid UTF-8 code points are tested for control characters.
    const auto step = utf8_step(trimmed, at);
    if (step.valid && control_character(step.code_point)) return Err(std::string(remote::kControlCharacters));
    at += step.length;
  }
  // Counted in bytes: 21 three-byte characters (63 bytes) pass, 22 (66 bytes) are refused.
  if (trimmed.size() > remote::kNameLimit) return Err(remote::name_too_long());

  std::optional<std::string> next;
  // A name that is empty after trimming becomes none, which clears the stored name.
  if (!trimmed.empty()) next = trimmed;
  {
    auto rec = store_->lock();
    // Saved only when the stored value differs.
    if (rec->name != next) {
      rec->name = next;
      store_->save(*rec);
    }
  }
  {
    // Announced anew even when unchanged: a user who sets the name again
    // expects the app to see it again.
    auto lk = listening_.lock();
    // Without a running listener the name is stored but nothing is announced; otherwise the old
    // announcement is finished before the new one starts.
    if (lk->has_value()) {
      Listening& l = **lk;
      if (l.advert) {
        remote::stop_advert(*l.advert);
        l.advert.reset();
      }
      l.advert = remote::advertise(l.port, store_->mirel_id(), store_->name());
    }
  }
  // Returns the computer's name when the name was cleared.
  return effective_name();
}

std::string Remote::effective_name() {
  auto stored = store_->name();
  return stored ? std::move(*stored) : remote::default_name();
}

namespace remote {

std::string name_too_long() {
  return "名前が長すぎる（UTF-8 で " + std::to_string(kNameLimit) + " バイトまで。日本語ならおよそ 21 文字）";
}

// Reorders the arguments for bind_listener.
Result<int, DaemonError> bind(std::uint16_t port, const std::string& ipv4) { return bind_listener(ipv4, port); }

// After "sh" as $0, the script sees $1 service type, $2 port, $3 "id=" plus identity, $4 name and,
// for another tool, $5 its path. Example: port 50000, identity "abc", no name gives
// "_orvek-mirel._tcp", "50000", "id=abc", "".
std::vector<std::string> advert_argv(const std::string& tool, std::uint16_t port, std::string_view identity,
                                     const std::optional<std::string>& name) {
  const bool builtin = tool == kDefaultTool;
  std::vector<std::string> argv = {
      "/bin/sh",
      "-c",
      std::string(builtin ? kAdvertScript : kAdvertScriptWithTool),
      "sh",
      std::string(kServiceType),
      std::to_string(port),
      "id=" + std::string(identity),
      name.value_or(""),
  };
  // Appended only when the script refers to "$5".
  if (!builtin) argv.push_back(tool);
  return argv;
}

std::optional<tools::Child> advertise(std::uint16_t port, std::string_view identity,
                                      const std::optional<std::string>& name) {
  const std::string tool = tools::path(tools::Tool::dns_sd);
  // Without the tool there is nothing to announce with; that is no fault.
  if (::access(tool.c_str(), X_OK) != 0) return std::nullopt;
  std::error_code ec;
  auto child = tools::Child::start(advert_argv(tool, port, identity, name), ec);
  // A failed start is logged and returned as an empty result.
  if (!child) log_line("Bonjour で名乗れない（端末は覚えた IP へ繋ぐ）: " + os_error_text(ec.value()));
  return child;
}

void stop_advert(tools::Child& advert) { advert.finish(); }

namespace {
// Caches the answer; the mutex stays held during the tool run, so concurrent first callers run the
// tool only once.
std::mutex g_name_mutex;
std::optional<std::string> g_default_name;
}  // namespace

std::string default_name() {
  std::lock_guard lk(g_name_mutex);
  if (g_default_name) return *g_default_name;
  std::string out;
  int status = -1;
  tools::RunOptions options;
  options.output = &out;
  const auto ec = tools::run({tools::path(tools::Tool::scutil), "--get", "ComputerName"}, &status, options);
  // The fallback is used when the run fails, exits non-zero, is not UTF-8 or trims to empty; it is
  // cached like a real answer.
  std::string name = "Mac";
  if (!ec && status == 0 && is_utf8(out)) {
    if (std::string t = graph::trim_name(out); !t.empty()) name = std::move(t);
  }
  g_default_name = name;
  return name;
}

void reset_default_name() {
  std::lock_guard lk(g_name_mutex);
  // The next default_name call runs the tool again.
  g_default_name.reset();
}

std::optional<std::string> lan_address() {
  // SOCK_CLOEXEC keeps this socket from being inherited by programs started with exec, such as the
  // announcing shell.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> found;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &probe.sin_addr);
  // Bound to any address and port first, so the connect below picks the source address from the
  // routing table.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) {
    // Connecting a datagram socket only picks the route; nothing is sent.
    int r;
    // Retried when a signal interrupts the connect.
    do r = ::connect(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe);
    while (r != 0 && errno == EINTR);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // getsockname gives the source address that route would use.
    if (r == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
      char buf[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) found = buf;
    }
  }
  ::close(fd);
  // None when socket, bind, connect, getsockname or inet_ntop fails; the socket is closed on every
  // path.
  return found;
}

}  // namespace remote
}  // namespace mirel::daemon::server
