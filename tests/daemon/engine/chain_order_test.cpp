// The turn of chain changes: one at a time, the host app's before the LAN's.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "daemon/engine/chain_order.hpp"

namespace mirel::daemon::engine {
namespace chain_order_test {

// A LAN request that was waiting first, or that asks while a host request
// waits, still goes after the host request.
TEST(ChainOrder, TheHostGoesBeforeWaitingLanRequests) {
  ChainOrder order;
  std::mutex m;
  std::vector<const char*> turns;
  const auto take = [&](Requester who, const char* name) {
    auto hold = order.take(who);
    std::lock_guard lk(m);
    turns.push_back(name);
  };
  std::optional<ChainOrder::Hold> first(order.take(Requester::lan));
  std::thread lan_before(take, Requester::lan, "lan before");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::thread host(take, Requester::host, "host");
  while (order.hosts_waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread lan_after(take, Requester::lan, "lan after");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  first.reset();
  host.join();
  lan_before.join();
  lan_after.join();
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_STREQ(turns[0], "host");
  // The holder is always alone.
  auto again = order.take(Requester::lan);
  EXPECT_EQ(order.hosts_waiting(), 0u);
}

}  // namespace chain_order_test
}  // namespace mirel::daemon::engine
