/*
 * Checks a controllable clock seam in each of its modes. In manual mode, time moves only through
 * advance() and sleepers wake in deadline order. In freewheel mode, time jumps ahead whenever
 * every registered participant thread is waiting on the clock and holds while any is busy
 * elsewhere. Realtime mode follows the wall clock. Threads that sleep on the seam are started
 * through participant(), which registers them first, and wait_settled() is used to wait until they
 * are all blocked before time is moved. The host-time test also checks that tick values follow the
 * seam through the timebase conversion.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "clock/clock.hpp"
#include "clock/mach_time.hpp"

namespace mirel::platform::clock {
namespace {

using namespace std::chrono_literals;
// Nanoseconds per millisecond, used to express expected virtual times.
constexpr std::int64_t kMs = 1'000'000;

// Starts a registered participant thread running body.
template <class F>
std::thread participant(F body) {
  // The Participant is created on the calling thread and handed to the new thread, which owns it.
  // The thread attaches it before running body and destroys it when body returns.
  auto* p = new Participant();
  return std::thread([p, body] {
    std::unique_ptr<Participant> own(p);
    own->attach();
    body();
  });
}

TEST(ClockManual, SleepersWakeInDeadlineOrderAtTheirTimes) {
  ScopedMode mode(Mode::manual);
  const std::int64_t t0 = now_ns();
  std::mutex mu;
  std::vector<std::pair<int, std::int64_t>> woke;  // (thread, virtual time at wake)
  std::vector<std::thread> ts;
  // Thread i sleeps i*10 ms three times in a row.
  for (int i = 1; i <= 3; ++i) {
    // Thread i wakes at 10i, 20i and 30i ms, so the wake times are 10, 20, 20, 30, 30, 40, 60, 60
    // and 90 ms.
    ts.push_back(participant([&, i] {
      for (int k = 0; k < 3; ++k) {
        sleep_for(std::chrono::milliseconds(10 * i));
        std::lock_guard lk(mu);
        woke.emplace_back(i, now_ns() - t0);
      }
    }));
  }
  // Every participant must be asleep before time is moved, or a thread still on its way into
  // sleep_for would measure its deadline from a later time.
  ASSERT_TRUE(wait_settled());
  EXPECT_EQ(now_ns(), t0);  // nothing moves by itself
  ASSERT_TRUE(advance(25ms));
  {
    std::lock_guard lk(mu);
    // Thread 1 at 10 and 20 ms, thread 2 at 20 ms; thread 3 still asleep.
    ASSERT_EQ(woke.size(), 3u);
    // Within 25 ms only the deadlines at 10 and 20 ms have passed: thread 1 at 10 and 20, and
    // thread 2 at 20. Because they are recorded in order, entries 0 and 2 are fixed.
    EXPECT_EQ(woke[0], std::make_pair(1, 10 * kMs));
    EXPECT_EQ(woke[2].second, 20 * kMs);
  }
  EXPECT_EQ(now_ns(), t0 + 25 * kMs);
  ASSERT_TRUE(advance(100ms));
  for (auto& t : ts) t.join();
  ASSERT_EQ(woke.size(), 9u);
  // Across all nine wakes the recorded virtual times never go backwards, even though three threads
  // append them.
  for (std::size_t k = 1; k < woke.size(); ++k) EXPECT_LE(woke[k - 1].second, woke[k].second);
  // Thread 3's third sleep ends at 3 × 30 = 90 ms, the last deadline.
  EXPECT_EQ(woke.back(), std::make_pair(3, 90 * kMs));
}

TEST(ClockManual, ParkerTokenTimeoutAndWake) {
  ScopedMode mode(Mode::manual);
  Parker p;
  // An unpark with no parked thread leaves a token, which the next park consumes at once.
  p.unpark();
  EXPECT_TRUE(p.park_for(1s));  // token kept from before
  // -1 marks "not yet returned", so the checks below can tell a pending park from a timeout, which
  // gives 0.
  std::atomic<int> result{-1};
  auto t = participant([&] { result = p.park_for(50ms) ? 1 : 0; });
  ASSERT_TRUE(wait_settled());
  ASSERT_TRUE(advance(49ms));
  EXPECT_EQ(result.load(), -1);
  // The last millisecond reaches the 50 ms deadline, so park_for returns false (timed out).
  ASSERT_TRUE(advance(1ms));
  t.join();
  EXPECT_EQ(result.load(), 0);  // timed out at exactly 50 ms

  const std::int64_t before = now_ns();
  auto t2 = participant([&] { result = p.park() ? 1 : 0; });
  ASSERT_TRUE(wait_settled());
  // wait_settled ensures the thread is parked before unpark, so this checks a wake rather than a
  // stored token.
  p.unpark();
  t2.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(now_ns(), before);  // waking takes no virtual time
}

TEST(ClockFreewheel, RunsTenMinutesOfSleepsWithoutRealWaiting) {
  ScopedMode mode(Mode::freewheel);
  const std::int64_t t0 = now_ns();
  std::atomic<bool> done{false};
  auto t = participant([&] {
    // 6000 sleeps of 100 ms are 600 s of virtual time, reached without real waiting because the
    // clock jumps whenever its only participant sleeps.
    for (int i = 0; i < 6000; ++i) sleep_for(100ms);
    done = true;
  });
  t.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(now_ns() - t0, 600'000 * kMs);
}

TEST(ClockFreewheel, TimeHoldsWhileAParticipantWorks) {
  ScopedMode mode(Mode::freewheel);
  const std::int64_t t0 = now_ns();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> sleeper_woke{false};
  // The worker is busy (blocked outside the seam) until released.
  auto worker = participant([&] {
    // The worker is registered but blocks on a standard condition variable, outside the clock. The
    // clock therefore treats it as busy and must not move time. The 5 s bound only limits a hang.
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5s, [&] { return release; });
  });
  auto sleeper = participant([&] {
    sleep_for(1s);
    sleeper_woke = true;
  });
  // 20 ms of real time: enough for a freewheel clock to have run ahead if it ignored the busy
  // worker.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sleeper_woke.load());
  EXPECT_EQ(now_ns(), t0);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  worker.join();
  sleeper.join();
  EXPECT_TRUE(sleeper_woke.load());
  // Once the worker exits, only the sleeper remains, and time jumps by exactly its 1 s.
  EXPECT_EQ(now_ns(), t0 + 1000 * kMs);
}

TEST(ClockHost, TicksFollowTheSeamThroughTheTimebase) {
  // Manual mode starting at 3 s of seam time, so tick values can be checked against a known
  // origin.
  ScopedMode mode(Mode::manual, 3 * 1'000'000'000LL);
  mach_timebase_info_data_t tb{};
  ASSERT_EQ(mach_timebase_info(&tb), 0);
  // A timebase with numer equal to denom would let raw ticks pass as nanoseconds, so the test
  // requires them to differ.
  EXPECT_NE(tb.numer, tb.denom);  // code that skips the conversion shows it
  const std::uint64_t a = mach_absolute_time();
  EXPECT_EQ(ticks_to_ns(a), 3'000'000'000LL);
  ASSERT_TRUE(advance(1s));
  const std::uint64_t b = mach_absolute_time();
  // Ticks converted with the timebase must span exactly the 1 s advanced.
  EXPECT_EQ((b - a) * tb.numer / tb.denom, 1'000'000'000u);
  // Round trips lose less than one tick.
  for (std::int64_t ns : {1LL, 41LL, 42LL, 999'999'999LL, 86'400'000'000'000LL})
    EXPECT_LE(ns - ticks_to_ns(ns_to_ticks(ns)), static_cast<std::int64_t>(tb.numer / tb.denom + 1));
}

TEST(ClockRealtime, SleepsAtLeastTheAskedTime) {
  // Realtime is the mode when no ScopedMode is active.
  ASSERT_EQ(mode(), Mode::realtime);
  const std::int64_t a = now_ns();
  sleep_for(2ms);
  EXPECT_GE(now_ns() - a, 2 * kMs);
  Parker p;
  // With no token, park_for waits out its 1 ms and reports a timeout.
  EXPECT_FALSE(p.park_for(1ms));
  EXPECT_TRUE(thread_cpu_ns().has_value());
  EXPECT_GT(raw_uptime_ns(), 0);
}

}  // namespace
}  // namespace mirel::platform::clock
