/*
 * Checks two pieces. Result holds either a value or an Err-wrapped error and tests false when it
 * holds an error. Guarded is a locked value that becomes poisoned when a holder's scope is left by
 * an exception, on any thread, while the value stays readable.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "policy/guarded.hpp"
#include "policy/result.hpp"

using mirel::Err;
using mirel::Guarded;
using mirel::Result;

namespace {
Result<int, std::string> half(int x) {
  if (x % 2 != 0) return Err(std::string("odd"));
  return x / 2;
}
Result<void, std::string> check(bool ok) {
  if (!ok) return Err(std::string("no"));
  // An empty brace return builds the success state of a void Result.
  return {};
}
}  // namespace

TEST(Result, CarriesValueOrError) {
  auto a = half(8);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 4);
  auto b = half(3);
  // The boolean conversion is false for an error result, which makes value_or fall back to -1.
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "odd");
  EXPECT_EQ(b.value_or(-1), -1);
  EXPECT_TRUE(check(true).ok());
  EXPECT_EQ(check(false).error(), "no");
}

TEST(Guarded, PoisonedOnlyWhenAHolderFails) {
  Guarded<int> g(5);
  {
    auto l = g.lock();
    *l = 6;
  }
  EXPECT_FALSE(g.poisoned());
  // A failure inside the critical section poisons the lock, even from another thread.
  std::thread t([&] {
    try {
      auto l = g.lock();
      *l = 7;
      // The throw unwinds past the live lock handle, and that unwinding is what marks g poisoned.
      // The catch keeps the thread from terminating the process.
      throw std::runtime_error("boom");
    } catch (...) {
    }
  });
  t.join();
  EXPECT_TRUE(g.poisoned());
  auto l = g.lock();
  EXPECT_TRUE(l.poisoned());
  // The write made just before the throw survives, so poisoning flags the value but does not roll
  // it back.
  EXPECT_EQ(*l, 7);  // the value stays reachable
}
