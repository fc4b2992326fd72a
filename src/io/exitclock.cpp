#include "io/exitclock.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "clock/mach_time.hpp"

namespace mirel::io {
namespace {

template <class T>
std::atomic_ref<T> at(T& field) noexcept {
  return std::atomic_ref<T>(field);
}

std::string call_failed(const char* call, int err) {
  return std::string(call) + " が失敗した（errno " + std::to_string(err) + "）";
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

void detach_exit_clock_now() noexcept {
  g_detaching.fetch_add(1);
  if (ExitClockHeader* hdr = g_held.load()) {
    const pid_t pid = ::getpid();
    if (at(hdr->daemon_pid).load(std::memory_order_relaxed) == static_cast<std::uint32_t>(pid < 0 ? 0 : pid))
      at(hdr->daemon_attached).store(0u, std::memory_order_release);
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

  auto* hdr = static_cast<ExitClockHeader*>(p);
  const std::uint32_t magic = at(hdr->magic).load(std::memory_order_acquire);
  const std::uint32_t version = at(hdr->version).load(std::memory_order_relaxed);
  const std::uint32_t size = at(hdr->header_size).load(std::memory_order_relaxed);
  if (magic != kExitClockMagic || version != kExitClockVersion || size != kExitClockHeaderBytes) {
    ::munmap(p, kExitClockSegmentBytes);
    return Err("共有メモリの版図が違う（magic=" + std::to_string(magic) + " version=" + std::to_string(version) +
               " header=" + std::to_string(size) + "）。古いものが残っている可能性がある（再起動まで消えない）");
  }
  const pid_t pid = ::getpid();
  at(hdr->daemon_pid).store(pid < 0 ? 0u : static_cast<std::uint32_t>(pid), std::memory_order_relaxed);
  at(hdr->daemon_attached).store(1u, std::memory_order_release);
  hold(hdr);
  return ExitClock(hdr);
}

ExitClock::ExitClock(ExitClock&& other) noexcept
    : hdr_(std::exchange(other.hdr_, nullptr)), count_(std::exchange(other.count_, 0)) {}

ExitClock& ExitClock::operator=(ExitClock&& other) noexcept {
  if (this != &other) {
    close();
    hdr_ = std::exchange(other.hdr_, nullptr);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

ExitClock::~ExitClock() { close(); }

void ExitClock::close() noexcept {
  if (hdr_ == nullptr) return;
  at(hdr_->daemon_attached).store(0u, std::memory_order_release);
  let_go(hdr_);
  ::munmap(hdr_, kExitClockSegmentBytes);
  hdr_ = nullptr;
}

void ExitClock::stamp(std::uint32_t exit_rate) noexcept {
  if (hdr_ == nullptr) return;
  at(hdr_->exit_rate).store(exit_rate, std::memory_order_relaxed);
  at(hdr_->epoch).fetch_add(1u, std::memory_order_release);
}

void ExitClock::publish(std::uint64_t exit_frames) noexcept { publish_at(exit_frames, mach_absolute_time()); }

void ExitClock::publish_at(std::uint64_t exit_frames, std::uint64_t host_time) noexcept {
  if (hdr_ == nullptr) return;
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
