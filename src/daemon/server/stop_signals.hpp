// SIGINT (Ctrl-C in a terminal) and SIGTERM (service managers, logging out):
// how the daemon is told to stop from outside. No code of ours runs in a
// signal handler: both signals are blocked in every thread and taken by one
// thread of its own with sigwait. Once the daemon can stop in order, the
// first one asks for the same stop as "daemon.shutdown"; a second one, or a
// stop that has not ended within the grace time, ends the process at once
// with the signal's own action, as a signal does before then.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace mirel::daemon::server {

inline constexpr std::string_view kSignalThreadName = "mirel-daemon-signals";
// How long an orderly stop may take before a signal ends the process anyway.
inline constexpr std::chrono::milliseconds kStopGrace{5000};

// Ends the process with the default action of `signal` (for SIGINT and
// SIGTERM: killed by that signal, as seen by whoever waits for it). Safe on
// any thread and while other threads hold locks: it flushes nothing.
[[noreturn]] void end_by_signal(int signal);

// "SIGINT", "SIGTERM", else "signal {n}".
std::string signal_name(int signal);

class StopSignals {
 public:
  struct Options {
    std::chrono::milliseconds grace = kStopGrace;
    // Ends the process; tests record instead.
    std::function<void(int signal)> end_now = end_by_signal;
    // Whether a thread takes the signals from the system. It blocks them in
    // the calling thread first, so that every thread started afterwards
    // inherits the mask: make it before any other thread exists.
    bool listen = true;
  };

  explicit StopSignals(Options options);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // From now on the first signal calls `stop` (on the signal thread; it must
  // return at once) and starts the grace time.
  void arm(std::function<void(int signal)> stop);
  // What becomes of one signal taken.
  void take(int signal);
  // The signal that asked for the orderly stop; 0 while none has.
  int received() const;

 private:
  struct State;
  // Shared with the signal thread and the grace time's thread.
  static void take_signal(const std::shared_ptr<State>& st, int signal);
  std::shared_ptr<State> state_;
};

}  // namespace mirel::daemon::server
