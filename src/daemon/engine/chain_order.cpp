#include "daemon/engine/chain_order.hpp"

#include <algorithm>

namespace mirel::daemon::engine {

ChainOrder::Hold::~Hold() {
  if (order_) order_->leave();
}

Result<ChainOrder::Hold, proto::RpcError> ChainOrder::take(const Turn& turn) {
  std::unique_lock lk(m_);
  if (turn.from == Requester::host) {
    ++hosts_waiting_;
    free_.wait(lk, [&] { return !held_; });
    --hosts_waiting_;
    held_ = true;
    return Hold(this);
  }
  // A LAN request never blocks here while it holds its share: either the
  // turn is free now, or the share goes back before it waits.
  while (!lan_may_take()) {
    const bool gives_back = turn.leave && turn.enter;
    if (gives_back) {
      lk.unlock();
      turn.leave();
      lk.lock();
    }
    ++lans_waiting_;
    while (!lan_may_take()) {
      const auto now = Turn::Clock::now();
      auto tick = now + kStillWaiting;
      if (turn.until > now) tick = std::min(tick, turn.until);
      if (free_.wait_until(lk, tick, [&] { return lan_may_take(); })) break;
      if (turn.still_waiting) {
        lk.unlock();
        auto ok = turn.still_waiting();
        lk.lock();
        if (!ok) {
          --lans_waiting_;
          return Err(std::move(ok).error());
        }
      }
    }
    --lans_waiting_;
    if (gives_back) {
      // The share is taken with the turn's lock free: the host may come
      // meanwhile, and is then waited for again.
      lk.unlock();
      if (auto ok = turn.enter(); !ok) return Err(std::move(ok).error());
      lk.lock();
    }
  }
  held_ = true;
  return Hold(this);
}

std::uint32_t ChainOrder::hosts_waiting() const {
  std::lock_guard lk(m_);
  return hosts_waiting_;
}

std::uint32_t ChainOrder::lans_waiting() const {
  std::lock_guard lk(m_);
  return lans_waiting_;
}

void ChainOrder::leave() {
  {
    std::lock_guard lk(m_);
    held_ = false;
  }
  // Every waiter looks again: a LAN request woken alone while a host
  // request waits would go back to sleep and leave the host asleep too.
  // Only requests for this one turn wait here, a few at most.
  free_.notify_all();
}

}  // namespace mirel::daemon::engine
