/*
 * Designs, simulates and grades the noise-transfer function (NTF) of a DSD sigma-delta modulator.
 * design places the NTF zeros on the unit circle inside 20 kHz, then bisects the cutoff of a
 * Butterworth high-pass pole set until the peak out-of-band gain meets the request. Ntf then
 * yields the feedback coefficients and pole sections that ReferenceModulator and runtime_config
 * run. validate chains design, a pole-radius check, a maximum-stable-amplitude search over three
 * stimuli, and noise and idle-tone measurements through spectrum_of, and returns an SdmReport. It
 * also maps DSD rate indices to rates and names and holds the texts of the sdm. codes.
 */
#include "dsp/sdm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>

#include "rt/fft.hpp"
#include "rt/sdm.hpp"

namespace mirel::dsp {

namespace {

using cd = std::complex<double>;

// The three tables are parallel: entry i of each names the same code and describes it in English
// and in Japanese.
constexpr std::array<std::string_view, kSdmCodeCount> kNames{
    "sdm.order_out_of_range",       "sdm.obg_out_of_range",
    "sdm.obg_unreachable",          "sdm.pole_outside_unit_circle",
    "sdm.msa_too_low",              "sdm.attenuation_too_large",
    "sdm.rate_family_unsupported",  "sdm.interpolation_design_failed",
    "sdm.family_conversion_failed", "sdm.exit_rate_fixed",
};

constexpr std::array<std::string_view, kSdmCodeCount> kEnglish{
    "Modulator order is out of the supported range",
    "Out-of-band gain is out of range. Above 1.5 a 1-bit modulator becomes unstable; at or below "
    "1.0 noise shaping is ineffective",
    "Could not solve for target out-of-band gain at the specified order and sample rate",
    "A loop-filter pole lies on or outside the unit circle, causing instability. Please adjust "
    "order or out-of-band gain",
    "Maximum stable amplitude is too low; required attenuation to stabilize the modulator leaves "
    "insufficient signal headroom",
    "Required attenuation for this design exceeds the maximum limit (12 dB)",
    "Input sample rate family has no native DSD rate and family conversion is disabled. Enable "
    "conversion to 44.1 kHz family for DSD output",
    "Could not design internal interpolation filter for this sample rate",
    "Could not build rate-family conversion filter between these two sample rates",
    "Exit rate cannot be modified during DSD (DoP) output "
    "(fixed to DSD rate / 16 by DoP specification)",
};

constexpr std::array<std::string_view, kSdmCodeCount> kJapanese{
    "変調器の次数が許容範囲外です",
    "帯域外利得（OBG）が許容範囲外です。1.5 を超えると変調器が発振・不安定になり、1.0 以下ではノイズシェーピング効果が得られません",
    "指定された次数とサンプリングレートの組み合わせでは、目標の帯域外利得を満たす設計を生成できませんでした",
    "ループフィルタが発振条件（単位円外の極）に達しているため、安定した設計を生成できませんでした。次数や帯域外利得を見直してください",
    "最大安定振幅（MSA）が小さすぎます。変調器を安定させるために必要な減衰量が大きすぎるため、十分な信号レベルを確保できません",
    "この設計に必要な減衰量が許容上限（12 dB）を超えています",
    "入力音源のサンプリングレート系列に対応する DSD レートがありません。DSD 出力を行うには、設定で「44.1 kHz 系へ変換」を有効にしてください",
    "このサンプリングレートに対応する内部補間フィルタを設計できませんでした",
    "変調器前段のレートファミリー変換フィルタを、指定されたレート間で設計できませんでした",
    "DSD（DoP）出力時は出力サンプリングレートを変更できません（DoP 伝送仕様により DSD レートの 1/16 に固定されます）",
};

constexpr CheckCodeFamily kSdmFamily{"sdm.", kNames, kEnglish, kJapanese};

// Ordered like dsd_rate's indices: 0–3 are the 44.1 kHz family and 4–7 the 48 kHz family.
constexpr std::array<std::string_view, kDsdRateCount> kRateNames{
    "dsd64", "dsd128", "dsd256", "dsd512", "dsd64fs48", "dsd128fs48", "dsd256fs48", "dsd512fs48",
};

constexpr double kPi = std::numbers::pi;
// 4097 points from 0 to pi inclusive, a step of pi/4096 rad per point.
constexpr std::size_t kObgPoints = 4097;   // DC to Nyquist
constexpr double kBandEdgeHz = 20000.0;
constexpr double kUnstableLevel = rt::kSdmUnstableLevel;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Zeros on the unit circle at Chebyshev-node frequencies across
// -20 kHz..20 kHz, so they pair as conjugates.
std::vector<cd> ntf_zeros(unsigned order, double fs) {
  std::vector<cd> z(order);
  const double scale = 2.0 * kPi * kBandEdgeHz / fs;
  for (unsigned k = 1; k <= order; ++k) {
    // Example for order 2: cos(pi/4) and cos(3pi/4) give ±0.707 × 20 kHz, a conjugate pair; an odd
    // order also gets cos(pi/2) = 0, which puts a zero at DC.
    const double w = scale * std::cos((2.0 * k - 1.0) * kPi / (2.0 * order));
    z[k - 1] = std::polar(1.0, w);
  }
  return z;
}

// |NTF(e^jw)| as the product of root distances.
double ntf_gain_at(const cd& e, std::span<const cd> zeros, std::span<const cd> poles) noexcept {
  double g = 1.0;
  // zeros and poles are walked together, so both must hold the same count.
  for (std::size_t k = 0; k < zeros.size(); ++k) g *= std::abs(e - zeros[k]) / std::abs(e - poles[k]);
  return g;
}

// Polynomial product, highest power first.
std::vector<cd> poly_mul(std::span<const cd> a, std::span<const cd> b) {
  std::vector<cd> r(a.size() + b.size() - 1, cd{});
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j) r[i + j] += a[i] * b[j];
  return r;
}

}  // namespace

// ---- rate index ----

std::uint32_t dsd_rate(std::uint8_t index) noexcept {
  // Example: index 5 is 3072000 << 1 = 6144000 Hz and index 2 is 2822400 << 2 = 11289600 Hz; an
  // index at or past kDsdRateCount gives 0.
  if (index >= kDsdRateCount) return 0;
  const std::uint32_t base = index < 4 ? 2822400u : 3072000u;
  return base << (index & 3u);
}

std::string_view dsd_rate_name(std::uint8_t index) noexcept {
  return index < kDsdRateCount ? kRateNames[index] : std::string_view{};
}

std::optional<std::uint8_t> dsd_rate_index(std::string_view name) noexcept {
  for (std::uint8_t i = 0; i < kDsdRateCount; ++i)
    if (kRateNames[i] == name) return i;
  return std::nullopt;
}

// Linear scan, so only exact table rates match.
std::optional<std::uint8_t> dsd_rate_index_of(std::uint32_t rate_hz) noexcept {
  for (std::uint8_t i = 0; i < kDsdRateCount; ++i)
    if (dsd_rate(i) == rate_hz) return i;
  return std::nullopt;
}

const CheckCodeFamily& sdm_codes() noexcept { return kSdmFamily; }

// ---- polynomials and poles ----

std::vector<cd> mul_by_root(std::span<const cd> q, cd root) {
  // Multiplies q, highest power first, by (z − root): each new coefficient is q[i] − root·q[i−1].
  // An empty q yields one zero coefficient.
  const std::size_t len = q.size();
  std::vector<cd> r(len + 1);
  if (len == 0) return r;
  r[0] = q[0];
  for (std::size_t i = 1; i < len; ++i) r[i] = q[i] - root * q[i - 1];
  r[len] = -root * q[len - 1];
  return r;
}

std::vector<double> poly_from_roots(std::span<const cd> roots) {
  std::vector<cd> p{cd{1.0, 0.0}};
  for (const cd& r : roots) p = mul_by_root(p, r);
  std::vector<double> out(roots.size());
  // The leading 1 is dropped and only real parts are kept, which is exact when complex roots come
  // in conjugate pairs. Example: roots {a, b} give [−(a+b), ab].
  for (std::size_t i = 0; i < roots.size(); ++i) out[i] = p[i + 1].real();
  return out;
}

std::vector<cd> butterworth_hp_poles(unsigned order, double cutoff) {
  std::vector<cd> p(order);
  // cutoff is a fraction of the sample rate; tan prewarps it for the bilinear transform.
  const double a = std::tan(kPi * cutoff);
  for (unsigned k = 0; k < order; ++k) {
    // Angles fall between pi/2 and 3pi/2, which places the Butterworth poles on the left half of
    // the unit circle. a/s maps them to a high-pass and (1+hp)/(1−hp) maps them to z. Example for
    // order 1: theta = pi, hp = −a, and the pole is (1−a)/(1+a), which is 0 at cutoff 0.25.
    const double theta = (2.0 * k + order + 1.0) * kPi / (2.0 * order);
    const cd s = std::polar(1.0, theta);
    const cd hp = a / s;
    p[k] = (1.0 + hp) / (1.0 - hp);
  }
  return p;
}

double ntf_peak_gain(std::span<const cd> zeros, std::span<const cd> poles) {
  double best = 0.0;
  for (std::size_t v = 0; v < kObgPoints; ++v) {
    const double w = static_cast<double>(v) * kPi / static_cast<double>(kObgPoints - 1);
    const double g = ntf_gain_at(std::polar(1.0, w), zeros, poles);
    // A NaN gain (a pole on the circle) must not hide behind a comparison.
    if (!(g <= best)) best = std::isnan(g) ? std::numeric_limits<double>::infinity() : g;
  }
  return best;
}

std::vector<std::array<double, 2>> Ntf::pole_sections() const {
  std::vector<std::array<double, 2>> out;
  std::vector<bool> used(poles.size(), false);
  for (std::size_t i = 0; i < poles.size(); ++i) {
    if (used[i]) continue;
    used[i] = true;
    const cd& p = poles[i];
    // A real pole becomes {−p, 0}; filter then computes y + p·s, a one-pole section.
    if (std::abs(p.imag()) < 1e-12) {
      out.push_back({-p.real(), 0.0});
      continue;
    }
    for (std::size_t j = i + 1; j < poles.size(); ++j) {
      // The conjugate partner is marked used so it adds no section of its own; the pair gives z² −
      // 2Re(p)z + |p|².
      if (!used[j] && std::abs(poles[j] - std::conj(p)) < 1e-9) {
        used[j] = true;
        break;
      }
    }
    out.push_back({-2.0 * p.real(), std::norm(p)});
  }
  return out;
}

// The sum over v of (z_v − p_v)·prod_{i<v}(z − z_i)·prod_{i>v}(z − p_i) telescopes to prod(z −
// p_i) − prod(z − z_i). The z^n terms cancel, leaving n coefficients, highest power first. Order 0
// or too few roots gives all zeros.
std::vector<double> Ntf::feedback_coeffs() const {
  const std::size_t n = order;
  std::vector<cd> sum(n, cd{});
  if (n == 0 || zeros.size() < n || poles.size() < n) return std::vector<double>(n, 0.0);
  // suffix[v] = prod_{i>v} (z - p_i)
  std::vector<std::vector<cd>> suffix(n);
  suffix[n - 1] = {cd{1.0, 0.0}};
  // v runs from n − 2 down to 0.
  for (std::size_t v = n - 1; v-- > 0;) suffix[v] = mul_by_root(suffix[v + 1], poles[v + 1]);
  std::vector<cd> prefix{cd{1.0, 0.0}};  // prod_{i<v} (z - z_i)
  for (std::size_t v = 0; v < n; ++v) {
    const std::vector<cd> term = poly_mul(prefix, suffix[v]);  // degree n - 1
    const cd w = zeros[v] - poles[v];
    for (std::size_t k = 0; k < n; ++k) sum[k] += w * term[k];
    prefix = mul_by_root(prefix, zeros[v]);
  }
  std::vector<double> c(n);
  for (std::size_t k = 0; k < n; ++k) c[k] = sum[k].real();
  return c;
}

Result<Ntf, SdmReject> design(unsigned order, std::uint8_t rate_index, double obg) {
  if (order < kSdmMinOrder || order > kSdmMaxOrder) return Err(SdmReject::order_out_of_range);
  // Written negated so that a NaN obg is refused too.
  if (!(obg >= kSdmMinObg && obg <= kSdmMaxObg)) return Err(SdmReject::obg_out_of_range);
  // No rate, nothing to solve for: an index outside the table would
  // otherwise put NaN zeros into a design that looks accepted.
  if (dsd_rate(rate_index) == 0) return Err(SdmReject::obg_unreachable);
  const double fs = static_cast<double>(dsd_rate(rate_index));

  Ntf ntf;
  ntf.order = order;
  ntf.zeros = ntf_zeros(order, fs);
  ntf.num = poly_from_roots(ntf.zeros);

  auto obg_at = [&](double fc) {
    const auto poles = butterworth_hp_poles(order, fc);
    return ntf_peak_gain(ntf.zeros, poles);
  };
  constexpr double kHiCutoff = 0.4999;
  // The search assumes the peak gain rises with the cutoff: if even 0.4999 of the rate falls
  // short, no cutoff reaches the target.
  if (obg_at(kHiCutoff) < obg) return Err(SdmReject::obg_unreachable);
  double lo = 1e-6, hi = kHiCutoff;
  // Eighty halvings shrink the bracket far below double resolution; lo stays on the side below the
  // target.
  for (int i = 0; i < 80; ++i) {
    const double mid = (lo + hi) / 2.0;
    if (obg_at(mid) < obg) lo = mid;
    else hi = mid;
  }
  ntf.cutoff = (lo + hi) / 2.0;
  ntf.poles = butterworth_hp_poles(order, ntf.cutoff);
  ntf.den = poly_from_roots(ntf.poles);
  // obg records the gain actually reached at the chosen cutoff.
  ntf.obg = ntf_peak_gain(ntf.zeros, ntf.poles);
  return ntf;
}

// ---- reference modulator ----

double sdm_clamp_level(unsigned order) noexcept { return rt::sdm_clamp_level(order); }

rt::SdmConfig runtime_config(const Ntf& ntf, double attenuation_db) {
  rt::SdmConfig c;
  c.order = ntf.order;
  c.feedback = ntf.feedback_coeffs();
  c.sections = ntf.pole_sections();
  c.clamp = rt::sdm_clamp_level(ntf.order);
  // Example: attenuation −6 dB gives gain 10^(−0.3) ≈ 0.501.
  c.gain = std::pow(10.0, attenuation_db / 20.0);
  return c;
}

ReferenceModulator::ReferenceModulator(const Ntf& ntf, std::optional<double> clamp) {
  const auto c = ntf.feedback_coeffs();
  const auto secs = ntf.pole_sections();
  // Coefficients and sections beyond the fixed capacity are dropped.
  ncoeffs_ = std::min(c.size(), kMaxCoeffs);
  std::copy_n(c.begin(), ncoeffs_, c_.begin());
  nsections_ = std::min(secs.size(), kMaxSections);
  std::copy_n(secs.begin(), nsections_, a_.begin());
  has_clamp_ = clamp.has_value();
  // Without a clamp level, filter never limits its output.
  clamp_ = clamp.value_or(0.0);
}

double ReferenceModulator::filter() noexcept {
  // Grouped so that the newest error and the section input enter last: the
  // older terms are ready before the previous step ends, which shortens the
  // loop's dependency chain. The runtime loop groups its sums the same way,
  // so both give the same bits. Coefficients beyond the order are zero and
  // add nothing, so the sum stops at the order.
  double older = 0.0;
  for (std::size_t k = ncoeffs_; k-- > 1;) older += c_[k] * e_[k];
  double y = ncoeffs_ > 0 ? older + c_[0] * e_[0] : 0.0;
  for (std::size_t i = 0; i < nsections_; ++i) {
    // Sections run in series, each an all-pole stage fed by the previous section's output.
    const double out = y - (a_[i][0] * s_[i][0] + a_[i][1] * s_[i][1]);
    s_[i][1] = s_[i][0];
    s_[i][0] = out;
    y = out;
  }
  // The unstable flag latches and is never cleared here.
  if (std::abs(y) > kUnstableLevel) unstable_ = true;
  if (has_clamp_ && std::abs(y) > clamp_) {
    y = y > 0.0 ? clamp_ : -clamp_;
    ++clamps_;
    // The clamped value replaces the last section's newest state, so the loop continues from the
    // limited output.
    if (nsections_ > 0) s_[nsections_ - 1][0] = y;
  }
  return y;
}

void ReferenceModulator::push_error(double e) noexcept {
  // Shifts the whole error history by one, dropping the oldest entry.
  for (std::size_t k = kMaxCoeffs - 1; k > 0; --k) e_[k] = e_[k - 1];
  e_[0] = e;
}

int ReferenceModulator::step(double x) noexcept {
  // The bit is as unpredictable as noise: look its value up, no branch.
  static constexpr double kValue[2] = {-1.0, 1.0};
  const double y = filter();
  const double t = x - y;
  const bool up = t > 0.0;
  // Example: x = 0.3 and y = 0.1 give t = 0.2, bit +1 and error 0.8; t of exactly 0 gives −1.
  push_error(kValue[up] - t);
  return up ? 1 : -1;
}

// ---- stability search ----

std::vector<double> msa_stimulus(MsaStimulus kind, std::uint32_t rate, std::uint64_t length) {
  // Both single tones and the multitone are normalised to a peak of 1, so the amplitude applied
  // later scales them directly.
  std::vector<double> x(length, 0.0);
  const double fs = static_cast<double>(rate);
  if (kind == MsaStimulus::tone_1k || kind == MsaStimulus::tone_50) {
    const double f = kind == MsaStimulus::tone_1k ? 1000.0 : 50.0;
    for (std::uint64_t n = 0; n < length; ++n)
      x[n] = std::sin(2.0 * kPi * f * static_cast<double>(n) / fs);
    return x;
  }
  constexpr int kTones = 30;
  std::array<double, kTones> freq{}, phase{};
  // A fixed seed makes the multitone the same on every call.
  std::uint64_t s = 0x5eed1234abcd0001ull;
  for (int i = 0; i < kTones; ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    const double u = static_cast<double>(s >> 11) / 9007199254740992.0;  // 2^53
    // Frequencies are log-spaced from 30 Hz (i = 0) to 30 × 500 = 15 kHz (i = 29). u, the top 53
    // bits over 2^53, lies in [0, 1).
    freq[i] = 30.0 * std::pow(500.0, static_cast<double>(i) / 29.0);
    phase[i] = 2.0 * kPi * u;
  }
  // Every sample is its own sum, so slices can be filled on several
  // threads without changing a bit; 30 sines per sample dominate the cost of
  // the stability search otherwise.
  auto fill = [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t n = begin; n < end; ++n) {
      double v = 0.0;
      for (int i = 0; i < kTones; ++i)
        v += std::sin(2.0 * kPi * freq[i] * static_cast<double>(n) / fs + phase[i]);
      x[n] = v;
    }
  };
  constexpr std::uint64_t kSlices = 4;
  const std::uint64_t slice = (length + kSlices - 1) / kSlices;
  std::vector<std::thread> workers;
  std::uint64_t done = 0;
  // Example for length 100000: slice is 25000, and the workers fill 25000–50000, 50000–75000 and
  // 75000–100000 while this thread fills 0–25000. If a thread fails to start, done marks where the
  // started slices end, and the rest is filled after the join.
  if (length >= 65536) {
    try {
      for (std::uint64_t k = 1; k < kSlices; ++k) {
        const std::uint64_t b = std::min(length, k * slice), e = std::min(length, (k + 1) * slice);
        workers.emplace_back(fill, b, e);
        done = e;
      }
    } catch (...) {
      // No thread to be had: the rest is filled here.
    }
  }
  fill(0, workers.empty() ? length : std::min(length, slice));
  for (auto& w : workers) w.join();
  if (!workers.empty() && done < length) fill(done, length);
  double peak = 0.0;
  for (double v : x) peak = std::max(peak, std::abs(v));
  if (peak > 0.0)
    for (double& v : x) v /= peak;
  return x;
}

namespace {

// One unclamped run; stops as soon as the loop is known unstable (the flag
// is sticky, so the rest of the run cannot change the answer).
bool stable_run(const Ntf& ntf, std::span<const double> x, double amplitude) {
  ReferenceModulator m(ntf, std::nullopt);
  for (double v : x) {
    m.step(amplitude * v);
    if (m.unstable()) return false;
  }
  return true;
}

double search_msa(const Ntf& ntf, std::span<const double> x) {
  // Twelve halvings from kMsaCeiling give a resolution of kMsaCeiling/4096. The search assumes
  // that an amplitude found stable stays stable below it, and it returns the highest amplitude
  // seen stable, or 0 if none was.
  if (stable_run(ntf, x, kMsaCeiling)) return kMsaCeiling;
  double lo = 0.0, hi = kMsaCeiling;
  for (int i = 0; i < 12; ++i) {
    const double mid = (lo + hi) / 2.0;
    if (stable_run(ntf, x, mid)) lo = mid;
    else hi = mid;
  }
  return lo;
}

}  // namespace

double max_stable_amplitude(const Ntf& ntf, std::uint8_t rate_index, MsaStimulus kind,
                            std::uint64_t length) {
  const auto x = msa_stimulus(kind, dsd_rate(rate_index), length);
  return search_msa(ntf, x);
}

// ---- spectra and noise ----

SdmSpectrum spectrum_of(std::span<const double> x, std::uint32_t rate) {
  constexpr std::size_t n = kNoiseWindowSamples;
  SdmSpectrum out;
  // Any other length gives an empty spectrum, which callers treat as no measurement.
  if (x.size() != n) return out;
  rt::RealFft<double> fft;
  try {
    fft = rt::RealFft<double>(n);
  } catch (...) {
    return out;
  }
  if (!fft.valid()) return out;
  rt::AlignedBuffer<double> in(n);
  rt::AlignedBuffer<std::complex<double>> spec(n / 2 + 1);
  double s1 = 0.0, s2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Hann window; the power is divided by (Σw)², so after the one-sided doubling a bin-centred
    // sine of amplitude A reads A²/2, its mean power.
    const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(n));
    s1 += w;
    s2 += w * w;
    in[i] = x[i] * w;
  }
  fft.forward(in.data(), spec.data());
  const double norm = s1 * s1;
  out.power.resize(n / 2 + 1);
  for (std::size_t k = 0; k <= n / 2; ++k) {
    const double p = std::norm(spec[k]) / norm;
    out.power[k] = (k == 0 || k == n / 2) ? p : 2.0 * p;
  }
  // enbw is the window's noise bandwidth in bins, n·Σw²/(Σw)², about 1.5 for Hann; noise sums are
  // divided by it.
  out.enbw = static_cast<double>(n) * s2 / norm;
  out.bin_hz = static_cast<double>(rate) / static_cast<double>(n);
  return out;
}

namespace {

constexpr std::size_t kRunSamples = kSettleSamples + kNoiseWindowSamples;  // 278528

// Runs the clamped loop over x and keeps the analysed window's bits.
std::vector<double> clamped_bits(const Ntf& ntf, std::span<const double> x, std::uint64_t* clamps) {
  ReferenceModulator m(ntf, sdm_clamp_level(ntf.order));
  std::vector<double> bits(kNoiseWindowSamples);
  for (std::size_t n = 0; n < x.size(); ++n) {
    const int q = m.step(x[n]);
    // The first kSettleSamples bits are discarded; an input shorter than kRunSamples leaves the
    // tail of bits at 0.
    if (n >= kSettleSamples) bits[n - kSettleSamples] = static_cast<double>(q);
  }
  if (clamps) *clamps = m.clamp_count();
  return bits;
}

}  // namespace

NoiseFigures measure_noise(const Ntf& ntf, std::uint8_t rate_index, double amplitude) {
  const std::uint32_t rate = dsd_rate(rate_index);
  const double fs = static_cast<double>(rate);
  const double nwin = static_cast<double>(kNoiseWindowSamples);
  // The tone is put on a whole bin, round(nwin·1000/fs) and at least 1, so the window holds whole
  // cycles and the tone's power stays in a few bins.
  const std::size_t tone = static_cast<std::size_t>(std::max(std::round(nwin * 1000.0 / fs), 1.0));
  std::vector<double> x(kRunSamples);
  for (std::size_t n = 0; n < kRunSamples; ++n)
    x[n] = amplitude * std::sin(2.0 * kPi * static_cast<double>(tone) * static_cast<double>(n) / nwin);
  std::uint64_t clamps = 0;
  const auto bits = clamped_bits(ntf, x, &clamps);
  const SdmSpectrum sp = spectrum_of(bits, rate);
  if (sp.power.empty()) return {kNaN, kNaN, kNaN, kNaN};

  const double df = sp.bin_hz;
  const std::size_t first = static_cast<std::size_t>(std::ceil(20.0 / df));
  const std::size_t last_in = static_cast<std::size_t>(std::floor(kBandEdgeHz / df));
  double sig = 0.0, noise = 0.0;
  // In-band bins run from ceil(20/df) to floor(20000/df); bins within 3 of the tone count as
  // signal and the rest as noise.
  for (std::size_t b = first; b <= last_in && b < sp.power.size(); ++b) {
    const std::size_t dist = b > tone ? b - tone : tone - b;
    (dist < 4 ? sig : noise) += sp.power[b];
  }
  double above = 0.0, imd = 0.0;
  // Everything above 20 kHz is out of band; the 100–400 kHz part is also summed as the IMD band.
  for (std::size_t b = last_in + 1; b < sp.power.size(); ++b) {
    above += sp.power[b];
    const double f = static_cast<double>(b) * df;
    if (f >= 100000.0 && f <= 400000.0) imd += sp.power[b];
  }
  NoiseFigures r;
  // The 1e-300 floors keep log10 finite when a sum is 0.
  r.snr_db = 10.0 * std::log10(sig / std::max(noise / sp.enbw, 1e-300));
  r.out_of_band_db = 10.0 * std::log10(std::max(2.0 * above / sp.enbw, 1e-300));
  r.imd_band_db = 10.0 * std::log10(std::max(2.0 * imd / sp.enbw, 1e-300));
  // Clamps are counted over the whole run, settling included.
  r.clip_fraction = static_cast<double>(clamps) / static_cast<double>(kRunSamples);
  return r;
}

// ---- validation ----

namespace {

// Fractions of 0.95 × MSA used as DC idle levels, from silence (0) up to 0.9.
constexpr std::array<double, kIdleLevels> kIdleFactors{
    0.0, 0.001, 1.0 / 7.0, 0.2, 0.213, 1.0 / 3.0, 0.347, 0.5, 0.513, 0.6, 2.0 / 3.0, 0.8, 0.9,
};

SdmReport refused(unsigned order, std::uint8_t rate_index, double obg, SdmReject code) {
  SdmReport r;
  r.order = order;
  r.obg_requested = obg;
  r.rate_index = rate_index;
  r.reject = code;
  r.accepted = false;
  // A refused report carries no measurement: every figure is NaN.
  for (double* f : {&r.obg_measured, &r.max_pole_radius, &r.inband_ntf_db, &r.msa, &r.msa_dbfs,
                    &r.attenuation_db, &r.effective_snr_db, &r.out_of_band_dbfs, &r.imd_band_dbfs,
                    &r.idle_tone_dbfs, &r.idle_tone_hz, &r.idle_tone_level, &r.clip_fraction,
                    &r.settle_us})
    *f = kNaN;
  return r;
}

}  // namespace

SdmReport validate(unsigned order, std::uint8_t rate_index, double obg) {
  auto designed = design(order, rate_index, obg);
  if (!designed) return refused(order, rate_index, obg, designed.error());
  const Ntf& ntf = *designed;
  const std::uint32_t rate = dsd_rate(rate_index);
  const double fs = static_cast<double>(rate);

  double radius = 0.0;
  for (const cd& p : ntf.poles) {
    const double r = std::abs(p);
    if (!(r <= radius)) radius = r;  // keeps a NaN
  }
  // Negated so that a NaN radius is refused as well.
  if (!(radius < 1.0)) return refused(order, rate_index, obg, SdmReject::pole_outside_unit_circle);

  SdmReport r;
  r.order = order;
  r.obg_requested = obg;
  r.rate_index = rate_index;
  r.obg_measured = ntf.obg;
  r.max_pole_radius = radius;

  double msa = kMsaCeiling;
  for (MsaStimulus kind : {MsaStimulus::tone_1k, MsaStimulus::tone_50, MsaStimulus::multitone})
    msa = std::min(msa, max_stable_amplitude(ntf, rate_index, kind, kMsaWindowSamples));
  r.msa = msa;
  r.msa_dbfs = 20.0 * std::log10(std::max(msa, 1e-12));
  // Example: an msa of 0.5 is −6.02 dBFS, which gives attenuation −6.92 dB and a drive at −7.02 dB
  // ≈ 0.446, 1 dB under the MSA. An MSA at or above 0.9 dBFS caps attenuation at 0 and the drive
  // at −0.1 dB.
  r.attenuation_db = std::min(r.msa_dbfs - 1.0 + 0.1, 0.0);
  const double drive = std::pow(10.0, (r.attenuation_db - 0.1) / 20.0);

  const NoiseFigures driven = measure_noise(ntf, rate_index, drive);
  r.effective_snr_db = driven.snr_db;
  r.clip_fraction = driven.clip_fraction;
  // Out-of-band and IMD figures come from a separate run at a fixed amplitude of 0.1.
  const NoiseFigures reference = measure_noise(ntf, rate_index, 0.1);
  r.out_of_band_dbfs = reference.out_of_band_db;
  r.imd_band_dbfs = reference.imd_band_db;

  // Idle tones: DC inputs across the stable range.
  r.idle_tone_dbfs = -std::numeric_limits<double>::infinity();
  r.idle_tone_hz = 0.0;
  r.idle_tone_level = 0.0;
  bool have_idle = false;
  std::vector<double> x(kRunSamples);
  for (double factor : kIdleFactors) {
    const double level = msa * 0.95 * factor;
    std::fill(x.begin(), x.end(), level);
    auto bits = clamped_bits(ntf, x, nullptr);
    double mean = 0.0;
    for (double b : bits) mean += b;
    mean /= static_cast<double>(bits.size());
    // The mean is removed so the DC level itself does not show up as a tone.
    for (double& b : bits) b -= mean;
    const SdmSpectrum sp = spectrum_of(bits, rate);
    double db = -3000.0, hz = 0.0;
    if (!sp.power.empty()) {
      const double df = sp.bin_hz;
      // The search starts at bin 5 or at 20 Hz, whichever is higher, and ends at 20 kHz.
      const std::size_t lo = std::max<std::size_t>(static_cast<std::size_t>(std::ceil(20.0 / df)), 5);
      const std::size_t hi = static_cast<std::size_t>(std::floor(kBandEdgeHz / df));
      double best = -1.0;
      std::size_t best_bin = 0;
      for (std::size_t b = lo; b <= hi && b < sp.power.size(); ++b)
        if (sp.power[b] > best) { best = sp.power[b]; best_bin = b; }
      if (best >= 0.0) {
        db = 10.0 * std::log10(std::max(2.0 * best, 1e-300));
        hz = best > 0.0 ? df * static_cast<double>(best_bin) : 0.0;
      }
    }
    // The first level is always recorded, and after that only a louder tone replaces it; db stays
    // −3000 when a spectrum is empty.
    if (!have_idle || db > r.idle_tone_dbfs) {
      have_idle = true;
      r.idle_tone_dbfs = db;
      r.idle_tone_hz = hz;
      r.idle_tone_level = level;
    }
  }

  // Only the MSA decides rejection at this point; a rejected report still carries every
  // measurement.
  r.reject = r.msa_dbfs < -8.0 ? SdmReject::msa_too_low : SdmReject::none;

  double mean_power = 0.0;
  for (std::size_t j = 0; j < 2048; ++j) {
    // Mean NTF power over 2048 midpoints of 0–20 kHz, in dB.
    const double f = kBandEdgeHz * (static_cast<double>(j) + 0.5) / 2048.0;
    const double g = ntf_gain_at(std::polar(1.0, 2.0 * kPi * f / fs), ntf.zeros, ntf.poles);
    mean_power += g * g;
  }
  r.inband_ntf_db = 10.0 * std::log10(mean_power / 2048.0);

  double slowest = 0.0;
  for (const cd& p : ntf.poles) {
    const double m = std::abs(p);
    // tau = −1/ln|p| samples. Example: |p| = 0.99 gives tau ≈ 99.5, and at 2822400 Hz five time
    // constants come to ≈ 176 µs.
    const double tau = m >= 1.0 ? std::numeric_limits<double>::infinity() : -1.0 / std::log(m);
    slowest = std::max(slowest, tau);
  }
  r.settle_us = 5.0 * slowest / fs * 1e6;
  r.accepted = r.reject == SdmReject::none;
  return r;
}

}  // namespace mirel::dsp
