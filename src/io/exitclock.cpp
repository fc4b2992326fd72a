#include "io/exitclock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <utility>

#include "clock/mach_time.hpp"
#include "shm_guard/shm_guard.hpp"

namespace mirel::io {
namespace {

namespace shm_guard = platform::shm_guard;

template <class T>
std::atomic_ref<T> at(T& field) noexcept {
  return std::atomic_ref<T>(field);
}

std::string call_failed(const char* call, int err) {
  return std::string(call) + " が失敗した（errno " + std::to_string(err) + "）";
}

std::uint32_t own_pid() noexcept {
  const pid_t pid = ::getpid();
  return pid < 0 ? 0u : static_cast<std::uint32_t>(pid);
}

// Daemon pid (offset 64) and attached (68) read as one little-endian word:
// pid in the low half, attached in the high half.
static_assert(std::endian::native == std::endian::little);
static_assert(offsetof(ExitClockHeader, daemon_pid) % 8 == 0 &&
              offsetof(ExitClockHeader, daemon_attached) == offsetof(ExitClockHeader, daemon_pid) + 4);

std::atomic_ref<std::uint64_t> holder_word(ExitClockHeader* hdr) noexcept {
  auto* bytes = reinterpret_cast<unsigned char*>(hdr) + offsetof(ExitClockHeader, daemon_pid);
  return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(bytes));
}

constexpr std::uint64_t holder_value(std::uint32_t pid, std::uint32_t attached) noexcept {
  return static_cast<std::uint64_t>(attached) << 32 | pid;
}

// A process exists (EPERM: it exists but belongs to another user).
bool process_alive(std::uint32_t pid) noexcept {
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The header a forced end marks detached. A close takes it out of here and
// waits until no such store is under way before it unmaps.
std::atomic<ExitClockHeader*> g_held{nullptr};
std::atomic<int> g_detaching{0};

void hold(ExitClockHeader* hdr) noexcept { g_held.store(hdr); }

void let_go(ExitClockHeader* hdr) noexcept {
  ExitClockHeader* expected = hdr;
  g_held.compare_exchange_strong(expected, nullptr);
  while (g_detaching.load() != 0) {
  }
}

}  // namespace

std::string exit_clock_held_by(std::uint32_t pid) {
  return "別のデーモン（pid " + std::to_string(pid) +
         "）が出口クロックを書いている。出口クロックは書かずに再生し、次にセッションを開くときにもう一度試す";
}

std::string exit_clock_claim_lost(std::uint32_t pid, std::uint32_t attached) {
  return "共有メモリの持ち主の印（pid " + std::to_string(pid) + " / attached " + std::to_string(attached) +
         "）がこのデーモンのものでなくなった。出口クロックは書かずに再生し、次にセッションを開くときにもう一度試す";
}

void detach_exit_clock_now() noexcept {
  g_detaching.fetch_add(1);
  if (ExitClockHeader* hdr = g_held.load()) {
    // Only this daemon's own claim is released.
    const std::uint32_t me = own_pid();
    std::uint64_t mine = holder_value(me, 1);
    (void)holder_word(hdr).compare_exchange_strong(mine, holder_value(me, 0), std::memory_order_acq_rel,
                                                   std::memory_order_relaxed);
  }
  g_detaching.fetch_sub(1);
}

bool exit_gets_clock(std::string_view exit_device_name) noexcept {
  return exit_device_name.find("Orvek Mirel") == std::string_view::npos;
}

Result<ExitClock, std::string> ExitClock::open(std::string_view name) {
  const std::string path(name);
  const int fd = ::shm_open(path.c_str(), O_RDWR, 0666);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return Err(std::string(kExitClockMissing));
    return Err(call_failed("shm_open", err));
  }
  // A segment shorter than its layout is one the driver has not finished
  // making (or a leftover cut short): mapping it would fault on first touch.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kExitClockSegmentBytes)) {
    ::close(fd);
    return Err(std::string(kExitClockMissing));
  }
  void* p = ::mmap(nullptr, kExitClockSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int map_err = errno;
  ::close(fd);
  if (p == MAP_FAILED) return Err(call_failed("mmap", map_err));
  // Watched before the first touch: the segment may be cut short at any
  // moment from now on, even between the size check and the header read.
  const int guard = shm_guard::watch(p, kExitClockSegmentBytes);
  if (guard < 0) {
    ::munmap(p, kExitClockSegmentBytes);
    return Err(std::string(kExitClockUnguarded));
  }
  auto unmap = [&] {
    shm_guard::forget(guard);
    ::munmap(p, kExitClockSegmentBytes);
  };

  auto* hdr = static_cast<ExitClockHeader*>(p);
  const std::uint32_t magic = at(hdr->magic).load(std::memory_order_acquire);
  const std::uint32_t version = at(hdr->version).load(std::memory_order_relaxed);
  const std::uint32_t size = at(hdr->header_size).load(std::memory_order_relaxed);
  if (shm_guard::faulted(guard)) {
    unmap();
    return Err(std::string(kExitClockTruncated));
  }
  if (magic != kExitClockMagic || version != kExitClockVersion || size != kExitClockHeaderBytes) {
    unmap();
    return Err("共有メモリの版図が違う（magic=" + std::to_string(magic) + " version=" + std::to_string(version) +
               " header=" + std::to_string(size) + "）。古いものが残っている可能性がある（再起動まで消えない）");
  }

  // Claim the segment: (pid, attached) as one word, so that two daemons
  // attaching at once cannot both win, and a holder that has died is
  // replaced in the same step that checks it.
  const std::uint32_t me = own_pid();
  std::atomic_ref<std::uint64_t> holder = holder_word(hdr);
  std::uint64_t seen = holder.load(std::memory_order_acquire);
  for (;;) {
    if (shm_guard::faulted(guard)) {
      unmap();
      return Err(std::string(kExitClockTruncated));
    }
    const std::uint32_t pid = static_cast<std::uint32_t>(seen);
    const std::uint32_t attached = static_cast<std::uint32_t>(seen >> 32);
    if (attached == 1 && pid != me && pid != 0 && process_alive(pid)) {
      unmap();
      return Err(exit_clock_held_by(pid));
    }
    if (holder.compare_exchange_weak(seen, holder_value(me, 1), std::memory_order_acq_rel,
                                     std::memory_order_acquire))
      break;
  }
  if (shm_guard::faulted(guard)) {
    unmap();
    return Err(std::string(kExitClockTruncated));
  }
  hold(hdr);
  return ExitClock(hdr, guard, me);
}

ExitClock::ExitClock(ExitClock&& other) noexcept
    : hdr_(std::exchange(other.hdr_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      guard_(std::exchange(other.guard_, -1)),
      pid_(other.pid_),
      withdrawn_(other.withdrawn_.exchange(false)) {}

ExitClock& ExitClock::operator=(ExitClock&& other) noexcept {
  if (this != &other) {
    close();
    hdr_ = std::exchange(other.hdr_, nullptr);
    count_ = std::exchange(other.count_, 0);
    guard_ = std::exchange(other.guard_, -1);
    pid_ = other.pid_;
    withdrawn_.store(other.withdrawn_.exchange(false));
  }
  return *this;
}

ExitClock::~ExitClock() { close(); }

bool ExitClock::lost() const noexcept { return shm_guard::faulted(guard_); }

ExitClock::Holder ExitClock::holder() const noexcept {
  if (hdr_ == nullptr) return {0, 0};
  const std::uint64_t w = holder_word(hdr_).load(std::memory_order_acquire);
  return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(w >> 32)};
}

bool ExitClock::holds_claim() const noexcept {
  if (hdr_ == nullptr) return false;
  const bool mine = holder_word(hdr_).load(std::memory_order_acquire) == holder_value(pid_, 1);
  // A fault during the read left zero pages, which say nothing of the claim.
  return mine && !lost();
}

void ExitClock::detach() noexcept {
  // Zero pages are no longer the segment: there is nothing to release.
  if (hdr_ == nullptr || lost()) return;
  const std::uint32_t me = own_pid();
  std::uint64_t mine = holder_value(me, 1);
  (void)holder_word(hdr_).compare_exchange_strong(mine, holder_value(me, 0), std::memory_order_acq_rel,
                                                  std::memory_order_relaxed);
}

void ExitClock::close() noexcept {
  if (hdr_ == nullptr) return;
  detach();
  let_go(hdr_);
  shm_guard::forget(guard_);
  ::munmap(hdr_, kExitClockSegmentBytes);
  hdr_ = nullptr;
  guard_ = -1;
}

void ExitClock::stamp(std::uint32_t exit_rate) noexcept {
  if (hdr_ == nullptr) return;
  at(hdr_->exit_rate).store(exit_rate, std::memory_order_relaxed);
  at(hdr_->epoch).fetch_add(1u, std::memory_order_release);
}

void ExitClock::publish(std::uint64_t exit_frames) noexcept { publish_at(exit_frames, mach_absolute_time()); }

void ExitClock::publish_at(std::uint64_t exit_frames, std::uint64_t host_time) noexcept {
  if (hdr_ == nullptr || withdrawn_.load(std::memory_order_relaxed)) return;
  // Another daemon may have claimed a segment that was wiped under us, and
  // writes it now: two writers would break the sequence. One load per
  // publication keeps us out from the moment the claim is gone; the
  // supervisor then withdraws this writer and says why.
  if (holder_word(hdr_).load(std::memory_order_acquire) != holder_value(pid_, 1)) return;
  const std::uint64_t n = count_ + 1;
  at(hdr_->sequence).store(2 * n - 1, std::memory_order_release);
  // The odd sequence must be visible before either field changes, or a
  // reader on a weakly ordered machine could pair a new frame count with
  // the old host time under an unchanged even sequence.
  std::atomic_thread_fence(std::memory_order_release);
  at(hdr_->exit_frames).store(exit_frames, std::memory_order_relaxed);
  at(hdr_->host_time).store(host_time, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  at(hdr_->sequence).store(2 * n, std::memory_order_release);
  count_ = n;
}

}  // namespace mirel::io
