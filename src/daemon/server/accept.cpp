#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>
#include <vector>

#include "daemon/server/connection.hpp"
#include "daemon/server/stderr_log.hpp"
#include "daemon/server/text.hpp"

namespace mirel::daemon::server {

namespace {

thread_local std::string t_label;


// "127.0.0.1:50000" or "[::1]:50000"; none for other address families.
std::optional<std::string> peer_text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  return std::nullopt;
}

struct Listed {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

void forget_finished(std::vector<Listed>& list) {
  std::vector<Listed> keep;
  keep.reserve(list.size());
  for (auto& c : list) {
    if (c.finished->load(std::memory_order_acquire))
      c.thread.join();  // already at its end: returns at once
    else
      keep.push_back(std::move(c));
  }
  list.swap(keep);
}

// Sleeps `d` in steps of at most 100 ms, each a full step even when a signal
// interrupts it, and gives up early once the loop is to end.
void pause(std::chrono::milliseconds d, const std::function<bool()>& ending) {
  while (d.count() > 0 && !ending()) {
    const auto step = std::min(d, std::chrono::milliseconds(100));
    std::this_thread::sleep_for(step);
    d -= step;
  }
}

// Whether a client has held its place in the handshake without being served
// for a while: a client that is being served has its request waiting for its
// thread, or is past it within moments; one that holds its socket silently
// has nothing waiting.
bool silent(const Gate::Seat& s, std::chrono::steady_clock::time_point now, std::chrono::milliseconds after) {
  if (now - s.since < after) return false;
  char c;
  return ::recv(s.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

}  // namespace

std::shared_ptr<Gate::Seat> Gate::enter(int fd, bool& cut_one) {
  auto seat = std::make_shared<Seat>();
  seat->fd = fd;
  seat->since = std::chrono::steady_clock::now();
  std::lock_guard lk(m_);
  cut_one = false;
  if (max_handshakes_ && *max_handshakes_ > 0) {
    const std::size_t ceiling = *max_handshakes_ * kHandshakeCeilingFactor;
    while (handshaking_.size() >= *max_handshakes_) {
      auto victim = std::find_if(handshaking_.begin(), handshaking_.end(),
                                 [&](const std::shared_ptr<Seat>& s) { return silent(*s, seat->since, silent_after_); });
      if (victim == handshaking_.end()) {
        // None is silent: a burst of real clients, let through up to the ceiling.
        if (handshaking_.size() < ceiling) break;
        victim = handshaking_.begin();
      }
      Seat& cut = **victim;
      // Its thread has not read the request yet, so the socket is still open.
      ::shutdown(cut.fd, SHUT_RDWR);
      cut.cut = true;
      cut.handshaking = false;
      handshaking_.erase(victim);
      cut_one = true;
    }
  }
  handshaking_.push_back(seat);
  return seat;
}

std::size_t Gate::handshaking() {
  std::lock_guard lk(m_);
  return handshaking_.size();
}

bool Gate::request_read(Seat& seat) {
  std::lock_guard lk(m_);
  if (seat.handshaking) {
    seat.handshaking = false;
    handshaking_.remove_if([&](const std::shared_ptr<Seat>& s) { return s.get() == &seat; });
  }
  return seat.cut;
}

bool Gate::admit(Seat& seat) {
  std::lock_guard lk(m_);
  if (seat.admitted) return true;
  if (max_admitted_ && admitted_ >= *max_admitted_) return false;
  ++admitted_;
  seat.admitted = true;
  return true;
}

void Gate::leave(Seat& seat) {
  std::lock_guard lk(m_);
  if (seat.handshaking) {
    seat.handshaking = false;
    handshaking_.remove_if([&](const std::shared_ptr<Seat>& s) { return s.get() == &seat; });
  }
  if (seat.admitted) {
    seat.admitted = false;
    --admitted_;
  }
}

std::string connection_thread_name(const std::string& peer) { return "mirel-daemon-conn-" + peer; }

const std::string& thread_label() { return t_label; }

void set_thread_label(const std::string& label, const std::string& system_name) {
  t_label = label;
  ::pthread_setname_np(::pthread_self(), system_name.substr(0, 15).c_str());
}

void accept_loop(int listener_fd, std::optional<std::string> token, std::shared_ptr<engine::Engine> engine,
                 std::shared_ptr<ShutdownFlag> shutdown, const std::atomic<bool>& stop, bool remote,
                 std::shared_ptr<Remote> remote_service, AcceptOptions options) {
  auto closing = std::make_shared<std::atomic<bool>>(false);
  auto gate = std::make_shared<Gate>(options.max_handshakes, options.max_connections, options.silent_after);
  std::vector<Listed> list;
  const auto report = [&] {
    if (options.listed) options.listed->store(list.size(), std::memory_order_release);
  };
  const std::function<bool()> ending = [&] {
    return (shutdown && shutdown->load(std::memory_order_acquire)) || stop.load(std::memory_order_acquire);
  };
  const std::string where = remote ? "LAN の" : "";

  // Accept failures come in episodes (descriptors used up, say): the first
  // failure is reported, and the pause grows while they go on.
  constexpr std::chrono::milliseconds kPause{100}, kLongestPause{1'600};
  std::chrono::milliseconds failing_pause{0};
  const auto accept_failed = [&](int err) {
    if (failing_pause.count() == 0) {
      log_line("accept に失敗: " + os_error_text(err));
      failing_pause = kPause;
    } else {
      failing_pause = std::min(failing_pause * 2, kLongestPause);
    }
    pause(failing_pause, ending);
  };
  bool cutting = false;  // handshakes are being cut to make room

  while (!ending()) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listener_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        accept_failed(err);
        continue;
      }
      failing_pause = std::chrono::milliseconds(0);
      // A full pause even when a signal interrupts it.
      std::this_thread::sleep_for(kPause);
      continue;
    }
    const auto peer_name = peer_text(peer);
    if (!peer_name) {
      ::close(fd);
      accept_failed(EINVAL);
      continue;
    }
    failing_pause = std::chrono::milliseconds(0);

    forget_finished(list);
    bool cut = false;
    auto seat = gate->enter(fd, cut);
    if (cut && !cutting)
      log_line("ハンドシェイクに失敗: " + where + "ハンドシェイク中の接続が上限（" +
               std::to_string(*options.max_handshakes) + "）に達した。黙っている古いものから切る");
    // The episode ends once the handshakes have thinned out to half the places.
    if (cut)
      cutting = true;
    else if (options.max_handshakes && gate->handshaking() <= *options.max_handshakes / 2)
      cutting = false;

    auto finished = std::make_shared<std::atomic<bool>>(false);
    const std::string label = connection_thread_name(*peer_name);
    ServeOptions serve_options = options.serve;
    serve_options.gate = gate;
    serve_options.seat = seat;
    std::function<void()> body = [fd, token, engine, shutdown, closing, remote, remote_service, finished, label,
                                  port = peer_name->substr(peer_name->rfind(':') + 1),
                                  serve_options = std::move(serve_options)]() mutable {
      set_thread_label(label, "mirel-conn-" + port);
      try {
        ConnectionState state;
        state.remote_service = remote_service;
        state.remote = remote;
        serve(fd, token, std::move(engine), std::move(shutdown), closing, state, serve_options);
      } catch (const std::exception& e) {
        log_line("接続を切る: " + std::string(e.what()));
      } catch (...) {
        log_line("接続を切る: unknown failure");
      }
      serve_options.gate->leave(*serve_options.seat);
      finished->store(true, std::memory_order_release);
    };
    try {
      std::thread t = options.spawn ? options.spawn(std::move(body)) : std::thread(std::move(body));
      list.push_back(Listed{std::move(t), std::move(finished)});
    } catch (const std::system_error& e) {
      gate->leave(*seat);
      ::close(fd);
      log_line("接続スレッドを起動できない: " + std::string(e.what()));
    }
    report();
  }

  if (options.on_leave) options.on_leave();
  closing->store(true, std::memory_order_release);
  if (options.stop_waiting) {
    // Each thread says when it is done, so none is joined while still busy.
    const auto all_done = [&] {
      return std::all_of(list.begin(), list.end(),
                         [](const Listed& c) { return c.finished->load(std::memory_order_acquire); });
    };
    while (!all_done() && !options.stop_waiting()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto& c : list) {
      if (c.finished->load(std::memory_order_acquire))
        c.thread.join();
      else
        c.thread.detach();  // it holds what it uses; the process ends before it does
    }
  } else {
    for (auto& c : list) c.thread.join();
  }
  list.clear();
  report();
}

}  // namespace mirel::daemon::server
