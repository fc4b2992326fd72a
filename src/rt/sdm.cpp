/*
 * Turns two-channel PCM into a one-bit sigma-delta stream and packs that stream back into PCM
 * words. A polyphase interpolator raises the rate by an integer ratio. The modulator then shapes
 * the quantisation error through an FIR over past errors followed by cascaded two-pole sections,
 * and writes one bit per sample into per-channel byte planes. SdmStage::process puts 16 of those
 * bits per channel, with an alternating marker above them, into each output frame. FamilyConverter
 * is a separate rational up/down resampler that carries unconsumed input frames from one call to
 * the next. Interpolator and modulator state persist between calls until a channel turns
 * non-finite and is restarted.
 */
#include "rt/sdm.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace mirel::rt {

namespace {

// Error texts handed to PrepareError::invalid_config by the make functions below.
constexpr const char* kEmptyInterpTaps = "補間段の係数が空";
constexpr const char* kZeroRatio = "補間比は 1 以上";
constexpr const char* kZeroFactors = "変換比とチャンネル数は 1 以上";
constexpr const char* kEmptyFamilyTaps = "ファミリー変換段の係数が空";

// Row p of a polyphase table: taps p, p + rows, p + 2 rows, ..., zero-padded.
std::vector<double> polyphase_table(std::span<const double> taps, std::size_t rows, std::size_t len) {
  // Each row is padded to len entries, so with 7 taps and 3 rows (len 3) row 0 holds taps 0, 3, 6,
  // row 1 holds 1, 4, 0 and row 2 holds 2, 5, 0.
  std::vector<double> t(rows * len, 0.0);
  for (std::size_t i = 0; i < taps.size(); ++i) t[(i % rows) * len + i / rows] = taps[i];
  return t;
}

// Two doubles per vector, one lane per stereo channel; PairMask holds the all-ones or zero lane
// results of vector comparisons.
typedef double Pair __attribute__((vector_size(16)));
typedef long long PairMask __attribute__((vector_size(16)));

// memcpy avoids any alignment requirement on p, because interleaved histories start at odd frame
// offsets.
inline Pair load_pair(const double* p) noexcept {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Each coefficient twice (c0 c0 c1 c1 ...), so one multiply serves both
// lanes of an interleaved stereo history.
std::vector<double> doubled(const std::vector<double>& t) {
  // Used only for the two-channel paths, so each row2 has 2*len entries.
  std::vector<double> d(t.size() * 2);
  for (std::size_t i = 0; i < t.size(); ++i) d[2 * i] = d[2 * i + 1] = t[i];
  return d;
}

// Stereo dot product of a doubled row with n interleaved frames. Four
// partial sums keep the adds independent; the order is fixed, so the result
// is the same on every call.
inline void dot_stereo(const double* row2, const double* h, std::size_t n, double* out) noexcept {
  Pair s0{0.0, 0.0}, s1{0.0, 0.0}, s2{0.0, 0.0}, s3{0.0, 0.0};
  std::size_t i = 0;
  // Each step covers four frames (eight doubles) and spreads them over four accumulators, so n
  // need not be a multiple of four.
  for (; i + 4 <= n; i += 4) {
    s0 += load_pair(row2 + 2 * i) * load_pair(h + 2 * i);
    s1 += load_pair(row2 + 2 * i + 2) * load_pair(h + 2 * i + 2);
    s2 += load_pair(row2 + 2 * i + 4) * load_pair(h + 2 * i + 4);
    s3 += load_pair(row2 + 2 * i + 6) * load_pair(h + 2 * i + 6);
  }
  // The tail frames all go into s0 before the fixed pairwise reduction.
  for (; i < n; ++i) s0 += load_pair(row2 + 2 * i) * load_pair(h + 2 * i);
  const Pair s = (s0 + s1) + (s2 + s3);
  out[0] = s[0];
  out[1] = s[1];
}

// Any channel count: frames interleaved with `stride` samples each.
inline double dot_strided(const double* row, const double* h, std::size_t n, std::size_t stride) noexcept {
  // h[i * stride] walks one channel's samples through the interleaved history.
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += row[i] * h[i * stride];
  return s;
}

}  // namespace

// ---- interpolator ----

Result<GenericInterpolator, PrepareError> GenericInterpolator::make(std::span<const double> taps,
                                                                    std::size_t ratio,
                                                                    std::size_t channels) {
  // These checks keep branch_len_ at 1 or more, so pos_ = branch_len_ - 1 below cannot wrap.
  if (taps.empty()) return Err(PrepareError::invalid_config(kEmptyInterpTaps));
  if (ratio == 0) return Err(PrepareError::invalid_config(kZeroRatio));
  if (channels == 0) return Err(PrepareError::invalid_config(kZeroFactors));
  GenericInterpolator g;
  g.ratio_ = ratio;
  g.channels_ = channels;
  // Ceiling division gives the number of taps per polyphase branch; 7 taps at ratio 3 give
  // branches of 3.
  g.branch_len_ = (taps.size() + ratio - 1) / ratio;
  g.branches_ = polyphase_table(taps, ratio, g.branch_len_);
  if (channels == 2) g.branches2_ = doubled(g.branches_);
  // Two copies of branch_len_ frames, so a full window starting at any pos_ lies in contiguous
  // memory.
  g.history_.assign(channels * 2 * g.branch_len_, 0.0);
  // pos_ moves downward, so older frames sit at higher indices than the newest.
  g.pos_ = g.branch_len_ - 1;
  return g;
}

std::size_t GenericInterpolator::process(std::span<const double> in, std::span<double> out) noexcept {
  if (channels_ == 0) return 0;
  // Trailing samples that do not make a whole frame are ignored.
  const std::size_t frames = in.size() / channels_;
  const std::size_t produced = frames * ratio_;
  // Returns 0 without touching state when out cannot take ratio outputs per input frame.
  if (frames == 0 || out.size() < produced * channels_) return 0;
  const std::size_t e = branch_len_;
  const std::size_t ch = channels_;
  // History: 2E frames, channels interleaved, each frame stored twice.
  double* h = history_.data();
  for (std::size_t j = 0; j < frames; ++j) {
    // Each frame is written at pos_ and at pos_ + e, so the e frames starting at pos_ are the
    // newest e inputs in newest-first order, without a wrap.
    for (std::size_t c = 0; c < ch; ++c) h[pos_ * ch + c] = h[(pos_ + e) * ch + c] = in[j * ch + c];
    double* o = out.data() + j * ratio_ * ch;
    const double* newest = h + pos_ * ch;
    if (ch == 2) {
      // Branch p yields output phase p; ratio outputs are written for each input frame.
      for (std::size_t p = 0; p < ratio_; ++p) dot_stereo(branches2_.data() + p * 2 * e, newest, e, o + p * 2);
    } else {
      for (std::size_t p = 0; p < ratio_; ++p) {
        const double* row = branches_.data() + p * e;
        for (std::size_t c = 0; c < ch; ++c) o[p * ch + c] = dot_strided(row, newest + c, e, ch);
      }
    }
    // Steps back one slot with wraparound, making the next input the new newest frame.
    pos_ = pos_ == 0 ? e - 1 : pos_ - 1;
  }
  return produced;
}

void GenericInterpolator::clear_channel(std::size_t channel) noexcept {
  if (channel >= channels_) return;
  // Zeroes every stored copy of one channel in the interleaved history, leaving the other channels
  // as they are.
  for (std::size_t i = channel; i < history_.size(); i += channels_) history_[i] = 0.0;
}

Result<StereoInterpolator, PrepareError> StereoInterpolator::make(std::span<const double> taps,
                                                                  std::size_t ratio) {
  // Fixes the channel count at 2, so the doubled-coefficient stereo path is used.
  auto g = GenericInterpolator::make(taps, ratio, 2);
  if (!g) return Err(std::move(g).error());
  return StereoInterpolator(std::move(g).value());
}

// ---- family converter ----

Result<FamilyConverter, PrepareError> FamilyConverter::make(std::span<const double> taps, std::uint64_t up,
                                                            std::uint64_t down, std::size_t max_block) {
  if (up == 0 || down == 0) return Err(PrepareError::invalid_config(kZeroFactors));
  if (taps.empty()) return Err(PrepareError::invalid_config(kEmptyFamilyTaps));
  FamilyConverter f;
  f.up_ = up;
  f.down_ = down;
  // Ceiling division, as for the interpolator: taps per phase.
  f.phase_len_ = static_cast<std::size_t>((taps.size() + up - 1) / up);
  f.phases2_ = doubled(polyphase_table(taps, static_cast<std::size_t>(up), f.phase_len_));
  f.history_.assign(kChannels * 2 * f.phase_len_, 0.0);
  // carry_ holds at most max_block frames of input left over between calls.
  f.carry_.assign(max_block * kChannels, 0.0);
  f.max_block_ = max_block;
  f.pos_ = f.phase_len_ - 1;
  // phi_ is the phase accumulator in units of 1/up of an input frame; each output needs
  // floor(phi_/up) new frames and then adds down.
  f.phi_ = up;  // the first output consumes a frame
  return f;
}

std::uint64_t FamilyConverter::frames_needed(std::size_t n) const noexcept {
  // Runs the phase arithmetic of process on copies, leaving the converter unchanged. With up 2 and
  // down 3, starting at phi 2, three outputs need 1, 1 and 2 frames: 4 in all.
  std::uint64_t phi = phi_, frames = 0;
  for (std::size_t o = 0; o < n; ++o) {
    // The branch takes every whole frame at once, which gives the same count as the one-at-a-time
    // while loop in process.
    if (phi >= up_) {
      const std::uint64_t k = phi / up_;
      frames += k;
      phi -= k * up_;
    }
    phi += down_;
  }
  return frames;
}

void FamilyConverter::push(const double* frame) noexcept {
  const std::size_t g = phase_len_;
  double* h = history_.data();
  for (std::size_t c = 0; c < kChannels; ++c) h[pos_ * kChannels + c] = h[(pos_ + g) * kChannels + c] = frame[c];
  // Stepping after the write leaves the newest frame at pos_ + 1, which is where process reads the
  // window.
  pos_ = pos_ == 0 ? g - 1 : pos_ - 1;
}

std::size_t FamilyConverter::process(std::span<const double> in, std::size_t n, std::span<double> out) noexcept {
  // in must hold whole frames; the call needs n outputs' worth of room in out.
  if (up_ == 0 || n == 0 || in.size() % kChannels != 0) return 0;
  if (out.size() / kChannels < n) return 0;
  const std::uint64_t need = frames_needed(n);
  const std::size_t fresh = in.size() / kChannels;
  const std::uint64_t avail = static_cast<std::uint64_t>(carried_) + fresh;
  // Refuses the call when the frames held are too few for n outputs or when the remainder would
  // overflow carry_; nothing is consumed then.
  if (avail < need || avail - need > max_block_) return 0;

  const std::size_t g = phase_len_;
  std::size_t used = 0;
  for (std::size_t o = 0; o < n; ++o) {
    while (phi_ >= up_) {
      phi_ -= up_;
      // Carried frames are consumed before any fresh frames from in.
      push(used < carried_ ? carry_.data() + used * kChannels : in.data() + (used - carried_) * kChannels);
      ++used;
    }
    // phi_ is below up_ here and picks the polyphase row, which is applied to the newest
    // phase_len_ frames.
    dot_stereo(phases2_.data() + phi_ * 2 * g, history_.data() + (pos_ + 1) * kChannels, g,
               out.data() + o * kChannels);
    phi_ += down_;
  }

  // What the outputs left over waits for the next call.
  const std::size_t left = static_cast<std::size_t>(avail - need);
  // Leftover carried frames move to the front of carry_, and all of in goes after them.
  if (used < carried_) {
    const std::size_t from_carry = carried_ - used;
    std::memmove(carry_.data(), carry_.data() + used * kChannels, from_carry * kChannels * sizeof(double));
    std::copy(in.begin(), in.end(), carry_.begin() + static_cast<std::ptrdiff_t>(from_carry * kChannels));
  } else {
    // Otherwise every carried frame was used, along with the first skip frames of in; only the
    // rest of in is kept.
    const std::size_t skip = used - carried_;
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(skip * kChannels), in.end(), carry_.begin());
  }
  // Equals the number of frames just stored, because used == need.
  carried_ = left;
  return n;
}

// ---- modulator ----

double sdm_clamp_level(unsigned order) noexcept {
  // A fixed lookup: orders 0 to 3 give 2, and each order from 4 to 7 gives a larger level, up to 8
  // for any higher order.
  switch (order) {
    case 0: case 1: case 2: case 3: return 2.0;
    case 4: return 3.0;
    case 5: return 4.0;
    case 6: return 5.0;
    case 7: return 6.0;
    default: return 8.0;
  }
}

Result<void, PrepareError> SdmConfig::check() const {
  // order also fixes the feedback length checked on the next line.
  if (order < 1 || order > kSdmMaxCoeffs) return Err(PrepareError::invalid_config("SDM の次数が範囲外"));
  if (feedback.size() != order) return Err(PrepareError::invalid_config("誤差帰還の係数の数が次数と合わない"));
  if (sections.size() > kSdmMaxSections) return Err(PrepareError::invalid_config("極の節が多すぎる"));
  // The negated form also rejects NaN, since every comparison with NaN is false.
  if (!(std::isfinite(clamp) && clamp > 0.0)) return Err(PrepareError::invalid_config("クランプは有限の正値"));
  // gain scales the input ahead of interpolation; it must lie in (0, 1].
  if (!(std::isfinite(gain) && gain > 0.0 && gain <= 1.0))
    return Err(PrepareError::invalid_config("SDM の減衰は 0 より大きく 1 以下"));
  return {};
}

Result<SdmStage, PrepareError> SdmStage::make(const SdmConfig& config, std::span<const double> interp_taps,
                                              std::size_t ratio, std::size_t max_frames) {
  // The interpolator is built only after the config passes, and its errors are passed on
  // unchanged.
  if (auto ok = config.check(); !ok) return Err(std::move(ok).error());
  if (ratio == 0) return Err(PrepareError::invalid_config(kZeroRatio));
  auto interp = StereoInterpolator::make(interp_taps, ratio);
  if (!interp) return Err(std::move(interp).error());
  SdmStage s;
  s.config_ = config;
  s.interp_ = std::move(interp).value();
  s.scaled_.assign(kChunkFrames * kChannels, 0.0);
  s.dsd_.assign(kChunkFrames * kChannels * ratio, 0.0);
  // Bytes per channel plane: one bit for each interpolated sample of the largest block. The two
  // planes lie one after the other in planes_.
  s.plane_len_ = ratio * max_frames / 8;
  s.planes_.assign(s.plane_len_ * kChannels, 0);
  s.max_frames_ = max_frames;
  s.ncoeffs_ = config.order;
  // Copies the coefficients into fixed-size arrays, which check has already bounded.
  std::copy(config.feedback.begin(), config.feedback.end(), s.c_.begin());
  s.nsections_ = config.sections.size();
  std::copy(config.sections.begin(), config.sections.end(), s.a_.begin());
  return s;
}

namespace {

// The output value of a bit, looked up rather than chosen by a branch: the
// bit is as unpredictable as noise.
constexpr double kBitValue[2] = {-1.0, 1.0};

// Points at one channel's stored loop state, so both modulator paths read and write it in place.
struct LoopState {
  double* err;               // kSdmMaxCoeffs
  std::array<double, 2>* sec;  // kSdmMaxSections
};

// Both channels run as the two lanes of one vector: every operation is the
// same IEEE operation per lane as in the general loop, so the bits are the
// same; the channels' independent dependency chains share each instruction.
// N coefficients and S sections are fixed at compile time for the common
// designs.
template <std::size_t N, std::size_t S>
void modulate_fixed(const double* dsd, std::size_t bytes, std::uint8_t* out0, std::uint8_t* out1,
                    const double* c_in, const std::array<double, 2>* a_in, double clamp,
                    LoopState s0, LoopState s1) noexcept {
  static_assert(N >= 1 && S >= 1);
  // Loads the state into locals for the whole call and writes it back at the end.
  Pair c[N], a1[S], a2[S], e[N], y[S][2];
  for (std::size_t k = 0; k < N; ++k) {
    c[k] = Pair{c_in[k], c_in[k]};
    e[k] = Pair{s0.err[k], s1.err[k]};
  }
  for (std::size_t i = 0; i < S; ++i) {
    a1[i] = Pair{a_in[i][0], a_in[i][0]};
    a2[i] = Pair{a_in[i][1], a_in[i][1]};
    y[i][0] = Pair{s0.sec[i][0], s1.sec[i][0]};
    y[i][1] = Pair{s0.sec[i][1], s1.sec[i][1]};
  }
  const Pair lim{clamp, clamp}, nlim{-clamp, -clamp};
  const Pair one{1.0, 1.0}, mone{-1.0, -1.0}, zero{0.0, 0.0};
  // Clearing the sign bit gives |v| without a branch.
  const PairMask abs_bits{0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
  for (std::size_t b = 0; b < bytes; ++b) {
    unsigned byte0 = 0, byte1 = 0;
#pragma GCC unroll 8
    for (int bit = 0; bit < 8; ++bit) {
      Pair x;
      std::memcpy(&x, dsd, sizeof x);
      dsd += 2;
      // The older errors' share first, the newest error last (the
      // reference loop groups its sums the same way).
      Pair older = zero;
#pragma GCC unroll 8
      // Same grouping as modulate_generic: older terms from the highest index down, then the
      // newest term.
      for (std::size_t j = 1; j < N; ++j) older += c[N - j] * e[N - j];
      Pair v = older + c[0] * e[0];
#pragma GCC unroll 8
      for (std::size_t i = 0; i < S; ++i) {
        // Each section subtracts a1 times its previous output and a2 times the one before that
        // from its input, then shifts its two-sample memory.
        const Pair o = v - (a1[i] * y[i][0] + a2[i] * y[i][1]);
        y[i][1] = y[i][0];
        y[i][0] = o;
        v = o;
      }
      // A lane's mask is all ones when |v| exceeds the clamp.
      const PairMask over = reinterpret_cast<Pair>(reinterpret_cast<PairMask>(v) & abs_bits) > lim;
      if (over[0] | over[1]) [[unlikely]] {
        // Only lanes that are over the limit are clamped, and the clamped value replaces the last
        // section's newest output so the recursion continues from the limit.
        v = over ? (v > zero ? lim : nlim) : v;
        y[S - 1][0] = v;
      }
      // The bit is 1 when the input exceeds the filtered error estimate.
      const Pair t = x - v;
      const PairMask q = t > zero;
#pragma GCC unroll 8
      for (std::size_t k = N - 1; k > 0; --k) e[k] = e[k - 1];
      // The stored error is the chosen output level (+1 or -1) minus t.
      e[0] = q ? one - t : mone - t;
      // Bits are packed most significant first, one byte for every eight samples.
      byte0 = (byte0 << 1) | static_cast<unsigned>(q[0] & 1);
      byte1 = (byte1 << 1) | static_cast<unsigned>(q[1] & 1);
    }
    out0[b] = static_cast<std::uint8_t>(byte0);
    out1[b] = static_cast<std::uint8_t>(byte1);
  }
  for (std::size_t k = 0; k < N; ++k) {
    s0.err[k] = e[k][0];
    s1.err[k] = e[k][1];
  }
  for (std::size_t i = 0; i < S; ++i) {
    s0.sec[i][0] = y[i][0][0]; s0.sec[i][1] = y[i][1][0];
    s1.sec[i][0] = y[i][0][1]; s1.sec[i][1] = y[i][1][1];
  }
}

// Any configuration: one channel at a time, counts from the config.
void modulate_generic(const double* dsd, std::size_t bytes, std::uint8_t* out, std::size_t stride_ch,
                      const double* c, std::size_t n, const std::array<double, 2>* a, std::size_t ns,
                      double clamp, LoopState st) noexcept {
  for (std::size_t b = 0; b < bytes; ++b) {
    unsigned byte = 0;
    for (int bit = 0; bit < 8; ++bit) {
      const double x = *dsd;
      dsd += stride_ch;
      double older = 0.0;
      // The k-- > 1 form runs k from n-1 down to 1 and does nothing when n is 0 or 1.
      for (std::size_t k = n; k-- > 1;) older += c[k] * st.err[k];
      double v = n > 0 ? older + c[0] * st.err[0] : 0.0;
      for (std::size_t i = 0; i < ns; ++i) {
        const double o = v - (a[i][0] * st.sec[i][0] + a[i][1] * st.sec[i][1]);
        st.sec[i][1] = st.sec[i][0];
        st.sec[i][0] = o;
        v = o;
      }
      // Same clamp as the vector path, but only when at least one section exists to take the
      // clamped value.
      if (std::abs(v) > clamp) {
        v = v > 0.0 ? clamp : -clamp;
        if (ns > 0) st.sec[ns - 1][0] = v;
      }
      const double t = x - v;
      const bool q = t > 0.0;
      // Shifts the error history one place older; the newest slot is then overwritten.
      for (std::size_t k = (n > 0 ? n - 1 : 0); k > 0; --k) st.err[k] = st.err[k - 1];
      // kBitValue[q] selects -1 or +1 by index instead of by a branch.
      if (n > 0) st.err[0] = kBitValue[q] - t;
      byte = (byte << 1) | (q ? 1u : 0u);
    }
    out[b] = static_cast<std::uint8_t>(byte);
  }
}

}  // namespace

void SdmStage::modulate(const double* dsd, std::size_t samples, std::size_t byte_pos) noexcept {
  // Any samples beyond a multiple of eight are not modulated.
  const std::size_t bytes = samples / 8;
  std::uint8_t* p0 = planes_.data() + byte_pos;
  // The right channel's plane starts plane_len_ bytes after the left's.
  std::uint8_t* p1 = planes_.data() + plane_len_ + byte_pos;
  const LoopState s0{err_[0].data(), sec_[0].data()};
  const LoopState s1{err_[1].data(), sec_[1].data()};
  const double l = config_.clamp;
  const auto* c = c_.data();
  const auto* a = a_.data();
  // The fixed path covers orders 1 to 8 with (order + 1) / 2 sections, for example order 5 with 3
  // sections; every other shape uses the generic loop.
  if (nsections_ == (ncoeffs_ + 1) / 2) {
    switch (ncoeffs_) {
      case 1: return modulate_fixed<1, 1>(dsd, bytes, p0, p1, c, a, l, s0, s1);
      case 2: return modulate_fixed<2, 1>(dsd, bytes, p0, p1, c, a, l, s0, s1);
      case 3: return modulate_fixed<3, 2>(dsd, bytes, p0, p1, c, a, l, s0, s1);
      case 4: return modulate_fixed<4, 2>(dsd, bytes, p0, p1, c, a, l, s0, s1);
      case 5: return modulate_fixed<5, 3>(dsd, bytes, p0, p1, c, a, l, s0, s1);
      case 6: return modulate_fixed<6, 3>(dsd, bytes, p0, p1, c, a, l, s0, s1);
      case 7: return modulate_fixed<7, 4>(dsd, bytes, p0, p1, c, a, l, s0, s1);
      case 8: return modulate_fixed<8, 4>(dsd, bytes, p0, p1, c, a, l, s0, s1);
      default: break;
    }
  }
  // The generic loop runs one channel at a time over the interleaved samples; the offset of 1
  // selects the right channel.
  modulate_generic(dsd, bytes, p0, kChannels, c, ncoeffs_, a, nsections_, l, s0);
  modulate_generic(dsd + 1, bytes, p1, kChannels, c, ncoeffs_, a, nsections_, l, s1);
}

bool SdmStage::restart_unbounded_channels() noexcept {
  bool restarted = false;
  for (std::size_t c = 0; c < kChannels; ++c) {
    bool finite = true;
    // Only the coefficients and sections in use are checked.
    for (std::size_t k = 0; k < ncoeffs_; ++k) finite = finite && std::isfinite(err_[c][k]);
    for (std::size_t i = 0; i < nsections_; ++i)
      finite = finite && std::isfinite(sec_[c][i][0]) && std::isfinite(sec_[c][i][1]);
    if (finite) continue;
    // Zeroes the loop state and that channel's interpolator history, so the next block starts from
    // silence.
    err_[c] = {};
    sec_[c] = {};
    interp_.clear_channel(c);
    restarted = true;
  }
  return restarted;
}

bool SdmStage::process(double* block, std::size_t frames, std::size_t channels) noexcept {
  const std::size_t r = interp_.ratio();
  const std::size_t dsd_samples = r * frames;  // per channel
  // Any failed condition silences the block, and last_bytes_ stays 0.
  const bool fits = r != 0 && channels == kChannels && interp_.channels() == channels &&
                    frames <= max_frames_ && dsd_samples % 8 == 0 && dsd_samples / 8 <= plane_len_;
  last_bytes_ = 0;
  if (!fits) {
    if (block) std::fill(block, block + frames * channels, 0.0);
    return false;
  }
  // Clearing the planes leaves nothing stale from an earlier larger block.
  std::fill(planes_.begin(), planes_.end(), std::uint8_t{0});
  const double gain = config_.gain;
  // The block runs in chunks of at most kChunkFrames, because scaled_ and dsd_ are sized for a
  // single chunk.
  for (std::size_t start = 0; start < frames; start += kChunkFrames) {
    const std::size_t cf = std::min(kChunkFrames, frames - start);
    for (std::size_t i = 0; i < cf * kChannels; ++i) scaled_[i] = block[start * kChannels + i] * gain;
    interp_.process({scaled_.data(), cf * kChannels}, {dsd_.data(), dsd_.size()});
    // The byte offset r*start/8 places each chunk's bits right after the previous chunk's in the
    // plane.
    modulate(dsd_.data(), r * cf, r * start / 8);
  }
  // Modulation has already run, but a restart still turns this whole block into silence.
  if (restart_unbounded_channels()) [[unlikely]] {
    std::fill(block, block + frames * channels, 0.0);
    return false;
  }
  last_bytes_ = dsd_samples / 8;

  // Each output frame takes 16 bits per channel, so the block is filled only when the ratio is 16;
  // 512 frames give 8192 bits, 1024 bytes and 512 words per channel.
  const std::size_t dop_frames = dsd_samples % 16 == 0 ? dsd_samples / 16 : 0;
  if (dop_frames != frames) {
    std::fill(block, block + frames * channels, 0.0);
    return false;
  }
  for (std::size_t d = 0; d < dop_frames; ++d) {
    // The marker alternates frame by frame and keeps its phase across calls.
    const std::uint32_t marker = marker_phase_ == 0 ? kDopMarkerA : kDopMarkerB;
    marker_phase_ ^= 1u;
    for (std::size_t c = 0; c < kChannels; ++c) {
      const std::uint8_t* plane = planes_.data() + c * plane_len_;
      // The earlier-generated byte goes in the higher position, just below the marker.
      const std::uint32_t word = (marker << 16) | (std::uint32_t{plane[2 * d]} << 8) | plane[2 * d + 1];
      // Sign-extends the 24-bit word into a signed 32-bit value.
      const std::int32_t value = (word & 0x800000u) ? static_cast<std::int32_t>(word) - 0x1000000
                                                    : static_cast<std::int32_t>(word);
      // Division by 2^23 maps the signed 24-bit range onto [-1, 1).
      block[d * kChannels + c] = static_cast<double>(value) / 8388608.0;
    }
  }
  return true;
}

}  // namespace mirel::rt
