/*
 * Checks that full_fsync succeeds where the system defines F_FULLFSYNC and otherwise fails with -1
 * and errno ENOTSUP, using a fresh temporary file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "files/files.hpp"

namespace mirel::platform::files {
namespace {

TEST(FullSync, RefusedWhereTheSystemHasNoSuchControl) {
  char name[] = "/tmp/mirel-files-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  // Cleared first so a stale ENOTSUP cannot satisfy the check below.
  errno = 0;
  const int r = full_fsync(fd);
#ifdef F_FULLFSYNC
  EXPECT_EQ(r, 0);
#else
  EXPECT_EQ(r, -1);
  EXPECT_EQ(errno, ENOTSUP);
#endif
  ::close(fd);
  ::unlink(name);
}

}  // namespace
}  // namespace mirel::platform::files
