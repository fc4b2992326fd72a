#include "rt/convolve.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "policy/numeric.hpp"

namespace mirel::rt {

using policy::Precision;
using detail::ConvSpectra;

namespace {

constexpr const char* kTextUpZero = "補間比・チャンネル数・ブロック長は 1 以上";
constexpr const char* kTextDownZero = "間引き比・チャンネル数・ブロック長は 1 以上";
constexpr const char* kTextNoTaps = "リサンプル段の係数が空";
constexpr const char* kTextOverflow = "内部ブロック長の計算でオーバーフロー";
constexpr const char* kTextNoPartition = "追加遅延ゼロのパーティション長が取れない";
constexpr const char* kTextUpMismatch = "補間比とパーティション長が整合しない";
constexpr const char* kTextDownMismatch = "間引き比とパーティション長が整合しない";
constexpr const char* kTextAddsLatency = "追加遅延が発生する設定は受け付けない";
constexpr const char* kTextIrFft = "IR の FFT に失敗";
constexpr const char* kTextFirEmpty = "FIR の係数が空";
constexpr const char* kTextBadPartition = "パーティション長は 2 の累乗で 2^29 以下";
constexpr const char* kTextNotPlain = "リサンプル段の畳み込みは構築時に準備済み";

// 2P must stay within what the FFT adapter plans.
constexpr std::uint64_t kMaxPartition = std::uint64_t{1} << 29;

std::uint64_t lowest_pow2(std::uint64_t x) noexcept { return x & (~x + 1); }

// Elements per slice so that every slice starts on a 64-byte line.
template <class E>
std::size_t padded(std::size_t n) noexcept {
  constexpr std::size_t per = 64 / sizeof(E);
  return (n + per - 1) / per * per;
}

bool mul_size(std::size_t a, std::size_t b, std::size_t& out) noexcept { return !__builtin_mul_overflow(a, b, &out); }

PrepareError invalid(const char* text) { return PrepareError::invalid_config(text); }

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Hot loops also get an AVX2 build chosen at load time; without contraction
// both builds compute bit-identical results.
#define MIREL_HOT __attribute__((target_clones("avx2", "default")))
#else
#define MIREL_HOT
#endif

// Complex arithmetic is written out on (re, im) pairs: std::complex's
// operator* takes a slow NaN-recovery path without fast-math. The main
// loops take four bins at a time so the vectoriser fills whole 256-bit
// registers; every bin's arithmetic is the same as in the tail loop.
template <class T>
MIREL_HOT void cmul(const T* __restrict h, const T* __restrict x, T* __restrict a, std::size_t bins) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= 2 * bins; i += 8) {
#pragma GCC unroll 4
    for (std::size_t u = i; u < i + 8; u += 2) {
      const T hr = h[u], hi = h[u + 1], xr = x[u], xi = x[u + 1];
      a[u] = hr * xr - hi * xi;
      a[u + 1] = hr * xi + hi * xr;
    }
  }
  for (; i < 2 * bins; i += 2) {
    const T hr = h[i], hi = h[i + 1], xr = x[i], xi = x[i + 1];
    a[i] = hr * xr - hi * xi;
    a[i + 1] = hr * xi + hi * xr;
  }
}

template <class T>
MIREL_HOT void cmac(const T* __restrict h, const T* __restrict x, T* __restrict a, std::size_t bins) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= 2 * bins; i += 8) {
    T p[8];  // the products first: the vectoriser will not fuse them with the sums
#pragma GCC unroll 4
    for (std::size_t u = 0; u < 8; u += 2) {
      const T hr = h[i + u], hi = h[i + u + 1], xr = x[i + u], xi = x[i + u + 1];
      p[u] = hr * xr - hi * xi;
      p[u + 1] = hr * xi + hi * xr;
    }
#pragma GCC unroll 8
    for (std::size_t u = 0; u < 8; ++u) a[i + u] += p[u];
  }
  for (; i < 2 * bins; i += 2) {
    const T hr = h[i], hi = h[i + 1], xr = x[i], xi = x[i + 1];
    a[i] += hr * xr - hi * xi;
    a[i + 1] += hr * xi + hi * xr;
  }
}

// Two channels against one kernel partition: each kernel bin is loaded once.
// Per channel the arithmetic is exactly that of cmac.
template <class T>
MIREL_HOT void cmac2(const T* __restrict h, const T* __restrict x0, const T* __restrict x1, T* __restrict a0,
                  T* __restrict a1, std::size_t bins) noexcept {
  for (std::size_t i = 0; i < 2 * bins; i += 2) {
    const T hr = h[i], hi = h[i + 1];
    const T r0 = x0[i], i0 = x0[i + 1], r1 = x1[i], i1 = x1[i + 1];
    a0[i] += hr * r0 - hi * i0;
    a0[i + 1] += hr * i0 + hi * r0;
    a1[i] += hr * r1 - hi * i1;
    a1[i + 1] += hr * i1 + hi * r1;
  }
}

// Long spectrum (P + 1 bins) of the zero-stuffed block from the short
// spectrum S (B + 1 bins of a 2B transform): bin k is S[k mod 2B], or the
// conjugate of its mirror when k mod 2B lies above B. It is stored in X and,
// in the same pass, multiplied by the first kernel partition H into A.
template <class T>
MIREL_HOT void expand_mul(const T* __restrict s, std::size_t b, std::size_t p, const T* __restrict h, T* __restrict x,
                T* __restrict a) noexcept {
  const std::size_t period = 2 * b;
  for (std::size_t base = 0; base <= p; base += period) {
    const std::size_t last = std::min(period - 1, p - base);  // m runs 0..last
    const std::size_t direct = std::min(b, last);
    for (std::size_t m = 0; m <= direct; ++m) {
      const std::size_t k = 2 * (base + m);
      const T xr = s[2 * m], xi = s[2 * m + 1];
      const T hr = h[k], hi = h[k + 1];
      x[k] = xr;
      x[k + 1] = xi;
      a[k] = hr * xr - hi * xi;
      a[k + 1] = hr * xi + hi * xr;
    }
    for (std::size_t m = b + 1; m <= last; ++m) {
      const std::size_t k = 2 * (base + m);
      const std::size_t q = 2 * (period - m);
      const T xr = s[q], xi = -s[q + 1];
      const T hr = h[k], hi = h[k + 1];
      x[k] = xr;
      x[k + 1] = xi;
      a[k] = hr * xr - hi * xi;
      a[k + 1] = hr * xi + hi * xr;
    }
  }
}

// Folds the long product spectrum Y (P + 1 bins of a 2P transform) into the
// spectrum Z (P/M + 1 bins) of every M-th sample: Z[k] = sum over r of
// Y[k + r 2P/M], bins above P read as conjugates of their mirrors.
template <class T>
MIREL_HOT void fold(const T* __restrict y, std::size_t p, std::size_t m, T* __restrict z) noexcept {
  const std::size_t q = p / m;
  const std::size_t step = 2 * p / m;
  for (std::size_t k = 0; k <= q; ++k) {
    z[2 * k] = y[2 * k];
    z[2 * k + 1] = y[2 * k + 1];
  }
  for (std::size_t r = 1; r < m; ++r) {
    const std::size_t base = r * step;
    std::size_t k = 0;
    for (; k <= q && base + k <= p; ++k) {
      const std::size_t j = 2 * (base + k);
      z[2 * k] += y[j];
      z[2 * k + 1] += y[j + 1];
    }
    for (; k <= q; ++k) {
      const std::size_t j = 2 * (2 * p - (base + k));
      z[2 * k] += y[j];
      z[2 * k + 1] -= y[j + 1];
    }
  }
}

// Smallest length >= n of the form 2^a, 5 x 2^a or 25 x 2^a (a >= 1): the
// lengths whose estimated complex transform plans run about as fast as
// measured ones, so no stage pays seconds of plan measuring when it is
// built (3 x 2^a, for one, plans poorly without measuring).
std::size_t fast_length_at_least(std::size_t n) noexcept {
  std::size_t best = std::numeric_limits<std::size_t>::max();
  for (std::size_t odd : {1u, 5u, 25u}) {
    std::size_t m = 2 * odd;
    while (m < n) m *= 2;
    best = std::min(best, m);
  }
  return best;
}

// Sub-steps of a single-partition resampling stage. Each sub-step runs the
// stage as `ratio` polyphase branches at the low rate, every transform of
// the window length t >= step + ceil(taps / ratio): one forward and ratio
// inverse transforms when upsampling, ratio forward and one inverse when
// decimating. A longer step spends less transform per frame but pays a
// larger log factor; the step is the power of two (at most the block)
// that minimises the transforms' n log n per low-rate frame.
constexpr std::size_t kMaxResampleStep = 4096;

detail::ConvStepping choose_stepping(std::size_t taps, std::size_t ratio, std::size_t low_block) noexcept {
  const std::size_t reach = (taps + ratio - 1) / ratio;  // the longest branch, plus its one-frame shift
  auto make = [&](std::size_t step) {
    detail::ConvStepping st;
    st.step = step;
    st.window = fast_length_at_least(step + reach);
    st.length = st.window * ratio;
    return st;
  };
  auto cost = [ratio](const detail::ConvStepping& st) {
    const double t = static_cast<double>(st.window);
    return static_cast<double>(ratio + 1) * t * std::log2(t) / static_cast<double>(st.step);
  };
  detail::ConvStepping best = make(low_block);
  for (std::size_t step = 1; step < low_block && step <= kMaxResampleStep; step *= 2) {
    if (step * ratio < PartitionedConvolver::kMinPartition / 2) continue;
    const detail::ConvStepping st = make(step);
    if (cost(st) < cost(best)) best = st;
  }
  return best;
}

template <class T>
T* re(std::complex<T>* c) noexcept {
  return reinterpret_cast<T*>(c);
}
template <class T>
const T* re(const std::complex<T>* c) noexcept {
  return reinterpret_cast<const T*>(c);
}

// Plans the transforms of a convolver. Throws on planning failure.
// Upsampling branches whose outputs are written out together: their
// samples interleave in the output, so a group fills whole cache lines.
constexpr std::size_t kBranchGroup = 4;

template <class T>
void plan_stepped(ConvSpectra<T>& s, ConvolverMode mode, const detail::ConvStepping& st) {
  s.pair_fft = ComplexFft<T>(st.window);
  s.spec_stride = padded<std::complex<T>>(st.window);
  s.short_stride = padded<std::complex<T>>(st.window);
  s.row_stride = padded<T>(2 * st.window);
  const std::size_t ratio = st.length / st.window;
  const bool up = mode == ConvolverMode::Upsample;
  s.hist_stride = up ? s.row_stride : ratio * s.row_stride;
  s.time_stride = up ? std::min(kBranchGroup, ratio) * s.row_stride : s.row_stride;
}

// The polyphase branches of a stepped stage, each zero-padded to t and
// transformed in double precision, all t bins kept (the upper half is the
// mirror's conjugate: the branches are real): upsampling branch k holds
// h[qL + k]; decimating branch 0 holds h[qM], branch k >= 1 holds
// h[qM + M - k] one frame later (its samples sit between the kept ones).
// False when a bin is not finite.
template <class T>
bool transform_branches(ConvSpectra<T>& s, std::span<const double> taps, ConvolverMode mode, std::size_t ratio,
                        const RealFft<double>& fft) {
  std::size_t total = 0;
  if (!mul_size(ratio, s.spec_stride, total)) throw std::bad_alloc();
  s.kernel.resize(total);
  const std::size_t t = fft.size();
  AlignedBuffer<double> buf(t);
  AlignedBuffer<std::complex<double>> spec(fft.bins());
  for (std::size_t k = 0; k < ratio; ++k) {
    buf.zero();
    const bool up = mode == ConvolverMode::Upsample;
    const std::size_t phase = up || k == 0 ? k : ratio - k;
    const std::size_t shift = up || k == 0 ? 0 : 1;
    for (std::size_t q = 0; phase + q * ratio < taps.size() && q + shift < t; ++q) buf[q + shift] = taps[phase + q * ratio];
    fft.forward(buf.data(), spec.data());
    std::complex<T>* dst = s.kernel.data() + k * s.spec_stride;
    // The inverse transforms are unnormalised: the branches carry the 1/t.
    const double scale = 1.0 / static_cast<double>(t);
    for (std::size_t i = 0; i < t; ++i) {
      const std::complex<double> b = (i < fft.bins() ? spec[i] : std::conj(spec[t - i])) * scale;
      const std::complex<T> v(static_cast<T>(b.real()), static_cast<T>(b.imag()));
      if (!std::isfinite(v.real()) || !std::isfinite(v.imag())) return false;
      dst[i] = v;
    }
  }
  return true;
}

template <class T>
void plan(ConvSpectra<T>& s, ConvolverMode mode, std::size_t p, std::size_t ratio) {
  s.long_fft = RealFft<T>(2 * p);
  if (mode == ConvolverMode::Upsample) s.short_fft = RealFft<T>(2 * (p / ratio));
  if (mode == ConvolverMode::Decimate) s.short_fft = RealFft<T>(2 * (p / ratio));
  s.spec_stride = padded<std::complex<T>>(p + 1);
  const std::size_t short_bins = mode == ConvolverMode::Upsample   ? p / ratio + 1
                                 : mode == ConvolverMode::Decimate ? p / ratio + 1
                                                                   : 0;
  s.short_stride = padded<std::complex<T>>(short_bins);
  s.hist_stride = padded<T>(mode == ConvolverMode::Upsample ? 2 * (p / ratio) : 2 * p);
  s.time_stride = padded<T>(mode == ConvolverMode::Decimate ? 2 * (p / ratio) : 2 * p);
}

// Transforms the N kernel partitions (each zero-padded to 2P) in double
// precision and stores them in T. False when a bin is not finite.
// A single-partition stage passes its whole kernel as one partition of p
// taps with a transform of fft.size() >= p points.
template <class T>
bool transform_kernel(ConvSpectra<T>& s, std::span<const double> taps, std::size_t p, std::size_t n,
                      const RealFft<double>& fft) {
  std::size_t total = 0;
  if (!mul_size(n, s.spec_stride, total)) throw std::bad_alloc();
  s.kernel.resize(total);
  AlignedBuffer<double> buf(fft.size());
  AlignedBuffer<std::complex<double>> spec(fft.bins());
  for (std::size_t k = 0; k < n; ++k) {
    buf.zero();
    const std::size_t from = k * p;
    const std::size_t len = std::min(p, taps.size() - from);
    std::copy_n(taps.data() + from, len, buf.data());
    fft.forward(buf.data(), spec.data());
    std::complex<T>* dst = s.kernel.data() + k * s.spec_stride;
    for (std::size_t i = 0; i < fft.bins(); ++i) {
      const std::complex<T> v(static_cast<T>(spec[i].real()), static_cast<T>(spec[i].imag()));
      if (!std::isfinite(v.real()) || !std::isfinite(v.imag())) return false;
      dst[i] = v;
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Building

Result<PartitionedConvolver, PrepareError> PartitionedConvolver::build(std::span<const double> taps,
                                                                       ConvolverMode mode, std::uint64_t partition,
                                                                       std::uint64_t ratio, std::uint16_t channels,
                                                                       Precision precision, std::uint32_t latency) {
  PartitionedConvolver c;
  c.mode_ = mode;
  c.partition_ = partition;
  c.ratio_ = mode == ConvolverMode::Plain ? 1 : ratio;
  c.precision_ = precision;
  c.latency_ = latency;
  c.input_block_ = mode == ConvolverMode::Upsample ? partition / ratio : mode == ConvolverMode::Decimate ? partition : 0;
  if (partition == 0 || partition > kMaxPartition || (partition & (partition - 1)) != 0) {
    return Err(invalid(kTextIrFft));
  }
  const std::size_t p = static_cast<std::size_t>(partition);
  try {
    c.taps_.assign(taps.begin(), taps.end());
  } catch (...) {
    return Err(PrepareError::out_of_memory());
  }
  c.parts_ = (taps.size() + p - 1) / p;
  // A resampling kernel that fits one partition runs in sub-steps with a
  // transform sized for the kernel: the same output, far fewer operations
  // than a transform tied to the block.
  const bool stepped = mode != ConvolverMode::Plain && c.parts_ == 1;
  if (stepped) {
    const auto r = static_cast<std::size_t>(c.ratio_);
    c.stepping_ = choose_stepping(taps.size(), r, p / r);
  }

  RealFft<double> kernel_fft;
  try {
    kernel_fft = RealFft<double>(stepped ? c.stepping_.window : 2 * p);
    if (precision == Precision::F64) {
      auto& s = c.spectra_.emplace<ConvSpectra<double>>();
      if (stepped) plan_stepped(s, mode, c.stepping_); else plan(s, mode, p, static_cast<std::size_t>(c.ratio_));
    } else {
      auto& s = c.spectra_.emplace<ConvSpectra<float>>();
      if (stepped) plan_stepped(s, mode, c.stepping_); else plan(s, mode, p, static_cast<std::size_t>(c.ratio_));
    }
  } catch (const std::bad_alloc&) {
    return Err(PrepareError::out_of_memory());
  } catch (...) {
    return Err(invalid(kTextIrFft));
  }

  try {
    bool ok = false;
    const auto r = static_cast<std::size_t>(c.ratio_);
    if (auto* s = std::get_if<ConvSpectra<double>>(&c.spectra_))
      ok = stepped ? transform_branches(*s, taps, mode, r, kernel_fft) : transform_kernel(*s, taps, p, c.parts_, kernel_fft);
    if (auto* s = std::get_if<ConvSpectra<float>>(&c.spectra_))
      ok = stepped ? transform_branches(*s, taps, mode, r, kernel_fft) : transform_kernel(*s, taps, p, c.parts_, kernel_fft);
    if (!ok) return Err(invalid(kTextIrFft));
  } catch (...) {
    return Err(PrepareError::out_of_memory());
  }

  if (channels > 0) {
    auto r = c.size_state(channels, c.input_block_);
    if (!r) return Err(std::move(r).error());
  }
  return c;
}

Result<void, PrepareError> PartitionedConvolver::size_state(std::uint16_t channels, std::uint64_t block_frames) {
  const std::size_t ch = channels;
  const std::size_t p = static_cast<std::size_t>(partition_);
  std::size_t out_stride = 0;
  std::size_t out_total = 0;
  if (mode_ == ConvolverMode::Plain) {
    // Worst case between reads: a pending partition's worth plus one block
    // plus the partition completed inside it.
    if (block_frames > std::numeric_limits<std::size_t>::max() - 2 * p) return Err(PrepareError::out_of_memory());
    out_stride = padded<double>(static_cast<std::size_t>(block_frames) + 2 * p);
    if (!mul_size(ch, out_stride, out_total)) return Err(PrepareError::out_of_memory());
  }
  channels_ = 0;  // unusable until everything is in place
  try {
    auto size_all = [&](auto& s) {
      std::size_t n = 0;
      // Stepped stages keep no delay line and run channels in pairs.
      const std::size_t slots = stepping_.step != 0 ? 0 : static_cast<std::size_t>(parts_);
      const std::size_t lanes = stepping_.step != 0 ? (ch + 1) / 2 : ch;
      if (!mul_size(ch, slots, n) || !mul_size(n, s.spec_stride, n)) throw std::bad_alloc();
      s.delay.resize(n);
      s.accum.resize(lanes * s.spec_stride);
      s.short_spec.resize(lanes * s.short_stride);
      s.history.resize(lanes * s.hist_stride);
      s.time.resize(lanes * s.time_stride);
    };
    if (auto* s = std::get_if<ConvSpectra<double>>(&spectra_)) size_all(*s);
    if (auto* s = std::get_if<ConvSpectra<float>>(&spectra_)) size_all(*s);
    out_acc_.resize(out_total);
  } catch (...) {
    return Err(PrepareError::out_of_memory());
  }
  out_stride_ = out_stride;
  if (mode_ == ConvolverMode::Plain) {
    input_block_ = block_frames;
    output_delay_ = block_frames % partition_ != 0 ? static_cast<std::uint32_t>(partition_) : 0;
  } else {
    output_delay_ = 0;
  }
  channels_ = channels;
  clear_state();
  return {};
}

Result<PartitionedConvolver, PrepareError> PartitionedConvolver::make_plain(std::span<const double> taps,
                                                                            std::uint64_t partition,
                                                                            Precision precision) {
  if (taps.empty()) return Err(invalid(kTextFirEmpty));
  if (partition == 0 || partition > kMaxPartition || (partition & (partition - 1)) != 0) {
    return Err(invalid(kTextBadPartition));
  }
  return build(taps, ConvolverMode::Plain, partition, 1, 0, precision, 0);
}

Result<std::uint32_t, PrepareError> PartitionedConvolver::prepare(std::uint16_t channels,
                                                                  std::uint64_t block_frames) {
  if (mode_ != ConvolverMode::Plain) return Err(invalid(kTextNotPlain));
  if (channels == 0) return Err(PrepareError::unsupported_channels(channels));
  auto r = size_state(channels, block_frames);
  if (!r) return Err(std::move(r).error());
  return output_delay_;
}

Result<PartitionedConvolver, PrepareError> Upsampler::make(std::span<const double> taps, std::uint32_t latency,
                                                           std::uint64_t ratio, std::uint16_t channels,
                                                           std::uint64_t input_block, Precision precision) {
  if (ratio == 0 || channels == 0 || input_block == 0) return Err(invalid(kTextUpZero));
  if (taps.empty()) return Err(invalid(kTextNoTaps));
  std::uint64_t p = 0;
  if (!policy::checked_mul(input_block, ratio, p)) return Err(invalid(kTextOverflow));
  const std::uint64_t pow2 = lowest_pow2(p);
  if (pow2 < PartitionedConvolver::kMinPartition) return Err(invalid(kTextNoPartition));
  if (pow2 != p) return Err(invalid(kTextUpMismatch));
  auto c = PartitionedConvolver::build(taps, ConvolverMode::Upsample, p, ratio, channels, precision, latency);
  if (!c) return c;
  if (c->output_delay() != 0) return Err(invalid(kTextAddsLatency));
  return c;
}

Result<PartitionedConvolver, PrepareError> Decimator::make(std::span<const double> taps, std::uint32_t latency,
                                                           std::uint64_t factor, std::uint16_t channels,
                                                           std::uint64_t block, Precision precision) {
  if (factor == 0 || channels == 0 || block == 0) return Err(invalid(kTextDownZero));
  if (taps.empty()) return Err(invalid(kTextNoTaps));
  const std::uint64_t pow2 = lowest_pow2(block);
  if (pow2 < PartitionedConvolver::kMinPartition) return Err(invalid(kTextNoPartition));
  if (pow2 != block || block % factor != 0) return Err(invalid(kTextDownMismatch));
  auto c = PartitionedConvolver::build(taps, ConvolverMode::Decimate, block, factor, channels, precision, latency);
  if (!c) return c;
  if (c->output_delay() != 0) return Err(invalid(kTextAddsLatency));
  return c;
}

std::uint64_t PartitionedConvolver::output_block() const noexcept {
  switch (mode_) {
    case ConvolverMode::Upsample: return partition_;
    case ConvolverMode::Decimate: return ratio_ == 0 ? 0 : partition_ / ratio_;
    case ConvolverMode::Plain: break;
  }
  return input_block_;
}

// ---------------------------------------------------------------------------
// State

void PartitionedConvolver::clear_state() noexcept {
  auto clear = [](auto& s) {
    s.delay.zero();
    s.accum.zero();
    s.short_spec.zero();
    s.history.zero();
    s.time.zero();
  };
  if (auto* s = std::get_if<ConvSpectra<double>>(&spectra_)) clear(*s);
  if (auto* s = std::get_if<ConvSpectra<float>>(&spectra_)) clear(*s);
  out_acc_.zero();
  index_ = 0;
  fill_ = 0;
  out_read_ = 0;
  out_write_ = output_delay_;  // the delay is a run of zeros already queued
}

void PartitionedConvolver::reset() noexcept { clear_state(); }

bool PartitionedConvolver::transfer_history(const PartitionedConvolver& old) noexcept {
  if (&old == this || channels_ == 0) return false;
  if (mode_ != old.mode_ || partition_ != old.partition_ || channels_ != old.channels_ || bins() != old.bins() ||
      out_stride_ != old.out_stride_ || precision_ != old.precision_ || spectra_.index() != old.spectra_.index()) {
    return false;
  }
  if (mode_ != ConvolverMode::Plain && (ratio_ != old.ratio_ || input_block_ != old.input_block_)) return false;

  if (stepping_.step != 0 || old.stepping_.step != 0) {
    // A stepped stage keeps its state as time-domain history only: carry
    // the newest samples across (as many as both hold) and start the
    // partitioned side's delay line empty.
    auto newest = [](const PartitionedConvolver& c) {
      if (c.stepping_.step != 0)
        return c.mode_ == ConvolverMode::Upsample ? c.stepping_.window : c.stepping_.length;
      return static_cast<std::size_t>(c.mode_ == ConvolverMode::Upsample ? c.input_block_ : c.partition_);
    };
    const std::size_t have = newest(old), want = newest(*this);
    const std::size_t k = std::min(have, want);
    // Where sample i of channel c sits: stepped stages hold channel pairs as
    // (re, im), the partitioned scheme one run per channel.
    // A decimating stage's window is held in rows of every M-th frame.
    auto place = [](const PartitionedConvolver& c, const auto& s, std::size_t ch, std::size_t i) {
      if (c.stepping_.step == 0) return ch * s.hist_stride + i;
      const std::size_t lane = ch / 2 * s.hist_stride + ch % 2;
      if (c.mode_ == ConvolverMode::Upsample) return lane + 2 * i;
      const std::size_t r = static_cast<std::size_t>(c.ratio_);
      return lane + i % r * s.row_stride + 2 * (i / r);
    };
    auto carry = [&](auto& dst, const auto& src) {
      dst.history.zero();
      dst.delay.zero();
      for (std::size_t c = 0; c < channels_; ++c) {
        for (std::size_t i = 0; i < k; ++i) {
          dst.history[place(*this, dst, c, want - k + i)] = src.history[place(old, src, c, have - k + i)];
        }
      }
    };
    if (auto* d = std::get_if<ConvSpectra<double>>(&spectra_)) carry(*d, std::get<ConvSpectra<double>>(old.spectra_));
    if (auto* d = std::get_if<ConvSpectra<float>>(&spectra_)) carry(*d, std::get<ConvSpectra<float>>(old.spectra_));
    fill_ = 0;
    index_ = 0;
    out_acc_.zero();
    out_read_ = 0;
    out_write_ = output_delay_;
    return true;
  }

  auto copy = [&](auto& dst, const auto& src) {
    std::copy(src.history.begin(), src.history.end(), dst.history.begin());
    dst.delay.zero();
    const std::size_t n_new = static_cast<std::size_t>(parts_);
    const std::size_t n_old = static_cast<std::size_t>(old.parts_);
    const std::size_t keep = std::min(n_new, n_old);
    for (std::size_t c = 0; c < channels_; ++c) {
      for (std::size_t j = 0; j < keep; ++j) {
        const std::size_t from = (old.index_ + n_old - j) % n_old;
        const std::size_t to = (n_new - j) % n_new;
        std::copy_n(src.delay.data() + (c * n_old + from) * src.spec_stride, src.spec_stride,
                    dst.delay.data() + (c * n_new + to) * dst.spec_stride);
      }
    }
  };
  if (auto* d = std::get_if<ConvSpectra<double>>(&spectra_)) copy(*d, std::get<ConvSpectra<double>>(old.spectra_));
  if (auto* d = std::get_if<ConvSpectra<float>>(&spectra_)) copy(*d, std::get<ConvSpectra<float>>(old.spectra_));
  fill_ = old.fill_;
  index_ = 0;
  out_acc_.zero();
  out_read_ = 0;
  out_write_ = output_delay_;
  if (output_delay_ != 0 && fill_ != 0) {
    // The old convolver still owed the last P - fill frames of its newest
    // partition. Dropping them would shift the stream; they are made again
    // from the carried-over spectra with this convolver's kernel.
    auto redo = [&](auto& s) {
      const std::size_t st = s.spec_stride;
      const std::size_t n = static_cast<std::size_t>(parts_);
      for (std::size_t c = 0; c < channels_; ++c) {
        cmul(re(s.kernel.data()), re(s.delay.data() + c * n * st), re(s.accum.data() + c * st),
             static_cast<std::size_t>(partition_) + 1);
      }
      finish(s);
      emit(s, out_acc_.data(), 1, out_stride_, fill_);
    };
    if (auto* d = std::get_if<ConvSpectra<double>>(&spectra_)) redo(*d);
    if (auto* d = std::get_if<ConvSpectra<float>>(&spectra_)) redo(*d);
    out_write_ = static_cast<std::size_t>(partition_) - fill_;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Processing

std::size_t PartitionedConvolver::zero_misfit(std::span<double> out, std::uint64_t frames) noexcept {
  std::uint64_t samples = 0;
  if (!policy::checked_mul(frames, std::max<std::uint64_t>(channels_, 1), samples)) {
    samples = std::numeric_limits<std::uint64_t>::max();
  }
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(samples, out.size()));
  std::fill_n(out.data(), n, 0.0);
  return 0;
}

// De-interleaves `frames` frames into each channel's history, starting
// `at` frames into its newer half.
template <class T>
void PartitionedConvolver::take(ConvSpectra<T>& s, const double* src, std::size_t frames, std::size_t at) noexcept {
  const std::size_t ch = channels_;
  const std::size_t half =
      static_cast<std::size_t>(mode_ == ConvolverMode::Upsample ? input_block_ : partition_);
  if (ch == 2) {
    T* h0 = s.history.data() + half + at;
    T* h1 = s.history.data() + s.hist_stride + half + at;
    for (std::size_t f = 0; f < frames; ++f) {
      h0[f] = static_cast<T>(src[2 * f]);
      h1[f] = static_cast<T>(src[2 * f + 1]);
    }
    return;
  }
  for (std::size_t c = 0; c < ch; ++c) {
    T* h = s.history.data() + c * s.hist_stride + half + at;
    for (std::size_t f = 0; f < frames; ++f) h[f] = static_cast<T>(src[f * ch + c]);
  }
}

template <class T>
void PartitionedConvolver::shift_history(ConvSpectra<T>& s) noexcept {
  const std::size_t half =
      static_cast<std::size_t>(mode_ == ConvolverMode::Upsample ? input_block_ : partition_);
  for (std::size_t c = 0; c < channels_; ++c) {
    T* h = s.history.data() + c * s.hist_stride;
    std::memmove(h, h + half, half * sizeof(T));
  }
}

// One partition step for every channel whose newest block is in place.
template <class T>
void PartitionedConvolver::step(ConvSpectra<T>& s) noexcept {
  const std::size_t p = static_cast<std::size_t>(partition_);
  const std::size_t n = static_cast<std::size_t>(parts_);
  const std::size_t ch = channels_;
  const std::size_t st = s.spec_stride;
  const std::size_t bins = p + 1;
  index_ = (index_ + 1) % n;
  const T* kernel = re(s.kernel.data());
  auto slot = [&](std::size_t c, std::size_t i) { return re(s.delay.data() + (c * n + i) * st); };
  auto acc = [&](std::size_t c) { return re(s.accum.data() + c * st); };

  // Newest spectrum into the delay line, times the first kernel partition.
  for (std::size_t c = 0; c < ch; ++c) {
    T* x = slot(c, index_);
    const T* hist = s.history.data() + c * s.hist_stride;
    if (mode_ == ConvolverMode::Upsample) {
      std::complex<T>* sh = s.short_spec.data() + c * s.short_stride;
      s.short_fft.forward(hist, sh);
      expand_mul(re(sh), static_cast<std::size_t>(input_block_), p, kernel, x, acc(c));
    } else {
      s.long_fft.forward(hist, reinterpret_cast<std::complex<T>*>(x));
      cmul(kernel, x, acc(c), bins);
    }
  }
  finish(s);
}

// Older spectra against the later kernel partitions, then back to the time
// domain (the accumulator is consumed).
template <class T>
void PartitionedConvolver::finish(ConvSpectra<T>& s) noexcept {
  const std::size_t p = static_cast<std::size_t>(partition_);
  const std::size_t n = static_cast<std::size_t>(parts_);
  const std::size_t ch = channels_;
  const std::size_t st = s.spec_stride;
  const std::size_t bins = p + 1;
  const T* kernel = re(s.kernel.data());
  auto slot = [&](std::size_t c, std::size_t i) { return re(s.delay.data() + (c * n + i) * st); };
  auto acc = [&](std::size_t c) { return re(s.accum.data() + c * st); };
  if (ch == 2) {
    T* a0 = acc(0);
    T* a1 = acc(1);
    for (std::size_t k = 1; k < n; ++k) {
      const std::size_t j = (index_ + n - k) % n;
      cmac2(kernel + 2 * k * st, slot(0, j), slot(1, j), a0, a1, bins);
    }
  } else {
    for (std::size_t c = 0; c < ch; ++c) {
      T* a = acc(c);
      for (std::size_t k = 1; k < n; ++k) cmac(kernel + 2 * k * st, slot(c, (index_ + n - k) % n), a, bins);
    }
  }
  for (std::size_t c = 0; c < ch; ++c) {
    T* t = s.time.data() + c * s.time_stride;
    std::complex<T>* a = s.accum.data() + c * st;
    if (mode_ == ConvolverMode::Decimate) {
      std::complex<T>* z = s.short_spec.data() + c * s.short_stride;
      fold(re(a), p, static_cast<std::size_t>(ratio_), re(z));
      s.short_fft.inverse(z, t);
    } else {
      s.long_fft.inverse(a, t);
    }
  }
}

// Writes the new half of the last step's output, scaled by 1/(2P), less its
// first `skip` frames, to dst[f * frame_stride + c * channel_stride].
template <class T>
void PartitionedConvolver::emit(ConvSpectra<T>& s, double* dst, std::size_t frame_stride,
                                std::size_t channel_stride, std::size_t skip) noexcept {
  const std::size_t half = static_cast<std::size_t>(mode_ == ConvolverMode::Decimate ? partition_ / ratio_ : partition_);
  const std::size_t count = half - skip;
  const double scale = 1.0 / (2.0 * static_cast<double>(partition_));
  const std::size_t ch = channels_;
  if (ch == 2 && frame_stride == 2 && channel_stride == 1) {
    const T* t0 = s.time.data() + half + skip;
    const T* t1 = s.time.data() + s.time_stride + half + skip;
    for (std::size_t f = 0; f < count; ++f) {
      dst[2 * f] = static_cast<double>(t0[f]) * scale;
      dst[2 * f + 1] = static_cast<double>(t1[f]) * scale;
    }
    return;
  }
  for (std::size_t c = 0; c < ch; ++c) {
    const T* t = s.time.data() + c * s.time_stride + half + skip;
    double* d = dst + c * channel_stride;
    for (std::size_t f = 0; f < count; ++f) d[f * frame_stride] = static_cast<double>(t[f]) * scale;
  }
}

template <class T>
void PartitionedConvolver::run_plain(ConvSpectra<T>& s, const double* in, double* out, std::size_t frames) noexcept {
  const std::size_t p = static_cast<std::size_t>(partition_);
  const std::size_t ch = channels_;
  if (output_delay_ == 0) {
    // Whole partitions in, whole partitions out: nothing is queued. Each
    // partition is read before its output is written, so in == out works.
    for (std::size_t pos = 0; pos < frames; pos += p) {
      take(s, in + pos * ch, p, 0);
      step(s);
      emit(s, out + pos * ch, ch, 1, 0);
      shift_history(s);
    }
    return;
  }
  std::size_t pos = 0;
  while (pos < frames) {
    const std::size_t n = std::min(p - fill_, frames - pos);
    take(s, in + pos * ch, n, fill_);
    fill_ += n;
    pos += n;
    if (fill_ == p) {
      step(s);
      emit(s, out_acc_.data() + out_write_, 1, out_stride_, 0);
      out_write_ += p;
      shift_history(s);
      fill_ = 0;
    }
  }
  for (std::size_t c = 0; c < ch; ++c) {
    const double* a = out_acc_.data() + c * out_stride_ + out_read_;
    for (std::size_t f = 0; f < frames; ++f) out[f * ch + c] = a[f];
  }
  out_read_ += frames;
  const std::size_t rest = out_write_ - out_read_;
  for (std::size_t c = 0; c < ch; ++c) {
    double* a = out_acc_.data() + c * out_stride_;
    std::memmove(a, a + out_read_, rest * sizeof(double));
  }
  out_read_ = 0;
  out_write_ = rest;
}

template <class T>
void PartitionedConvolver::run_resampling(ConvSpectra<T>& s, const double* in, double* out,
                                          std::size_t blocks) noexcept {
  const std::size_t ch = channels_;
  const std::size_t in_block = static_cast<std::size_t>(input_block_);
  const std::size_t out_block = static_cast<std::size_t>(output_block());
  for (std::size_t b = 0; b < blocks; ++b) {
    take(s, in + b * in_block * ch, in_block, 0);
    step(s);
    emit(s, out + b * out_block * ch, ch, 1, 0);
    shift_history(s);
  }
}

// Sub-steps of a single-partition stage. Channels run in pairs as one
// complex signal (the kernel is real, so the real and imaginary parts stay
// apart through the convolution). The history is the transforms' input
// itself: t low-rate frames when upsampling; when decimating, ratio rows of
// t frames, row k holding every M-th high-rate frame from offset k. Each
// sub-step slides it by the new frames, transforms, multiplies by the
// kernel and keeps the newest outputs of the inverse.
template <class T>
void PartitionedConvolver::run_stepped(ConvSpectra<T>& s, const double* in, double* out,
                                       std::size_t blocks) noexcept {
  using C = std::complex<T>;
  const std::size_t ch = channels_;
  const std::size_t pairs = (ch + 1) / 2;
  const std::size_t r = static_cast<std::size_t>(ratio_);
  const bool up = mode_ == ConvolverMode::Upsample;
  const std::size_t low_block = static_cast<std::size_t>(up ? input_block_ : partition_ / ratio_);
  const std::size_t t = stepping_.window;
  const T* kernel = re(s.kernel.data());
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t done = 0; done < low_block;) {
      const std::size_t n = std::min(stepping_.step, low_block - done);
      const double* src = in + (b * low_block + done) * (up ? 1 : r) * ch;
      double* dst = out + (b * low_block + done) * (up ? r : 1) * ch;
      for (std::size_t j = 0; j < pairs; ++j) {
        const bool both = 2 * j + 1 < ch;
        const double* sp = src + 2 * j;
        double* dj = dst + 2 * j;
        T* h = s.history.data() + j * s.hist_stride;
        C* a = s.accum.data() + j * s.spec_stride;
        C* x = s.short_spec.data() + j * s.short_stride;
        T* time = s.time.data() + j * s.time_stride;
        if (up) {
          std::memmove(h, h + 2 * n, 2 * (t - n) * sizeof(T));
          T* d = h + 2 * (t - n);
          for (std::size_t f = 0; f < n; ++f) {
            d[2 * f] = static_cast<T>(sp[f * ch]);
            d[2 * f + 1] = both ? static_cast<T>(sp[f * ch + 1]) : T(0);
          }
          // Output frame i x L + k is frame t - n + i of branch k. Branches
          // run in groups whose outputs interleave, written out together.
          s.pair_fft.forward(reinterpret_cast<const C*>(h), x);
          for (std::size_t k0 = 0; k0 < r; k0 += kBranchGroup) {
            const std::size_t g = std::min(kBranchGroup, r - k0);
            for (std::size_t k = 0; k < g; ++k) {
              cmul(kernel + 2 * (k0 + k) * s.spec_stride, re(x), re(a), t);
              s.pair_fft.inverse(a, reinterpret_cast<C*>(time + k * s.row_stride));
            }
            const std::size_t last = 2 * (t - n);
            for (std::size_t i = 0; i < n; ++i) {
              double* d = dj + (i * r + k0) * ch;
              for (std::size_t k = 0; k < g; ++k) {
                const T* res = time + k * s.row_stride + last + 2 * i;
                d[k * ch] = static_cast<double>(res[0]);
                if (both) d[k * ch + 1] = static_cast<double>(res[1]);
              }
            }
          }
        } else {
          // New frame f lands in row f mod M (every sub-step starts on a
          // multiple of M, so the rows keep their phase).
          for (std::size_t k = 0; k < r; ++k) {
            T* row = h + k * s.row_stride;
            std::memmove(row, row + 2 * n, 2 * (t - n) * sizeof(T));
          }
          const std::size_t at = 2 * (t - n);
          for (std::size_t m = 0; m < n; ++m) {
            for (std::size_t k = 0; k < r; ++k) {
              T* d = h + k * s.row_stride + at + 2 * m;
              const double* v = sp + (m * r + k) * ch;
              d[0] = static_cast<T>(v[0]);
              d[1] = both ? static_cast<T>(v[1]) : T(0);
            }
          }
          // Branch k is row k; the kept output i sits at branch frame
          // t - n + i.
          for (std::size_t k = 0; k < r; ++k) {
            s.pair_fft.forward(reinterpret_cast<const C*>(h + k * s.row_stride), a);
            if (k == 0) {
              cmul(kernel, re(a), re(x), t);
            } else {
              cmac(kernel + 2 * k * s.spec_stride, re(a), re(x), t);
            }
          }
          s.pair_fft.inverse(x, reinterpret_cast<C*>(time));
          const T* res = time + at;
          for (std::size_t i = 0; i < n; ++i) {
            dj[i * ch] = static_cast<double>(res[2 * i]);
            if (both) dj[i * ch + 1] = static_cast<double>(res[2 * i + 1]);
          }
        }
      }
      done += n;
    }
  }
}

void PartitionedConvolver::run_any(std::size_t blocks, const double* in, double* out) noexcept {
  if (auto* s = std::get_if<ConvSpectra<double>>(&spectra_)) {
    if (stepping_.step != 0) run_stepped(*s, in, out, blocks); else run_resampling(*s, in, out, blocks);
  }
  if (auto* s = std::get_if<ConvSpectra<float>>(&spectra_)) {
    if (stepping_.step != 0) run_stepped(*s, in, out, blocks); else run_resampling(*s, in, out, blocks);
  }
}

std::size_t PartitionedConvolver::process(std::span<const double> in, std::span<double> out) noexcept {
  const std::size_t ch = std::max<std::size_t>(channels_, 1);
  const std::size_t frames = in.size() / ch;
  const std::size_t p = static_cast<std::size_t>(partition_);
  if (mode_ != ConvolverMode::Plain || channels_ == 0 || frames > input_block_ || out.size() / ch < frames ||
      (output_delay_ == 0 && frames % p != 0)) {
    return zero_misfit(out, frames);
  }
  if (frames == 0) return 0;
  if (auto* s = std::get_if<ConvSpectra<double>>(&spectra_)) run_plain(*s, in.data(), out.data(), frames);
  if (auto* s = std::get_if<ConvSpectra<float>>(&spectra_)) run_plain(*s, in.data(), out.data(), frames);
  return frames;
}

std::size_t PartitionedConvolver::process_upsample(std::span<const double> in, std::span<double> out) noexcept {
  const std::size_t ch = std::max<std::size_t>(channels_, 1);
  const std::uint64_t frames = in.size() / ch;
  std::uint64_t want = 0;
  if (!policy::checked_mul(frames, ratio_, want)) want = std::numeric_limits<std::uint64_t>::max();
  if (mode_ != ConvolverMode::Upsample || channels_ == 0 || frames < input_block_ || out.size() / ch < want) {
    return zero_misfit(out, want);
  }
  const std::size_t blocks = static_cast<std::size_t>(frames / input_block_);
  run_any(blocks, in.data(), out.data());
  return blocks * static_cast<std::size_t>(partition_);
}

std::size_t PartitionedConvolver::process_decimate(std::span<const double> in, std::span<double> out) noexcept {
  const std::size_t ch = std::max<std::size_t>(channels_, 1);
  const std::uint64_t frames = in.size() / ch;
  const std::uint64_t want = ratio_ == 0 ? 0 : frames / ratio_;
  if (mode_ != ConvolverMode::Decimate || channels_ == 0 || frames < partition_ || out.size() / ch < want) {
    return zero_misfit(out, want);
  }
  const std::size_t blocks = static_cast<std::size_t>(frames / partition_);
  run_any(blocks, in.data(), out.data());
  return blocks * static_cast<std::size_t>(output_block());
}

// ---------------------------------------------------------------------------
// FirConvolver

Result<std::unique_ptr<FirConvolver>, PrepareError> FirConvolver::make(std::span<const double> taps,
                                                                      std::uint64_t partition) {
  auto c = PartitionedConvolver::make_plain(taps, partition, Precision::F64);
  if (!c) return Err(std::move(c).error());
  try {
    return std::make_unique<FirConvolver>(std::move(c).value());
  } catch (...) {
    return Err(PrepareError::out_of_memory());
  }
}

PrepareResult FirConvolver::prepare(const SectionCtx& ctx) {
  auto r = conv_.prepare(ctx.channels, ctx.frames);
  if (!r) return Err(std::move(r).error());
  const std::size_t taps = conv_.tap_count();
  const std::uint32_t tail = taps > std::numeric_limits<std::uint32_t>::max()
                                 ? std::numeric_limits<std::uint32_t>::max()
                                 : static_cast<std::uint32_t>(taps);
  return NodeReport{0, r.value(), tail};
}

void FirConvolver::process(const ProcessCtx& /*ctx*/, BlockIo& io) noexcept {
  double* out = io.outputs[kMainBus];
  const double* in = io.inputs[kMainBus];
  if (out == nullptr) return;
  const std::size_t n = io.samples();
  if (in == nullptr || io.channels != conv_.channels()) {
    std::fill_n(out, n, 0.0);
    return;
  }
  conv_.process({in, n}, {out, n});
}

bool FirConvolver::transfer_state_from(Node& other) noexcept {
  FirConvolver* o = node_cast<FirConvolver>(other);
  if (o == nullptr || o == this) return false;
  return conv_.transfer_history(o->conv_);
}

}  // namespace mirel::rt
