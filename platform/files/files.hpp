// Stand-in for the file controls of the platform that Linux lacks. The one
// used here is the full-sync control, which asks the drive to write its own
// cache to the medium (a plain fsync there stops at the drive). Where the
// system defines F_FULLFSYNC the call goes to it; where it does not, the
// control is refused as unsupported, exactly as the platform refuses it on a
// file system without it, and the caller falls back to fsync.
#pragma once

namespace mirel::platform::files {

// fcntl(fd, F_FULLFSYNC): 0 when done, else -1 with errno set (ENOTSUP
// where the system has no such control).
int full_fsync(int fd);

}  // namespace mirel::platform::files
