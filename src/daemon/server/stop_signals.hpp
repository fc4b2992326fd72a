// SIGINT (Ctrl-C in a terminal), SIGTERM (service managers, logging out) and
// SIGHUP (the terminal the daemon runs in closed; not when the daemon was
// started with it ignored, as under nohup): how the daemon is told to stop
// from outside. No code of ours runs in a signal handler: the signals
// are blocked in every thread and taken by one thread of its own with
// sigwait. Once the daemon can stop in order, the first one asks for the same
// stop as "daemon.shutdown"; a second one ends the process at once with the
// signal's own action, as a signal does before then. A stop that began
// without a signal ("daemon.shutdown", the host app gone) keeps its outcome:
// a signal then only hurries it. Whatever began it, a stop that has not ended
// within the grace time ends the process at once.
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

// Ends the process at once as a stop that ran out of time: by `signal`'s
// own action, or with status 0 for a stop that no signal began (0).
[[noreturn]] void end_at_once(int signal);

// "SIGINT", "SIGTERM", "SIGHUP", else "signal {n}".
std::string signal_name(int signal);

class StopSignals {
 public:
  struct Options {
    std::chrono::milliseconds grace = kStopGrace;
    // Ends the process (signal 0: a stop that no signal began); tests
    // record instead.
    std::function<void(int signal)> end_now = end_at_once;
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
  // return at once) and starts the grace time. `stop` answers whether this
  // signal began the stop; false when one had begun without a signal
  // already, which the signal then only hurries.
  void arm(std::function<bool(int signal)> stop);
  // The daemon has begun to stop without a signal: the grace time starts
  // (unless a signal started it), and a signal from now on only hurries.
  void begin();
  // What becomes of one signal taken.
  void take(int signal);
  // The signal that began the orderly stop; 0 while none has.
  int received() const;
  // A signal came while a stop that it did not begin was under way: what
  // the stop still waits for is no longer worth waiting for.
  bool hurried() const;

 private:
  struct State;
  // Shared with the signal thread and the grace time's thread.
  static void take_signal(const std::shared_ptr<State>& st, int signal);
  // Ends the process after the grace time unless the owner is gone first.
  static void start_grace(const std::shared_ptr<State>& st);
  std::shared_ptr<State> state_;
};

}  // namespace mirel::daemon::server
