// Time for the daemon, the driver and the simulated devices.
//
// Three kinds of clock live here:
//  - the raw monotonic uptime clock (`raw_uptime_ns`), always real, for
//    measuring how long real work takes (calibration, callback wall time);
//  - the thread CPU clock (`thread_cpu_ns`), always real;
//  - the clock seam (`now_ns`, `sleep_for`, `Parker`, host ticks): every
//    sleep, park-with-timeout and uptime read of code whose timing tests
//    want to control goes through it.
//
// The seam runs in one of three modes:
//  - realtime: the raw monotonic clock, real sleeps;
//  - manual: time moves only when `advance`/`advance_to` is called; each
//    step wakes the sleepers that fell due and waits until every registered
//    participant is waiting again (device threads run in lockstep);
//  - freewheel: as soon as every registered participant is waiting, time
//    jumps to the earliest deadline, so minutes of simulated time pass in
//    milliseconds.
//
// A participant is a thread whose work must finish before time may move on
// (simulated device threads, a supervisor). Threads that sleep on the seam
// without registering are woken on time but never hold time back.
// Change the mode only while no thread waits on the seam.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace mirel::platform::clock {

enum class Mode { realtime, manual, freewheel };

// Where virtual time starts when a virtual mode is entered (1000 s of uptime).
inline constexpr std::int64_t kVirtualStartNs = 1'000'000'000'000;
inline constexpr std::int64_t kForever = INT64_MAX;

Mode mode();
// Switches mode; a virtual mode restarts virtual time at start_ns. Every
// current waiter is woken (its sleep ends early).
void set_mode(Mode m, std::int64_t start_ns = kVirtualStartNs);

// Seam uptime in nanoseconds.
std::int64_t now_ns();
// Sleeps until the seam reaches deadline (or longer, never shorter).
void sleep_until_ns(std::int64_t deadline_ns);
void sleep_for(std::chrono::nanoseconds d);

// Manual mode: moves time to target (never backwards), stepping through
// every deadline on the way. Returns false when not in manual mode or when
// the participants did not settle within `settle_timeout` of real time.
bool advance_to(std::int64_t target_ns, std::chrono::milliseconds settle_timeout = std::chrono::seconds(5));
bool advance(std::chrono::nanoseconds d, std::chrono::milliseconds settle_timeout = std::chrono::seconds(5));
// Waits (real time) until every participant is waiting on the seam.
bool wait_settled(std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Earliest deadline among the current waiters (kForever when none).
std::int64_t next_deadline_ns();

// A park token with a time-out, for threads that sleep until woken or
// until a deadline. `unpark` before `park_*` makes the next park return at
// once (the token is kept, at most one).
class Parker {
 public:
  Parker() = default;
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;
  // True when woken by unpark, false on time-out (or a mode change).
  bool park_until_ns(std::int64_t deadline_ns);
  bool park_for(std::chrono::nanoseconds d);
  bool park();  // no time-out
  void unpark();

 private:
  friend struct Core;
  bool token_ = false;  // guarded by the seam's lock
};

// Registers a participant. Make it on the spawning thread (so time cannot
// move before the new thread runs) and call attach() first thing on the
// thread it stands for; destroying it unregisters.
class Participant {
 public:
  Participant();
  ~Participant();
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;
  void attach();

 private:
  bool attached_ = false;
};

// Host ticks (the platform's absolute time) and their timebase:
// nanoseconds = ticks * numer / denom. The ticks follow the seam.
struct Timebase {
  std::uint32_t numer;
  std::uint32_t denom;
};
Timebase timebase();
std::uint64_t host_ticks();
std::uint64_t ns_to_ticks(std::int64_t ns);
std::int64_t ticks_to_ns(std::uint64_t ticks);

// Always real.
std::int64_t raw_uptime_ns();
std::optional<std::int64_t> thread_cpu_ns();

// Test helper: sets a mode for a scope and goes back to realtime after.
class ScopedMode {
 public:
  explicit ScopedMode(Mode m, std::int64_t start_ns = kVirtualStartNs) { set_mode(m, start_ns); }
  ~ScopedMode() { set_mode(Mode::realtime); }
  ScopedMode(const ScopedMode&) = delete;
  ScopedMode& operator=(const ScopedMode&) = delete;
};

}  // namespace mirel::platform::clock
