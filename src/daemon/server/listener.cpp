/*
 * Opens an IPv4 TCP listening socket for the control server and reads back the port it ended up
 * on, turning each system failure into an error value that carries the system's reason.
 */
#include "daemon/server/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/server/text.hpp"

namespace mirel::daemon::server {

Result<int, DaemonError> bind_listener(const std::string& ipv4, std::uint16_t port) {
  const std::string addr = ipv4 + ":" + std::to_string(port);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // inet_pton gives 0 for text that is not a dotted quad and sets no errno then, so this failure
  // is reported as EINVAL.
  if (::inet_pton(AF_INET, ipv4.c_str(), &a.sin_addr) != 1)
    return Err(DaemonError::bind(addr, os_error_text(EINVAL)));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(DaemonError::bind(addr, os_error_text(errno)));
  // Once the socket exists, every later failure closes it first, so a failed bind leaves no
  // descriptor open.
  const auto fail = [&](int err) {
    ::close(fd);
    return Err(DaemonError::bind(addr, os_error_text(err)));
  };
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(errno);
  if (::listen(fd, 128) != 0) return fail(errno);
  // The current flags are read and O_NONBLOCK is added to them, so no other flag is overwritten.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return fail(errno);
  return fd;
}

Result<std::uint16_t, std::string> local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // After binding port 0, this is how the port the system chose is learned.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return Err(os_error_text(errno));
  return static_cast<std::uint16_t>(ntohs(a.sin_port));
}

}  // namespace mirel::daemon::server
