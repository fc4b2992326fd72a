#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

}  // namespace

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
  std::vector<Listed> list;
  const auto report = [&] {
    if (options.listed) options.listed->store(list.size(), std::memory_order_release);
  };

  while (!(shutdown && shutdown->load(std::memory_order_acquire)) && !stop.load(std::memory_order_acquire)) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listener_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) log_line("accept に失敗: " + os_error_text(err));
      // A full pause even when a signal interrupts it.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const auto peer_name = peer_text(peer);
    if (!peer_name) {
      ::close(fd);
      log_line("accept に失敗: " + os_error_text(EINVAL));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }

    forget_finished(list);
    if (options.max_connections && list.size() >= *options.max_connections) {
      ::close(fd);
      log_line(std::string("接続を拒否: ") + (remote ? "LAN の" : "") + "同時接続が上限（" +
               std::to_string(*options.max_connections) + "）に達している");
      report();
      continue;
    }

    auto finished = std::make_shared<std::atomic<bool>>(false);
    const std::string label = connection_thread_name(*peer_name);
    std::function<void()> body = [fd, token, engine, shutdown, closing, remote, remote_service, finished, label,
                                  port = peer_name->substr(peer_name->rfind(':') + 1),
                                  serve_options = options.serve]() mutable {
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
      finished->store(true, std::memory_order_release);
    };
    try {
      std::thread t = options.spawn ? options.spawn(std::move(body)) : std::thread(std::move(body));
      list.push_back(Listed{std::move(t), std::move(finished)});
    } catch (const std::system_error& e) {
      ::close(fd);
      log_line("接続スレッドを起動できない: " + std::string(e.what()));
    }
    report();
  }

  closing->store(true, std::memory_order_release);
  for (auto& c : list) c.thread.join();
  list.clear();
  report();
}

}  // namespace mirel::daemon::server
