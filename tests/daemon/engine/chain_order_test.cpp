// The turn of chain changes: one at a time, the host app's before the LAN's.
#include <gtest/gtest.h>

#include <atomic>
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
  std::optional<ChainOrder::Hold> first(order.take(Requester::lan).value());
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

// A LAN request that must wait behind the host gives its share of the LAN's
// work back meanwhile and takes it again before its turn; one that finds the
// turn free keeps it. Failing to take it again answers the request.
TEST(ChainOrder, ALanRequestHoldsNoShareWhileItWaitsBehindTheHost) {
  ChainOrder order;
  std::atomic<bool> share{true};
  std::atomic<int> leaves{0}, enters{0}, ticks{0};
  Turn lan(Requester::lan);
  lan.leave = [&] {
    share = false;
    ++leaves;
  };
  lan.enter = [&]() -> Result<void, proto::RpcError> {
    share = true;
    ++enters;
    return {};
  };
  lan.still_waiting = [&]() -> Result<void, proto::RpcError> {
    ++ticks;
    return {};
  };

  {
    auto free_turn = order.take(lan);
    ASSERT_TRUE(free_turn.ok());
    EXPECT_EQ(leaves.load() + enters.load(), 0);
  }

  std::optional<ChainOrder::Hold> host(order.take(Requester::host).value());
  std::atomic<bool> share_at_turn{false};
  std::thread waiter([&] {
    auto turn = order.take(lan);
    ASSERT_TRUE(turn.ok());
    share_at_turn = share.load();
  });
  while (order.lans_waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(share.load()) << "the share is kept while the host's change runs";
  // The host's change runs on; the work ahead of the LAN is seen to move.
  std::this_thread::sleep_for(ChainOrder::kStillWaiting * 3 / 2);
  EXPECT_GE(ticks.load(), 1);
  host.reset();
  waiter.join();
  EXPECT_TRUE(share_at_turn.load());
  EXPECT_EQ(leaves.load(), 1);
  EXPECT_EQ(enters.load(), 1);

  host.emplace(order.take(Requester::host).value());
  lan.enter = []() -> Result<void, proto::RpcError> {
    return Err(proto::RpcError(proto::ErrorCode::remote_not_allowed).with_detail("busy"));
  };
  std::thread refused([&] {
    auto turn = order.take(lan);
    ASSERT_FALSE(turn.ok());
    EXPECT_EQ(turn.error().code, 1023);
  });
  while (order.lans_waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  host.reset();
  refused.join();
  // The refused request took no turn.
  EXPECT_TRUE(order.take(Requester::host).ok());
}

}  // namespace chain_order_test
}  // namespace mirel::daemon::engine
