// Live parameters: a section's ParamBlock, read by nodes on the audio thread,
// and the lock-free queue through which control threads send new values to
// the exit callback.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirel::rt {

using ParamId = std::uint32_t;

// How a parameter is smoothed; stored, not acted on (nodes smooth their own).
struct Smoothing {
  enum class Kind : std::uint8_t { OnePole } kind = Kind::OnePole;
  float ms = 10.0f;
  friend bool operator==(const Smoothing&, const Smoothing&) = default;
};

struct ParamDecl {
  Smoothing smoothing;
  std::string name;  // "gain_db", "drive_db"
  double default_value = 0.0;
  double min = 0.0;
  double max = 0.0;
  ParamId id = 0;
};

struct ParamSlot {
  ParamDecl decl;
  double value = 0.0;
};

struct ParamUpdate {
  double value = 0.0;
  ParamId id = 0;
};
static_assert(sizeof(ParamUpdate) == 16);

class ParamBlock {
 public:
  ParamBlock() = default;
  // First declaration of an id wins; values start at the default clamped into
  // [min, max] (a NaN default stays NaN).
  explicit ParamBlock(const std::vector<ParamDecl>& decls);

  // Bisection over the id-sorted index; nullptr when the id is not held.
  const ParamSlot* find(ParamId id) const noexcept;
  // Current value, or nullopt when the id is not held.
  std::optional<double> value(ParamId id) const noexcept;
  // Apply an update: NaN restores the default, other values are clamped;
  // an unknown id only counts as stray (saturating).
  void apply(const ParamUpdate& u) noexcept;

  const std::vector<ParamSlot>& slots() const noexcept { return slots_; }
  const std::vector<std::pair<ParamId, std::uint32_t>>& index() const noexcept { return index_; }
  std::uint32_t stray_updates() const noexcept { return stray_; }
  bool empty() const noexcept { return slots_.empty(); }

 private:
  ParamSlot* find_mut(ParamId id) noexcept;

  std::vector<ParamSlot> slots_;
  std::vector<std::pair<ParamId, std::uint32_t>> index_;
  std::uint32_t stray_ = 0;
};

inline constexpr std::size_t kParamQueueCapacity = 256;

class ParamQueueRing;

// Control side of the parameter queue: one producer thread at a time.
class ParamProducer {
 public:
  explicit ParamProducer(std::shared_ptr<ParamQueueRing> ring) : ring_(std::move(ring)) {}
  // Never blocks; false when 256 updates are already waiting.
  bool push(const ParamUpdate& u) noexcept;
  // Whether the audio side's end of the queue is gone (nothing will ever
  // drain it again).
  bool consumer_gone() const noexcept;

 private:
  std::shared_ptr<ParamQueueRing> ring_;
};

// Audio side of the parameter queue.
class ParamConsumer {
 public:
  explicit ParamConsumer(std::shared_ptr<ParamQueueRing> ring) : ring_(std::move(ring)) {}
  // Oldest pending update, or nullopt. Never blocks, never allocates.
  std::optional<ParamUpdate> pop() noexcept;

 private:
  std::shared_ptr<ParamQueueRing> ring_;
};

std::pair<ParamProducer, ParamConsumer> param_queue();

}  // namespace mirel::rt
