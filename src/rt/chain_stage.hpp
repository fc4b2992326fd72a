// The resampling stages around a chain: the rate rules that decide them, the
// exit converter (internal rate to exit rate), and ResampleSwap, a complete
// set of new stages built off the audio thread and crossfaded in by a
// running chain when a new resample design is applied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "policy/precision.hpp"
#include "policy/result.hpp"
#include "rt/convolve.hpp"
#include "rt/fft.hpp"
#include "rt/node.hpp"

namespace mirel::rt {

// Stage kinds, numbered as the stage designer numbers them.
inline constexpr std::uint8_t kStageDecimate = 1;  // internal rate down to the exit rate
inline constexpr std::uint8_t kStageUpsample = 2;  // internal rate up to the exit rate
inline constexpr std::uint8_t kStageNone = 255;    // exit rate equals the internal rate

// One designed resampling stage as a chain build takes it.
struct ChainKernel {
  std::vector<double> taps;
  std::uint64_t ratio = 0;       // high rate / low rate
  std::uint32_t latency = 0;     // group delay in frames at the high rate
  std::uint32_t low_rate = 0;    // entry stage: the input rate
  std::uint32_t high_rate = 0;   // entry stage: the internal rate
};

// The settings of one chain build.
struct ChainConfig {
  std::optional<ChainKernel> entry_kernel;
  std::optional<ChainKernel> exit_kernel;
  std::optional<std::uint32_t> exit_rate;  // none: the input rate
  bool fuse = false;
  policy::Precision precision = policy::Precision::F64;
};

// The exit stage a build derives.
struct StageRequest {
  std::uint64_t factor = 0;
  std::uint32_t input_rate = 0;  // the chain's input rate (the designer's reference rate)
  std::uint32_t low_rate = 0;
  std::uint32_t high_rate = 0;
  std::uint8_t kind = kStageNone;

  friend bool operator==(const StageRequest&, const StageRequest&) = default;
};

// The rates of a chain: input, internal (16 x the family's base rate) and
// exit, the entry ratio and the exit stage request.
struct ChainRates {
  std::uint32_t input_rate = 0;
  std::uint32_t internal_rate = 0;
  std::uint32_t exit_rate = 0;
  std::uint64_t ratio = 0;  // internal rate / input rate
  StageRequest exit;

  friend bool operator==(const ChainRates&, const ChainRates&) = default;
};

// Applies the rate rules: the input rate must be a table rate dividing its
// family's internal rate; the exit rate (default: the input rate) must lie
// in the same family, at or above the input rate and at or below the
// family's highest exit rate. Failures are UnsupportedRate with the
// offending rate.
Result<ChainRates, PrepareError> chain_rates(std::uint32_t input_rate, std::optional<std::uint32_t> exit_rate);

// The stage record reported for an exit converter.
struct StageRecord {
  std::uint8_t kind = kStageNone;
  std::uint64_t factor = 0;
  std::uint64_t taps = 0;
  std::uint32_t latency = 0;  // internal-rate frames

  friend bool operator==(const StageRecord&, const StageRecord&) = default;
};

// Converts internal-rate blocks to the exit rate: copies (none), decimates
// or upsamples. Built off the audio thread; process and take_over are
// real-time safe.
class ExitConverter {
 public:
  enum class Kind : std::uint8_t { None, Decimate, Upsample };

  // The transparent converter for `channels`.
  explicit ExitConverter(std::uint16_t channels = 2) noexcept : channels_(channels) {}
  // A resampling converter around a convolver in the matching mode.
  ExitConverter(Kind kind, PartitionedConvolver conv, StageRecord record) noexcept;

  ExitConverter(ExitConverter&&) noexcept = default;
  ExitConverter& operator=(ExitConverter&&) noexcept = default;

  Kind kind() const noexcept { return kind_; }
  const StageRecord& record() const noexcept { return record_; }
  std::uint16_t channels() const noexcept { return channels_; }
  // 1 without a stage.
  std::uint64_t factor() const noexcept { return kind_ == Kind::None ? 1 : record_.factor; }
  const PartitionedConvolver* convolver() const noexcept { return conv_ ? &*conv_ : nullptr; }

  // Exit frames that `internal_frames` give, or none when such a block does
  // not fit the stage (resampling stages take whole blocks only).
  std::optional<std::uint64_t> exit_frames(std::uint64_t internal_frames) const noexcept;
  // Converts interleaved internal-rate samples into `out`; answers the exit
  // frames written (0 for a block that does not fit).
  std::size_t process(std::span<const double> in, std::span<double> out) noexcept;
  // Continue the running state of `old`, the converter this one replaces:
  // none to none, or the same kind, factor and channel count with a
  // successful history transfer. `old` is left untouched.
  bool take_over(const ExitConverter& old) noexcept;

 private:
  std::optional<PartitionedConvolver> conv_;
  StageRecord record_;
  Kind kind_ = Kind::None;
  std::uint16_t channels_ = 2;
};

// Builds the exit converter for `request`, `channels` and internal blocks of
// `internal_frames`, with the config's exit kernel and precision.
Result<ExitConverter, PrepareError> build_exit_converter(const StageRequest& request, std::uint16_t channels,
                                                         const ChainConfig& config, std::uint64_t internal_frames);

// Builds the entry upsampler a chain with these rates needs: none when the
// ratio is 1. Checks the config's entry kernel against the rates.
Result<std::optional<PartitionedConvolver>, PrepareError> build_entry_upsampler(const ChainRates& rates,
                                                                                std::uint16_t channels,
                                                                                std::uint64_t capture_frames,
                                                                                const ChainConfig& config);

// New resampling stages for a running chain, built off the audio thread and
// offered to Chain::begin_resample_swap. While the swap fades in, the chain
// runs the new stages beside the old ones on the same signal; when it
// completes, the old stages travel back inside this object.
class ResampleSwap {
 public:
  // New stages for a chain built with the capture context `capture` (block
  // frames at the input rate, input rate, channels) and the kernels and
  // precision of `config`; the exit rate is the config's (default: the
  // input rate). The same rate rules and kernel checks as a chain build.
  static Result<std::unique_ptr<ResampleSwap>, PrepareError> make(const SectionCtx& capture,
                                                                  const ChainConfig& config);
  // Assembles a swap from stages built elsewhere; `internal_frames` is the
  // chain's internal block.
  static Result<std::unique_ptr<ResampleSwap>, PrepareError> from_stages(ExitConverter exit,
                                                                        std::optional<PartitionedConvolver> entry,
                                                                        std::uint64_t ratio,
                                                                        std::uint16_t channels,
                                                                        std::uint64_t internal_frames);

  const ExitConverter& exit() const noexcept { return exit_; }
  const std::optional<PartitionedConvolver>& entry() const noexcept { return entry_; }
  std::uint64_t entry_taps() const noexcept { return entry_taps_; }
  std::uint64_t exit_taps() const noexcept { return exit_taps_; }
  std::uint64_t ratio() const noexcept { return ratio_; }
  std::uint16_t channels() const noexcept { return channels_; }
  std::uint32_t entry_latency() const noexcept { return entry_latency_; }
  std::uint32_t exit_latency() const noexcept { return exit_latency_; }
  std::size_t internal_samples() const noexcept { return internal_.size(); }

 private:
  friend class Chain;
  ResampleSwap() = default;

  ExitConverter exit_;
  std::optional<PartitionedConvolver> entry_;
  std::vector<double> internal_;  // one internal block
  std::vector<double> exit_buf_;  // one exit block
  std::uint64_t entry_taps_ = 0;
  std::uint64_t exit_taps_ = 0;
  std::uint64_t ratio_ = 1;
  std::uint16_t channels_ = 0;
  std::uint32_t entry_latency_ = 0;
  std::uint32_t exit_latency_ = 0;
};

}  // namespace mirel::rt
