// The turn of whoever reads or replaces the remembered chain (starts, chain
// changes, loads into slot "a", remote reloads). One holder at a time, and
// the host app goes first: while a host request holds or waits for the
// turn, a LAN request waits on, so a LAN peer that loops chain changes holds
// the host back by at most the one change it is making. A LAN request gives
// back whatever share of the LAN's work it holds while it waits behind the
// host, so the host's change, however long, keeps no other LAN work
// waiting; it takes the share again before its turn. Its wait ends
// when the request says so (`Turn::still_waiting`): the LAN answers within
// a minute. Nothing is ordered among host requests or among LAN requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "daemon/proto/rpc.hpp"
#include "policy/result.hpp"

namespace mirel::daemon::engine {

// Where a request to the engine comes from.
enum class Requester : std::uint8_t { host, lan };

// How a request takes its turn. A LAN request holds its share of the LAN's
// work when it asks; without `leave` and `enter` it keeps it while it waits.
struct Turn {
  using Clock = std::chrono::steady_clock;
  Turn(Requester who = Requester::host) : from(who) {}  // NOLINT: a bare requester is a turn
  Requester from;
  // Gives the share back (and whatever else the request can do without)
  // before the request waits behind the host.
  std::function<void()> leave;
  // Takes the share again once the host neither holds nor waits for the
  // turn; an error (the share's wait ran out, or what the request would do
  // no longer fits) is the request's answer.
  std::function<Result<void, proto::RpcError>()> enter;
  // Called about every `kStillWaiting` while the request waits behind the
  // host, and as soon as `until` has come; an error ends the wait and is the
  // request's answer.
  std::function<Result<void, proto::RpcError>()> still_waiting;
  Clock::time_point until = Clock::time_point::max();
};

class ChainOrder {
 public:
  // Held for one request's turn; leaving lets the next one in.
  class Hold {
   public:
    Hold(Hold&& o) noexcept : order_(o.order_) { o.order_ = nullptr; }
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold();

   private:
    friend class ChainOrder;
    explicit Hold(ChainOrder* o) : order_(o) {}
    ChainOrder* order_;
  };

  static constexpr std::chrono::milliseconds kStillWaiting{500};

  ChainOrder() = default;
  ChainOrder(const ChainOrder&) = delete;
  ChainOrder& operator=(const ChainOrder&) = delete;

  // Waits for the turn: a host request once no one holds it, a LAN request
  // once no one holds it and no host request waits. A LAN request that must
  // wait gives its share back meanwhile (`Turn::leave`) and takes it again
  // (`Turn::enter`) before it looks once more; an error there, or from
  // `Turn::still_waiting`, is returned.
  Result<Hold, proto::RpcError> take(const Turn& turn);

  // Host requests waiting now, and LAN requests waiting behind the host
  // (for tests).
  std::uint32_t hosts_waiting() const;
  std::uint32_t lans_waiting() const;

 private:
  void leave();
  bool lan_may_take() const { return !held_ && hosts_waiting_ == 0; }

  mutable std::mutex m_;
  std::condition_variable free_;
  bool held_ = false;
  std::uint32_t hosts_waiting_ = 0;
  std::uint32_t lans_waiting_ = 0;
};

}  // namespace mirel::daemon::engine
