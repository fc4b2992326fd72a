/*
 * Tests a node section against three mono stimuli (sine, sweep and noise) and yields a proof only
 * when every check passes. For each stimulus the section is reset and zeroed, run for warmup
 * passes, then run once more while its output is recorded. OutputMeter turns each recording into
 * peak, RMS, mean and the share of windowed spectral power above kUltrasonicFromHz, and summarise
 * folds these rows into one verdict. The simulation runs the section's own nodes and buffers, so
 * they are reset and zeroed again at the end.
 */
#include "rt/simulate.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

#include "rt/fft.hpp"
#include "rt/section.hpp"

namespace mirel::rt {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The three tables share one order, one entry per failing verdict.
constexpr std::array<std::string_view, 5> kSimNames{
    "simulate.not_finite",
    "simulate.excessive_peak",
    "simulate.dc_offset",
    "simulate.ultrasonic_energy",
    "simulate.not_runnable",
};

constexpr std::array<std::string_view, 5> kSimEnglish{
    "Calculation error (NaN or Inf detected). Check if filter or gain settings are causing oscillation",
    "Output exceeded 0 dBFS for reference-level input. Gain is too high, please reduce gain settings",
    "A DC offset was detected in the output. For speaker protection, place a DC Blocker node after the non-linear stage",
    "Excessive ultrasonic energy above 25 kHz detected. To protect equipment, please add a low-pass filter to attenuate high frequencies",
    "Could not run simulation stimulus (block length or sample rate mismatch)",
};

constexpr std::array<std::string_view, 5> kSimJapanese{
    "計算エラー（非数または無限大）が発生しました。フィルタやゲインの設定値が発振していないか確認してください",
    "基準レベルの入力に対して出力が 0 dBFS を超えました。ゲインが高すぎるため、ゲイン設定を下げてください",
    "出力に直流成分（DCオフセット）が検出されました。スピーカー保護のため、非線形ノードの後ろに「DC Blocker」ノードを追加してください",
    "25 kHz 超の超高周波成分が許容量を超えています。機器保護のため、ローパスフィルタ等を追加して高域を抑えてください",
    "テスト信号のシミュレーションを実行できませんでした（ブロック長またはサンプリングレートの不整合）",
};

constexpr policy::CheckCodeFamily kSimFamily{"simulate.", kSimNames, kSimEnglish, kSimJapanese};

double rms_of(std::span<const double> x) noexcept {
  // An empty span gives 0 instead of dividing by zero.
  if (x.empty()) return 0.0;
  double sq = 0.0;
  for (double v : x) sq += v * v;
  return std::sqrt(sq / static_cast<double>(x.size()));
}

// 20 log10(out / in), -inf when either is 0.
double level_ratio_db(double out, double in) noexcept {
  // A zero on either side gives -inf instead of a log of 0 or a division by zero.
  if (out == 0.0 || in == 0.0) return -kInf;
  return 20.0 * std::log10(out / in);
}

}  // namespace

const policy::CheckCodeFamily& simulate_codes() noexcept { return kSimFamily; }

std::string_view verdict_name(SimVerdict v) noexcept {
  if (v == SimVerdict::Pass) return "pass";
  // Pass has its own name; every other verdict is looked up in the family by its numeric value.
  return kSimFamily.name(static_cast<std::uint8_t>(v));
}

std::optional<SimulationProof> SimulationReport::proof() const noexcept {
  // Only a passing report yields a proof; its figures are copied from the report.
  if (!passed()) return std::nullopt;
  return SimulationProof{peak, dc_offset, ultrasonic_ratio_db, level_db};
}

std::vector<double> blackman_harris(std::size_t n) {
  std::vector<double> w(n);
  const double nd = static_cast<double>(n);
  const double two_pi = 2.0 * std::numbers::pi;
  for (std::size_t i = 0; i < n; ++i) {
    // Dividing by n rather than n - 1 gives the periodic form: w[0] = 0.35875 - 0.48829 + 0.14128
    // - 0.01168 = 0.00006 is the minimum, and the window repeats with period n.
    const double t = two_pi * static_cast<double>(i) / nd;
    w[i] = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2.0 * t) - 0.01168 * std::cos(3.0 * t);
  }
  return w;
}

OutputMeter::OutputMeter(std::size_t n) : n_(n), window_(blackman_harris(n)) {
  // A zero-length meter builds no transform; ultrasonic_ratio_db then answers -inf.
  if (n == 0) return;
  fft_ = RealFft<double>(n);
  in_.resize(n);
  spec_.resize(fft_.bins());
}

double OutputMeter::ultrasonic_ratio_db(std::span<const double> y, std::uint32_t rate) noexcept {
  if (n_ == 0) return -kInf;
  // An invalid transform or a length mismatch reports +inf, which fails the ultrasonic check
  // rather than passing it.
  if (!fft_.valid() || y.size() != n_) return kInf;
  for (std::size_t i = 0; i < n_; ++i) in_[i] = y[i] * window_[i];
  fft_.forward(in_.data(), spec_.data());
  double total = 0.0;
  double ultra = 0.0;
  const double fs = static_cast<double>(rate);
  const double nd = static_cast<double>(n_);
  for (std::size_t k = 0; k < spec_.size(); ++k) {
    const double p = std::norm(spec_[k]);
    total += p;
    // Bin k lies at k x rate / n Hz; at 48000 Hz with 1024 points, bin 534 lies at 25031.25 Hz.
    if (static_cast<double>(k) * fs / nd > kUltrasonicFromHz) ultra += p;
  }
  // No power at all, or none above the limit, reads as -inf dB.
  if (!(total > 0.0) || ultra == 0.0) return -kInf;
  return 10.0 * std::log10(ultra / total);
}

StimulusResult OutputMeter::measure(std::string_view name, std::span<const double> y, std::uint32_t rate) noexcept {
  StimulusResult r;
  r.name = name;
  for (double v : y) {
    // One non-finite sample marks the whole row; its +inf peak and ultrasonic figures make
    // summarise's maxima catch it.
    if (!std::isfinite(v)) {
      r.peak = kInf;
      r.rms = kNaN;
      r.mean = kNaN;
      r.ultrasonic_ratio_db = kInf;
      r.finite = false;
      return r;
    }
  }
  double peak = 0.0;
  double sum = 0.0;
  for (double v : y) {
    peak = std::max(peak, std::fabs(v));
    sum += v;
  }
  // Keeps an empty block's mean at 0 instead of dividing by zero.
  const double count = y.empty() ? 1.0 : static_cast<double>(y.size());
  r.peak = peak;
  r.rms = rms_of(y);
  r.mean = sum / count;
  r.ultrasonic_ratio_db = ultrasonic_ratio_db(y, rate);
  r.finite = true;
  return r;
}

std::uint64_t warmup_passes(std::uint32_t latency, std::uint32_t tail) noexcept {
  const std::uint64_t span = static_cast<std::uint64_t>(latency) + tail;
  // Rounds latency plus tail up to whole stimulus lengths, at least one: a span of 0 gives 1 pass,
  // and one sample more than a stimulus length gives 2.
  const std::uint64_t w = (span + kStimulusLength - 1) / kStimulusLength;
  return std::max<std::uint64_t>(w, 1);
}

void summarise(SimulationReport& report, bool stopped) noexcept {
  // A stopped run, or one with no rows, reports NotRunnable with neutral figures.
  if (stopped || report.rows.empty()) {
    report.verdict = SimVerdict::NotRunnable;
    report.peak = 0.0;
    report.dc_offset = 0.0;
    report.ultrasonic_ratio_db = -kInf;
    report.level_db = -kInf;
    return;
  }
  double peak = 0.0;
  double ultra = -kInf;
  bool finite = true;
  report.dc_offset = 0.0;
  for (const StimulusResult& r : report.rows) {
    // NaN-aware maxima: a non-finite row carries +inf in both figures.
    if (!(r.peak <= peak)) peak = r.peak;
    if (!(r.ultrasonic_ratio_db <= ultra)) ultra = r.ultrasonic_ratio_db;
    finite = finite && r.finite;
    // The DC check uses only the sine row's mean.
    if (r.name == "sine") report.dc_offset = std::fabs(r.mean);
  }
  report.peak = peak;
  report.ultrasonic_ratio_db = ultra;
  // The checks run in this order, so a report names only the first failure.
  if (!finite) report.verdict = SimVerdict::NotFinite;
  else if (peak > kPeakLimit) report.verdict = SimVerdict::ExcessivePeak;
  else if (report.dc_offset > kDcLimit) report.verdict = SimVerdict::DcOffset;
  else if (ultra > kUltrasonicLimitDb) report.verdict = SimVerdict::UltrasonicEnergy;
  else report.verdict = SimVerdict::Pass;
}

SimulationReport simulate_section(NodeSection& section) {
  const SectionCtx ctx = section.context();
  const std::uint32_t rate = ctx.rate;
  const std::size_t n = kStimulusLength;

  SimulationReport report;
  report.rate = rate;
  report.length = n;
  const std::uint64_t w = warmup_passes(section.latency(), section.tail());
  report.warmup_samples = w * n;
  report.level_db = -kInf;

  struct Stimulus {
    std::string_view name;
    std::vector<double> (*make)(std::uint32_t);
  };
  const std::array<Stimulus, 3> stimuli{{
      {"sine", sine_stimulus},
      {"sweep", sweep_stimulus},
      {"noise", [](std::uint32_t r) { return noise_stimulus(r); }},
  }};

  std::vector<double> y(n, 0.0);
  OutputMeter meter(n);
  bool stopped = false;
  for (const Stimulus& s : stimuli) {
    const std::vector<double> x = s.make(rate);
    section.reset_nodes();
    section.zero_buffers();
    // Passes 0 to w inclusive: w warmup passes, then the recorded pass w. Each pass replays the
    // stimulus from position 0 without a reset, so the state built during warmup carries into the
    // recorded pass.
    for (std::uint64_t pass = 0; pass <= w && !stopped; ++pass) {
      const bool record = pass == w;
      for (std::size_t pos = 0; pos < n; pos += kSimulationBlock) {
        const std::size_t frames = std::min(kSimulationBlock, n - pos);
        // The channel count is fixed at 1: a section with nodes prepared for another count makes
        // run refuse, and the simulation stops as NotRunnable.
        if (!section.run(pos, frames, rate, 1, std::span<const double>(x.data() + pos, frames))) {
          stopped = true;
          break;
        }
        if (record) {
          const std::span<const double> out = section.result();
          // Only the first frames samples of the result buffer belong to this block.
          std::copy_n(out.begin(), frames, y.begin() + static_cast<std::ptrdiff_t>(pos));
        }
      }
    }
    if (stopped) break;
    report.rows.push_back(meter.measure(s.name, y, rate));
    // The sine's output RMS over its input RMS: half the RMS gives about -6.02 dB.
    if (s.name == "sine") report.level_db = level_ratio_db(report.rows.back().rms, rms_of(x));
  }
  // Leaves the section reset and zeroed so the stimuli's state does not carry into playback.
  section.reset_nodes();
  section.zero_buffers();

  summarise(report, stopped);
  return report;
}

}  // namespace mirel::rt
