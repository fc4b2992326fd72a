/*
 * Derives a chain's input, internal and exit rates, checks the designed kernels against them, and
 * builds the entry upsampler and the exit converter as partitioned convolvers. chain_rates feeds
 * both builders. ResampleSwap::make runs them in a fixed order: rates, then the entry stage, then
 * the internal block size, then the exit stage. from_stages then sizes the working buffers and
 * moves the stages in. ExitConverter routes each block to a copy, a decimator or an upsampler
 * according to its kind, and take_over carries history over from the converter it replaces.
 * Failures come back as PrepareError results, and allocation failures become out_of_memory instead
 * of propagating.
 */
#include "rt/chain_stage.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "policy/numeric.hpp"
#include "policy/rate.hpp"

namespace mirel::rt {

namespace {

// Kernel-check messages shared by both stage builders; the mismatch text is also reused by
// from_stages and for an unknown exit kind.
constexpr const char* kTextKernelMissing = "リサンプル段のカーネルが渡されていない（設計は orvek-mirel-dsp 側）";
constexpr const char* kTextKernelMismatch = "リサンプル段のカーネルが、この段のレート条件と食い違っている";
constexpr const char* kTextKernelUnneeded = "この構成では要らないリサンプル段のカーネルが渡されている";

// Exact match on all three values, so a kernel designed for another rate pair or ratio is refused
// even when its taps would run.
bool kernel_matches(const ChainKernel& k, std::uint32_t low, std::uint32_t high, std::uint64_t ratio) noexcept {
  return k.low_rate == low && k.high_rate == high && k.ratio == ratio;
}

template <class T>
Result<void, PrepareError> allocate(std::vector<T>& v, std::size_t n) {
  // assign zero-fills n elements; length_error (n above max_size) is reported as out_of_memory
  // just like a failed allocation.
  try {
    v.assign(n, T{});
  } catch (const std::bad_alloc&) {
    return Err(PrepareError::out_of_memory());
  } catch (const std::length_error&) {
    return Err(PrepareError::out_of_memory());
  }
  return {};
}

}  // namespace

Result<ChainRates, PrepareError> chain_rates(std::uint32_t input_rate, std::optional<std::uint32_t> exit_rate) {
  const auto in_family = policy::family_of(input_rate);
  if (!in_family) return Err(PrepareError::unsupported_rate(input_rate));
  const std::uint32_t c = policy::internal_rate(*in_family);
  // The internal rate must be a whole multiple of the input rate so the entry ratio is an integer;
  // e.g. c = 192000 and input 48000 give ratio 4.
  if (c % input_rate != 0) return Err(PrepareError::unsupported_rate(input_rate));

  ChainRates r;
  r.input_rate = input_rate;
  r.internal_rate = c;
  r.ratio = c / input_rate;
  // With no exit rate set, the chain leaves at its input rate.
  const std::uint32_t o = exit_rate.value_or(input_rate);
  r.exit_rate = o;
  const auto out_family = policy::family_of(o);
  if (!out_family || *out_family != *in_family || o < input_rate || o > policy::highest_exit_rate(*in_family)) {
    return Err(PrepareError::unsupported_rate(o));
  }

  StageRequest& q = r.exit;
  q.input_rate = input_rate;
  // Picks the exit stage from the exit rate o against c. With c = 192000: o = 192000 gives none, o
  // = 96000 decimates by 2 (low 96000, high 192000), and o = 384000 upsamples by 2 (low 192000,
  // high 384000).
  if (o == c) {
    q.kind = kStageNone;
    q.factor = 0;
  } else if (o < c) {
    if (c % o != 0) return Err(PrepareError::unsupported_rate(o));
    q.kind = kStageDecimate;
    q.factor = c / o;
    q.low_rate = o;
    q.high_rate = c;
  } else {
    if (o % c != 0) return Err(PrepareError::unsupported_rate(o));
    q.kind = kStageUpsample;
    q.factor = o / c;
    q.low_rate = c;
    q.high_rate = o;
  }
  return r;
}

// ---------------------------------------------------------------------------
// ExitConverter

ExitConverter::ExitConverter(Kind kind, PartitionedConvolver conv, StageRecord record) noexcept
    : conv_(std::move(conv)), record_(record), kind_(kind), channels_(conv_->channels()) {}

std::optional<std::uint64_t> ExitConverter::exit_frames(std::uint64_t internal_frames) const noexcept {
  switch (kind_) {
    case Kind::None:
      return internal_frames;
    case Kind::Decimate: {
      // Whole partitions only; each gives P / M frames.
      const std::uint64_t block = conv_->input_block();
      // Zero frames, or a partial partition, cannot be converted, so the answer is none.
      if (internal_frames == 0 || internal_frames % block != 0) return std::nullopt;
      return internal_frames / record_.factor;
    }
    case Kind::Upsample: {
      const std::uint64_t block = conv_->input_block();
      if (internal_frames == 0 || internal_frames % block != 0) return std::nullopt;
      std::uint64_t out = 0;
      // An overflowing frames × factor product is treated as a block that does not fit.
      if (!policy::checked_mul(internal_frames, record_.factor, out)) return std::nullopt;
      return out;
    }
  }
  return std::nullopt;
}

std::size_t ExitConverter::process(std::span<const double> in, std::span<double> out) noexcept {
  // A zero channel count is treated as one so the frame division below never divides by zero.
  const std::size_t m = channels_ == 0 ? 1 : channels_;
  switch (kind_) {
    case Kind::None: {
      const std::size_t frames = in.size() / m;
      // Returns 0 without writing anything when out cannot hold every frame.
      if (out.size() < frames * m) return 0;
      // memmove tolerates overlapping spans, and the copy is skipped entirely when processing runs
      // in place.
      if (out.data() != in.data()) std::memmove(out.data(), in.data(), frames * m * sizeof(double));
      return frames;
    }
    case Kind::Decimate:
      return conv_->process_decimate(in, out);
    case Kind::Upsample:
      return conv_->process_upsample(in, out);
  }
  return 0;
}

bool ExitConverter::take_over(const ExitConverter& old) noexcept {
  // Cheap shape checks come first. None converters carry no state. A resampling pair must also
  // agree on factor before the convolver compares its own partition, precision and layout in
  // transfer_history.
  if (kind_ != old.kind_ || channels_ != old.channels_) return false;
  if (kind_ == Kind::None) return true;
  if (record_.factor != old.record_.factor) return false;
  return conv_->transfer_history(*old.conv_);
}

Result<ExitConverter, PrepareError> build_exit_converter(const StageRequest& request, std::uint16_t channels,
                                                         const ChainConfig& config, std::uint64_t internal_frames) {
  if (request.kind == kStageNone) {
    // A transparent stage needs no kernel, and a supplied one is treated as a config error.
    if (config.exit_kernel) return Err(PrepareError::invalid_config(kTextKernelUnneeded));
    return ExitConverter(channels);
  }
  if (!config.exit_kernel) return Err(PrepareError::invalid_config(kTextKernelMissing));
  const ChainKernel& k = *config.exit_kernel;
  if (!kernel_matches(k, request.low_rate, request.high_rate, request.factor)) {
    return Err(PrepareError::invalid_config(kTextKernelMismatch));
  }
  StageRecord rec;
  rec.kind = request.kind;
  rec.factor = request.factor;
  rec.taps = k.taps.size();
  if (request.kind == kStageUpsample) {
    auto conv = Upsampler::make(k.taps, k.latency, request.factor, channels, internal_frames, config.precision);
    if (!conv) return Err(std::move(conv).error());
    // Kernel latency is counted at the high rate, which here is the exit rate; dividing by the
    // factor expresses it in internal frames (e.g. 96 / 4 = 24, truncating). For decimation the
    // high rate is already internal, so the value is kept as is.
    rec.latency = static_cast<std::uint32_t>(k.latency / request.factor);
    return ExitConverter(ExitConverter::Kind::Upsample, std::move(conv).value(), rec);
  }
  if (request.kind == kStageDecimate) {
    auto conv = Decimator::make(k.taps, k.latency, request.factor, channels, internal_frames, config.precision);
    if (!conv) return Err(std::move(conv).error());
    rec.latency = k.latency;
    return ExitConverter(ExitConverter::Kind::Decimate, std::move(conv).value(), rec);
  }
  // Only the three kinds above exist for an exit stage.
  return Err(PrepareError::invalid_config(kTextKernelMismatch));
}

Result<std::optional<PartitionedConvolver>, PrepareError> build_entry_upsampler(const ChainRates& rates,
                                                                                std::uint16_t channels,
                                                                                std::uint64_t capture_frames,
                                                                                const ChainConfig& config) {
  // A ratio of 1 means input and internal rates are equal, so no entry stage is built and any
  // entry kernel is refused.
  if (rates.ratio <= 1) {
    if (config.entry_kernel) return Err(PrepareError::invalid_config(kTextKernelUnneeded));
    return std::optional<PartitionedConvolver>{};
  }
  if (!config.entry_kernel) return Err(PrepareError::invalid_config(kTextKernelMissing));
  const ChainKernel& k = *config.entry_kernel;
  if (!kernel_matches(k, rates.input_rate, rates.internal_rate, rates.ratio)) {
    return Err(PrepareError::invalid_config(kTextKernelMismatch));
  }
  // capture_frames is the input-rate block; Upsampler::make requires capture_frames × ratio to be
  // a power of two of at least the minimum partition.
  auto conv = Upsampler::make(k.taps, k.latency, rates.ratio, channels, capture_frames, config.precision);
  if (!conv) return Err(std::move(conv).error());
  return std::optional<PartitionedConvolver>(std::move(conv).value());
}

// ---------------------------------------------------------------------------
// ResampleSwap

Result<std::unique_ptr<ResampleSwap>, PrepareError> ResampleSwap::make(const SectionCtx& capture,
                                                                       const ChainConfig& config) {
  auto rates = chain_rates(capture.rate, config.exit_rate);
  if (!rates) return Err(std::move(rates).error());
  auto entry = build_entry_upsampler(*rates, capture.channels, capture.frames, config);
  if (!entry) return Err(std::move(entry).error());
  std::uint64_t internal_frames = 0;
  // The internal block is the capture block scaled by the entry ratio, e.g. 256 × 4 = 1024;
  // overflow is reported as out_of_memory.
  if (!policy::checked_mul(capture.frames, rates->ratio, internal_frames)) {
    return Err(PrepareError::out_of_memory());
  }
  auto exit = build_exit_converter(rates->exit, capture.channels, config, internal_frames);
  if (!exit) return Err(std::move(exit).error());
  return from_stages(std::move(exit).value(), std::move(entry).value(), rates->ratio, capture.channels,
                     internal_frames);
}

Result<std::unique_ptr<ResampleSwap>, PrepareError> ResampleSwap::from_stages(
    ExitConverter exit, std::optional<PartitionedConvolver> entry, std::uint64_t ratio, std::uint16_t channels,
    std::uint64_t internal_frames) {
  if (channels == 0) return Err(PrepareError::unsupported_channels(channels));
  const std::optional<std::uint64_t> exit_frames = exit.exit_frames(internal_frames);
  std::uint64_t internal_samples = 0;
  std::uint64_t exit_samples = 0;
  // A block that the exit stage cannot split into whole partitions, or a sample count that
  // overflows, is reported as a kernel mismatch.
  if (!exit_frames || !policy::checked_mul(internal_frames, channels, internal_samples) ||
      !policy::checked_mul(*exit_frames, channels, exit_samples)) {
    return Err(PrepareError::invalid_config(kTextKernelMismatch));
  }
  std::unique_ptr<ResampleSwap> s;
  try {
    s.reset(new ResampleSwap());
  } catch (const std::bad_alloc&) {
    return Err(PrepareError::out_of_memory());
  }
  // Each buffer holds one block of interleaved samples, zero-filled: internal frames × channels
  // and exit frames × channels.
  if (auto r = allocate(s->internal_, internal_samples); !r) return Err(std::move(r).error());
  if (auto r = allocate(s->exit_buf_, exit_samples); !r) return Err(std::move(r).error());
  // The record is read before exit is moved into the swap object.
  s->exit_taps_ = exit.record().taps;
  s->exit_latency_ = exit.record().latency;
  // Without an entry stage, entry taps and latency stay 0.
  if (entry) {
    s->entry_taps_ = entry->tap_count();
    s->entry_latency_ = entry->latency();
  }
  s->exit_ = std::move(exit);
  s->entry_ = std::move(entry);
  s->ratio_ = ratio;
  s->channels_ = channels;
  return s;
}

}  // namespace mirel::rt
