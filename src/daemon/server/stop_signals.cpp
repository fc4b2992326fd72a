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

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

struct StopSignals::State {
  Options options;
  std::mutex m;                    // guards `stop` and `closing`
  std::function<void(int)> stop;   // set by `arm`
  bool closing = false;            // the owner is gone: the grace time ends nothing
  std::atomic<int> received{0};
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

std::string signal_name(int signal) {
  if (signal == SIGINT) return "SIGINT";
  if (signal == SIGTERM) return "SIGTERM";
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
    log_line("シグナルを受けるスレッドを起動できない（Ctrl-C と SIGTERM では片付けずに止まる）: " +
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

void StopSignals::arm(std::function<void(int signal)> stop) {
  std::lock_guard lk(state_->m);
  state_->stop = std::move(stop);
}

void StopSignals::take(int signal) { take_signal(state_, signal); }

int StopSignals::received() const { return state_->received.load(); }

void StopSignals::take_signal(const std::shared_ptr<State>& st, int signal) {
  std::function<void(int)> stop;
  {
    std::lock_guard lk(st->m);
    if (st->stop && st->received.load() == 0 && !st->closing) {
      st->received = signal;
      stop = st->stop;
    }
  }
  // Before the daemon can stop in order, and at a second signal: at once.
  if (!stop) {
    st->options.end_now(signal);
    return;
  }
  try {
    std::thread([st, signal] {
      try {
        if (st->parker.park_for(st->options.grace)) return;
        // Under the lock, so that nothing is ended once the owner is gone.
        std::lock_guard lk(st->m);
        if (!st->closing) st->options.end_now(signal);
      } catch (...) {
        // Only a test's recorder could throw here.
      }
    }).detach();
  } catch (const std::system_error&) {
    // The stop still runs; only its time limit is lost.
  }
  stop(signal);
}

}  // namespace mirel::daemon::server
