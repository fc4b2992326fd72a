// The mapping guard: a shared-memory object cut short under a watched
// mapping faults harmlessly; a fault anywhere else keeps its usual end.
// Every case runs in a forked child, so a guard that fails ends the child
// and not the test program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "shm_guard/shm_guard.hpp"

namespace mirel::platform {
namespace {

constexpr std::size_t kGuardTestBytes = 4096;

// A shared-memory object of one page, mapped, and a way to cut it to 0.
class CutSegment {
 public:
  CutSegment() : name_("/mirel-test-guard-" + std::to_string(::getpid()) + "-" + std::to_string(serial_++)) {
    fd_ = ::shm_open(name_.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd_ >= 0 && ::ftruncate(fd_, kGuardTestBytes) == 0) {
      void* p = ::mmap(nullptr, kGuardTestBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
      if (p != MAP_FAILED) bytes_ = static_cast<volatile unsigned char*>(p);
    }
    ::shm_unlink(name_.c_str());  // the descriptor keeps it
  }
  ~CutSegment() {
    if (bytes_ != nullptr) ::munmap(const_cast<unsigned char*>(bytes_), kGuardTestBytes);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return bytes_ != nullptr; }
  volatile unsigned char* bytes() const { return bytes_; }
  void* base() const { return const_cast<unsigned char*>(bytes_); }
  bool cut() const { return ::ftruncate(fd_, 0) == 0; }

 private:
  static inline int serial_ = 0;
  std::string name_;
  int fd_ = -1;
  volatile unsigned char* bytes_ = nullptr;
};

// Runs `body` in a child; its wait status.
template <class Body>
int in_child(Body body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return status;
}

TEST(ShmGuard, ReadsAndWritesOfACutSegmentLandOnZeroPages) {
  const int status = in_child([] {
    CutSegment reader, writer, bystander;
    if (!reader.ok() || !writer.ok() || !bystander.ok()) return 10;
    const int r = shm_guard::watch(reader.base(), kGuardTestBytes);
    const int w = shm_guard::watch(writer.base(), kGuardTestBytes);
    const int b = shm_guard::watch(bystander.base(), kGuardTestBytes);
    if (r < 0 || w < 0 || b < 0 || r == w) return 11;
    reader.bytes()[8] = 7;
    writer.bytes()[8] = 7;
    if (!reader.cut() || !writer.cut()) return 12;
    // A read past the object's end: repaired, it reads zero.
    if (reader.bytes()[100] != 0) return 13;
    if (!shm_guard::faulted(r) || shm_guard::faulted(w) || shm_guard::faulted(b)) return 14;
    // A write: it lands on the private page and stays readable.
    writer.bytes()[200] = 5;
    if (writer.bytes()[200] != 5 || writer.bytes()[8] != 0) return 15;
    if (!shm_guard::faulted(w) || shm_guard::faulted(b)) return 16;
    // The mapping that was not cut still is the object.
    bystander.bytes()[0] = 3;
    if (bystander.bytes()[0] != 3 || shm_guard::faulted(b)) return 17;
    shm_guard::forget(r);
    shm_guard::forget(w);
    shm_guard::forget(b);
    // A freed slot is found again, and starts clean.
    const int again = shm_guard::watch(reader.base(), kGuardTestBytes);
    if (again < 0 || shm_guard::faulted(again)) return 18;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ShmGuard, AFaultOutsideTheWatchedMappingsStillEndsTheProcess) {
  const int status = in_child([] {
    CutSegment watched, other;
    if (!watched.ok() || !other.ok()) return 10;
    if (shm_guard::watch(watched.base(), kGuardTestBytes) < 0) return 11;
    if (!other.cut()) return 12;
    (void)other.bytes()[0];  // not ours: must not be repaired
    return 0;
  });
  ASSERT_NE(status, -1);
#ifdef MIREL_SANITIZE_BUILD
  // The sanitizer's own handler comes first in the chain and ends it its way.
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#else
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGBUS);
#endif
}

std::atomic<int> g_guard_test_previous_calls{0};

void guard_test_previous(int, siginfo_t*, void*) {
  g_guard_test_previous_calls.fetch_add(1);
  ::_exit(42);  // returning would fault again
}

TEST(ShmGuard, FaultsNotOursGoToTheHandlerThatWasThereBefore) {
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGBUS, nullptr, &now), 0);
  if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL)
    GTEST_SKIP() << "a SIGBUS handler is already installed in this process";
  const int status = in_child([] {
    struct sigaction prev {};
    prev.sa_sigaction = guard_test_previous;
    prev.sa_flags = SA_SIGINFO;
    sigemptyset(&prev.sa_mask);
    if (::sigaction(SIGBUS, &prev, nullptr) != 0) return 10;
    CutSegment watched, other;
    if (!watched.ok() || !other.ok()) return 11;
    const int slot = shm_guard::watch(watched.base(), kGuardTestBytes);
    if (slot < 0) return 12;
    // Ours: repaired without the previous handler.
    if (!watched.cut() || watched.bytes()[0] != 0 || g_guard_test_previous_calls.load() != 0) return 13;
    if (!other.cut()) return 14;
    (void)other.bytes()[0];
    return 15;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

}  // namespace
}  // namespace mirel::platform
