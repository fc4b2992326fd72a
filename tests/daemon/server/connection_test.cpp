// The accept loop and the handshake over real sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "daemon/server/connection.hpp"
#include "daemon/server/stderr_log.hpp"
#include "net_support.hpp"

namespace mirel::daemon::server {
namespace {

using namespace std::chrono_literals;
using namespace net_support;

constexpr std::string_view kToken = "s3cret-token";
constexpr std::string_view kLanId = "lan-identity-42";

// One accept loop on its own thread over a fresh 127.0.0.1 listener.
class Listener {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, which getsockname reads back. A LAN
  // listener gets no token and a lan_identity callback returning kLanId; any other listener gets
  // kToken. With start_stopped, the shared shutdown flag is already true before the loop thread
  // starts.
  explicit Listener(bool lan = false, AcceptOptions options = {}, bool start_stopped = false)
      : shutdown_(std::make_shared<ShutdownFlag>(start_stopped)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A backlog of 128 leaves room for the matrix test's 60 clients, which all connect before any
    // reply is read.
    EXPECT_EQ(::listen(fd_, 128), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The loop reports how many connection threads it is tracking through listed_, and the
    // AcceptLoop tests poll that count.
    options.listed = &listed_;
    if (lan) options.serve.lan_identity = [] { return std::optional<std::string>(kLanId); };
    std::optional<std::string> token;
    if (!lan) token = std::string(kToken);
    // token, lan and options are copied into the lambda because they are constructor locals. fd_,
    // shutdown_ and stop_ are reached through this, so the thread must be joined before those
    // members go.
    thread_ = std::thread([this, token, lan, options] {
      accept_loop(fd_, token, nullptr, shutdown_, stop_, lan, nullptr, options);
      // Set only once accept_loop has returned, so a test can see that the loop ended without
      // stop() being called.
      returned_ = true;
    });
  }
  // stop() joins the loop thread before the descriptor is closed, so the loop never works on a
  // closed or reused fd.
  ~Listener() {
    stop();
    ::close(fd_);
  }
  // Sets only this listener's stop_ and leaves the shared shutdown flag alone. A second call does
  // nothing more, because the thread is then no longer joinable.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  ShutdownFlag& shutdown() { return *shutdown_; }
  std::size_t listed() const { return listed_.load(); }
  bool returned() const { return returned_; }
  std::thread& thread() { return thread_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::shared_ptr<ShutdownFlag> shutdown_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> returned_{false};
  std::atomic<std::size_t> listed_{0};
  std::thread thread_;
};

// These are whole refusal replies, status line plus body, exactly as the tests rebuild them by
// reading to EOF.
const std::string k403 = "HTTP/1.1 403 Forbidden\r\n\r\n許可していない Origin";
const std::string k401Missing = "HTTP/1.1 401 Unauthorized\r\n\r\n?token= が無い";
const std::string k401Wrong = "HTTP/1.1 401 Unauthorized\r\n\r\nトークンが一致しない";

// Crosses six Origin values with ten request targets, giving 60 clients. A refused origin gets 403
// whatever the target, so the origin decides before the token does.
TEST(Handshake, OriginAndTokenMatrixOnTheLoopbackListener) {
  LogCapture log;
  Listener srv;
  // Each pair is an Origin value and whether it is allowed; nullopt sends no Origin header. The
  // last three show that the match is exact in case and in path.
  const std::vector<std::pair<std::optional<std::string_view>, bool>> origins = {
      {std::nullopt, true}, {"orvek-mirel://app", true}, {"http://localhost:3000", true},
      {"null", false},      {"http://localhost/app", false}, {"HTTPS://localhost", false},
  };
  struct Target {
    std::string target;
    std::string refusal;  // empty: accepted
  };
  // The token is looked up only as the case-sensitive `token` parameter anywhere in the query. It
  // is compared without percent-decoding, the first occurrence decides, and `mirel=` carries no
  // weight on a non-LAN listener.
  const std::vector<Target> targets = {
      {"/?token=s3cret-token", ""},
      {"/any/path?x=1&token=s3cret-token", ""},
      {"/?token=wrong&token=s3cret-token", k401Wrong},  // the first one decides
      {"/?token=s3cret-token&token=wrong", ""},
      {"/", k401Missing},
      {"/?TOKEN=s3cret-token", k401Missing},
      {"/?mirel=lan-identity-42", k401Missing},
      {"/?token=", k401Wrong},
      {"/?token=s3cret%2Dtoken", k401Wrong},
      {"/?token=s3cret-token2", k401Wrong},
  };
  // All clients at once: the loop accepts whatever waits without pausing.
  struct Client {
    int fd;
    std::string expected;
    std::string trace;
  };
  std::vector<Client> clients;
  std::size_t refusals = 0;
  for (const auto& [origin, origin_ok] : origins) {
    for (const auto& t : targets) {
      // Expected result: 403 for a refused origin, otherwise the target's refusal, otherwise the
      // marker "101" for any Switching Protocols reply.
      Client c{connect_to(srv.port()), !origin_ok ? k403 : t.refusal.empty() ? "101" : t.refusal,
               std::string(origin.value_or("(none)")) + " " + t.target};
      send_all(c.fd, upgrade_request(t.target, origin));
      // Counts clients due a refusal, each of which should log one line: 3 bad origins × 10
      // targets + 3 good origins × 7 refusing targets = 51.
      refusals += c.expected != "101";
      clients.push_back(std::move(c));
    }
  }
  for (auto& c : clients) {
    // The headers are read first because an accepted connection stays open. Only a refusal is read
    // on to EOF to get its body.
    std::string reply = read_reply(c.fd, "\r\n\r\n");
    if (!reply.starts_with("HTTP/1.1 101")) reply += read_reply(c.fd);
    EXPECT_EQ(reply.starts_with("HTTP/1.1 101") ? "101" : reply, c.expected) << c.trace;
    ::close(c.fd);
  }
  const auto refused = [&] {
    std::vector<std::string> r;
    for (const auto& l : log.lines())
      if (l.starts_with("接続を拒否: ")) r.push_back(l);
    return r;
  };
  // Connection threads log after replying, so the count is polled for up to 300 × 10 ms = 3 s
  // until it reaches the expected refusals.
  for (int i = 0; i < 300 && refused().size() < refusals; ++i) std::this_thread::sleep_for(10ms);
  const auto lines = refused();
  EXPECT_EQ(lines.size(), refusals);
  // The refusal log line carries the same text as the 403 reply body.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "接続を拒否: 許可していない Origin"), lines.end());
}

// On a LAN listener only a `mirel` value equal to the identity passes. The right token, or an
// identity one character short, gets the wrong-credential reply rather than the missing one, and a
// foreign Origin is still refused.
TEST(Handshake, LanListenerWantsTheIdentity) {
  LogCapture log;
  Listener lan(true);
  EXPECT_EQ(handshake(lan.port(), "/?mirel=lan-identity-42", "http://127.0.0.1"), "101");
  EXPECT_EQ(handshake(lan.port(), "/?token=s3cret-token", std::nullopt), k401Wrong);
  EXPECT_EQ(handshake(lan.port(), "/?mirel=lan-identity-4", std::nullopt), k401Wrong);
  EXPECT_EQ(handshake(lan.port(), "/?mirel=lan-identity-42", "http://example.com"), k403);
}

// Five broken handshakes: a plain GET, a POST, a key of the wrong form, version 8, and text that
// is not HTTP. Each is closed with no bytes sent back and logs one handshake failure.
TEST(Handshake, RequestsThatAreNoUpgradeGetNoReply) {
  LogCapture log;
  Listener srv;
  const std::vector<std::string> requests = {
      "GET /?token=s3cret-token HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /?token=s3cret-token HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      "GET /?token=s3cret-token HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: short\r\nSec-WebSocket-Version: 13\r\n\r\n",
      "GET /?token=s3cret-token HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
      "not http at all\r\n\r\n",
  };
  for (const auto& r : requests) {
    const int fd = connect_to(srv.port());
    send_all(fd, r);
    // An empty reply means the server closed the socket without writing anything.
    EXPECT_EQ(read_reply(fd), "") << r;
    ::close(fd);
  }
  // Waits for one failure line per request, since logging happens on the connection threads.
  const auto lines = log.wait_for(requests.size());
  ASSERT_EQ(lines.size(), requests.size());
  for (const auto& l : lines) EXPECT_TRUE(l.starts_with("ハンドシェイクに失敗: ")) << l;
}

// The Upgrade value must be the single token websocket, in any letter case. Quotes, suffixes,
// parameters and protocol lists are all dropped without a reply.
TEST(Handshake, UpgradeMustBeWebsocketInAnyLetterCase) {
  LogCapture log;
  Listener srv;
  const auto request = [](std::string_view upgrade) {
    return "GET /?token=s3cret-token HTTP/1.1\r\nHost: x\r\nUpgrade: " + std::string(upgrade) +
           "\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
  };
  const std::vector<std::pair<std::string, bool>> cases = {
      {"websocket", true},        {"WebSocket", true},         {"WEBSOCKET", true},
      {"websocket\"", false},     {"websocket/13", false},     {"websocket;x", false},
      {"websocket, h2c", false},  {"h2c, websocket", false},   {"websockets", false},
  };
  std::size_t dropped = 0;
  for (const auto& [upgrade, accepted] : cases) {
    const int fd = connect_to(srv.port());
    send_all(fd, request(upgrade));
    // Read only to the end of the headers, because an accepted socket stays open.
    const std::string reply = read_reply(fd, "\r\n\r\n");
    EXPECT_EQ(reply.starts_with("HTTP/1.1 101"), accepted) << upgrade;
    if (!accepted) {
      EXPECT_EQ(reply, "") << upgrade;  // no reply at all
    }
    dropped += !accepted;
    ::close(fd);
  }
  std::vector<std::string> failed;
  // Polls the log for up to 3 s until each dropped request has left its failure line.
  for (int i = 0; i < 300 && failed.size() < dropped; ++i) {
    std::this_thread::sleep_for(10ms);
    failed.clear();
    for (const auto& l : log.lines())
      if (l.starts_with("ハンドシェイクに失敗: ")) failed.push_back(l);
  }
  EXPECT_EQ(failed.size(), dropped);
}

// With silent_after shortened, 3 × kMaxHandshakes idle clients hold every handshake place. A
// client that speaks must still get 101 within 1 s, because idle clients are cut instead of waited
// out to their deadline.
TEST(Handshake, SilentClientsCannotLockOutOneThatSpeaks) {
  LogCapture log;
  AcceptOptions options;
  options.silent_after = 250ms;  // the mechanism, without waiting the real time
  Listener srv(false, options);
  // Far more silent clients than handshake places, all of them old enough
  // to count as silent by the time the real client comes.
  std::vector<int> silent;
  // None of these sockets sends anything, so each occupies a handshake place until it is cut.
  for (std::size_t i = 0; i < 3 * kMaxHandshakes; ++i) silent.push_back(connect_to(srv.port()));
  std::this_thread::sleep_for(options.silent_after + 100ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(handshake(srv.port(), "/?token=s3cret-token", std::nullopt), "101");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // no waiting for a deadline
  // The silent ones beyond the places were cut, the oldest first, and said
  // so once; the rest still wait for their deadline.
  std::size_t cut = 0;
  for (int fd : silent) {
    // A 50 ms receive timeout tells the two groups apart: a cut client's recv returns 0 at EOF,
    // and a waiting one's fails on the timeout.
    timeval tv{0, 50'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    if (::recv(fd, &c, 1, 0) == 0) ++cut;
    ::close(fd);
  }
  // With all places held by silent clients, at least one more than the surplus must go to admit
  // the speaker: of 3K silent clients, at least 2K + 1 are cut.
  EXPECT_GE(cut, silent.size() - kMaxHandshakes + 1);
  std::size_t said = 0;
  // The eviction notice is logged once for the whole episode, not once per cut client.
  for (const auto& l : log.lines()) said += l.find("黙っている古いものから切る") != std::string::npos;
  EXPECT_EQ(said, 1u);
}

TEST(Handshake, SilentClientIsDroppedByTheDeadline) {
  LogCapture log;
  AcceptOptions options;
  // A 300 ms deadline lets the test observe the drop quickly.
  options.serve.handshake_deadline = 300ms;
  Listener srv(false, options);
  const int fd = connect_to(srv.port());
  // A request line with no closing blank line keeps the handshake reading until the deadline ends
  // it.
  send_all(fd, "GET / HTTP/1.1\r\n");  // never finished
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(read_reply(fd), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ::close(fd);
  const auto lines = log.wait_for(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("ハンドシェイクに失敗: ")) << lines[0];
}

// Setting the shutdown flag must end a handshake that is still waiting, and must send Close on an
// open connection, all within 2 s of the flag being set.
TEST(Handshake, ShutdownReleasesASilentClientAndClosesOpenConnections) {
  LogCapture log;
  Listener srv;  // the 10 s deadline: only the flag can end the silent wait in time
  const int silent = connect_to(srv.port());
  const int open = connect_to(srv.port());
  send_all(open, upgrade_request("/?token=s3cret-token", std::nullopt));
  ASSERT_TRUE(read_reply(open, "\r\n\r\n").starts_with("HTTP/1.1 101"));
  std::this_thread::sleep_for(150ms);  // both threads are running
  const auto t0 = std::chrono::steady_clock::now();
  srv.shutdown() = true;
  srv.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // The silent client gets EOF with no data, just like any other dropped handshake.
  EXPECT_EQ(read_reply(silent), "");
  EXPECT_EQ(read_reply(open), std::string("\x88\x00", 2));  // Close without a status code
  ::close(silent);
  ::close(open);
}

// With the flag set before the loop starts, accept_loop returns at once. A later client is never
// accepted, listed stays 0 and nothing is logged.
TEST(AcceptLoop, FlagAlreadySetAcceptsNothing) {
  LogCapture log;
  Listener srv(false, {}, /*start_stopped=*/true);
  // The join succeeds without stop_ ever being set, which proves the loop ended by itself; the
  // destructor then finds nothing left to join.
  srv.thread().join();
  EXPECT_TRUE(srv.returned());
  const int fd = connect_to(srv.port());  // sits in the backlog, never served
  EXPECT_EQ(srv.listed(), 0u);
  ::close(fd);
  EXPECT_TRUE(log.lines().empty());
}

// Stopping one listener sends Close on its own connections only. The other listener's connection
// stays open and stays counted.
TEST(AcceptLoop, StopClosesThisListenerOnly) {
  LogCapture log;
  Listener a, b;
  const int ca = connect_to(a.port()), cb = connect_to(b.port());
  send_all(ca, upgrade_request("/?token=s3cret-token", std::nullopt));
  send_all(cb, upgrade_request("/?token=s3cret-token", std::nullopt));
  ASSERT_TRUE(read_reply(ca, "\r\n\r\n").starts_with("HTTP/1.1 101"));
  ASSERT_TRUE(read_reply(cb, "\r\n\r\n").starts_with("HTTP/1.1 101"));
  a.stop();
  EXPECT_EQ(read_reply(ca), std::string("\x88\x00", 2));
  // The other listener's connection stays open.
  timeval tv{0, 300'000};
  ::setsockopt(cb, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  // recv returning -1 after the 300 ms timeout means neither a Close frame nor EOF reached b's
  // client.
  EXPECT_EQ(::recv(cb, &c, 1, 0), -1);
  EXPECT_EQ(b.listed(), 1u);
  ::close(ca);
  ::close(cb);
}

// Finished connection threads stay in the listed count until the next accept prunes them. After
// three failed handshakes the count is still 3, and one new connection brings it to 1.
TEST(AcceptLoop, FinishedThreadsAreForgottenAtTheNextAccept) {
  LogCapture log;
  Listener srv;
  // Three clients hold their threads in the handshake, then leave together.
  int fds[3];
  for (int& fd : fds) fd = connect_to(srv.port());
  // Waits up to 1 s for all three threads to be tracked, so each one ends as a handshake failure
  // once its client closes.
  for (int i = 0; i < 100 && srv.listed() != 3; ++i) std::this_thread::sleep_for(10ms);
  for (int fd : fds) ::close(fd);
  ASSERT_EQ(log.wait_for(3).size(), 3u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(srv.listed(), 3u);  // nothing accepted since: still listed
  const int fd = connect_to(srv.port());
  for (int i = 0; i < 100 && srv.listed() != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv.listed(), 1u);
  ::close(fd);
}

// The local-domain socket makes every accept fail. The test checks that only one log line is
// written for the whole run, that the attempts fit doubling pauses, and that stop is noticed
// within 500 ms even in the middle of a pause.
TEST(AcceptLoop, FailuresAreReportedOncePerEpisodeWithGrowingPauses) {
  LogCapture log;
  // A local-domain listener: each accept takes one waiting client and fails
  // on its address family, so the clients the loop has taken (their socket
  // closed) count its attempts.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The pid keeps the abstract name distinct between test processes running at the same time.
  const std::string name = "mirel-accept-test-" + std::to_string(::getpid());
  std::memcpy(a.sun_path + 1, name.data(), name.size());  // abstract: no file left behind
  // The address length is the leading NUL plus the name with no terminator, because an abstract
  // name is exactly those bytes.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(fd, 64), 0);
  std::vector<int> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(clients.back(), reinterpret_cast<sockaddr*>(&a), len), 0);
  }
  auto shutdown = std::make_shared<ShutdownFlag>(false);
  std::atomic<bool> stop{false};
  std::thread loop([&] { accept_loop(fd, std::string(kToken), nullptr, shutdown, stop, false, nullptr); });
  // Attempts at 0, 100, 300 and 700 ms (pauses of 100, 200, 400 and 800 ms);
  // pauses that did not grow would have made about twelve.
  std::this_thread::sleep_for(1200ms);
  const auto t0 = std::chrono::steady_clock::now();
  stop = true;
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);  // a long pause still sees the flag
  std::size_t taken = 0;
  for (int c : clients) {
    char ch;
    // With MSG_DONTWAIT, recv returns 0 only for a client the loop took and closed. An untouched
    // client returns -1 at once.
    taken += ::recv(c, &ch, 1, MSG_DONTWAIT) == 0;
    ::close(c);
  }
  // Allows one attempt either side of the four expected, to absorb timing.
  EXPECT_GE(taken, 3u);
  EXPECT_LE(taken, 5u);
  ::close(fd);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("accept に失敗: ")) << lines[0];
}

// When spawn throws, the accepted socket is closed with no reply, one line is logged and nothing
// is added to the tracked threads.
TEST(AcceptLoop, ThreadThatCannotStartDropsTheConnection) {
  LogCapture log;
  AcceptOptions options;
  options.spawn = [](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category(), "no threads left");
  };
  Listener srv(false, options);
  const int fd = connect_to(srv.port());
  send_all(fd, upgrade_request("/?token=s3cret-token", std::nullopt));
  EXPECT_EQ(read_reply(fd), "");
  ::close(fd);
  const auto lines = log.wait_for(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("接続スレッドを起動できない: ")) << lines[0];
  EXPECT_EQ(srv.listed(), 0u);
}

// Only connections that passed the access check count toward max_connections. With a cap of 1, the
// first authorised client fills it and the second is closed with no reply.
TEST(AcceptLoop, CapCountsOnlyConnectionsPastTheAccessCheck) {
  LogCapture log;
  AcceptOptions options;
  options.max_connections = 1;
  Listener srv(false, options);
  // Clients in their handshake, and one refused by the check, take no place.
  const int silent = connect_to(srv.port());
  // A refused client takes no place, so the cap is still free for the next client.
  EXPECT_EQ(handshake(srv.port(), "/?token=wrong", std::nullopt), k401Wrong);
  const int first = connect_to(srv.port());
  send_all(first, upgrade_request("/?token=s3cret-token", std::nullopt));
  ASSERT_TRUE(read_reply(first, "\r\n\r\n").starts_with("HTTP/1.1 101"));
  const int second = connect_to(srv.port());
  send_all(second, upgrade_request("/?token=s3cret-token", std::nullopt));
  EXPECT_EQ(read_reply(second), "");
  ::close(second);
  const auto lines = log.wait_for(2);
  // The first logged line is the 401 refusal and the second is the cap refusal, with the limit in
  // parentheses.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "接続を拒否: 同時接続が上限（1）に達している");
  // A place comes free when its connection ends.
  ::close(first);
  std::string again;
  // Retries for up to 50 × 20 ms = 1 s, because the place frees only after the connection thread
  // sees the close.
  for (int i = 0; i < 50 && again != "101"; ++i) {
    std::this_thread::sleep_for(20ms);
    again = handshake(srv.port(), "/?token=s3cret-token", std::nullopt);
  }
  EXPECT_EQ(again, "101");
  ::close(silent);
}

TEST(AcceptLoop, ConnectionThreadNames) {
  // The full thread name is the fixed prefix followed by the peer address, with nothing cut.
  EXPECT_EQ(connection_thread_name("127.0.0.1:50000"), "mirel-daemon-conn-127.0.0.1:50000");
  std::string label;
  std::thread([&] {
    // The label keeps the full first argument. The system name holds the first 15 characters of
    // the second, within the 16-byte limit that includes the terminator.
    set_thread_label("mirel-daemon-conn-127.0.0.1:50000", "mirel-conn-50000-and-more");
    label = thread_label();
    char sys[32] = {};
    pthread_getname_np(pthread_self(), sys, sizeof sys);
    EXPECT_STREQ(sys, "mirel-conn-5000");
  }).join();
  EXPECT_EQ(label, "mirel-daemon-conn-127.0.0.1:50000");
}

}  // namespace
}  // namespace mirel::daemon::server
