/*
 * Repairs SIGBUS faults inside registered address ranges by mapping private zero pages over the
 * whole range and recording the fault; every other SIGBUS goes to the handler installed before, or
 * takes the default action. watch installs the handler once, claims a free slot by
 * compare-exchange, writes base and length, then marks the slot live. The handler looks only at
 * live slots, faulted reads the flag it set, and forget frees the slot. A slot moves Free,
 * Filling, Live and back to Free, which lets the handler run at any moment without a lock.
 */
#include "shm_guard/shm_guard.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

namespace mirel::platform::shm_guard {
namespace {

// Filling keeps a claimed slot hidden from the handler until its base and length are written; only
// Live slots are matched.
enum SlotState : int { kFree = 0, kFilling = 1, kLive = 2 };

struct Slot {
  std::atomic<int> state{kFree};
  std::atomic<std::uintptr_t> base{0};
  std::atomic<std::size_t> bytes{0};  // whole pages
  std::atomic<bool> faulted{false};
};

// Fixed storage, so the handler never allocates or takes a lock to find a range.
Slot g_slots[kSlots];
// Atomics read inside a signal handler must be lock-free, so the build stops if any of these is
// not.
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

// The handler that was in place before ours; written once, before ours is
// installed, and only read afterwards.
struct sigaction g_previous {};

// A failed install stays failed, so later watch calls return -1 without trying again.
enum InstallState : int { kNotInstalled = 0, kInstalling = 1, kInstalled = 2, kInstallFailed = 3 };
std::atomic<int> g_install{kNotInstalled};
// Used until install reads the real page size.
std::size_t g_page = 4096;

// Restores the default disposition and raises again, so the process ends by SIGBUS as if no
// handler had been installed.
void take_default_action() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGBUS, &dfl, nullptr);
  // Blocked while this handler runs; delivered, with the default action, as
  // soon as it returns.
  raise(SIGBUS);
}

// Only async-signal-safe work: atomic loads and stores, mmap, sigaction,
// raise.
void on_sigbus(int sig, siginfo_t* info, void* context) {
  // mmap and sigaction in the handler can change errno, so it is restored on each return path for
  // the interrupted code.
  const int saved_errno = errno;
  // A fault of our own access has a positive code; a signal sent by a
  // process (kill, sigqueue) is never repaired here.
  if (info != nullptr && info->si_code > 0) {
    const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Slot& s : g_slots) {
      if (s.state.load(std::memory_order_acquire) != kLive) continue;
      const std::uintptr_t base = s.base.load(std::memory_order_relaxed);
      const std::size_t bytes = s.bytes.load(std::memory_order_relaxed);
      // Testing addr - base after addr < base never computes an end address, so a range near the
      // top of memory cannot overflow.
      if (addr < base || addr - base >= bytes) continue;
      // MAP_FIXED replaces the whole watched range at the same address, so the interrupted access
      // is retried on zero pages and succeeds.
      void* p = mmap(reinterpret_cast<void*>(base), bytes, PROT_READ | PROT_WRITE,
                     MAP_FIXED | MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
      // If the replacement cannot be mapped, the fault falls through to the earlier handler or the
      // default action.
      if (p == MAP_FAILED) break;
      s.faulted.store(true, std::memory_order_release);
      errno = saved_errno;
      return;
    }
  }
  // Calls the earlier handler in the form it was installed with; an earlier default, ignored or
  // null handler leads to the default action.
  if ((g_previous.sa_flags & SA_SIGINFO) != 0) {
    if (g_previous.sa_sigaction != nullptr) {
      g_previous.sa_sigaction(sig, info, context);
      errno = saved_errno;
      return;
    }
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN &&
             g_previous.sa_handler != nullptr) {
    g_previous.sa_handler(sig);
    errno = saved_errno;
    return;
  }
  take_default_action();
  errno = saved_errno;
}

// Exactly one caller wins the exchange from NotInstalled and does the work; the others yield in a
// loop until it publishes Installed or InstallFailed.
bool install() noexcept {
  int st = g_install.load(std::memory_order_acquire);
  if (st == kNotInstalled && g_install.compare_exchange_strong(st, kInstalling, std::memory_order_acq_rel)) {
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0) g_page = static_cast<std::size_t>(page);
    struct sigaction sa {};
    sa.sa_sigaction = on_sigbus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    const bool ok = sigaction(SIGBUS, &sa, &g_previous) == 0;
    g_install.store(ok ? kInstalled : kInstallFailed, std::memory_order_release);
    return ok;
  }
  while ((st = g_install.load(std::memory_order_acquire)) == kInstalling) std::this_thread::yield();
  return st == kInstalled;
}

}  // namespace

// Rounds the length up to whole pages, because the repair maps whole pages: 5000 bytes with
// 4096-byte pages becomes 8192. A null base or zero length returns -1.
int watch(void* base, std::size_t bytes) noexcept {
  if (base == nullptr || bytes == 0 || !install()) return -1;
  const std::size_t pages = (bytes + g_page - 1) / g_page * g_page;
  for (int i = 0; i < kSlots; ++i) {
    Slot& s = g_slots[i];
    int expected = kFree;
    if (!s.state.compare_exchange_strong(expected, kFilling, std::memory_order_acq_rel)) continue;
    s.base.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_relaxed);
    s.bytes.store(pages, std::memory_order_relaxed);
    s.faulted.store(false, std::memory_order_relaxed);
    // The release store publishes base and bytes to the handler's acquire load of state.
    s.state.store(kLive, std::memory_order_release);
    return i;
  }
  return -1;
}

bool faulted(int slot) noexcept {
  if (slot < 0 || slot >= kSlots) return false;
  return g_slots[slot].faulted.load(std::memory_order_acquire);
}

// Only marks the slot free; a fault flag left behind is cleared by the next watch that takes the
// slot.
void forget(int slot) noexcept {
  if (slot < 0 || slot >= kSlots) return;
  g_slots[slot].state.store(kFree, std::memory_order_release);
}

}  // namespace mirel::platform::shm_guard
