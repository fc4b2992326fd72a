// A node section: a list of nodes prepared for one SectionCtx, with the
// buffers, live parameters, level-match gain and soft-start ramp it needs to
// run blocks on the audio thread without allocating.
//
// Building (off the audio thread) prepares the list, fuses fixed-coefficient
// runs into FIR convolvers, stacks adjacent biquads into cascades and
// prepares the final list again. A section holding a node that is not linear
// and time-invariant must be armed before it may play.
//
// Running a block copies the input into the main ping buffer and runs each
// node from the ping buffers into the pong buffers, swapping the roles after
// every node, so the result always ends in main ping. Before each node the
// auxiliary ping is copied into auxiliary pong, so nodes that leave the
// auxiliary bus alone pass it on unchanged; the auxiliary bus is not cleared
// between blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "policy/result.hpp"
#include "rt/arm.hpp"
#include "rt/fuse.hpp"
#include "rt/node.hpp"
#include "rt/param.hpp"
#include "rt/stack.hpp"

namespace mirel::rt {

class NodeSection;
struct ArmedSection;

class NodeSection {
 public:
  // Prepares `nodes` for `ctx`; with `fuse` set, also fuses and stacks. The
  // first node that fails to prepare (in either preparation round) ends the
  // build with its error and every node is dropped. A null entry in the list
  // is refused as InvalidConfig.
  static Result<NodeSection, PrepareError> build_with(const SectionCtx& ctx, NodeList nodes, bool fuse);

  // Checks a section for playing (in this order, only when it holds a node
  // that is not linear and time-invariant): a simulation proof, the
  // protection limiter, a soft start within [20, 500] ms. Then sets the
  // soft-start ramp to max(1, floor(ms x 0.001 x rate)) frames, unless the
  // ramp has already run. A refused section is dropped.
  static Result<ArmedSection, ArmRefused> arm(NodeSection section, const Arming& arming);

  NodeSection(NodeSection&&) noexcept = default;
  NodeSection& operator=(NodeSection&&) noexcept = default;
  NodeSection(const NodeSection&) = delete;
  NodeSection& operator=(const NodeSection&) = delete;
  ~NodeSection() = default;

  // ---- audio thread ------------------------------------------------------

  // Runs one block: `input` holds frames x channels interleaved samples.
  // Answers false and does nothing when the input holds more samples than
  // the buffers, when frames x channels does not fit the buffers, or - with
  // nodes present - when the input is shorter than frames x channels or the
  // channel count is not the section's. The result is in result().
  // Allocates nothing, locks nothing, never throws.
  bool run(std::uint64_t position, std::uint64_t frames, std::uint32_t rate, std::uint16_t channels,
           std::span<const double> input) noexcept;

  // The main ping buffer (frames x channels samples of the context): after
  // run(), its first frames x channels samples are the block's result.
  std::span<const double> result() const noexcept { return main_ping_; }
  // Writable view of the same buffer (the chain stores a crossfade's mixed
  // block there when the incoming section takes over).
  std::span<double> result_mut() noexcept { return main_ping_; }

  // Returns every node to its freshly prepared state; no reallocation.
  void reset_nodes() noexcept;
  // Zeroes the four sample buffers; no reallocation.
  void zero_buffers() noexcept;
  // Applies a live-parameter update to this section's block.
  void apply_param(const ParamUpdate& update) noexcept { params_.apply(update); }

  // Nodes in signal order (the chain hands state between matching
  // positions of two sections).
  std::span<NodePtr> nodes() noexcept { return nodes_; }
  std::span<const NodePtr> nodes() const noexcept { return nodes_; }

  // ---- set by the section's owner after the build (off the audio thread) ----

  void set_params(ParamBlock params) { params_ = std::move(params); }
  // Level-match gain: a non-finite value counts as 0 dB; linear = 10^(dB/20).
  void set_gain_db(double db) noexcept;
  void set_tag(std::uint64_t tag) noexcept { tag_ = tag; }

  // ---- reports -----------------------------------------------------------

  const SectionCtx& context() const noexcept { return ctx_; }
  bool fuse_enabled() const noexcept { return fuse_; }
  const FusionReport& fusion() const noexcept { return fusion_; }
  const std::optional<FusionStop>& fusion_stop() const noexcept { return fusion_.stop; }
  const StackReport& stacking() const noexcept { return stacking_; }
  std::uint64_t report_max() const noexcept { return report_max_; }
  std::uint32_t latency() const noexcept { return latency_; }
  std::uint32_t tail() const noexcept { return tail_; }
  // Name of the first node that is not linear and time-invariant.
  std::optional<std::string_view> first_non_lti() const noexcept { return first_non_lti_; }
  const ParamBlock& params() const noexcept { return params_; }
  ParamBlock& params() noexcept { return params_; }
  double gain_db() const noexcept { return gain_db_; }
  double gain() const noexcept { return gain_; }
  std::uint64_t tag() const noexcept { return tag_; }
  std::uint64_t soft_start_remaining() const noexcept { return ramp_remaining_; }
  std::uint64_t soft_start_total() const noexcept { return ramp_total_; }
  bool soft_start_done() const noexcept { return ramp_done_; }

 private:
  NodeSection() = default;
  void apply_soft_start(std::size_t frames, std::uint16_t channels) noexcept;

  FusionReport fusion_;
  bool fuse_ = false;
  NodeList nodes_;
  std::vector<double> main_ping_;
  std::vector<double> main_pong_;
  std::vector<double> aux_ping_;
  std::vector<double> aux_pong_;
  ParamBlock params_;
  std::uint64_t report_max_ = 0;
  std::uint32_t latency_ = 0;
  std::uint32_t tail_ = 0;
  std::optional<std::string_view> first_non_lti_;
  StackReport stacking_;
  SectionCtx ctx_;
  double gain_db_ = 0.0;
  double gain_ = 1.0;
  std::uint64_t tag_ = 0;
  std::uint64_t ramp_remaining_ = 0;
  std::uint64_t ramp_total_ = 0;
  bool ramp_done_ = false;
};

// A section cleared to play, with the arming it was checked against.
struct ArmedSection {
  NodeSection section;
  Arming arming;
};

}  // namespace mirel::rt
