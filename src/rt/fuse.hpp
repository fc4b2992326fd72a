// Fusion of linear runs: adjacent nodes that are linear, time-invariant,
// offer their complete impulse response (kernel) and add no latency are
// combined into one FIR convolver whose kernel is the convolution of theirs.
// The report records the first reason, in list order, why nodes were left
// unfused. Off the audio thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "rt/node.hpp"

namespace mirel::rt {

// Longest combined kernel fusion accepts (taps).
inline constexpr std::uint64_t kMaxFusedTaps = std::uint64_t{1} << 20;
// Above this product of lengths two kernels are combined by FFT.
inline constexpr std::uint64_t kDirectConvolveLimit = 65536;
// Largest partition a fused convolver uses, and the smallest it accepts.
inline constexpr std::uint64_t kMaxFusionPartition = 4096;
inline constexpr std::uint64_t kMinFusionPartition = 64;

enum class FusionStopKind : std::uint8_t {
  NotLti = 0,       // node not linear and time-invariant (node named)
  NoKernel = 1,     // linear node without fixed coefficients (node named)
  Latency = 2,      // fixed coefficients, but preparation reported latency (node named)
  TooLong = 3,      // combined kernel too long (taps holds the combined length)
  NoConvolver = 4,  // no zero-latency FIR convolver could be made for the run
};

struct FusionStop {
  FusionStopKind kind = FusionStopKind::NotLti;
  std::string_view node;    // kinds 0 to 2: the node's name (a static text)
  std::uint64_t taps = 0;   // kind 3: the combined length

  friend bool operator==(const FusionStop&, const FusionStop&) = default;
};

struct FusionReport {
  std::optional<FusionStop> stop;  // first cause only; none when nothing stopped fusion
  std::uint64_t nodes_before = 0;
  std::uint64_t nodes_after = 0;
  std::uint64_t folded_runs = 0;   // runs replaced by an FIR convolver
  std::uint64_t folded_taps = 0;   // sum of those convolvers' kernel lengths
};

// Largest power of two dividing `frames`, capped at 4096 (0 gives 4096).
std::uint64_t fusion_partition(std::uint64_t frames) noexcept;

// Full linear convolution of a (m taps) and b (n taps): m + n - 1 taps.
// Products of lengths above kDirectConvolveLimit go through a real FFT of the
// smallest power of two covering the result (falling back to the direct sum
// when the transform cannot be made); the direct sum skips exact zeros of a.
// Either input empty gives an empty result.
std::vector<double> convolve_kernels(std::span<const double> a, std::span<const double> b);

// The fusion pass over a prepared list. `reports` holds each node's report
// from its preparation, in list order. Runs of two or more fusable nodes are
// replaced by one FIR convolver prepared for `ctx`; everything else keeps its
// place. Never fails: a run that cannot be fused stays as it was and the
// report says why. The resulting list still needs a final preparation.
FusionReport fuse_nodes(const SectionCtx& ctx, NodeList& nodes, std::span<const NodeReport> reports);

}  // namespace mirel::rt
