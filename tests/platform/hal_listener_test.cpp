/*
 * Tests how the simulated HAL delivers property-change notifications. Listeners are registered
 * with AudioObjectAddPropertyListener, sim::change_rate queues a change, and sim::flush waits
 * until queued changes have been delivered on a thread other than the test's. The tests check four
 * things: that only a listener matching both object and selector is called, that removal waits for
 * a call already running, that a listener may remove itself, and that no call arrives once removal
 * has returned while other threads keep changing the rate. Each test removes every listener it
 * added before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "hal/testing/sim_fixture.hpp"
#include "hal_support.hpp"

namespace mirel::platform::hal {
namespace {

using namespace std::chrono_literals;
using test::addr;

// out() and in() look up their device by name on every call, so each test sees the IDs of the
// devices installed for it.
class HalListeners : public testing::SimHalTest {
 protected:
  AudioObjectID out() { return sim::find("Sim Output"); }
  AudioObjectID in() { return sim::find("Sim Input"); }
};

// Written by record() on the notification thread. The counters are atomic so the test thread can
// read them at any time. thread, last and object are plain fields and are read only after flush or
// remove has returned.
struct Seen {
  std::atomic<int> calls{0};
  // Counts calls that arrive once removed is set, so any nonzero value means a delivery after
  // removal.
  std::atomic<int> after_remove{0};
  std::atomic<bool> removed{false};
  std::thread::id thread;
  AudioObjectPropertyAddress last{};
  AudioObjectID object = 0;
};

// n is the number of addresses passed. last is copied only when exactly one address arrives, so a
// batched call leaves it unchanged.
OSStatus record(AudioObjectID obj, UInt32 n, const AudioObjectPropertyAddress* a, void* data) {
  auto* s = static_cast<Seen*>(data);
  if (s->removed.load()) ++s->after_remove;
  s->thread = std::this_thread::get_id();
  s->object = obj;
  if (n == 1) s->last = a[0];
  ++s->calls;
  return 0;
}

// The three listeners each differ from the rate listener on out() in either the object or the
// selector, so only rate may fire.
TEST_F(HalListeners, DeliveredOnTheNotificationThreadToMatchingListenersOnly) {
  Seen rate, other_dev, other_sel;
  const auto nsrt = addr(kAudioDevicePropertyNominalSampleRate);
  const auto fsiz = addr(kAudioDevicePropertyBufferFrameSize);
  ASSERT_EQ(AudioObjectAddPropertyListener(out(), &nsrt, record, &rate), 0);
  ASSERT_EQ(AudioObjectAddPropertyListener(in(), &nsrt, record, &other_dev), 0);
  ASSERT_EQ(AudioObjectAddPropertyListener(out(), &fsiz, record, &other_sel), 0);
  sim::change_rate(out(), 96000);
  ASSERT_TRUE(sim::flush());
  EXPECT_EQ(rate.calls.load(), 1);
  // Delivery must happen on another thread, not inside change_rate on the caller's thread.
  EXPECT_NE(rate.thread, std::this_thread::get_id());
  EXPECT_EQ(rate.object, out());
  EXPECT_EQ(rate.last.mSelector, kAudioDevicePropertyNominalSampleRate);
  EXPECT_EQ(other_dev.calls.load(), 0);
  EXPECT_EQ(other_sel.calls.load(), 0);
  // Each tuple is copied, so &a points at the loop's own copy. Removal is matched against the
  // object, address, proc and data used when adding.
  for (auto [dev, a, s] : {std::tuple{out(), nsrt, &rate}, {in(), nsrt, &other_dev}, {out(), fsiz, &other_sel}})
    ASSERT_EQ(AudioObjectRemovePropertyListener(dev, &a, record, s), 0);
}

// A listener that blocks until the test lets it go.
struct Gate {
  // mu guards entered and open; calls is atomic so it can be read without the lock.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  std::atomic<int> calls{0};
};

// Signals entry, then holds the notification thread until open is set. The 5 s limit means a test
// that never opens the gate still finishes, and the call is still counted when it does.
OSStatus blocking(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* data) {
  auto* g = static_cast<Gate*>(data);
  std::unique_lock lk(g->mu);
  g->entered = true;
  g->cv.notify_all();
  g->cv.wait_for(lk, 5s, [&] { return g->open; });
  ++g->calls;
  return 0;
}

TEST_F(HalListeners, RemoveWaitsForACallInProgressAndNothingFollows) {
  Gate g;
  const auto nsrt = addr(kAudioDevicePropertyNominalSampleRate);
  ASSERT_EQ(AudioObjectAddPropertyListener(out(), &nsrt, blocking, &g), 0);
  sim::change_rate(out(), 96000);
  {
    std::unique_lock lk(g.mu);
    // Waits until the first callback is actually running before the second change is queued behind
    // it.
    ASSERT_TRUE(g.cv.wait_for(lk, 5s, [&] { return g.entered; }));
  }
  sim::change_rate(out(), 44100);  // queued behind the call in progress
  // Removal runs on another thread because it is expected to block. Calling it here would stall
  // the only thread that can open the gate.
  auto removed = std::async(std::launch::async,
                            [&] { return AudioObjectRemovePropertyListener(out(), &nsrt, blocking, &g); });
  // After 30 ms the removal must still be waiting on the held call.
  EXPECT_EQ(removed.wait_for(30ms), std::future_status::timeout);
  {
    std::lock_guard lk(g.mu);
    g.open = true;
  }
  g.cv.notify_all();
  EXPECT_EQ(removed.get(), 0);
  // Exactly one call, and it finished before remove returned.
  EXPECT_EQ(g.calls.load(), 1);
  ASSERT_TRUE(sim::flush());
  EXPECT_EQ(g.calls.load(), 1);  // the queued change found it removed
}

// status starts at -1, so reading 0 proves that remove ran inside the callback and succeeded.
struct SelfRemoving {
  AudioObjectID dev;
  std::atomic<int> calls{0};
  std::atomic<OSStatus> status{-1};
};

// Passes a freshly built address rather than the one used to add, so removal must match the
// address by value.
OSStatus remove_self(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* data) {
  auto* s = static_cast<SelfRemoving*>(data);
  ++s->calls;
  const auto a = addr(kAudioDevicePropertyNominalSampleRate);
  s->status = AudioObjectRemovePropertyListener(s->dev, &a, remove_self, data);
  return 0;
}

// Two changes are queued, but only the first reaches the listener because it removed itself during
// that call.
TEST_F(HalListeners, ListenerMayRemoveItself) {
  SelfRemoving s{out()};
  const auto nsrt = addr(kAudioDevicePropertyNominalSampleRate);
  ASSERT_EQ(AudioObjectAddPropertyListener(out(), &nsrt, remove_self, &s), 0);
  sim::change_rate(out(), 96000);
  sim::change_rate(out(), 44100);
  ASSERT_TRUE(sim::flush());
  EXPECT_EQ(s.calls.load(), 1);
  EXPECT_EQ(s.status.load(), 0);
}

// One thread flips the rate between 44100 and 48000 (hz[i & 1]) without pause. Four workers each
// add and remove 150 short-lived listeners, 600 in all.
TEST_F(HalListeners, NeverCalledAfterRemoveReturnsUnderConcurrency) {
  const AudioObjectID dev = out();
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    double hz[] = {44100, 48000};
    for (int i = 0; !stop.load(); ++i) sim::change_rate(dev, hz[i & 1]);
  });
  std::atomic<int> late{0}, delivered{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      const auto nsrt = addr(kAudioDevicePropertyNominalSampleRate);
      for (int i = 0; i < 150; ++i) {
        // Lives on this stack frame: a call after remove would read freed memory.
        Seen s;
        ASSERT_EQ(AudioObjectAddPropertyListener(dev, &nsrt, record, &s), 0);
        // Yielding on every third iteration varies the timing between add and remove.
        if (i % 3 == 0) std::this_thread::yield();
        // Now and then wait for a delivery, so removal also meets live calls.
        if (i % 10 == 0)
          for (int k = 0; k < 2000 && s.calls.load() == 0; ++k) std::this_thread::sleep_for(50us);
        ASSERT_EQ(AudioObjectRemovePropertyListener(dev, &nsrt, record, &s), 0);
        // Set only after remove returns. A call that slipped in after that point increments
        // after_remove before it is read on the next line.
        s.removed = true;
        late += s.after_remove.load();
        delivered += s.calls.load();
      }
    });
  }
  // Workers are joined before stop is set, so rate changes keep arriving through every removal.
  for (auto& t : workers) t.join();
  stop = true;
  changer.join();
  ASSERT_TRUE(sim::flush());
  EXPECT_EQ(late.load(), 0);
  EXPECT_GT(delivered.load(), 0);  // the race was actually exercised
}

}  // namespace
}  // namespace mirel::platform::hal
