/*
 * Runs the soundstage extender, an STFT repanner for stereo. prepare checks the settings and picks
 * a Hann frame of about 1024 samples per 48 kHz with a quarter-frame hop. For bins in the active
 * band, when outside_deg is positive, it also builds a regularised crosstalk inverse from a
 * spherical-head model. process buffers input and emits the previous frame's output hop by hop,
 * calling run_frame each time a hop fills. run_frame transforms both channels, smooths the powers
 * and the cross-spectrum, repans bins, then inverse-transforms and overlap-adds.
 */
#include "rt/prim/soundstage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "policy/numeric.hpp"
#include "rt/prim/stereo_io.hpp"

namespace mirel::rt::prim {

namespace {

using Complex = SoundstageExtender::Complex;
constexpr double kPi = std::numbers::pi;
constexpr double kQuarterPi = kPi / 4.0;
constexpr double kDegToRad = kPi / 180.0;
constexpr double kRadToDeg = 180.0 / kPi;

// Smoothstep on [0, 1].
inline double smoothstep(double x) noexcept {
  // Clamps to [0, 1], then returns 3y² − 2y³: 0 → 0, 0.5 → 0.5, 1 → 1, with zero slope at both
  // ends.
  const double y = policy::clamp_or(x, 0.0, 1.0, 0.0);
  return y * y * (3.0 - 2.0 * y);
}

inline double sign_of(double x) noexcept { return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0); }

// Plain complex arithmetic: the library's operator* guards infinities at a
// cost that the per-bin loop does not need.
inline Complex mul(Complex a, Complex b) noexcept {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
inline Complex mul_conj(Complex a, Complex b) noexcept {  // a * conj(b)
  return {a.real() * b.real() + a.imag() * b.imag(), a.imag() * b.real() - a.real() * b.imag()};
}
inline Complex scale(Complex a, double k) noexcept { return {a.real() * k, a.imag() * k}; }
inline double norm2(Complex a) noexcept { return a.real() * a.real() + a.imag() * a.imag(); }

// arg() and abs() of a real number taken as a complex one (atan2(0, r) is
// pi for negative r and for -0).
inline double arg_real(double r) noexcept { return std::signbit(r) ? kPi : 0.0; }

// The per-frame loops, two samples at a time (n is a power of two >= 64);
// each lane computes exactly the scalar expression.
inline Lanes load2(const double* p) noexcept { return Lanes{p[0], p[1]}; }
inline void store2(double* p, Lanes v) noexcept {
  p[0] = v[0];
  p[1] = v[1];
}
inline void apply_window(const double* x, const double* w, double* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; i += 2) store2(out + i, load2(x + i) * load2(w + i));
}
inline void overlap_add(double* acc, const double* y, const double* w, double norm,
                        std::size_t n) noexcept {
  const Lanes d{norm, norm};
  for (std::size_t i = 0; i < n; i += 2)
    store2(acc + i, load2(acc + i) + load2(y + i) * load2(w + i) / d);
}

// Wraps an angle in degrees to (-180, 180].
inline double wrap_degrees(double deg) noexcept {
  // fmod keeps the sign of deg, so the fold handles both sides: 270 → −90, −180 → 180, 540 → 180.
  double a = std::fmod(deg, 360.0);
  if (a > 180.0) a -= 360.0;
  else if (a <= -180.0) a += 360.0;
  return a;
}

}  // namespace

SoundstageExtender::SoundstageExtender(double amount, double outside_deg, double push_from,
                                       double speaker_angle_deg, double xtc_beta) noexcept
    : amount_(amount),
      outside_deg_(outside_deg),
      push_from_(push_from),
      speaker_angle_deg_(speaker_angle_deg),
      xtc_beta_(xtc_beta) {}

std::uint64_t SoundstageExtender::frame_size_for(std::uint32_t rate) noexcept {
  // Takes the smallest power of two, at least 64, that covers rate·1024/48000: 48 kHz → 1024, 44.1
  // kHz → 941 → 1024, 96 kHz → 2048, 8 kHz → 171 → 256.
  const double target = std::round(static_cast<double>(rate) * 1024.0 / 48000.0);
  std::uint64_t n = 64;
  while (static_cast<double>(n) < target) n <<= 1;
  return n;
}

Complex SoundstageExtender::head_response(double angle_deg, double omega) noexcept {
  const double phi = wrap_degrees(angle_deg);
  const double abs_phi = std::fabs(phi);
  // Path length round the sphere: shorter than the centre for the near side,
  // longer (wrapping round the head) for the far side.
  const double tau = abs_phi < 90.0 ? -kHeadRadiusOverC * std::cos(phi * kDegToRad)
                                    : kHeadRadiusOverC * (abs_phi * kDegToRad - kPi / 2.0);
  // Head shadow: a first-order shelf boosting the near side, cutting the far.
  const double alpha = 1.05 + 0.95 * std::cos(kPi * abs_phi / 150.0);
  // The shelf equals (1 + i·alpha·h)/(1 + i·h): gain 1 at DC and alpha at high frequencies. alpha
  // is 2 at 0°, 0.1 at 150° and about 0.28 at 180°.
  const double h = omega * kHeadRadiusOverC / 2.0;
  const double den = 1.0 + h * h;
  const Complex shadow{(1.0 + alpha * h * h) / den, (alpha * h - h) / den};
  // Multiplying by e^(−iωτ) applies a delay of tau seconds; the near side's negative tau is an
  // advance. Both branches of tau give 0 at 90°, so the model is continuous there.
  const double turn = -omega * tau;
  return mul(shadow, Complex{std::cos(turn), std::sin(turn)});
}

PrepareResult SoundstageExtender::prepare(const SectionCtx& ctx) {
  // Cleared first so any failed prepare leaves the node passing through.
  active_ = false;
  if (ctx.channels == 0) return Err(PrepareError::unsupported_channels(0));
  if (!within(amount_, 0.0, 1.0))
    return Err(PrepareError::invalid_config("amount は 0.0〜1.0 の範囲でなければならない"));
  if (!within(outside_deg_, 0.0, 60.0))
    return Err(PrepareError::invalid_config("outside_deg は 0.0〜60.0 の範囲でなければならない"));
  if (!within(push_from_, 0.1, 0.9))
    return Err(PrepareError::invalid_config("push_from は 0.1〜0.9 の範囲でなければならない"));
  if (!within(speaker_angle_deg_, 10.0, 60.0))
    return Err(PrepareError::invalid_config("speaker_angle_deg は 10.0〜60.0 の範囲でなければならない"));
  if (!within(xtc_beta_, 0.01, 1.0))
    return Err(PrepareError::invalid_config("xtc_beta は 0.01〜1.0 の範囲でなければならない"));

  n_ = hop_ = used_ = 0;
  pos_ = 0;
  if (ctx.channels != 2) return NodeReport{};  // inactive: passes its input through

  const std::uint64_t n64 = frame_size_for(ctx.rate);
  if (n64 > std::numeric_limits<std::uint32_t>::max()) return Err(PrepareError::out_of_memory());
  const std::size_t n = static_cast<std::size_t>(n64);
  const std::size_t hop = n / 4;
  const std::size_t bins = n / 2 + 1;
  const double rate = static_cast<double>(ctx.rate);

  try {
    fft_ = RealFft<double>(n);
    window_.resize(n);
    scratch_.resize(n);
    spec_l_.resize(bins);
    spec_r_.resize(bins);
    bins_.assign(bins, BinRecord{});
    // Every buffer is sized inside the try, so an allocation failure is reported as out of memory
    // with active_ still false.
    for (auto* v : {&hist_l_, &hist_r_, &acc_l_, &acc_r_}) v->assign(n, 0.0);
    out_l_.assign(hop, 0.0);
    out_r_.assign(hop, 0.0);
    pow_l_.assign(bins, 0.0);
    pow_r_.assign(bins, 0.0);
    cross_.assign(bins, Complex{});
  } catch (...) {
    return Err(PrepareError::out_of_memory());
  }

  n_ = n;
  hop_ = hop;
  // Only bins up to 20 kHz are analysed: at 48 kHz with n = 1024 that is ceil(426.7) = 427 bins.
  // Higher bins pass unchanged.
  const double used = std::ceil(static_cast<double>(n) * 20000.0 / rate);
  used_ = used >= static_cast<double>(bins) ? bins : static_cast<std::size_t>(used);
  // This is the per-hop factor for a 30 ms time constant: hop 256 at 48 kHz gives e^(−256/1440) ≈
  // 0.837.
  smooth_ = std::exp(-static_cast<double>(hop) / (0.03 * rate));

  // A periodic Hann window (divided by n, not n − 1), so copies shifted by whole hops overlap
  // evenly.
  for (std::size_t i = 0; i < n; ++i)
    window_[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(n));

  const double d = speaker_angle_deg_;
  tan_speaker_ = std::tan(d * kDegToRad);
  for (std::size_t i = 0; i < bins; ++i) {
    BinRecord& b = bins_[i];
    const double f = rate * static_cast<double>(i) / static_cast<double>(n);
    const double omega = 2.0 * kPi * f;
    b.freq_hz = f;
    // band_weight rises from 0 at 200 Hz to 1 at 400 Hz and falls back to 0 between 5 and 9 kHz.
    // low_weight rises from 0 at 120 Hz to 1 at 200 Hz; bins with low_weight 0 are never repanned.
    b.band_weight = (1.0 - smoothstep((f - 5000.0) / 4000.0)) * smoothstep((f - 200.0) / 200.0);
    b.low_weight = smoothstep((f - 120.0) / 80.0);
    // Only bins that can be pushed beyond the speakers need the inverse. For the rest, excess
    // stays 0 or the plain branch is taken, so their default c is never read.
    if (!(b.band_weight > 0.0 && outside_deg_ > 0.0)) continue;

    // Ear responses (rows: left, right ear) of the two loudspeakers (columns:
    // left at -D, right at +D); the angle to the left ear is azimuth + 90.
    const Complex h[2][2] = {
        {head_response(90.0 - d, omega), head_response(90.0 + d, omega)},
        {head_response(-90.0 - d, omega), head_response(d - 90.0, omega)}};
    double frob = 0.0;
    for (const auto& row : h)
      for (const Complex& v : row) frob += norm2(v);
    // The regularisation scales with the responses' energy: xtc_beta times half the squared
    // Frobenius norm of H.
    const double lambda = xtc_beta_ * frob / 2.0;
    // A = H^H H + lambda I, then C = A^-1 H^H (Tikhonov-regularised inverse).
    Complex a[2][2];
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k)
        a[j][k] = mul_conj(h[0][k], h[0][j]) + mul_conj(h[1][k], h[1][j]);
    a[0][0] += lambda;
    a[1][1] += lambda;
    const Complex det = mul(a[0][0], a[1][1]) - mul(a[0][1], a[1][0]);
    // Closed-form 2×2 inverse; lambda > 0 keeps A positive definite, so det is nonzero.
    const Complex inv[2][2] = {{a[1][1] / det, -a[0][1] / det}, {-a[1][0] / det, a[0][0] / det}};
    for (int j = 0; j < 2; ++j)
      for (int e = 0; e < 2; ++e)
        b.c[j][e] = mul_conj(inv[j][0], h[e][0]) + mul_conj(inv[j][1], h[e][1]);
  }

  active_ = true;
  reset();
  NodeReport report;
  // A sample entering at hop position k is overlap-added at 3·hop + k and shifted down one hop per
  // frame. It is emitted at position k four hops later, a latency of n.
  report.latency = static_cast<std::uint32_t>(n);
  return report;
}

void SoundstageExtender::reset() noexcept {
  for (auto* v : {&hist_l_, &hist_r_, &acc_l_, &acc_r_, &out_l_, &out_r_, &pow_l_, &pow_r_})
    std::fill(v->begin(), v->end(), 0.0);
  std::fill(cross_.begin(), cross_.end(), Complex{});
  pos_ = 0;
}

bool SoundstageExtender::transfer_state_from(Node& other) noexcept {
  auto* o = node_cast<SoundstageExtender>(other);
  // Both nodes must be active with the same frame and hop, so every copied buffer matches in size;
  // copying from itself is refused.
  if (o == nullptr || o == this || !active_ || !o->active_ || o->n_ != n_ || o->hop_ != hop_)
    return false;
  std::copy(o->pow_l_.begin(), o->pow_l_.end(), pow_l_.begin());
  std::copy(o->pow_r_.begin(), o->pow_r_.end(), pow_r_.begin());
  std::copy(o->cross_.begin(), o->cross_.end(), cross_.begin());
  std::copy(o->hist_l_.begin(), o->hist_l_.end(), hist_l_.begin());
  std::copy(o->hist_r_.begin(), o->hist_r_.end(), hist_r_.begin());
  std::copy(o->acc_l_.begin(), o->acc_l_.end(), acc_l_.begin());
  std::copy(o->acc_r_.begin(), o->acc_r_.end(), acc_r_.begin());
  std::copy(o->out_l_.begin(), o->out_l_.end(), out_l_.begin());
  std::copy(o->out_r_.begin(), o->out_r_.end(), out_r_.begin());
  pos_ = o->pos_;
  return true;
}

void SoundstageExtender::process(const ProcessCtx&, BlockIo& io) noexcept {
  if (!has_main(io) || !active_ || io.channels != 2)
    return pass_main_through(io);
  const double* in = io.inputs[kMainBus];
  double* out = io.outputs[kMainBus];
  const std::size_t frames = static_cast<std::size_t>(io.frames);
  // New input fills the last hop of the history, while out_l_ and out_r_ hold the hop computed at
  // the previous run_frame.
  const std::size_t base = n_ - hop_;
  std::size_t f = 0;
  while (f < frames) {
    // Chunks end at hop boundaries, so run_frame runs exactly when a hop fills, whatever the block
    // size. With hop 256 and pos_ 200, a 100-frame block takes 56 frames, runs a frame, then takes
    // 44.
    const std::size_t chunk = std::min(frames - f, hop_ - pos_);
    for (std::size_t j = 0; j < chunk; ++j) {
      const std::size_t t = 2 * (f + j);
      const double l = in[t], r = in[t + 1];  // read first: input and output may alias
      hist_l_[base + pos_ + j] = l;
      hist_r_[base + pos_ + j] = r;
      out[t] = out_l_[pos_ + j];
      out[t + 1] = out_r_[pos_ + j];
    }
    pos_ += chunk;
    f += chunk;
    if (pos_ == hop_) run_frame();
  }
}

void SoundstageExtender::run_frame() noexcept {
  const std::size_t n = n_;
  const std::size_t bins = n / 2 + 1;
  for (int ch = 0; ch < 2; ++ch) {
    const double* hist = ch == 0 ? hist_l_.data() : hist_r_.data();
    apply_window(hist, window_.data(), scratch_.data(), n);
    fft_.forward(scratch_.data(), ch == 0 ? spec_l_.data() : spec_r_.data());
  }

  const double s = smooth_;
  for (std::size_t i = 0; i < used_; ++i) {
    Complex& l = spec_l_[i];
    Complex& r = spec_r_[i];
    // Each channel's power and the cross-spectrum l·conj(r) are smoothed across frames with factor
    // s. Tiny values are zeroed so silence does not leave denormals.
    double pl = (1.0 - s) * norm2(l) + s * pow_l_[i];
    if (pl < 1e-30) pl = 0.0;
    double pr = (1.0 - s) * norm2(r) + s * pow_r_[i];
    if (pr < 1e-30) pr = 0.0;
    Complex x = scale(mul_conj(l, r), 1.0 - s) + scale(cross_[i], s);
    if (norm2(x) < 1e-60) x = Complex{};
    pow_l_[i] = pl;
    pow_r_[i] = pr;
    cross_[i] = x;
    // Negligible bins and bins at or below 120 Hz keep their spectrum.
    if (pl + pr >= 1e-24 && bins_[i].low_weight > 0.0) repan_bin(i, l, r);
  }
  // DC and Nyquist bins of a real signal are real. Repanning can give them an imaginary part,
  // which is cleared here before the inverse.
  spec_l_[0].imag(0.0);
  spec_r_[0].imag(0.0);
  spec_l_[bins - 1].imag(0.0);
  spec_r_[bins - 1].imag(0.0);

  // Squared Hann windows at a quarter-frame hop overlap-add to 1.5; 1/N undoes
  // the unnormalised transform.
  const double norm = 1.5 * static_cast<double>(n);
  for (int ch = 0; ch < 2; ++ch) {
    double* acc = ch == 0 ? acc_l_.data() : acc_r_.data();
    double* outbuf = ch == 0 ? out_l_.data() : out_r_.data();
    double* hist = ch == 0 ? hist_l_.data() : hist_r_.data();
    fft_.inverse(ch == 0 ? spec_l_.data() : spec_r_.data(), scratch_.data());
    overlap_add(acc, scratch_.data(), window_.data(), norm, n);
    // Emits the first hop of the accumulator, shifts the accumulator and the history down one hop,
    // and clears the accumulator's freed tail for the next overlap-add.
    std::copy(acc, acc + hop_, outbuf);
    std::copy(acc + hop_, acc + n, acc);
    std::fill(acc + (n - hop_), acc + n, 0.0);
    std::copy(hist + hop_, hist + n, hist);
  }
  pos_ = 0;
}

void SoundstageExtender::repan_bin(std::size_t i, Complex& l, Complex& r) noexcept {
  const BinRecord& b = bins_[i];
  const double pl = pow_l_[i], pr = pow_r_[i];
  const Complex x = cross_[i];
  const double x2 = norm2(x);

  // Principal direction of [[pl, x], [conj x, pr]] and how coherent it is.
  const double half_diff = (pl - pr) / 2.0;
  // lambda1 is the larger eigenvalue of the smoothed 2×2 covariance. kappa = (lambda1 −
  // lambda2)/(pl + pr) is 1 for a single panned source and 0 for uncorrelated equal channels.
  const double root = std::sqrt(half_diff * half_diff + x2);
  const double lambda1 = (pl + pr) / 2.0 + root;
  const double kappa = policy::clamp_or(2.0 * root / (pl + pr), 0.0, 1.0, 0.0);
  const double dl = lambda1 - pl, dr = lambda1 - pr;
  const double sum_a = x2 + dl * dl, sum_b = x2 + dr * dr;
  if (sum_a < 1e-30 && sum_b < 1e-30) return;
  // Eigenvector (v1, v2): (x, dl) or (dr, conj x); one component is real.
  double abs_v1, abs_v2, phi;
  // (x, dl) and (dr, conj x) are both eigenvectors for lambda1; the one with the larger norm is
  // used, so a vanishing x or dl does not leave a degenerate vector. phi is the phase of the
  // second component relative to the first.
  if (sum_a >= sum_b) {
    abs_v1 = std::abs(x);
    abs_v2 = std::fabs(dl);
    phi = arg_real(dl) - std::arg(x);
  } else {
    abs_v1 = std::fabs(dr);
    abs_v2 = std::abs(x);
    phi = std::arg(std::conj(x)) - arg_real(dr);
  }
  // theta is the pan angle in [0, π/2]: 0 for left only, π/4 for a centred source, π/2 for right
  // only.
  const double theta = std::atan2(abs_v2, abs_v1);
  const double ct = std::cos(theta), st = std::sin(theta);
  const Complex turn{std::cos(phi), std::sin(phi)};  // e^(i phi)

  // Split the bin into the component along e = (cos t, sin t e^(i phi)) and
  // the residual, which keeps the ambience untouched.
  const Complex comp = scale(l, ct) + scale(mul_conj(r, turn), st);
  // comp is the projection conj(e)·(l, r); subtracting comp·e leaves a residual orthogonal to e.
  const Complex res_l = l - scale(comp, ct);
  const Complex res_r = r - scale(mul(turn, comp), st);

  // p maps theta to [−1, 1] (left, centre, right). q pushes it outward by amount·p·(1 − m), faded
  // in over |p| from 0.05 to 0.2 so near-centre sources stay put. With amount 1, p = 0.5 gives q =
  // 0.75; at |p| = 1 the push is 0.
  const double p = (theta - kQuarterPi) / kQuarterPi;
  const double m = std::min(std::fabs(p), 1.0);
  const double q = p + amount_ * p * (1.0 - m) * smoothstep((m - 0.05) / 0.15);
  const double w = b.low_weight;

  if (outside_deg_ == 0.0) {
    // The pan moves from p towards q in proportion to coherence and low_weight, then maps back to
    // an angle in [0, π/2]. The component keeps its original phase between the channels.
    const double psi = (p + kappa * w * (q - p)) * kQuarterPi + kQuarterPi;
    l = res_l + scale(comp, std::cos(psi));
    r = res_r + scale(mul(turn, comp), std::sin(psi));
    return;
  }

  // Tangent-law azimuths (degrees) of the present and the pushed pan.
  const double d = speaker_angle_deg_;
  // By the tangent law, pan p gives azimuth atan(tan(p·π/4)·tan D). With D = 30°, p = 0.5 gives
  // about 13.5°, and p = ±1 gives ±D.
  const double a_p =
      std::atan(std::tan(policy::clamp_or(p, -1.0, 1.0, 0.0) * kQuarterPi) * tan_speaker_) * kRadToDeg;
  const double a_q =
      std::atan(std::tan(policy::clamp_or(q, -1.0, 1.0, 0.0) * kQuarterPi) * tan_speaker_) * kRadToDeg;
  // nudge fades in once the pushed azimuth passes push_from of the speaker angle and reaches 1 at
  // the speaker. a then adds up to outside_deg beyond it, weighted by coherence and low_weight.
  const double nudge = smoothstep((std::fabs(a_q) / d - push_from_) / (1.0 - push_from_));
  const double a = a_p + kappa * w * (a_q + outside_deg_ * sign_of(a_q) * nudge - a_p);
  // Degrees past the speaker, scaled by band_weight. With D = 30°, a = 40° and weight 0.5, excess
  // is 5 and the source is placed at 35°.
  const double excess = b.band_weight * std::max(std::fabs(a) - d, 0.0);

  if (excess > 1e-6) {
    // Beyond the loudspeakers: feed the speakers so the ears receive what a
    // source at that azimuth would give them.
    const double az = sign_of(a) * (d + excess);
    const double omega = 2.0 * kPi * b.freq_hz;
    const Complex tl = head_response(az + 90.0, omega);
    const Complex tr = head_response(az - 90.0, omega);
    // The ear responses of a source at az, passed through C = A^-1 H^H, give the speaker feeds
    // that reproduce those responses at the ears.
    const Complex fl = mul(b.c[0][0], tl) + mul(b.c[0][1], tr);
    const Complex fr = mul(b.c[1][0], tl) + mul(b.c[1][1], tr);
    l = res_l + mul(comp, fl);
    r = res_r + mul(comp, fr);
  } else {
    // Within the speakers, the inverse tangent law turns azimuth a back into a pan angle in [0,
    // π/2], which is recombined as in the plain case.
    const double psi =
        std::atan(std::tan(policy::clamp_or(a, -d, d, 0.0) * kDegToRad) / tan_speaker_) + kQuarterPi;
    l = res_l + scale(comp, std::cos(psi));
    r = res_r + scale(mul(turn, comp), std::sin(psi));
  }
}

}  // namespace mirel::rt::prim
