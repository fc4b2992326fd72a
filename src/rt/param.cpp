/*
 * Keeps a section's parameter values and carries updates to them across threads. ParamBlock stores
 * slots in declaration order, and the constructor builds an id-sorted (id, slot index) index once;
 * find() bisects that index and apply() writes through it. param_queue() makes one shared ring
 * around a 256-entry lock-free single-producer single-consumer queue, held by one producer end and
 * one consumer end.
 */
#include "rt/param.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/lockfree/spsc_queue.hpp>

#include "policy/numeric.hpp"

namespace mirel::rt {

ParamBlock::ParamBlock(const std::vector<ParamDecl>& decls) {
  for (const ParamDecl& d : decls) {
    // Linear search over the ids added so far: the first declaration wins.
    bool seen = false;
    for (const auto& e : index_) {
      if (e.first == d.id) {
        seen = true;
        break;
      }
    }
    if (seen) continue;
    index_.emplace_back(d.id, static_cast<std::uint32_t>(slots_.size()));
    slots_.push_back(ParamSlot{d, policy::clamp_keep_nan(d.default_value, d.min, d.max)});
  }
  // Sorted once, after deduplication, so ids in the index are unique while slots keep their
  // declaration order.
  std::sort(index_.begin(), index_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
}

const ParamSlot* ParamBlock::find(ParamId id) const noexcept {
  auto it = std::lower_bound(index_.begin(), index_.end(), id,
                             [](const auto& e, ParamId v) { return e.first < v; });
  if (it == index_.end() || it->first != id) return nullptr;
  return &slots_[it->second];
}

ParamSlot* ParamBlock::find_mut(ParamId id) noexcept {
  // Reuses the const lookup; the slot belongs to this non-const block.
  return const_cast<ParamSlot*>(static_cast<const ParamBlock*>(this)->find(id));
}

std::optional<double> ParamBlock::value(ParamId id) const noexcept {
  const ParamSlot* s = find(id);
  if (s == nullptr) return std::nullopt;
  return s->value;
}

void ParamBlock::apply(const ParamUpdate& u) noexcept {
  ParamSlot* s = find_mut(u.id);
  if (s == nullptr) {
    // Stops at the maximum instead of wrapping to 0.
    if (stray_ != std::numeric_limits<std::uint32_t>::max()) ++stray_;
    return;
  }
  if (std::isnan(u.value)) {
    s->value = s->decl.default_value;
  } else {
    s->value = policy::clamp_keep_nan(u.value, s->decl.min, s->decl.max);
  }
}

class ParamQueueRing {
 public:
  boost::lockfree::spsc_queue<ParamUpdate, boost::lockfree::capacity<kParamQueueCapacity>> q;
};

bool ParamProducer::push(const ParamUpdate& u) noexcept { return ring_->q.push(u); }

// The two ends share the ring; with the consumer dropped only this end holds it.
bool ParamProducer::consumer_gone() const noexcept { return ring_.use_count() == 1; }

std::optional<ParamUpdate> ParamConsumer::pop() noexcept {
  ParamUpdate u;
  // pop fills u only on success; otherwise the queue was empty.
  if (ring_->q.pop(u)) return u;
  return std::nullopt;
}

std::pair<ParamProducer, ParamConsumer> param_queue() {
  // The one allocation; both ends share the ring, so it lives until the last end is destroyed.
  auto ring = std::make_shared<ParamQueueRing>();
  return {ParamProducer(ring), ParamConsumer(ring)};
}

}  // namespace mirel::rt
