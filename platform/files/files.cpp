/*
 * Forwards to fcntl's F_FULLFSYNC where defined, otherwise fails with ENOTSUP.
 */
#include "files/files.hpp"

#include <fcntl.h>

#include <cerrno>

namespace mirel::platform::files {

int full_fsync(int fd) {
#ifdef F_FULLFSYNC
  return ::fcntl(fd, F_FULLFSYNC);
#else
  (void)fd;
  errno = ENOTSUP;
  return -1;
#endif
}

}  // namespace mirel::platform::files
