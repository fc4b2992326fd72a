#include "daemon/server/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "clock/clock.hpp"
#include "daemon/server/stderr_log.hpp"
#include "daemon/server/text.hpp"

namespace mirel::daemon::server {

namespace {

// A daemon started with SIGHUP ignored (under nohup, say) was asked to
// outlive its terminal: SIGHUP stays ignored. It is left out of the set
// rather than only left alone, because a signal that is blocked and taken
// by sigwait reaches it even while its action is to ignore it.
bool hangup_ignored() {
  struct sigaction now {};
  return ::sigaction(SIGHUP, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN;
}

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (!hangup_ignored()) sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

struct StopSignals::State {
  Options options;
  std::mutex m;                    // guards `stop`, `begun` and `closing`
  std::function<bool(int)> stop;   // set by `arm`
  bool begun = false;              // a stop is under way, its grace time running
  bool closing = false;            // the owner is gone: the grace time ends nothing
  std::atomic<int> received{0};
  std::atomic<bool> hurried{false};
  platform::clock::Parker parker;  // the grace time's wait; unparked when closing
};

void end_by_signal(int signal) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signal, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);  // not reached: the default action ends the process
}

void end_at_once(int signal) {
  if (signal != 0) end_by_signal(signal);
  std::_Exit(0);
}

std::string signal_name(int signal) {
  if (signal == SIGINT) return "SIGINT";
  if (signal == SIGTERM) return "SIGTERM";
  if (signal == SIGHUP) return "SIGHUP";
  return "signal " + std::to_string(signal);
}

StopSignals::StopSignals(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  if (!state_->options.listen) return;
  const sigset_t set = stop_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    // Lives as long as the process: a signal may come at any time.
    std::thread([st = state_, set] {
      // The kernel keeps 15 bytes of a thread name.
      ::pthread_setname_np(::pthread_self(), std::string(kSignalThreadName).substr(0, 15).c_str());
      for (;;) {
        int signal = 0;
        if (::sigwait(&set, &signal) != 0) continue;
        try {
          take_signal(st, signal);
        } catch (...) {
          // Whatever the stop request threw, the next signal still counts.
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    // Nobody would take them: the signals keep their own action.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    log_line("シグナルを受けるスレッドを起動できない（Ctrl-C、SIGTERM と SIGHUP では片付けずに止まる）: " +
             os_error_text(e.code().value()));
  }
}

StopSignals::~StopSignals() {
  {
    std::lock_guard lk(state_->m);
    state_->closing = true;
  }
  state_->parker.unpark();
}

void StopSignals::arm(std::function<bool(int signal)> stop) {
  std::lock_guard lk(state_->m);
  state_->stop = std::move(stop);
}

void StopSignals::begin() {
  {
    std::lock_guard lk(state_->m);
    if (state_->begun || state_->closing) return;
    state_->begun = true;
  }
  start_grace(state_);
}

void StopSignals::take(int signal) { take_signal(state_, signal); }

int StopSignals::received() const { return state_->received.load(); }

bool StopSignals::hurried() const { return state_->hurried.load(); }

void StopSignals::take_signal(const std::shared_ptr<State>& st, int signal) {
  bool end = false, grace = false;
  {
    std::lock_guard lk(st->m);
    if (!st->stop || st->closing) {
      // Before the daemon can stop in order: at once.
      end = true;
    } else if (!st->begun) {
      st->begun = grace = true;
      // The stop asked for here may have begun otherwise a moment ago.
      if (st->stop(signal))
        st->received = signal;
      else
        st->hurried = true;
    } else if (st->received.load() != 0) {
      // A second signal: at once.
      end = true;
    } else {
      st->hurried = true;
    }
  }
  if (end) {
    st->options.end_now(signal);
    return;
  }
  if (grace) start_grace(st);
}

void StopSignals::start_grace(const std::shared_ptr<State>& st) {
  try {
    std::thread([st] {
      try {
        if (st->parker.park_for(st->options.grace)) return;
        // Under the lock, so that nothing is ended once the owner is gone.
        std::lock_guard lk(st->m);
        if (!st->closing) st->options.end_now(st->received.load());
      } catch (...) {
        // Only a test's recorder could throw here.
      }
    }).detach();
  } catch (const std::system_error&) {
    // The stop still runs; only its time limit is lost.
  }
}

}  // namespace mirel::daemon::server
