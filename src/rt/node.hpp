// The processing-node contract: every step of a graph runs as a Node,
// prepared once off the audio thread for a SectionCtx, then processing blocks
// of interleaved 64-bit samples on the exit device's real-time thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "policy/result.hpp"

namespace mirel::rt {

class ParamBlock;

// The context a node is prepared for.
struct SectionCtx {
  std::uint64_t frames = 0;   // block length in frames at the section's rate
  std::uint32_t rate = 0;     // section's sample rate, Hz
  std::uint16_t channels = 0; // interleaved channel count

  friend bool operator==(const SectionCtx&, const SectionCtx&) = default;
};

// The result of a successful preparation.
struct NodeReport {
  std::uint64_t figure = 0;   // every node of this system reports 0; sections keep the maximum
  std::uint32_t latency = 0;  // frames by which the main signal is delayed
  std::uint32_t tail = 0;     // frames of ringing after the input falls silent

  friend bool operator==(const NodeReport&, const NodeReport&) = default;
};

// First argument of processing.
struct ProcessCtx {
  const ParamBlock& params;
  std::uint64_t frames = 0;
  std::uint64_t position = 0;
  std::uint32_t rate = 0;
};

inline constexpr std::size_t kMainBus = 0;
inline constexpr std::size_t kAuxBus = 1;

// Second argument of processing: two read-only inputs and two writable
// outputs (index 0 main bus, 1 auxiliary bus), each holding at least
// frames x channels interleaved samples.
struct BlockIo {
  const double* inputs[2] = {nullptr, nullptr};
  double* outputs[2] = {nullptr, nullptr};
  std::uint64_t frames = 0;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;

  std::size_t samples() const noexcept { return static_cast<std::size_t>(frames) * channels; }
};

// Why preparing a node, a section or a chain failed. Display texts are one
// Japanese line each.
struct PrepareError {
  struct UnsupportedRate { std::uint32_t rate; };
  struct UnsupportedChannels { std::uint16_t channels; };
  struct BlockTooLong { std::size_t limit; };
  struct OutOfMemory {};
  struct InvalidConfig { std::string text; };
  struct Refused { std::string code; };  // an "arm." code

  using Variant = std::variant<UnsupportedRate, UnsupportedChannels, BlockTooLong, OutOfMemory,
                               InvalidConfig, Refused>;
  Variant v;

  PrepareError() : v(OutOfMemory{}) {}
  template <class K, class = std::enable_if_t<!std::is_same_v<std::decay_t<K>, PrepareError>>>
  PrepareError(K&& k) : v(std::forward<K>(k)) {}

  static PrepareError unsupported_rate(std::uint32_t r) { return {UnsupportedRate{r}}; }
  static PrepareError unsupported_channels(std::uint16_t c) { return {UnsupportedChannels{c}}; }
  static PrepareError block_too_long(std::size_t limit) { return {BlockTooLong{limit}}; }
  static PrepareError out_of_memory() { return {OutOfMemory{}}; }
  static PrepareError invalid_config(std::string text) { return {InvalidConfig{std::move(text)}}; }
  static PrepareError refused(std::string code) { return {Refused{std::move(code)}}; }

  template <class K>
  bool is() const noexcept { return std::holds_alternative<K>(v); }
  template <class K>
  const K* get_if() const noexcept { return std::get_if<K>(&v); }

  // "対応していないレート: 22050 Hz" and so on.
  std::string display() const;

  friend bool operator==(const PrepareError& a, const PrepareError& b) { return a.display() == b.display() && a.v.index() == b.v.index(); }
};

using PrepareResult = Result<NodeReport, PrepareError>;

// A processing node. Owned by one thread at a time; may move between threads
// (built on a control thread, run on the audio thread).
class Node {
 public:
  virtual ~Node() = default;

  // 1. The node's kind name, a static text ("gain", "biquad", "fir-convolver", ...).
  virtual std::string_view name() const noexcept = 0;
  // 2. Size and clear all state for ctx; the only operation that may allocate.
  //    May be called again; each call discards earlier state.
  virtual PrepareResult prepare(const SectionCtx& ctx) = 0;
  // 3. One block on the audio thread: allocates nothing, locks nothing, never fails.
  virtual void process(const ProcessCtx& ctx, BlockIo& io) noexcept = 0;
  // 4. Back to the freshly prepared state without reallocating.
  virtual void reset() noexcept {}
  // 5. Linear and time-invariant?
  virtual bool is_lti() const noexcept { return true; }
  // 6. Complete impulse response at the prepared rate, when the node is a
  //    fixed convolution applied identically to every channel.
  //    nullptr when the node offers none.
  virtual const std::vector<double>* kernel() const noexcept { return nullptr; }
  // 7. Copy running state from the node this one replaces (same name()).
  //    Runs on the audio thread at the start of a crossfade: copies only.
  virtual bool transfer_state_from(Node& /*other*/) noexcept { return false; }
  // 8. Access to the concrete type (for stacking biquads and for
  //    transfer_state_from's type check). nullptr when not offered.
  virtual void* as_any() noexcept { return nullptr; }
  virtual const void* as_any() const noexcept { return nullptr; }
};

using NodePtr = std::unique_ptr<Node>;
using NodeList = std::vector<NodePtr>;

// Concrete type check through as_any(): returns T* when `n` offers access to
// its type and is a T. Each node type that offers as_any() returns `this`
// cast to void*, and is identified by its name().
template <class T>
T* node_cast(Node& n) noexcept {
  if (n.name() != T::kName) return nullptr;
  return static_cast<T*>(n.as_any());
}
template <class T>
const T* node_cast(const Node& n) noexcept {
  if (n.name() != T::kName) return nullptr;
  return static_cast<const T*>(n.as_any());
}

// Copies the auxiliary input to the auxiliary output (what a section does
// before each node runs). No-op when both point at the same buffer.
void copy_aux(BlockIo& io) noexcept;

}  // namespace mirel::rt
