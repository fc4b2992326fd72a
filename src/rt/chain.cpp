/*
 * Builds a chain and runs it one captured block at a time. build_armed checks rates and sizes,
 * builds the entry and exit stages, prepares and arms the node section at the internal rate, and
 * allocates the internal buffer once for the largest block. process_captured upsamples into that
 * buffer, runs the active, shadow and incoming sections, ramps the gain or crossfades, and
 * converts to the exit rate. While a resample swap runs, it also blends in the new resampling
 * stages. The begin_ and offer_ methods only install replacements; replaced objects wait in
 * retired slots until a take_retired call hands them back.
 */
#include "rt/chain.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "policy/numeric.hpp"

namespace mirel::rt {

namespace {

// Raised when the internal block length comes out as zero.
constexpr const char* kTextZeroBlock = "内部レートの最大ブロック長が 0";
// Raised when the internal block or its sample count overflows 64 bits.
constexpr const char* kTextBlockOverflow = "内部ブロック長の計算でオーバーフロー";

constexpr std::uint64_t kNanosPerSecond = 1000000000;
constexpr std::uint64_t kAllowanceNs = 1000000;  // 1 ms
// Gains this close count as equal (no ramp, no multiplication by 1).
constexpr double kGainEpsilon = 1e-12;

// frames x 1e9 / rate in integer arithmetic, saturated.
std::uint64_t frames_to_ns(std::uint64_t frames, std::uint32_t rate) noexcept {
  if (rate == 0) return 0;
  // E.g. 480 frames at 48000 Hz give 480e9 / 48000 = 10,000,000 ns; the 128-bit product has room
  // for any 64-bit frame count times 1e9.
  const unsigned __int128 ns = static_cast<unsigned __int128>(frames) * kNanosPerSecond / rate;
  return ns > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(ns);
}

// Weight of the new signal at fade offset k (frames past the fade's start)
// over a fade of `len` frames: 0 up to the start, rising linearly to 1.
inline double fade_weight(double k, double len) noexcept {
  // Offsets at or before the start give 0, including the negative ones passed during a swap's
  // delay; with len 100, k 25 gives 0.25.
  if (k <= 0.0) return 0.0;
  return k >= len ? 1.0 : k / len;
}

}  // namespace

Chain::~Chain() = default;

// Each check and stage build runs before anything is allocated, and the first failure returns its
// own error.
Result<Chain, PrepareError> Chain::build_armed(const SectionCtx& capture, NodeList nodes, const ChainConfig& config,
                                               const Arming& arming) {
  auto rates = chain_rates(capture.rate, config.exit_rate);
  if (!rates) return Err(std::move(rates).error());
  // Zero channels would make process_captured divide by zero.
  if (capture.channels == 0) return Err(PrepareError::unsupported_channels(0));
  const std::uint16_t m = capture.channels;

  auto entry = build_entry_upsampler(*rates, m, capture.frames, config);
  if (!entry) return Err(std::move(entry).error());

  std::uint64_t h = 0;
  std::uint64_t samples = 0;
  // h is capture frames times the ratio (512 frames at ratio 16 give 8192), and samples is h times
  // channels; an overflow in either refuses the build.
  if (!policy::checked_mul(capture.frames, rates->ratio, h) || !policy::checked_mul(h, m, samples)) {
    return Err(PrepareError::invalid_config(kTextBlockOverflow));
  }
  auto exit = build_exit(rates->exit, m, config, h);
  if (!exit) return Err(std::move(exit).error());
  // Zero capture frames give h = 0, which is reported only after the exit stage builds.
  if (h == 0) return Err(PrepareError::invalid_config(kTextZeroBlock));

  const SectionCtx ctx{h, rates->internal_rate, m};
  auto built = NodeSection::build_with(ctx, std::move(nodes), config.fuse);
  if (!built) return Err(std::move(built).error());
  auto armed = NodeSection::arm(std::move(built).value(), arming);
  if (!armed) return Err(PrepareError::refused(std::string(armed.error().code_name())));

  Chain chain;
  // bad_alloc and length_error both become out_of_memory, so no allocation exception leaves the
  // build.
  try {
    chain.active_ = std::make_unique<NodeSection>(std::move(armed.value().section));
    chain.internal_.assign(samples, 0.0);
  } catch (const std::bad_alloc&) {
    return Err(PrepareError::out_of_memory());
  } catch (const std::length_error&) {
    return Err(PrepareError::out_of_memory());
  }
  chain.exit_ = std::move(exit).value();
  chain.entry_ = std::move(entry).value();
  chain.ratio_ = rates->ratio;
  chain.internal_rate_ = rates->internal_rate;
  chain.channels_ = m;
  chain.internal_frames_ = h;

  const NodeSection& s = *chain.active_;
  ChainReport& r = chain.report_;
  r.fusion = s.fusion();
  r.stacking = s.stacking();
  r.entry_ratio = rates->ratio;
  r.entry_taps = chain.entry_ ? chain.entry_->tap_count() : 0;
  r.exit_taps = chain.exit_.record().taps;
  r.report_max = s.report_max();
  r.section_latency = s.latency();
  r.section_tail = s.tail();
  if (auto name = s.first_non_lti()) r.first_non_lti = std::string(*name);
  r.input_rate = rates->input_rate;
  r.internal_rate = rates->internal_rate;
  r.exit_rate = rates->exit_rate;
  r.entry_latency = chain.entry_ ? chain.entry_->latency() : 0;
  r.exit_latency = chain.exit_.record().latency;
  chain.refresh_latency();
  return chain;
}

void Chain::refresh_latency() noexcept {
  const std::uint64_t total = std::uint64_t{report_.entry_latency} + report_.section_latency + report_.exit_latency;
  report_.latency_ns = frames_to_ns(total, internal_rate_);
  // E.g. 1600 internal frames at ratio 16 give 100 input frames; the max guards against a zero
  // ratio, and the result saturates at the 32-bit maximum.
  const std::uint64_t in_frames = total / std::max<std::uint64_t>(ratio_, 1);
  report_.latency_input_frames =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(in_frames, std::numeric_limits<std::uint32_t>::max()));
}

LatencyBudget Chain::budget(std::uint64_t capture_frames) const noexcept {
  LatencyBudget b;
  b.entry_ns = frames_to_ns(capture_frames, report_.input_rate);
  b.handover_ns = kAllowanceNs;
  b.upsampler_ns = frames_to_ns(report_.entry_latency, internal_rate_);
  b.nodes_ns = frames_to_ns(report_.section_latency, internal_rate_);
  b.decimator_ns = frames_to_ns(report_.exit_latency, internal_rate_);
  b.output_ns = kAllowanceNs;
  return b;
}

void Chain::declare_params(const std::vector<ParamDecl>& decls) { active_->set_params(ParamBlock(decls)); }

std::uint64_t Chain::crossfade_frames_left() const noexcept {
  return incoming_ && fade_pos_ < fade_len_ ? fade_len_ - fade_pos_ : 0;
}

// ---------------------------------------------------------------------------
// Processing

std::size_t Chain::process_captured(std::uint64_t position, std::span<const double> captured,
                                    std::span<double> out) noexcept {
  const std::size_t m = channels_;
  const std::size_t n = captured.size() / m;
  if (n == 0) return 0;

  // Fit: everything is checked before any state changes.
  std::uint64_t o = 0;
  // o, the block in internal frames, must fit the buffer sized at build.
  if (!policy::checked_mul(n, ratio_, o) || o > internal_frames_) return 0;
  // With an entry stage, only exactly one capture block is accepted.
  if (entry_ && n != entry_->input_block()) return 0;
  const std::optional<std::uint64_t> exit_frames = exit_.exit_frames(o);
  if (!exit_frames || out.size() / m < *exit_frames) return 0;
  const std::size_t e = static_cast<std::size_t>(*exit_frames);
  const std::size_t u = static_cast<std::size_t>(o) * m;
  captured = captured.first(n * m);
  const std::span<double> internal(internal_.data(), u);

  // Entry.
  if (entry_) {
    // Any frame count other than o answers 0.
    if (entry_->process_upsample(captured, internal) != o) return 0;
  } else {
    std::memcpy(internal.data(), captured.data(), u * sizeof(double));
  }
  // During a resample swap, the new entry stage's output is blended in before any section reads
  // the block.
  if (swap_) mix_entry_swap(captured, n, o);

  std::span<const double> signal = internal;
  // Reset on each block so that shadow_output reads empty unless a shadow runs below.
  shadow_len_ = 0;
  // When bypassed, the sections, gain and crossfade are all skipped, and the exit reads the
  // upsampled block itself.
  if (!bypassed_) {
    if (!active_->run(position, o, internal_rate_, channels_, internal)) return 0;
    bool shadow_ran = false;
    for (auto& sh : shadows_) {
      if (!sh || !sh->run(position, o, internal_rate_, channels_, internal)) continue;
      shadow_ran = true;
      const double g = sh->gain();
      // Shadows get the level-match gain at once, without the ramp the heard signal uses.
      if (level_match_ && g != 1.0) {
        double* r = sh->result_mut().data();
        for (std::size_t i = 0; i < u; ++i) r[i] *= g;
      }
    }
    shadow_len_ = shadow_ran ? u : 0;
    if (incoming_) {
      crossfade(position, o);
    } else {
      apply_gain(o);
    }
    // If the crossfade just finished, active_ is already the new section, and its buffer holds the
    // mixed block.
    signal = active_->result().first(u);
  }

  const std::size_t written = exit_.process(signal, out.first(e * m));
  // Runs after the exit so the new exit stage's frames can be blended over what is in out.
  if (swap_) mix_exit_swap(signal, out, e, o);
  return written;
}

void Chain::apply_gain(std::size_t o) noexcept {
  const std::size_t m = channels_;
  double* r = active_->result_mut().data();
  const double g = target_gain(*active_);
  double a = applied_gain_;
  if (std::fabs(a - g) <= kGainEpsilon) {
    if (std::fabs(g - 1.0) > kGainEpsilon) {
      for (std::size_t i = 0; i < o * m; ++i) r[i] *= g;
    }
    applied_gain_ = g;
    return;
  }
  // A full-scale change takes 10 ms.
  const double step = 1.0 / std::max(static_cast<double>(internal_rate_) * 0.01, 1.0);
  for (std::size_t i = 0; i < o; ++i) {
    a += policy::clamp_or(g - a, -step, step, 0.0);
    for (std::size_t c = 0; c < m; ++c) r[i * m + c] *= a;
  }
  // Keeping the gain that was reached lets the next block continue the ramp.
  applied_gain_ = a;
}

void Chain::crossfade(std::uint64_t position, std::size_t o) noexcept {
  const std::size_t m = channels_;
  NodeSection& next = *incoming_;
  double* act = active_->result_mut().data();
  const std::size_t u = o * m;
  // The incoming section reads the same internal input; if it fails, the active result goes out
  // unmixed, yet the fade position still advances.
  if (next.run(position, o, internal_rate_, channels_, std::span<const double>(internal_.data(), u))) {
    const double* inc = next.result().data();
    const double a = applied_gain_;
    const double g_new = target_gain(next);
    const double len = static_cast<double>(fade_len_);
    for (std::size_t i = 0; i < o; ++i) {
      // The weight counts from the fade start across blocks, e.g. fade_len_ 1000, fade_pos_ 900
      // and i 50 give 0.95.
      const double v = std::min(1.0, static_cast<double>(fade_pos_ + i) / len);
      // The old side fades out from the gain already applied while the new side rises to its own
      // target, so the crossfade carries the gain change too.
      const double wa = a * (1.0 - v);
      const double wb = g_new * v;
      for (std::size_t c = 0; c < m; ++c) act[i * m + c] = wa * act[i * m + c] + wb * inc[i * m + c];
    }
  }
  fade_pos_ += o;
  if (fade_pos_ < fade_len_) return;

  // The incoming section takes over; its buffer receives the block just
  // mixed so that what follows reads the heard result.
  // The retired slot is empty here: a crossfade starts only when it is, and
  // nothing enters it while the fade runs, so this frees nothing.
  std::memcpy(next.result_mut().data(), act, u * sizeof(double));
  // The former active section waits in retired_ until take_retired_section hands it back.
  retired_ = std::move(active_);
  active_ = std::move(incoming_);
  // Matches the new side's weight at the end of the fade, so apply_gain continues without a jump.
  applied_gain_ = target_gain(*active_);
  fade_pos_ = 0;
  ++section_swaps_;
}

void Chain::mix_entry_swap(std::span<const double> captured, std::size_t n, std::size_t o) noexcept {
  ResampleSwap& s = *swap_;
  // Without entry stages (checked equal at the offer) both sides see the
  // same captured block: nothing to mix.
  if (!s.entry_) return;
  const std::size_t m = channels_;
  const std::size_t u = o * m;
  double* fresh = s.internal_.data();
  // If the new entry stage yields any frame count other than o, this block's blend is skipped.
  if (s.entry_->process_upsample(captured.first(n * m), std::span<double>(fresh, u)) != o) return;
  double* dst = internal_.data();
  // start stays negative until the swap delay has passed; e.g. delay 256 at position 0 keeps the
  // old signal through frame 256 of the block.
  const double start = static_cast<double>(swap_pos_) - static_cast<double>(swap_delay_);
  const double len = static_cast<double>(swap_len_);
  for (std::size_t i = 0; i < o; ++i) {
    const double h = fade_weight(start + static_cast<double>(i), len);
    if (h == 0.0) continue;
    for (std::size_t c = 0; c < m; ++c) {
      const std::size_t k = i * m + c;
      dst[k] = (1.0 - h) * dst[k] + h * fresh[k];
    }
  }
}

void Chain::mix_exit_swap(std::span<const double> signal, std::span<double> out, std::size_t exit_frames,
                          std::size_t o) noexcept {
  ResampleSwap& s = *swap_;
  const std::size_t m = channels_;
  const std::size_t samples = exit_frames * m;
  double* fresh = s.exit_buf_.data();
  // If the new exit stage's frame count differs, out keeps the old output, but the swap still
  // advances below.
  if (s.exit_.process(signal, std::span<double>(fresh, samples)) == exit_frames) {
    // Fade start and length in exit-rate frames.
    const double f = static_cast<double>(exit_.factor());
    double start = static_cast<double>(swap_pos_) - static_cast<double>(swap_delay_);
    double len = static_cast<double>(swap_len_);
    // Internal-frame positions become exit frames: decimation divides by the factor, rounding down
    // with a length of at least 1, and upsampling multiplies; e.g. factor 4, start 100 and length
    // 50 give 25 and 12.
    if (exit_.kind() == ExitConverter::Kind::Decimate) {
      start = std::floor(start / f);
      len = std::max(1.0, std::floor(len / f));
    } else if (exit_.kind() == ExitConverter::Kind::Upsample) {
      start *= f;
      len *= f;
    }
    double* dst = out.data();
    for (std::size_t j = 0; j < exit_frames; ++j) {
      const double h = fade_weight(start + static_cast<double>(j), len);
      if (h == 0.0) continue;
      for (std::size_t c = 0; c < m; ++c) {
        const std::size_t k = j * m + c;
        dst[k] = (1.0 - h) * dst[k] + h * fresh[k];
      }
    }
  }
  swap_pos_ += o;
  // The swap ends once both its delay and its fade length have passed.
  if (swap_pos_ >= swap_delay_ + swap_len_) finish_resample_swap();
}

void Chain::finish_resample_swap() noexcept {
  ResampleSwap& s = *swap_;
  // Swapping rather than moving leaves the old stages in the swap object, which then retires.
  std::swap(entry_, s.entry_);
  std::swap(exit_, s.exit_);
  // The swap object now carries the old stages; describe them.
  std::swap(report_.entry_taps, s.entry_taps_);
  std::swap(report_.exit_taps, s.exit_taps_);
  std::swap(report_.entry_latency, s.entry_latency_);
  std::swap(report_.exit_latency, s.exit_latency_);
  refresh_latency();
  // Empty: a resample crossfade starts only when this slot is.
  retired_swap_ = std::move(swap_);
  swap_pos_ = 0;
  ++resample_swaps_;
}

// ---------------------------------------------------------------------------
// Offers

std::uint8_t Chain::begin_swap(std::unique_ptr<NodeSection>& section, std::uint64_t fade) noexcept {
  if (!section) return kSwapContextDiffers;
  // While a crossfade runs the offer stays with the caller: parked in the
  // retired slot it would be freed here when the fade ends and the former
  // active section takes that slot.
  if (incoming_) return kSwapFadeRunning;
  if (retired_) return kSwapRetiredFull;
  // A mismatched offer is parked in the retired slot, which was checked free above, so it is freed
  // off the audio thread.
  if (section->context() != active_->context()) {
    retired_ = std::move(section);
    return kSwapContextDiffers;
  }
  if (section->fuse_enabled() != active_->fuse_enabled()) {
    retired_ = std::move(section);
    return kSwapFuseDiffers;
  }
  // Nodes at the same position with the same name continue where the heard
  // ones are; a differing position does not stop the walk.
  auto next = section->nodes();
  auto now = active_->nodes();
  const std::size_t count = std::min(next.size(), now.size());
  for (std::size_t i = 0; i < count; ++i) {
    // A name match at the same index carries state over; null entries and nodes past the end of
    // the shorter list keep their built state.
    if (next[i] && now[i] && next[i]->name() == now[i]->name()) next[i]->transfer_state_from(*now[i]);
  }
  incoming_ = std::move(section);
  fade_pos_ = 0;
  // A fade of 0 becomes one frame, so crossfade never divides by zero.
  fade_len_ = std::max<std::uint64_t>(1, fade);
  return kSwapStarted;
}

std::uint8_t Chain::begin_resample_swap(std::unique_ptr<ResampleSwap>& swap, std::uint64_t fade) noexcept {
  if (swap_) return kResampleFadeRunning;
  if (retired_swap_) return kResampleRetiredFull;
  if (!swap) return kResampleMisfit;
  ResampleSwap& s = *swap;
  if (s.ratio_ != ratio_ || s.channels_ != channels_) return kResampleMisfit;
  if (s.exit_.kind() != exit_.kind() || s.exit_.factor() != exit_.factor()) return kResampleMisfit;
  if (s.internal_.size() != internal_.size()) return kResampleMisfit;
  const std::optional<std::uint64_t> exit_frames = exit_.exit_frames(internal_frames_);
  if (!exit_frames || s.exit_buf_.size() < *exit_frames * channels_) return kResampleMisfit;
  if (s.entry_.has_value() != entry_.has_value()) return kResampleMisfit;
  if (entry_) {
    if (s.entry_->ratio() != entry_->ratio() || s.entry_->channels() != entry_->channels()) return kResampleMisfit;
    if (!s.entry_->transfer_history(*entry_)) return kResampleMisfit;
  }
  if (!s.exit_.take_over(exit_)) return kResampleMisfit;

  swap_ = std::move(swap);
  swap_pos_ = 0;
  // The fade waits for the new stages to fill: the larger of the entry and exit taps, or the exit
  // taps alone without an entry stage.
  swap_delay_ = entry_ ? std::max(swap_->entry_taps_, swap_->exit_taps_) : swap_->exit_taps_;
  swap_len_ = std::max<std::uint64_t>(1, fade);
  return kResampleStarted;
}

ShadowOffer Chain::offer_shadow(std::size_t index, std::unique_ptr<NodeSection>& section) noexcept {
  // A free retired-shadow slot is needed first, since Installed and Refused both put something
  // there; without one, nothing changes.
  std::unique_ptr<NodeSection>* free_slot = nullptr;
  for (auto& slot : retired_shadows_) {
    if (!slot) {
      free_slot = &slot;
      break;
    }
  }
  if (!free_slot) return ShadowOffer::NoRoom;
  // An out-of-range index or a context mismatch retires the offer; an empty offer skips the
  // context check and clears the slot.
  if (index >= shadows_.size() || (section && section->context() != active_->context())) {
    *free_slot = std::move(section);
    return ShadowOffer::Refused;
  }
  *free_slot = std::move(shadows_[index]);
  shadows_[index] = std::move(section);
  return ShadowOffer::Installed;
}

std::optional<std::span<const double>> Chain::shadow_output(std::size_t index) const noexcept {
  if (index >= shadows_.size() || !shadows_[index]) return std::nullopt;
  const auto r = shadows_[index]->result();
  // Bounded by shadow_len_, which is 0 after a block in which no shadow ran, so a stale result
  // reads as empty.
  return r.first(std::min(shadow_len_, r.size()));
}

std::unique_ptr<NodeSection> Chain::take_retired_shadow(std::size_t slot) noexcept {
  if (slot >= retired_shadows_.size()) return nullptr;
  return std::move(retired_shadows_[slot]);
}

const NodeSection* Chain::retired_shadow(std::size_t slot) const noexcept {
  return slot < retired_shadows_.size() ? retired_shadows_[slot].get() : nullptr;
}

}  // namespace mirel::rt
