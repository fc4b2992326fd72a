// The turn of whoever reads or replaces the remembered chain (starts, chain
// changes, loads into slot "a", remote reloads). One holder at a time, and
// the host app goes first: while a host request waits, a LAN request that
// asks after it, or that was already waiting, waits on, so a LAN peer that
// loops chain changes holds the host back by at most the one change it is
// making. Nothing is ordered among host requests or among LAN requests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace mirel::daemon::engine {

// Where a request to the engine comes from.
enum class Requester : std::uint8_t { host, lan };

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

  ChainOrder() = default;
  ChainOrder(const ChainOrder&) = delete;
  ChainOrder& operator=(const ChainOrder&) = delete;

  // Waits for the turn: a host request once no one holds it, a LAN request
  // once no one holds it and no host request waits.
  Hold take(Requester who);

  // Host requests waiting now (for tests).
  std::uint32_t hosts_waiting() const;

 private:
  void leave();

  mutable std::mutex m_;
  std::condition_variable free_;
  bool held_ = false;
  std::uint32_t hosts_waiting_ = 0;
};

}  // namespace mirel::daemon::engine
