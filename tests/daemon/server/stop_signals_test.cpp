#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/server/stop_signals.hpp"

namespace mirel::daemon::server {
namespace {

using namespace std::chrono_literals;

// What the stop request and the forced end were asked, in order.
class SignalRecord {
 public:
  void add(std::string event) {
    std::lock_guard lk(m_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  bool wait_for_events(std::size_t n) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, 10s, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> events() {
    std::lock_guard lk(m_);
    return events_;
  }
  StopSignals::Options options(std::chrono::milliseconds grace) {
    StopSignals::Options o;
    o.grace = grace;
    o.listen = false;  // handed in with take()
    o.end_now = [this](int s) { add("end " + signal_name(s)); };
    return o;
  }
  // `begins`: whether the stop asked for had not begun otherwise already.
  std::function<bool(int)> stop(bool begins = true) {
    return [this, begins](int s) {
      add("stop " + signal_name(s));
      return begins;
    };
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

TEST(StopSignals, TheFirstStopsInOrderASecondEndsAtOnce) {
  SignalRecord record;
  StopSignals signals(record.options(1h));
  // Before the daemon can stop in order, a signal ends it at once.
  signals.take(SIGTERM);
  EXPECT_EQ(signals.received(), 0);
  signals.arm(record.stop());
  signals.take(SIGINT);
  EXPECT_EQ(signals.received(), SIGINT);
  signals.take(SIGTERM);
  EXPECT_EQ(signals.received(), SIGINT);  // the one that asked for the stop
  EXPECT_EQ(record.events(), (std::vector<std::string>{"end SIGTERM", "stop SIGINT", "end SIGTERM"}));
  EXPECT_FALSE(signals.hurried());
  EXPECT_EQ(signal_name(SIGHUP), "SIGHUP");
  EXPECT_EQ(signal_name(SIGUSR1), "signal " + std::to_string(SIGUSR1));
}

// "daemon.shutdown" (or the host app gone) began the stop: signals after it,
// even one that comes before the daemon has seen the stop, only hurry it,
// and its grace time ends the process as a stop without a signal.
TEST(StopSignals, AStopBegunWithoutASignalKeepsItsOutcome) {
  struct Case {
    const char* name;
    bool seen;  // the daemon has seen the stop before the signal comes
  };
  for (const Case c : {Case{"seen", true}, Case{"not seen yet", false}}) {
    SCOPED_TRACE(c.name);
    SignalRecord record;
    {
      StopSignals signals(record.options(50ms));
      signals.arm(record.stop(false));
      if (c.seen) signals.begin();
      signals.take(SIGTERM);
      signals.take(SIGINT);
      signals.begin();
      EXPECT_EQ(signals.received(), 0);
      EXPECT_TRUE(signals.hurried());
      ASSERT_TRUE(record.wait_for_events(c.seen ? 1 : 2));
    }
    std::vector<std::string> want{"end signal 0"};
    if (!c.seen) want.insert(want.begin(), "stop SIGTERM");
    EXPECT_EQ(record.events(), want);
  }
}

TEST(StopSignals, AStopThatDoesNotEndInTimeEndsTheProcess) {
  SignalRecord late;
  {
    StopSignals signals(late.options(20ms));
    signals.arm(late.stop());
    signals.take(SIGTERM);
    ASSERT_TRUE(late.wait_for_events(2));
  }
  EXPECT_EQ(late.events(), (std::vector<std::string>{"stop SIGTERM", "end SIGTERM"}));

  // Within the grace time nothing is ended.
  SignalRecord in_time;
  {
    StopSignals signals(in_time.options(1h));
    signals.arm(in_time.stop());
    signals.take(SIGINT);
  }
  EXPECT_EQ(in_time.events(), std::vector<std::string>{"stop SIGINT"});
}

// The forced end is the signal's own: the process is killed by it, even
// from a thread that blocks it.
TEST(StopSignals, EndBySignalKillsWithThatSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, sig);
      ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
      end_by_signal(sig);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
  }
}

// SIGHUP stops the daemon, unless it came with SIGHUP ignored (nohup): then
// SIGHUP stays ignored, and SIGTERM still stops it. In a child process, whose
// exit status tells which signal asked for the stop.
TEST(StopSignals, HangupInheritedAsIgnoredStaysIgnored) {
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "ignored" : "default");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGHUP, ignored ? SIG_IGN : SIG_DFL);
      StopSignals::Options o;
      o.end_now = [](int) { ::_exit(90); };
      StopSignals signals(std::move(o));
      signals.arm([](int s) -> bool { ::_exit(s); });
      for (const int s : {SIGHUP, SIGTERM}) {
        ::kill(::getpid(), s);
        ::usleep(200000);
      }
      ::_exit(91);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), ignored ? SIGTERM : SIGHUP);
  }
}

}  // namespace
}  // namespace mirel::daemon::server
