/*
 * Implements the clock seam as one process-wide Core behind a single mutex. Each sleep or park
 * puts a stack-held Waiter on a shared list. Time then moves by real clock reads (realtime), by
 * advance_to (manual), or by maybe_jump once no participant runs (freewheel). wait lowers the
 * running count, wake raises it again, and advance_to and wait_settled block on settle_cv until it
 * reaches zero. Host ticks are seam nanoseconds scaled by the fixed timebase.
 */
#include "clock/clock.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "clock/mach_time.hpp"

namespace mirel::platform::clock {

namespace {

// 24 MHz host ticks: a timebase other than 1:1, so code that forgets to
// convert shows it.
constexpr Timebase kTimebase{125, 3};

// Nanoseconds since the clock's epoch as one signed value.
std::int64_t read_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Lives on the stack of the thread inside wait and is on the waiters list exactly while not woken,
// so every exit from wait must have removed it first.
struct Waiter {
  std::int64_t deadline;
  bool participant;
  bool woken;
  Parker* parker;
};

// Count of attached Participants on this thread; a wait counts as a participant's only while it is
// above zero.
thread_local int t_attached = 0;

}  // namespace

struct Core {
  std::mutex mu;
  std::condition_variable cv;         // waiters
  std::condition_variable settle_cv;  // advance / wait_settled
  std::atomic<Mode> mode{Mode::realtime};
  std::atomic<std::int64_t> vnow{kVirtualStartNs};
  int participants = 0;
  int running = 0;  // participants not waiting on the seam
  std::vector<Waiter*> waiters;

  static Core& get() {
    static Core c;
    return c;
  }

  // Caller holds mu. A woken participant counts as running again, so time cannot move on until it
  // waits again.
  void wake(Waiter* w) {
    w->woken = true;
    if (w->participant) ++running;
    waiters.erase(std::find(waiters.begin(), waiters.end(), w));
  }

  std::int64_t earliest() const {
    std::int64_t d = kForever;
    for (const Waiter* w : waiters) d = std::min(d, w->deadline);
    return d;
  }

  void wake_due() {
    const std::int64_t now = vnow.load(std::memory_order_relaxed);
    // i is not advanced after a wake because erase shifts the next waiter into slot i.
    for (std::size_t i = 0; i < waiters.size();) {
      if (waiters[i]->deadline <= now) wake(waiters[i]);
      else ++i;
    }
    cv.notify_all();
  }

  void participant_idle() {
    --running;
    if (running == 0) settle_cv.notify_all();
  }

  // Freewheel: once no participant is running, jump to the earliest deadline.
  void maybe_jump() {
    if (mode.load(std::memory_order_relaxed) != Mode::freewheel || running != 0) return;
    const std::int64_t d = earliest();
    if (d == kForever) return;
    // vnow only moves forward; a deadline already past just triggers the wake.
    if (d > vnow.load(std::memory_order_relaxed)) vnow.store(d, std::memory_order_release);
    wake_due();
  }

  bool wait(std::int64_t deadline, Parker* p) {
    std::unique_lock lk(mu);
    // A token left by an earlier unpark is consumed without registering or waiting.
    if (p != nullptr && p->token_) {
      p->token_ = false;
      return true;
    }
    Waiter w{deadline, t_attached > 0, false, p};
    if (mode.load(std::memory_order_relaxed) == Mode::realtime) {
      // A deadline already reached returns before registering, so running is untouched.
      if (deadline <= read_clock(CLOCK_MONOTONIC_RAW)) return false;
      waiters.push_back(&w);
      if (w.participant) participant_idle();
      while (!w.woken) {
        if (deadline == kForever) {
          cv.wait(lk);
          continue;
        }
        const std::int64_t now = read_clock(CLOCK_MONOTONIC_RAW);
        if (now >= deadline) break;
        cv.wait_for(lk, std::chrono::nanoseconds(deadline - now));
      }
      // Timed out with no wake, so the waiter removes itself and restores running as wake would
      // have.
      if (!w.woken) {
        waiters.erase(std::find(waiters.begin(), waiters.end(), &w));
        if (w.participant) ++running;
      }
    } else {
      // Virtual modes wait without a timeout: only maybe_jump, advance_to, unpark or set_mode end
      // this wait.
      if (deadline <= vnow.load(std::memory_order_relaxed)) return false;
      waiters.push_back(&w);
      if (w.participant) participant_idle();
      // Needed when this was the last running participant in freewheel; otherwise nothing would
      // move time.
      maybe_jump();
      while (!w.woken) cv.wait(lk);
    }
    // A token present after the wake means unpark caused it; a deadline or a mode change returns
    // false.
    if (p != nullptr && p->token_) {
      p->token_ = false;
      return true;
    }
    return false;
  }
};

Mode mode() { return Core::get().mode.load(std::memory_order_acquire); }

void set_mode(Mode m, std::int64_t start_ns) {
  Core& c = Core::get();
  std::lock_guard lk(c.mu);
  c.mode.store(m, std::memory_order_release);
  if (m != Mode::realtime) c.vnow.store(start_ns, std::memory_order_release);
  while (!c.waiters.empty()) c.wake(c.waiters.front());
  c.cv.notify_all();
  c.settle_cv.notify_all();
}

std::int64_t now_ns() {
  Core& c = Core::get();
  if (c.mode.load(std::memory_order_acquire) == Mode::realtime) return read_clock(CLOCK_MONOTONIC_RAW);
  return c.vnow.load(std::memory_order_acquire);
}

void sleep_until_ns(std::int64_t deadline_ns) { Core::get().wait(deadline_ns, nullptr); }

void sleep_for(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  const std::int64_t now = now_ns();
  // Clamps instead of overflowing: with now = kForever - 5 and d = 10 ns the sleep never ends.
  sleep_until_ns(d.count() > kForever - now ? kForever : now + d.count());
}

bool advance_to(std::int64_t target_ns, std::chrono::milliseconds settle_timeout) {
  Core& c = Core::get();
  std::unique_lock lk(c.mu);
  if (c.mode.load(std::memory_order_relaxed) != Mode::manual) return false;
  // One real-time budget covers every settle wait in the loop, not each step.
  const auto real_deadline = std::chrono::steady_clock::now() + settle_timeout;
  for (;;) {
    if (!c.settle_cv.wait_until(lk, real_deadline, [&] { return c.running == 0; })) return false;
    const std::int64_t d = c.earliest();
    // Steps through each deadline up to target, settling after each. From vnow 0 with deadlines at
    // 1 and 2 and target 5, it wakes at 1, then at 2, then sets vnow to 5.
    if (d <= target_ns) {
      if (d > c.vnow.load(std::memory_order_relaxed)) c.vnow.store(d, std::memory_order_release);
      c.wake_due();
      continue;
    }
    if (target_ns > c.vnow.load(std::memory_order_relaxed)) c.vnow.store(target_ns, std::memory_order_release);
    return true;
  }
}

bool advance(std::chrono::nanoseconds d, std::chrono::milliseconds settle_timeout) {
  return advance_to(now_ns() + d.count(), settle_timeout);
}

bool wait_settled(std::chrono::milliseconds timeout) {
  Core& c = Core::get();
  std::unique_lock lk(c.mu);
  return c.settle_cv.wait_for(lk, timeout, [&] { return c.running == 0; });
}

std::int64_t next_deadline_ns() {
  Core& c = Core::get();
  std::lock_guard lk(c.mu);
  return c.earliest();
}

bool Parker::park_until_ns(std::int64_t deadline_ns) { return Core::get().wait(deadline_ns, this); }

bool Parker::park_for(std::chrono::nanoseconds d) {
  const std::int64_t now = now_ns();
  // Parking until now returns at once: true when a token is held, else false.
  if (d.count() <= 0) return park_until_ns(now);
  return park_until_ns(d.count() > kForever - now ? kForever : now + d.count());
}

bool Parker::park() { return park_until_ns(kForever); }

void Parker::unpark() {
  Core& c = Core::get();
  std::lock_guard lk(c.mu);
  // Set before the search, so an unpark that finds no waiter is kept for the next park, and a
  // found waiter sees it and returns true.
  token_ = true;
  for (Waiter* w : c.waiters) {
    if (w->parker == this) {
      c.wake(w);
      break;
    }
  }
  c.cv.notify_all();
}

Participant::Participant() {
  Core& c = Core::get();
  std::lock_guard lk(c.mu);
  ++c.participants;
  // Counts as running from creation, so time cannot move before the new thread first waits.
  ++c.running;
}

Participant::~Participant() {
  Core& c = Core::get();
  std::lock_guard lk(c.mu);
  --c.participants;
  // Leaving lowers running as a wait would; maybe_jump then lets freewheel move on if this was the
  // last running one.
  c.participant_idle();
  if (attached_) --t_attached;
  c.maybe_jump();
}

void Participant::attach() {
  if (attached_) return;
  attached_ = true;
  ++t_attached;
}

Timebase timebase() { return kTimebase; }

std::uint64_t ns_to_ticks(std::int64_t ns) {
  if (ns <= 0) return 0;
  // The 128-bit product avoids overflow; 1000 ns gives 1000 * 3 / 125 = 24 ticks, truncated.
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(ns) * kTimebase.denom / kTimebase.numer);
}

std::int64_t ticks_to_ns(std::uint64_t ticks) {
  return static_cast<std::int64_t>(static_cast<unsigned __int128>(ticks) * kTimebase.numer / kTimebase.denom);
}

std::uint64_t host_ticks() { return ns_to_ticks(now_ns()); }

std::int64_t raw_uptime_ns() { return read_clock(CLOCK_MONOTONIC_RAW); }

std::optional<std::int64_t> thread_cpu_ns() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return std::nullopt;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace mirel::platform::clock

std::uint64_t mach_absolute_time() { return mirel::platform::clock::host_ticks(); }

int mach_timebase_info(mach_timebase_info_data_t* info) {
  if (info == nullptr) return 4;  // an invalid-argument code; 0 is success
  const auto tb = mirel::platform::clock::timebase();
  info->numer = tb.numer;
  info->denom = tb.denom;
  return 0;
}
