// The chain: the real-time processing path of one session's entry side.
//
// Per captured block it upsamples to the internal rate (16 x the family's
// base rate), runs the active node section, crossfades to an incoming
// section when one is offered, runs up to two shadow sections on the same
// input for analysis only, applies the level-match gain with a ramp and
// converts the result to the exit rate. New resampling stages are
// crossfaded in after their own delay.
//
// Threading: built off the audio thread; afterwards owned and driven only by
// the exit callback. Everything is sized at build for the largest block, so
// processing never allocates, locks or plans; sections and stages that are
// replaced wait in the retired slots until the exit callback hands them back
// through its retire rings. An offer refused while a crossfade runs, or with
// no slot to wait in, stays with the caller, who hands it back with its
// request. A crossfade starts only with its retired slot empty and nothing
// enters that slot while it runs, so ending one frees nothing either: the
// chain frees nothing on the audio thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "policy/result.hpp"
#include "rt/arm.hpp"
#include "rt/chain_stage.hpp"
#include "rt/node.hpp"
#include "rt/param.hpp"
#include "rt/section.hpp"

namespace mirel::rt {

// Answers of Chain::begin_swap.
inline constexpr std::uint8_t kSwapStarted = 255;
inline constexpr std::uint8_t kSwapFadeRunning = 0;  // offer left with the caller
inline constexpr std::uint8_t kSwapRetiredFull = 1;  // offer left with the caller
inline constexpr std::uint8_t kSwapContextDiffers = 2;  // offer retired
inline constexpr std::uint8_t kSwapFuseDiffers = 3;     // offer retired

// Answers of Chain::begin_resample_swap (a refused swap is left with the caller).
inline constexpr std::uint8_t kResampleStarted = 255;
inline constexpr std::uint8_t kResampleFadeRunning = 0;
inline constexpr std::uint8_t kResampleRetiredFull = 1;
inline constexpr std::uint8_t kResampleMisfit = 2;

// What became of a shadow offer (Chain::offer_shadow).
enum class ShadowOffer : std::uint8_t {
  Installed,  // in its slot; the previous occupant waits in a retired-shadow slot
  Refused,    // context differs from the active section's: it waits in a retired-shadow slot
  NoRoom,     // every retired-shadow slot is taken: nothing changed, offer again later
};

// The latency budget of a chain, in nanoseconds.
struct LatencyBudget {
  std::uint64_t entry_ns = 0;      // one capture block
  std::uint64_t handover_ns = 0;   // fixed 1 ms allowance
  std::uint64_t upsampler_ns = 0;  // entry stage latency
  std::uint64_t nodes_ns = 0;      // section latency
  std::uint64_t decimator_ns = 0;  // exit stage latency
  std::uint64_t output_ns = 0;     // fixed 1 ms allowance

  friend bool operator==(const LatencyBudget&, const LatencyBudget&) = default;
};

// The report of a chain build. Latencies are in internal-rate frames unless
// named otherwise; the resampling figures follow a completed resample swap.
struct ChainReport {
  FusionReport fusion;
  StackReport stacking;
  std::uint64_t entry_ratio = 1;
  std::uint64_t entry_taps = 0;
  std::uint64_t exit_taps = 0;
  std::uint64_t report_max = 0;
  std::uint32_t section_latency = 0;
  std::uint32_t section_tail = 0;
  std::uint64_t latency_ns = 0;  // entry + section + exit latency
  std::optional<std::string> first_non_lti;
  std::uint32_t input_rate = 0;
  std::uint32_t internal_rate = 0;
  std::uint32_t exit_rate = 0;
  std::uint32_t entry_latency = 0;
  std::uint32_t exit_latency = 0;
  std::uint32_t latency_input_frames = 0;  // total latency / entry ratio, saturated
};

class Chain {
 public:
  // Builds a chain for captured blocks of `capture.frames` frames at
  // `capture.rate` with `capture.channels` channels. The nodes become the
  // active section (prepared at the internal rate for one internal block,
  // fused and stacked per the config's flag) and are armed with `arming`;
  // an arming refusal is PrepareError Refused with its "arm." code.
  static Result<Chain, PrepareError> build_armed(const SectionCtx& capture, NodeList nodes,
                                                 const ChainConfig& config, const Arming& arming);
  // The exit converter for `request`; also used to build resample swaps.
  static Result<ExitConverter, PrepareError> build_exit(const StageRequest& request, std::uint16_t channels,
                                                        const ChainConfig& config, std::uint64_t internal_frames) {
    return build_exit_converter(request, channels, config, internal_frames);
  }

  Chain(Chain&&) noexcept = default;
  Chain& operator=(Chain&&) noexcept = default;
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;
  ~Chain();

  // ---- audio thread ------------------------------------------------------

  // Runs one captured block (interleaved, entry rate) into `out`
  // (interleaved, exit rate) and answers the exit frames written. A block
  // that does not fit - longer than the capture block, not one whole capture
  // block where a resampling stage needs it, or an output too short for the
  // exit frames - answers 0 and changes nothing. `position` is passed to
  // the nodes.
  std::size_t process_captured(std::uint64_t position, std::span<const double> captured,
                               std::span<double> out) noexcept;

  // Offers a section (armed for this chain's context) to crossfade to over
  // `fade` internal-rate frames. Answers one of the kSwap codes. On start,
  // nodes at the same position with the same name continue their state.
  // The chain takes `section` when it starts the crossfade, or keeps an
  // offer that does not fit (context or fuse flag) in its free retired
  // slot; an offer refused while a crossfade runs or with the slot taken is
  // left in `section`, so that nothing is freed on the audio thread.
  std::uint8_t begin_swap(std::unique_ptr<NodeSection>& section, std::uint64_t fade) noexcept;
  // Offers new resampling stages, crossfaded over `fade` internal-rate
  // frames once the new stages' delay has passed. Answers a kResample code.
  // `swap` is taken only on start; a refused one is left where it was.
  std::uint8_t begin_resample_swap(std::unique_ptr<ResampleSwap>& swap, std::uint64_t fade) noexcept;
  // Whether an offer made now could start: no crossfade runs and the
  // retired slot is free. An offer made otherwise is refused for a moment's
  // reason, so the exit callback leaves it waiting in its ring instead.
  bool swap_ready() const noexcept { return !incoming_ && !retired_; }
  bool resample_swap_ready() const noexcept { return !swap_ && !retired_swap_; }

  // Installs (or, with an empty `section`, clears) shadow slot `index`
  // (0 for graph slot "a", 1 for "b"). On Installed and Refused `section`
  // is consumed; on NoRoom it is left as it was.
  ShadowOffer offer_shadow(std::size_t index, std::unique_ptr<NodeSection>& section) noexcept;
  // The last block's result of shadow `index`, or none when the slot is
  // empty. Empty after a block in which no shadow ran.
  std::optional<std::span<const double>> shadow_output(std::size_t index) const noexcept;

  // Set by the exit callback before each block.
  void set_level_match(bool on) noexcept { level_match_ = on; }
  void set_sections_bypassed(bool on) noexcept { bypassed_ = on; }
  bool level_match() const noexcept { return level_match_; }
  bool sections_bypassed() const noexcept { return bypassed_; }

  // Hand-back of replaced objects (the exit callback moves them into its
  // retire rings). Empty pointers when nothing waits.
  std::unique_ptr<NodeSection> take_retired_section() noexcept { return std::move(retired_); }
  std::unique_ptr<ResampleSwap> take_retired_resample() noexcept { return std::move(retired_swap_); }
  std::unique_ptr<NodeSection> take_retired_shadow(std::size_t slot) noexcept;
  const NodeSection* retired_section() const noexcept { return retired_.get(); }
  const ResampleSwap* retired_resample() const noexcept { return retired_swap_.get(); }
  const NodeSection* retired_shadow(std::size_t slot) const noexcept;

  // ---- off the audio thread ----------------------------------------------

  // Replaces the active section's parameter block with one built from
  // `decls` (allocates).
  void declare_params(const std::vector<ParamDecl>& decls);

  // ---- state and reports ---------------------------------------------------

  // Latency budget for capture blocks of `capture_frames` frames.
  LatencyBudget budget(std::uint64_t capture_frames) const noexcept;

  const ChainReport& report() const noexcept { return report_; }
  NodeSection& active() noexcept { return *active_; }
  const NodeSection& active() const noexcept { return *active_; }
  NodeSection* incoming() noexcept { return incoming_.get(); }
  const NodeSection* incoming() const noexcept { return incoming_.get(); }
  NodeSection* shadow(std::size_t index) noexcept { return index < 2 ? shadows_[index].get() : nullptr; }
  const NodeSection* shadow(std::size_t index) const noexcept { return index < 2 ? shadows_[index].get() : nullptr; }
  const ExitConverter& exit_converter() const noexcept { return exit_; }
  const PartitionedConvolver* entry_upsampler() const noexcept { return entry_ ? &*entry_ : nullptr; }
  bool resample_swap_running() const noexcept { return swap_ != nullptr; }

  // Internal-rate frames left in the running section crossfade (0 without).
  std::uint64_t crossfade_frames_left() const noexcept;
  std::uint64_t section_swaps_completed() const noexcept { return section_swaps_; }
  std::uint64_t resample_swaps_completed() const noexcept { return resample_swaps_; }
  double applied_gain() const noexcept { return applied_gain_; }
  // Target gain of a section under the current level-match flag.
  double target_gain(const NodeSection& s) const noexcept { return level_match_ ? s.gain() : 1.0; }

  std::uint64_t ratio() const noexcept { return ratio_; }
  std::uint32_t internal_rate() const noexcept { return internal_rate_; }
  std::uint16_t channels() const noexcept { return channels_; }
  std::uint64_t internal_frames() const noexcept { return internal_frames_; }
  std::size_t shadow_output_len() const noexcept { return shadow_len_; }

 private:
  Chain() = default;

  void mix_entry_swap(std::span<const double> captured, std::size_t n, std::size_t o) noexcept;
  void mix_exit_swap(std::span<const double> signal, std::span<double> out, std::size_t exit_frames,
                     std::size_t o) noexcept;
  void finish_resample_swap() noexcept;
  void apply_gain(std::size_t o) noexcept;
  void crossfade(std::uint64_t position, std::size_t o) noexcept;
  void refresh_latency() noexcept;

  ExitConverter exit_;
  ChainReport report_;
  std::optional<PartitionedConvolver> entry_;
  std::unique_ptr<ResampleSwap> swap_;
  std::uint64_t swap_pos_ = 0;
  std::uint64_t swap_delay_ = 0;
  std::uint64_t swap_len_ = 1;
  std::unique_ptr<ResampleSwap> retired_swap_;
  std::unique_ptr<NodeSection> active_;
  std::unique_ptr<NodeSection> incoming_;
  std::uint64_t fade_pos_ = 0;
  std::uint64_t fade_len_ = 1;
  std::unique_ptr<NodeSection> retired_;
  std::array<std::unique_ptr<NodeSection>, 2> shadows_;
  std::array<std::unique_ptr<NodeSection>, 4> retired_shadows_;
  std::vector<double> internal_;
  std::uint64_t section_swaps_ = 0;
  std::uint64_t resample_swaps_ = 0;
  double applied_gain_ = 1.0;
  std::uint64_t ratio_ = 1;
  std::size_t shadow_len_ = 0;
  std::uint32_t internal_rate_ = 0;
  std::uint16_t channels_ = 1;
  std::uint64_t internal_frames_ = 0;
  bool level_match_ = false;
  bool bypassed_ = false;
};

}  // namespace mirel::rt
