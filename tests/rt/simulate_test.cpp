// Offline simulation: the stimuli, the measurements and the verdicts, driven
// through real node sections by small stand-in nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <string_view>
#include <vector>

#include "rt/fft.hpp"
#include "rt/node.hpp"
#include "rt/prim/gain.hpp"
#include "rt/section.hpp"
#include "rt/simulate.hpp"
#include "rt/stimulus.hpp"

using namespace mirel::rt;

namespace {

// Infinity is the expected figure for peak and ultrasonic ratio once output goes non-finite, and
// minus infinity is the expected figure for silence and for a section that cannot be run.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Every stimulus is this long. The cycle counts below put it at 262144 samples, and a pass-through
// report expects both its length and its warm-up to equal it.
constexpr std::size_t kN = kStimulusLength;

// The sum is divided by the element count, so an empty vector would give 0/0. It is only called on
// full-length stimuli.
double mean_of(const std::vector<double>& x) { return std::accumulate(x.begin(), x.end(), 0.0) / x.size(); }
// The plain root mean square, DC included; on the zero-mean stimuli it equals the AC RMS.
double rms_of(const std::vector<double>& x) {
  double s = 0;
  for (double v : x) s += v * v;
  return std::sqrt(s / x.size());
}

// A non-linear stand-in: y = fn(x, n) per mono sample, n counting from the
// last reset; optionally delays its input by `delay` samples and reports it.
struct Fake final : Node {
  // Gets each input sample together with the running count n, so a case can misbehave at one
  // chosen sample.
  std::function<double(double, std::uint64_t)> fn = [](double x, std::uint64_t) { return x; };
  // Reported to the section as the node's latency, which is what the warm-up length is computed
  // from.
  std::uint32_t delay = 0;
  // Reported as the node's tail; it adds to the delay when warm-up passes are counted.
  std::uint32_t tail = 0;
  // Ring buffer of delay + 1 slots, sized in prepare().
  std::vector<double> line;
  std::size_t head = 0;
  // Samples seen since the last prepare() or reset(); a later test checks that it is back at 0
  // after simulation.
  std::uint64_t n = 0;

  std::string_view name() const noexcept override { return "fake"; }
  // Clears the buffer and counter so every prepare starts from silence. The delay and tail
  // declared above travel in the report.
  PrepareResult prepare(const SectionCtx&) override {
    line.assign(delay + 1, 0.0);
    head = 0;
    n = 0;
    return NodeReport{0, delay, tail};
  }
  // For a delay of d, each sample is written at head, head advances, and the slot now under head
  // is read; that slot was written d samples earlier. With d = 2 (three slots), sample 2 writes
  // slot 2, head wraps to 0, and x0 comes out.
  void process(const ProcessCtx&, BlockIo& io) noexcept override {
    for (std::size_t i = 0; i < io.samples(); ++i) {
      double x = io.inputs[kMainBus][i];
      if (delay > 0) {
        line[head] = x;
        head = (head + 1) % line.size();
        x = line[head];
      }
      io.outputs[kMainBus][i] = fn(x, n++);
    }
  }
  void reset() noexcept override {
    std::fill(line.begin(), line.end(), 0.0);
    head = 0;
    n = 0;
  }
  bool is_lti() const noexcept override { return false; }
};

// Defaults to a mono section at 768000 Hz with 4096-frame blocks. A build failure is recorded as a
// test failure before value() is taken.
NodeSection section_of(NodeList nodes, std::uint32_t rate = 768000, std::uint64_t frames = 4096,
                       std::uint16_t channels = 1) {
  auto s = NodeSection::build_with({frames, rate, channels}, std::move(nodes), true);
  EXPECT_TRUE(s.ok());
  return std::move(s).value();
}

// An initializer list cannot move a unique_ptr out of its elements, so the list is filled with
// push_back instead.
NodeList one(std::unique_ptr<Node> n) {
  NodeList l;
  l.push_back(std::move(n));
  return l;
}

std::unique_ptr<Fake> fake(std::function<double(double, std::uint64_t)> fn) {
  auto f = std::make_unique<Fake>();
  f->fn = std::move(fn);
  return f;
}

}  // namespace

// The count is the number of 1 kHz cycles in the stimulus, rounded: 1000 · 262144 / 768000 =
// 341.33 → 341, and at 705600 Hz 371.52 → 372.
TEST(Stimulus, SineCyclesAndLevel) {
  EXPECT_EQ(sine_cycles(705600), 372u);
  EXPECT_EQ(sine_cycles(768000), 341u);
  EXPECT_EQ(sine_cycles(512000), 512u);
  EXPECT_EQ(sine_cycles(32000), 8192u);
  // Rounding is half away from zero: 262144000 / 524288000 = 0.5 -> 1.
  EXPECT_EQ(sine_cycles(524288000u), 1u);
  // Here the exact figure is 0.0655, which would round to 0; the result shows a floor of one
  // cycle.
  EXPECT_EQ(sine_cycles(4000000000u), 1u);

  // An integer number of cycles starting at phase zero: the first sample is exactly 0, the RMS is
  // 0.1, and the peak is 0.1·√2.
  const std::vector<double> s = sine_stimulus(705600);
  ASSERT_EQ(s.size(), kN);
  EXPECT_EQ(s[0], 0.0);
  EXPECT_NEAR(rms_of(s), 0.1, 1e-12);
  EXPECT_NEAR(*std::max_element(s.begin(), s.end()), 0.1414213562373095, 1e-9);
}

TEST(Stimulus, SweepAndNoiseSitAtReferenceLevelInTheAudibleBand) {
  for (std::uint32_t rate : {705600u, 768000u, 512000u, 48000u}) {
    SCOPED_TRACE(rate);
    // Both generated stimuli are checked at all four rates, 48 kHz included, for length, reference
    // RMS and zero mean.
    for (const std::vector<double>& x : {sweep_stimulus(rate), noise_stimulus(rate)}) {
      ASSERT_EQ(x.size(), kN);
      EXPECT_NEAR(rms_of(x), 0.1, 1e-12);
      EXPECT_NEAR(mean_of(x), 0.0, 1e-15);
    }
  }
  // The sweep is faded in and out to nothing before its mean is removed, so
  // its first and last samples both equal minus the scaled mean.
  const std::vector<double> sweep = sweep_stimulus(768000);
  EXPECT_EQ(sweep.front(), sweep.back());
  EXPECT_LT(std::fabs(sweep.front()), 0.01);
  EXPECT_GT(*std::max_element(sweep.begin(), sweep.end()), 0.13);

  // The noise has a flat unit spectrum from 20 Hz to 20 kHz and nothing
  // outside it (before scaling); the same on every call.
  const std::uint32_t rate = 768000;
  // With the default seed the noise is the same on every call; another seed gives different noise.
  const std::vector<double> noise = noise_stimulus(rate);
  EXPECT_EQ(noise, noise_stimulus(rate));
  EXPECT_NE(noise, noise_stimulus(rate, 12345));
  const RealFft<double> fft(kN);
  const auto spec = fft.forward(std::span<const double>(noise));
  double in_lo = kInf, in_hi = 0, out_hi = 0;
  for (std::size_t e = 0; e < spec.size(); ++e) {
    // Bin e lies at e·rate/kN Hz, about 2.93 Hz per bin at 768000 Hz.
    const double f = static_cast<double>(e) * rate / kN;
    const double m = std::abs(spec[e]);
    if (f >= 20 && f <= 20000) {
      in_lo = std::min(in_lo, m);
      in_hi = std::max(in_hi, m);
    } else {
      out_hi = std::max(out_hi, m);
    }
  }
  // In-band magnitudes agree to 1e-9 of each other, and everything outside 20 Hz–20 kHz sits more
  // than 180 dB below them.
  EXPECT_NEAR(in_hi / in_lo, 1.0, 1e-9);
  EXPECT_LT(out_hi, in_lo * 1e-9);
}

TEST(Stimulus, GeneratorFollowsTheXorShiftStarRecurrence) {
  XorShift64Star g(1);
  // x = 1: x ^= x >> 12 -> 1; x ^= x << 25 -> 0x2000001; x ^= x >> 27 -> same.
  EXPECT_EQ(g.next(), 0x2000001ULL * 0x2545F4914F6CDD1DULL);
  // next_unit() must stay within [0, 1) over 1000 draws from a second seed.
  XorShift64Star h(99);
  for (int i = 0; i < 1000; ++i) {
    const double u = h.next_unit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

TEST(Measure, UltrasonicRatioAndNonFiniteRow) {
  const std::uint32_t rate = 768000;
  std::vector<double> y(kN);
  // Equal power at 1 kHz (bin-centred) and at 100 kHz: about -3 dB.
  for (std::size_t i = 0; i < kN; ++i) {
    const double t = static_cast<double>(i) / kN;
    // 34133 cycles over 262144 samples at 768000 Hz is about 99999 Hz. With equal power below and
    // above the cut, the ratio of ultrasonic power to total power is 0.5, or 10·log10(0.5) ≈ −3.01
    // dB.
    y[i] = std::sin(2 * M_PI * 341 * t) + std::sin(2 * M_PI * 34133 * t);
  }
  OutputMeter meter(kN);
  EXPECT_NEAR(meter.ultrasonic_ratio_db(y, rate), 10 * std::log10(0.5), 0.01);
  // A 1 kHz tone alone leaves only the window's far sidelobes above 25 kHz.
  for (std::size_t i = 0; i < kN; ++i) y[i] = std::sin(2 * M_PI * 341 * static_cast<double>(i) / kN);
  EXPECT_LT(meter.ultrasonic_ratio_db(y, rate), -90.0);
  // Silence gives minus infinity; a signal of the wrong length (kN − 1) is rejected with plus
  // infinity.
  EXPECT_EQ(meter.ultrasonic_ratio_db(std::vector<double>(kN, 0.0), rate), -kInf);
  EXPECT_EQ(meter.ultrasonic_ratio_db(std::vector<double>(kN - 1, 0.5), rate), kInf);

  // A unit sine: peak 1, RMS √0.5, mean 0.
  StimulusResult r = meter.measure("sine", y, rate);
  EXPECT_TRUE(r.finite);
  EXPECT_NEAR(r.peak, 1.0, 1e-6);
  EXPECT_NEAR(r.rms, std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(r.mean, 0.0, 1e-12);

  // One NaN sample is enough to mark the row non-finite: the peak becomes infinite, RMS and mean
  // turn NaN, and the ratio is infinite.
  y[77] = std::numeric_limits<double>::quiet_NaN();
  r = meter.measure("sweep", y, rate);
  EXPECT_EQ(r.name, "sweep");
  EXPECT_FALSE(r.finite);
  EXPECT_EQ(r.peak, kInf);
  EXPECT_TRUE(std::isnan(r.rms));
  EXPECT_TRUE(std::isnan(r.mean));
  EXPECT_EQ(r.ultrasonic_ratio_db, kInf);
}

TEST(Simulate, PassThroughSectionPasses) {
  // An empty node list passes the stimuli through unchanged, so the sine reaches the output at
  // reference level (0 dB) and the verdict is Pass.
  NodeSection s = section_of(NodeList{});
  const SimulationReport r = simulate_section(s);
  EXPECT_EQ(r.verdict, SimVerdict::Pass);
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[0].name, "sine");
  EXPECT_EQ(r.rows[1].name, "sweep");
  EXPECT_EQ(r.rows[2].name, "noise");
  EXPECT_EQ(r.length, kN);
  EXPECT_EQ(r.warmup_samples, kN);
  EXPECT_EQ(r.rate, 768000u);
  EXPECT_NEAR(r.rows[0].peak, 0.1414213562373095, 1e-9);
  EXPECT_NEAR(r.level_db, 0.0, 1e-9);
  EXPECT_LT(r.dc_offset, 1e-12);
  EXPECT_LT(r.ultrasonic_ratio_db, -12.0);
  EXPECT_LT(r.peak, 1.0);
  // A proof exists only for a passing report and carries the same peak and level.
  const auto proof = r.proof();
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->peak, r.peak);
  EXPECT_EQ(proof->level_db, r.level_db);
}

// Each stand-in breaks one rule; combinations show the order of the checks.
TEST(Simulate, VerdictsInOrder) {
  struct Case {
    const char* what;
    std::function<double(double, std::uint64_t)> fn;
    SimVerdict verdict;
  };
  // Alternating ±0.1 puts all of its energy at half the sample rate, 384 kHz.
  const auto nyquist = [](std::uint64_t n) { return (n & 1) ? -0.1 : 0.1; };
  // The mixed cases fix the order of precedence: NotFinite ranks above ExcessivePeak,
  // ExcessivePeak above DcOffset, and DcOffset above UltrasonicEnergy. Eight times the reference
  // sine peaks at 8 · 0.1414 ≈ 1.13, above the limit of 1. An offset of 0.9e-4 passes while 0.01
  // fails, so the DC threshold lies between the two.
  const std::vector<Case> cases{
      {"dc", [](double x, std::uint64_t) { return x + 0.01; }, SimVerdict::DcOffset},
      {"nan", [](double, std::uint64_t) { return std::numeric_limits<double>::quiet_NaN(); }, SimVerdict::NotFinite},
      {"inf once", [](double x, std::uint64_t n) { return n == 300000 ? kInf : x; }, SimVerdict::NotFinite},
      {"ultrasonic", [=](double x, std::uint64_t n) { return x + nyquist(n); }, SimVerdict::UltrasonicEnergy},
      {"loud", [](double x, std::uint64_t) { return 8.0 * x; }, SimVerdict::ExcessivePeak},
      {"loud with dc", [](double x, std::uint64_t) { return 8.0 * x + 0.01; }, SimVerdict::ExcessivePeak},
      {"dc and ultrasonic", [=](double x, std::uint64_t n) { return x + 0.01 + nyquist(n); }, SimVerdict::DcOffset},
      {"nan and loud", [](double x, std::uint64_t n) { return n == kN + 5 ? std::nan("") : 8.0 * x; }, SimVerdict::NotFinite},
      {"dc just under", [](double x, std::uint64_t) { return x + 0.9e-4; }, SimVerdict::Pass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeSection s = section_of(one(fake(c.fn)));
    const SimulationReport r = simulate_section(s);
    EXPECT_EQ(r.verdict, c.verdict) << verdict_name(r.verdict);
    EXPECT_EQ(r.rows.size(), 3u);
    // Exactly the passing cases produce a proof.
    EXPECT_EQ(r.proof().has_value(), c.verdict == SimVerdict::Pass);
  }
}

TEST(Simulate, FiguresOfFailingReports) {
  NodeSection dc = section_of(one(fake([](double x, std::uint64_t) { return x + 0.01; })));
  SimulationReport r = simulate_section(dc);
  // The offset shows up both in the report's dc_offset and in the mean of each stimulus row.
  EXPECT_NEAR(r.dc_offset, 0.01, 1e-12);
  EXPECT_NEAR(r.rows[0].mean, 0.01, 1e-12);
  EXPECT_NEAR(r.rows[1].mean, 0.01, 1e-12);

  NodeSection nan = section_of(one(fake([](double, std::uint64_t) { return std::nan(""); })));
  r = simulate_section(nan);
  EXPECT_EQ(r.peak, kInf);
  EXPECT_EQ(r.ultrasonic_ratio_db, kInf);
  for (const StimulusResult& row : r.rows) EXPECT_FALSE(row.finite);
  EXPECT_FALSE(r.proof().has_value());
}

TEST(Simulate, LongLatencyIsWarmedUpAndRecordedFromTheStimulusOwnState) {
  // A delay shorter than the stimulus: after one warm-up pass the recorded
  // run is the stimulus rotated, so nothing of the silent start remains.
  auto d = std::make_unique<Fake>();
  // A delay of 1000 samples plus no tail fits inside one stimulus length, so one warm-up pass of
  // kN samples is enough.
  d->delay = 1000;
  NodeSection s = section_of(one(std::move(d)));
  SimulationReport r = simulate_section(s);
  EXPECT_EQ(r.warmup_samples, kN);
  EXPECT_NEAR(r.level_db, 0.0, 1e-9);
  EXPECT_EQ(r.verdict, SimVerdict::Pass);

  // Latency plus tail past one stimulus length needs a second warm-up pass.
  auto longer = std::make_unique<Fake>();
  longer->delay = 200000;
  // 200000 + 70000 = 270000 exceeds 262144, which forces a second pass.
  longer->tail = 70000;
  NodeSection s2 = section_of(one(std::move(longer)));
  r = simulate_section(s2);
  EXPECT_EQ(r.warmup_samples, 2 * kN);
  EXPECT_NEAR(r.level_db, 0.0, 1e-9);

  // The pass count is ceil((latency + tail) / kN), with at least one pass. 262144 gives exactly 1,
  // and one sample more gives 2. Two UINT32_MAX values sum past 32 bits: 8589934590 / 262144
  // rounds up to 32768, so the sum must not wrap.
  EXPECT_EQ(warmup_passes(0, 0), 1u);
  EXPECT_EQ(warmup_passes(262144, 0), 1u);
  EXPECT_EQ(warmup_passes(262144, 1), 2u);
  EXPECT_EQ(warmup_passes(UINT32_MAX, UINT32_MAX), 32768u);
}

TEST(Simulate, SectionIsLeftResetAndZeroed) {
  auto f = fake([](double x, std::uint64_t) { return x + 0.5; });
  Fake* raw = f.get();
  NodeSection s = section_of(one(std::move(f)));
  (void)simulate_section(s);
  // After simulation the node has been reset (its counter is 0) and the section's output buffer
  // holds only zeros.
  EXPECT_EQ(raw->n, 0u);
  for (double v : s.result()) ASSERT_EQ(v, 0.0);
}

TEST(Simulate, SectionThatCannotTakeTheBlocksIsNotRunnable) {
  struct Case {
    const char* what;
    std::uint64_t frames;
    std::uint16_t channels;
  };
  // Both a block length of 1024 and a stereo layout make the section unable to take the stimulus
  // blocks.
  for (const Case& c : {Case{"short buffers", 1024, 1}, Case{"stereo", 4096, 2}}) {
    SCOPED_TRACE(c.what);
    NodeSection s = section_of(one(fake([](double x, std::uint64_t) { return x; })), 768000, c.frames, c.channels);
    const SimulationReport r = simulate_section(s);
    // An unrunnable section gets no rows, zero peak and DC, and minus infinity for both the
    // ultrasonic ratio and the level.
    EXPECT_EQ(r.verdict, SimVerdict::NotRunnable);
    EXPECT_TRUE(r.rows.empty());
    EXPECT_EQ(r.peak, 0.0);
    EXPECT_EQ(r.dc_offset, 0.0);
    EXPECT_EQ(r.ultrasonic_ratio_db, -kInf);
    EXPECT_EQ(r.level_db, -kInf);
    EXPECT_FALSE(r.proof().has_value());
  }
}

TEST(Simulate, CodeTables) {
  // Five codes share the "simulate." prefix; the Pass verdict is named without it. The English
  // text at index 4 belongs to NotRunnable, and the Japanese text at index 2 belongs to DcOffset.
  const auto& f = simulate_codes();
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f.prefix, "simulate.");
  EXPECT_EQ(verdict_name(SimVerdict::DcOffset), "simulate.dc_offset");
  EXPECT_EQ(verdict_name(SimVerdict::NotRunnable), "simulate.not_runnable");
  EXPECT_EQ(verdict_name(SimVerdict::Pass), "pass");
  EXPECT_EQ(f.en(4), "Could not run simulation stimulus (block length or sample rate mismatch)");
  EXPECT_EQ(f.ja(2),
            "出力に直流成分（DCオフセット）が検出されました。スピーカー保護のため、非線形ノードの後ろに「DC Blocker」ノードを追加してください");
}
