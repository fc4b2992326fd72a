#include "daemon/engine/chain_order.hpp"

namespace mirel::daemon::engine {

ChainOrder::Hold::~Hold() {
  if (order_) order_->leave();
}

ChainOrder::Hold ChainOrder::take(Requester who) {
  std::unique_lock lk(m_);
  if (who == Requester::host) {
    ++hosts_waiting_;
    free_.wait(lk, [&] { return !held_; });
    --hosts_waiting_;
  } else {
    free_.wait(lk, [&] { return !held_ && hosts_waiting_ == 0; });
  }
  held_ = true;
  return Hold(this);
}

std::uint32_t ChainOrder::hosts_waiting() const {
  std::lock_guard lk(m_);
  return hosts_waiting_;
}

void ChainOrder::leave() {
  {
    std::lock_guard lk(m_);
    held_ = false;
  }
  // Every waiter looks again: a LAN request woken alone while a host
  // request waits would go back to sleep and leave the host asleep too.
  free_.notify_all();
}

}  // namespace mirel::daemon::engine
