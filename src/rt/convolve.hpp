// Partitioned FFT convolution: every FIR filter of the runtime runs here.
//
// Uniformly partitioned overlap-save in the frequency domain, with the
// partition equal to the processing block so that filtering adds no latency.
// Three modes:
//   - plain: filtering at one rate (the FirConvolver node made by fusion);
//   - upsampling by L: the low-rate block is transformed with a short
//     transform and the long spectrum of its zero-stuffed form is built from
//     it, so the inserted zeros are never computed;
//   - decimating by M: the long product spectrum is folded and only the
//     decimated output is inverse-transformed.
// A resampling kernel that fits one partition of the block runs stepped:
// the block is processed in sub-steps, each as `ratio` polyphase branches
// at the low rate with overlap-save transforms sized for the kernel (not
// the block), and no delay line. Channels run in pairs, one as the real and
// the next as the imaginary part of a complex transform. The output samples
// are the same to rounding; the reported partition and counts are
// unchanged.
// Spectra are held in double or single precision (Precision); time-domain
// samples at the interface are always double.
//
// Threading: everything is planned and allocated when a convolver is built
// or prepared (off the audio thread). Processing, reset and transfer_history
// allocate nothing, take no lock and never fail. Transform plans live in the
// process-wide cache of the FFT adapter, so dropping a convolver frees plain
// memory only (safe, if not ideal, on the audio thread).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "policy/precision.hpp"
#include "policy/result.hpp"
#include "rt/fft.hpp"
#include "rt/node.hpp"

namespace mirel::rt {

enum class ConvolverMode : std::uint8_t { Plain, Upsample, Decimate };

namespace detail {
// Frequency-domain part of a convolver in one precision. Every per-channel
// or per-partition stride is a whole number of 64-byte lines, so each slice
// keeps the alignment the transforms were planned with.
template <class T>
struct ConvSpectra {
  using C = std::complex<T>;
  RealFft<T> long_fft;    // length 2P (stepped: unused)
  RealFft<T> short_fft;   // upsampling: forward of 2B; decimating: inverse of 2P/M (stepped: unused)
  ComplexFft<T> pair_fft; // stepped only: length t
  // Stepped stages run channels in pairs (one as the real, the next as the
  // imaginary part of a complex signal), so "channels" below reads "channel
  // pairs" for them, the history and time buffers hold (re, im) pairs and
  // every spectrum holds all t bins.
  AlignedBuffer<C> kernel;      // N partitions x spec_stride (stepped: ratio branches)
  AlignedBuffer<C> delay;       // channels x N x spec_stride, used as a ring (stepped: empty)
  AlignedBuffer<C> accum;       // channels x spec_stride (destroyed by the inverse)
  AlignedBuffer<C> short_spec;  // channels x short_stride
  AlignedBuffer<T> history;     // channels x hist_stride: two input blocks (stepped: the window)
  AlignedBuffer<T> time;        // channels x time_stride: inverse output
  std::size_t spec_stride = 0;
  std::size_t short_stride = 0;
  std::size_t hist_stride = 0;
  std::size_t time_stride = 0;
  // Stepped only: elements (T) per row of t complex frames. The window of a
  // decimating stage is held as `ratio` rows, row k holding every M-th frame
  // from offset k (the branch's own input, ready to transform); the time
  // buffer of an upsampling stage holds a group of branch outputs.
  std::size_t row_stride = 0;
};

// How a resampling convolver whose kernel fits one partition steps through
// a block: in sub-steps of `step` low-rate frames (output frames when
// decimating), each run as polyphase branches over a window sized for the
// kernel rather than for the block. Zero `step`: the partitioned scheme.
struct ConvStepping {
  std::size_t step = 0;    // low-rate frames per sub-step
  std::size_t window = 0;  // t: low-rate samples per transform (the short length)
  std::size_t length = 0;  // t x ratio: the high-rate span of the window
};
}  // namespace detail

class PartitionedConvolver {
 public:
  // Smallest partition a zero-latency resampling stage accepts.
  static constexpr std::uint64_t kMinPartition = 64;

  // Plain mode with the given partition P (a power of two, at most 2^29).
  // Plans the transforms and transforms the kernel now; prepare() sizes the
  // per-channel state. Empty taps, a bad partition or a kernel whose
  // spectrum is not finite are InvalidConfig; memory failure OutOfMemory.
  static Result<PartitionedConvolver, PrepareError> make_plain(std::span<const double> taps,
                                                               std::uint64_t partition,
                                                               policy::Precision precision);

  PartitionedConvolver(PartitionedConvolver&&) noexcept = default;
  PartitionedConvolver& operator=(PartitionedConvolver&&) noexcept = default;
  PartitionedConvolver(const PartitionedConvolver&) = delete;
  PartitionedConvolver& operator=(const PartitionedConvolver&) = delete;
  ~PartitionedConvolver() = default;

  // Plain mode: size all state for `channels` and blocks of up to
  // `block_frames`, clear it, and answer the output delay: P frames when
  // block_frames is not a multiple of P, else 0. 0 channels gives
  // UnsupportedChannels. Off the audio thread; may be called again.
  Result<std::uint32_t, PrepareError> prepare(std::uint16_t channels, std::uint64_t block_frames);

  // Plain mode, interleaved, frames = in.size() / channels. `out` must hold
  // as many samples; in and out may be the same buffer. Answers the frames
  // written. A block that does not fit (unprepared, longer than the prepared
  // block, output too short, or - without output delay - not a multiple of
  // P) writes zeros into what fits of `out`, changes no state and answers 0.
  std::size_t process(std::span<const double> in, std::span<double> out) noexcept;

  // Upsampling mode: interleaved low-rate input; runs every whole input
  // block of B frames, each giving P = B x L output frames, and answers the
  // output frames written. Needs at least one whole block and room for
  // (input frames x L) frames; otherwise zeros go into what fits of that
  // span and the answer is 0. Input frames past the last whole block are
  // not used.
  std::size_t process_upsample(std::span<const double> in, std::span<double> out) noexcept;

  // Decimating mode: interleaved high-rate input; runs every whole block of
  // P frames, each giving P / M output frames. Needs at least one whole
  // block and room for (input frames / M) frames; otherwise as above.
  std::size_t process_decimate(std::span<const double> in, std::span<double> out) noexcept;

  // Back to the freshly prepared state (history, accumulations, delay line,
  // positions cleared); the kernel spectra stay. Real-time safe.
  void reset() noexcept;

  // Continue the running state of `old` (the convolver this one replaces):
  // answers false and changes nothing unless both have the same mode,
  // partition, channels, bins, output accumulation length and precision
  // (and, when resampling, the same ratio and input block). The input
  // history, partial input and delay line carry over (the newest spectra,
  // as many as the smaller partition count holds); the output accumulation
  // restarts with the output delay, so the stream stays in step. `old` is
  // never modified. Real-time safe.
  bool transfer_history(const PartitionedConvolver& old) noexcept;

  ConvolverMode mode() const noexcept { return mode_; }
  policy::Precision precision() const noexcept { return precision_; }
  std::uint64_t partition() const noexcept { return partition_; }      // P
  std::uint64_t partitions() const noexcept { return parts_; }         // N = ceil(taps / P)
  std::uint64_t bins() const noexcept { return partition_ + 1; }
  // L when upsampling, M when decimating, 1 in plain mode.
  std::uint64_t ratio() const noexcept { return ratio_; }
  // B when upsampling, P when decimating, the prepared block in plain mode.
  std::uint64_t input_block() const noexcept { return input_block_; }
  // Output frames per input block in the resampling modes (P, P / M).
  std::uint64_t output_block() const noexcept;
  std::uint16_t channels() const noexcept { return channels_; }
  std::size_t tap_count() const noexcept { return taps_.size(); }
  const std::vector<double>& taps() const noexcept { return taps_; }
  // Plain mode: frames by which the output lags (0 or P).
  std::uint32_t output_delay() const noexcept { return output_delay_; }
  // Resampling stages: the kernel's own latency as the designer gave it
  // (output-rate frames for an upsampler, input-rate frames for a decimator).
  std::uint32_t latency() const noexcept { return latency_; }

 private:
  friend struct Upsampler;
  friend struct Decimator;
  PartitionedConvolver() = default;

  // Shared builder: copies the taps, plans, transforms the kernel and, for
  // channels > 0, sizes the per-channel state.
  static Result<PartitionedConvolver, PrepareError> build(std::span<const double> taps, ConvolverMode mode,
                                                          std::uint64_t partition, std::uint64_t ratio,
                                                          std::uint16_t channels, policy::Precision precision,
                                                          std::uint32_t latency);
  Result<void, PrepareError> size_state(std::uint16_t channels, std::uint64_t block_frames);
  void clear_state() noexcept;
  std::size_t zero_misfit(std::span<double> out, std::uint64_t frames) noexcept;

  template <class T> void step(detail::ConvSpectra<T>& s) noexcept;
  template <class T> void emit(detail::ConvSpectra<T>& s, double* dst, std::size_t frame_stride, std::size_t channel_stride,
                               std::size_t skip) noexcept;
  template <class T> void finish(detail::ConvSpectra<T>& s) noexcept;
  template <class T> void take(detail::ConvSpectra<T>& s, const double* src, std::size_t frames, std::size_t at) noexcept;
  template <class T> void shift_history(detail::ConvSpectra<T>& s) noexcept;
  template <class T> void run_plain(detail::ConvSpectra<T>& s, const double* in, double* out, std::size_t frames) noexcept;
  template <class T> void run_resampling(detail::ConvSpectra<T>& s, const double* in, double* out, std::size_t blocks) noexcept;
  void run_any(std::size_t blocks, const double* in, double* out) noexcept;
  template <class T> void run_stepped(detail::ConvSpectra<T>& s, const double* in, double* out, std::size_t blocks) noexcept;

  std::variant<std::monostate, detail::ConvSpectra<double>, detail::ConvSpectra<float>> spectra_;
  detail::ConvStepping stepping_;
  ConvolverMode mode_ = ConvolverMode::Plain;
  std::vector<double> taps_;
  // Plain mode: output accumulation, channels x out_stride_ doubles; the
  // valid samples of each channel are [out_read_, out_write_).
  AlignedBuffer<double> out_acc_;
  std::size_t out_stride_ = 0;
  std::size_t out_read_ = 0;
  std::size_t out_write_ = 0;
  std::uint64_t partition_ = 0;
  std::uint64_t parts_ = 0;
  std::uint64_t ratio_ = 1;
  std::uint64_t input_block_ = 0;
  std::size_t index_ = 0;  // delay-line slot of the newest spectrum
  std::size_t fill_ = 0;   // frames of the partial input block (plain mode)
  std::uint16_t channels_ = 0;
  std::uint32_t output_delay_ = 0;
  std::uint32_t latency_ = 0;
  policy::Precision precision_ = policy::Precision::F64;
};

// Builds zero-latency upsampling convolvers (the chain's entry stage, an
// upsampling exit stage, the CPU calibration load). Checks, in this order,
// each an InvalidConfig: ratio, channels or block 0; no taps; block x ratio
// overflows; its largest power-of-two divisor below 64; that divisor not
// equal to block x ratio; a set-up that would add latency.
struct Upsampler {
  static Result<PartitionedConvolver, PrepareError> make(std::span<const double> taps, std::uint32_t latency,
                                                         std::uint64_t ratio, std::uint16_t channels,
                                                         std::uint64_t input_block, policy::Precision precision);
};

// Builds zero-latency decimating convolvers (a decimating exit stage) for
// high-rate blocks of `block` frames. Checks, in this order, each an
// InvalidConfig: factor, channels or block 0; no taps; the block's largest
// power-of-two divisor below 64; the block not a power of two or not a
// multiple of the factor; a set-up that would add latency.
struct Decimator {
  static Result<PartitionedConvolver, PrepareError> make(std::span<const double> taps, std::uint32_t latency,
                                                         std::uint64_t factor, std::uint16_t channels,
                                                         std::uint64_t block, policy::Precision precision);
};

// The node that fusion puts in place of a run of fixed-coefficient nodes: a
// plain-mode convolver in double precision filtering every main-bus channel
// with the same kernel. The auxiliary bus is left alone.
class FirConvolver final : public Node {
 public:
  static constexpr std::string_view kName = "fir-convolver";

  // Takes a plain-mode convolver (prepared or not).
  explicit FirConvolver(PartitionedConvolver conv) noexcept : conv_(std::move(conv)) {}
  // make_plain(taps, partition, f64) wrapped as a node.
  static Result<std::unique_ptr<FirConvolver>, PrepareError> make(std::span<const double> taps,
                                                                  std::uint64_t partition);

  std::string_view name() const noexcept override { return kName; }
  // Report: figure 0, latency = output delay, tail = tap count (saturated).
  PrepareResult prepare(const SectionCtx& ctx) override;
  // A block that does not fit the preparation gives silence on the main bus.
  void process(const ProcessCtx& ctx, BlockIo& io) noexcept override;
  void reset() noexcept override { conv_.reset(); }
  const std::vector<double>* kernel() const noexcept override { return &conv_.taps(); }
  bool transfer_state_from(Node& other) noexcept override;
  void* as_any() noexcept override { return this; }
  const void* as_any() const noexcept override { return this; }

  PartitionedConvolver& convolver() noexcept { return conv_; }
  const PartitionedConvolver& convolver() const noexcept { return conv_; }

 private:
  PartitionedConvolver conv_;
};

}  // namespace mirel::rt
