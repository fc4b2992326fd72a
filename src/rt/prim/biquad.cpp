/*
 * Three main-bus filter nodes, each prepared before it processes. prepare() checks the
 * coefficients, derives state-variable coefficients and sizes one state per channel (per stage and
 * channel for the cascade); on any failure it leaves channels_ at 0, so process() falls back to
 * pass_main_through. process() takes a two-lane vector path for stereo and a per-channel scalar
 * loop otherwise, both over interleaved frames. State carries across blocks and is flushed to zero
 * below 1e-25; reset() zeroes it, and transfer_state_from() copies it from another node of the
 * same type and shape.
 */
#include "rt/prim/biquad.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "rt/prim/block.hpp"

namespace mirel::rt::prim {

namespace {

constexpr double kFlush = 1e-25;

// Magnitudes below 1e-25 become exactly 0, so decaying state settles at zero instead of lingering
// at tiny values; NaN is kept.
inline double flushed(double v) noexcept { return std::fabs(v) < kFlush ? 0.0 : v; }

// Two channels side by side (SvfPair): every lane does exactly the scalar
// arithmetic, so the stereo path gives the same bits as the general loop.
using V2 = Lanes;

inline V2 splat(double v) noexcept { return V2{v, v}; }

struct V2Coeffs {
  SvfPair svf;
  V2 m0, m1, m2;
  explicit V2Coeffs(const SvfCoeffs& c) noexcept
      : svf(SvfPair::from(c, c)), m0(splat(c.m0)), m1(splat(c.m1)), m2(splat(c.m2)) {}
  V2Coeffs() noexcept = default;
};

inline V2 tick2(const V2Coeffs& c, SvfPairState& s, V2 x) noexcept {
  V2 band, low;
  svf_step(c.svf, s, x, band, low);
  return c.m0 * x + c.m1 * band + c.m2 * low;
}

PrepareError unstable_biquad() { return PrepareError::invalid_config(std::string(Biquad::kUnstableText)); }

}  // namespace

// ---------------------------------------------------------------- Biquad

PrepareResult Biquad::prepare(const SectionCtx& ctx) {
  channels_ = 0;
  ic1_.clear();
  ic2_.clear();
  if (ctx.channels == 0) return Err(PrepareError::unsupported_channels(0));
  if (!biquad_coeffs_usable(coeffs_)) return Err(unstable_biquad());
  svf_ = SvfCoeffs::from(coeffs_);
  try {
    // Allocated here so that process() never allocates.
    ic1_.assign(ctx.channels, 0.0);
    ic2_.assign(ctx.channels, 0.0);
  } catch (const std::bad_alloc&) {
    ic1_.clear();
    ic2_.clear();
    return Err(PrepareError::out_of_memory());
  }
  channels_ = ctx.channels;
  return NodeReport{};
}

void Biquad::process(const ProcessCtx&, BlockIo& io) noexcept {
  const double* in = io.inputs[kMainBus];
  double* out = io.outputs[kMainBus];
  // A channel count other than the prepared one, or a missing buffer, copies or silences the main
  // bus without touching the state.
  if (in == nullptr || out == nullptr || io.channels != channels_ || channels_ == 0) {
    pass_main_through(io);
    return;
  }
  const std::size_t frames = static_cast<std::size_t>(io.frames);
  const std::size_t ch = channels_;
  if (ch == 2) {
    const V2Coeffs c(svf_);
    // Channel 0 and channel 1 states load into the two lanes and are stored back after the block.
    SvfPairState s{V2{ic1_[0], ic1_[1]}, V2{ic2_[0], ic2_[1]}};
    for (std::size_t f = 0; f < frames; ++f) {
      const V2 x{in[2 * f], in[2 * f + 1]};
      const V2 y = tick2(c, s, x);
      out[2 * f] = y[0];
      out[2 * f + 1] = y[1];
    }
    ic1_[0] = s.ic1[0];
    ic1_[1] = s.ic1[1];
    ic2_[0] = s.ic2[0];
    ic2_[1] = s.ic2[1];
  } else {
    const SvfCoeffs c = svf_;
    for (std::size_t k = 0; k < ch; ++k) {
      SvfState s{ic1_[k], ic2_[k]};
      for (std::size_t f = 0; f < frames; ++f) {
        // Interleaved layout: frame f of channel k sits at f * ch + k, so with 3 channels, channel
        // 1 of frame 2 is sample 7.
        const std::size_t i = f * ch + k;
        out[i] = svf_tick(c, s, in[i]);
      }
      ic1_[k] = s.ic1;
      ic2_[k] = s.ic2;
    }
  }
  // Flushed once per block, not per sample.
  for (double& v : ic1_) v = flushed(v);
  for (double& v : ic2_) v = flushed(v);
}

void Biquad::reset() noexcept {
  std::fill(ic1_.begin(), ic1_.end(), 0.0);
  std::fill(ic2_.begin(), ic2_.end(), 0.0);
}

bool Biquad::transfer_state_from(Node& other) noexcept {
  const Biquad* o = node_cast<Biquad>(other);
  // The same node counts as a successful transfer; a node of another type refuses.
  if (o == nullptr || o == this) return o == this;
  // Coefficients are not compared; only the state shapes must match.
  if (o->channels_ != channels_ || o->ic1_.size() != ic1_.size() || o->ic2_.size() != ic2_.size()) return false;
  std::copy(o->ic1_.begin(), o->ic1_.end(), ic1_.begin());
  std::copy(o->ic2_.begin(), o->ic2_.end(), ic2_.begin());
  return true;
}

// --------------------------------------------------------- BiquadCascade

PrepareResult BiquadCascade::prepare(const SectionCtx& ctx) {
  channels_ = 0;
  prepared_.clear();
  states_.clear();
  if (ctx.channels == 0) return Err(PrepareError::unsupported_channels(0));
  try {
    prepared_.reserve(stages_.size());
    for (const BiquadCoeffs& st : stages_) {
      // The stages before a bad one stay prepared, so the caller can see
      // which stage stopped preparation.
      if (!biquad_coeffs_usable(st)) return Err(unstable_biquad());
      prepared_.push_back(SvfCoeffs::from(st));
    }
    // One SvfState per stage and channel; channel k's n stages start at k * n.
    states_.assign(stages_.size() * ctx.channels, SvfState{});
  } catch (const std::bad_alloc&) {
    prepared_.clear();
    states_.clear();
    return Err(PrepareError::out_of_memory());
  }
  channels_ = ctx.channels;
  return NodeReport{};
}

void BiquadCascade::process(const ProcessCtx&, BlockIo& io) noexcept {
  const double* in = io.inputs[kMainBus];
  double* out = io.outputs[kMainBus];
  const std::size_t n = prepared_.size();
  if (in == nullptr || out == nullptr || io.channels != channels_ || channels_ == 0 || n == 0) {
    pass_main_through(io);
    return;
  }
  const std::size_t frames = static_cast<std::size_t>(io.frames);
  const std::size_t ch = channels_;
  if (ch == 2) {
    // Up to kChunk stages run frame by frame with their states in locals,
    // so independent stages overlap in the pipeline; longer cascades run
    // chunk after chunk in place on the output.
    constexpr std::size_t kChunk = 8;
    SvfState* s0 = states_.data();
    // Channel 1's states start n entries after channel 0's, following the channel-major layout.
    SvfState* s1 = states_.data() + n;
    const double* src = in;
    // Example: 11 stages run as stages 0-7 from in to out, then stages 8-10 reading and writing
    // out in place.
    for (std::size_t first = 0; first < n; first += kChunk) {
      const std::size_t cnt = std::min(kChunk, n - first);
      V2Coeffs c[kChunk];
      SvfPairState s[kChunk];
      for (std::size_t j = 0; j < cnt; ++j) {
        c[j] = V2Coeffs(prepared_[first + j]);
        s[j] = SvfPairState{V2{s0[first + j].ic1, s1[first + j].ic1}, V2{s0[first + j].ic2, s1[first + j].ic2}};
      }
      for (std::size_t f = 0; f < frames; ++f) {
        V2 x{src[2 * f], src[2 * f + 1]};
        // Each frame passes through the chunk's stages in order, the output of one feeding the
        // next.
        for (std::size_t j = 0; j < cnt; ++j) x = tick2(c[j], s[j], x);
        out[2 * f] = x[0];
        out[2 * f + 1] = x[1];
      }
      for (std::size_t j = 0; j < cnt; ++j) {
        s0[first + j] = SvfState{s[j].ic1[0], s[j].ic2[0]};
        s1[first + j] = SvfState{s[j].ic1[1], s[j].ic2[1]};
      }
      src = out;
    }
  } else {
    for (std::size_t k = 0; k < ch; ++k) {
      SvfState* st = states_.data() + k * n;
      for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t i = f * ch + k;
        double x = in[i];
        for (std::size_t j = 0; j < n; ++j) x = svf_tick(prepared_[j], st[j], x);
        out[i] = x;
      }
    }
  }
  for (SvfState& st : states_) st.flush();
}

void BiquadCascade::reset() noexcept { std::fill(states_.begin(), states_.end(), SvfState{}); }

bool BiquadCascade::transfer_state_from(Node& other) noexcept {
  const BiquadCascade* o = node_cast<BiquadCascade>(other);
  if (o == nullptr || o == this) return o == this;
  if (o->channels_ != channels_) return false;
  const std::size_t own = prepared_.size();
  const std::size_t theirs = o->prepared_.size();
  // Only prepared stages hold state; the layout is channel-major.
  if (states_.size() != own * channels_ || o->states_.size() != theirs * channels_) return false;
  // Shared leading stages take the other node's state, and any extra stages of this node keep
  // their own. For example, 3 stages copied from a 5-stage cascade take stages 0-2 of each channel
  // from offsets 0 and 5.
  const std::size_t common = std::min(own, theirs);
  for (std::size_t c = 0; c < channels_; ++c) {
    std::copy_n(o->states_.begin() + static_cast<std::ptrdiff_t>(c * theirs), common,
                states_.begin() + static_cast<std::ptrdiff_t>(c * own));
  }
  return true;
}

// ------------------------------------------------------------- DcBlocker

PrepareResult DcBlocker::prepare(const SectionCtx& ctx) {
  channels_ = 0;
  state_.clear();
  if (ctx.channels == 0) return Err(PrepareError::unsupported_channels(0));
  // Rejects NaN, infinite, zero and negative g; the negated test also catches NaN.
  if (!(std::isfinite(g_) && g_ > 0.0)) {
    return Err(PrepareError::invalid_config(std::string(kUnstableText)));
  }
  // For a 20 Hz cutoff at 48 kHz, g = tan(pi * 20 / 48000) = 0.001309 and G = 0.001307.
  big_g_ = g_ / (1.0 + g_);
  try {
    state_.assign(ctx.channels, 0.0);
  } catch (const std::bad_alloc&) {
    return Err(PrepareError::out_of_memory());
  }
  channels_ = ctx.channels;
  return NodeReport{};
}

void DcBlocker::process(const ProcessCtx&, BlockIo& io) noexcept {
  const double* in = io.inputs[kMainBus];
  double* out = io.outputs[kMainBus];
  if (in == nullptr || out == nullptr || io.channels != channels_ || channels_ == 0) {
    pass_main_through(io);
    return;
  }
  const std::size_t frames = static_cast<std::size_t>(io.frames);
  const std::size_t ch = channels_;
  const double G = big_g_;
  if (ch == 2) {
    // Both channels side by side, lane for lane the scalar arithmetic.
    typedef long long M2 __attribute__((vector_size(16)));
    const V2 g2 = splat(G), tiny = splat(kFlush), zero = splat(0.0);
    V2 s{state_[0], state_[1]};
    for (std::size_t f = 0; f < frames; ++f) {
      const V2 x{in[2 * f], in[2 * f + 1]};
      // One trapezoidal one-pole low-pass step: low = s + v is the low-pass value, the state
      // advances to low + v, and the output x - low is the high-pass. A constant input pulls low
      // toward itself, so the output decays to 0.
      const V2 v = (x - s) * g2;
      const V2 low = v + s;
      const V2 next = low + v;
      // The lane mask is all ones where |next| < 1e-25, and the vector select zeroes those lanes;
      // this is the same test as flushed(), and a NaN fails both comparisons and is kept.
      const M2 small = (next < tiny) & (next > -tiny);
      s = small ? zero : next;
      const V2 y = x - low;
      out[2 * f] = y[0];
      out[2 * f + 1] = y[1];
    }
    state_[0] = s[0];
    state_[1] = s[1];
    return;
  }
  for (std::size_t k = 0; k < ch; ++k) {
    double s = state_[k];
    for (std::size_t f = 0; f < frames; ++f) {
      const std::size_t i = f * ch + k;
      const double x = in[i];
      const double v = (x - s) * G;
      const double low = v + s;
      // Unlike the Biquad, this state is flushed every sample, which matches the stereo path bit
      // for bit.
      s = flushed(low + v);
      out[i] = x - low;
    }
    state_[k] = s;
  }
}

void DcBlocker::reset() noexcept { std::fill(state_.begin(), state_.end(), 0.0); }

bool DcBlocker::transfer_state_from(Node& other) noexcept {
  const DcBlocker* o = node_cast<DcBlocker>(other);
  if (o == nullptr || o == this) return o == this;
  // A transfer needs the same channel count and state size; g and G are not compared.
  if (o->channels_ != channels_ || o->state_.size() != state_.size()) return false;
  std::copy(o->state_.begin(), o->state_.end(), state_.begin());
  return true;
}

}  // namespace mirel::rt::prim
