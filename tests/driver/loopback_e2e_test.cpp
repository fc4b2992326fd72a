// The loop-back end to end, in freewheel time: a player plays a known signal
// into "Orvek Mirel" through the simulated audio server, a passthrough
// captures it there and plays it on an output whose crystal runs 400 ppm
// fast. With the exit clock published, the driver measures the drift and
// slews its own clock to it, so the passthrough's FIFO holds its level and
// the output is the input after one fixed latency. Without it, the FIFO
// drains by the drift until it starves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <random>
#include <thread>
#include <vector>

#include "clock/clock.hpp"
#include "driver_support.hpp"
#include "hal/sim.hpp"
#include "io/passthrough.hpp"
#include "rt/fft.hpp"

namespace mirel::driver_test {
namespace {

namespace clk = platform::clock;
namespace hal = platform::hal;
namespace sim = platform::hal::sim;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr double kDriftPpm = 400.0;
constexpr const char* kOut = "Drift Out";
// The player's signal repeats every second, so an output second can be laid
// over it by circular correlation.
constexpr std::size_t kPeriod = kRate;

#ifdef MIREL_SANITIZE_BUILD
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// One second of band-limited noise per channel (flat up to 16 kHz, nothing
// above), different on the two channels, at about -16 dBFS RMS.
std::vector<float> make_signal() {
  const rt::RealFft<double> fft(kPeriod);
  std::mt19937_64 gen(20240611);
  std::normal_distribution<double> g;
  std::vector<float> out(2 * kPeriod);
  for (int ch = 0; ch < 2; ++ch) {
    std::vector<std::complex<double>> spec(fft.bins());
    for (std::size_t k = 1; k < spec.size() && k <= 16000; ++k) spec[k] = {g(gen), g(gen)};
    std::vector<double> x = fft.inverse(spec);
    double rms = 0.0;
    for (double v : x) rms += v * v;
    rms = std::sqrt(rms / static_cast<double>(x.size()));
    for (std::size_t i = 0; i < kPeriod; ++i) out[2 * i + ch] = static_cast<float>(0.15 * x[i] / rms);
  }
  return out;
}

// The application playing into the virtual device.
struct Player {
  const std::vector<float>* signal = nullptr;
  std::uint64_t next = 0;
};

OSStatus play(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
              AudioBufferList* out, const AudioTimeStamp*, void* client) {
  auto* p = static_cast<Player*>(client);
  auto* dst = static_cast<float*>(out->mBuffers[0].mData);
  const UInt32 frames = out->mBuffers[0].mDataByteSize / 8;
  for (UInt32 i = 0; i < frames; ++i, ++p->next) {
    const std::size_t f = p->next % kPeriod;
    dst[2 * i] = (*p->signal)[2 * f];
    dst[2 * i + 1] = (*p->signal)[2 * f + 1];
  }
  return 0;
}

// One-second windows of the output at chosen exit frames, filled by the
// output device's sink (room made before IO starts).
struct Windows {
  std::vector<std::uint64_t> starts;
  std::vector<std::vector<float>> data;
  std::vector<std::atomic<std::uint64_t>> filled;

  explicit Windows(std::vector<std::uint64_t> s) : starts(std::move(s)), data(starts.size()), filled(starts.size()) {
    for (auto& d : data) d.assign(2 * kPeriod, 0.0f);
  }
  void drain(const float* in, UInt32 frames, UInt32 channels, Float64 sample_time) {
    const auto t0 = static_cast<std::uint64_t>(sample_time);
    for (std::size_t w = 0; w < starts.size(); ++w) {
      const std::uint64_t a = std::max(t0, starts[w]);
      const std::uint64_t b = std::min(t0 + frames, starts[w] + kPeriod);
      for (std::uint64_t f = a; f < b; ++f) {
        data[w][2 * (f - starts[w])] = in[(f - t0) * channels];
        data[w][2 * (f - starts[w]) + 1] = in[(f - t0) * channels + 1];
      }
      if (b > a) filled[w].fetch_add(b - a, std::memory_order_release);
    }
  }
  bool complete(std::size_t w) const { return filled[w].load(std::memory_order_acquire) == kPeriod; }
};

// How one output second relates to the played signal: the delay in frames
// (modulo the signal's period) and the error left once the signal, delayed
// by that much, is taken away.
struct Match {
  double delay = 0.0;         // frames, fractional part included
  double error_db = 0.0;      // residual RMS against the signal RMS, worst channel
  double worst_gain_db = 0.0; // largest deviation of a passband bin's magnitude
};

Match match(const std::vector<float>& signal, const std::vector<float>& heard) {
  const rt::RealFft<double> fft(kPeriod);
  std::vector<double> x(kPeriod), y(kPeriod);
  std::vector<std::vector<std::complex<double>>> xs(2), ys(2);
  for (int ch = 0; ch < 2; ++ch) {
    for (std::size_t i = 0; i < kPeriod; ++i) {
      x[i] = signal[2 * i + ch];
      y[i] = heard[2 * i + ch];
    }
    xs[ch] = fft.forward(x);
    ys[ch] = fft.forward(y);
  }
  // Integer delay: the peak of the circular cross-correlation of both channels.
  std::vector<std::complex<double>> cross(fft.bins());
  for (std::size_t k = 0; k < cross.size(); ++k)
    cross[k] = ys[0][k] * std::conj(xs[0][k]) + ys[1][k] * std::conj(xs[1][k]);
  const std::vector<double> corr = fft.inverse(cross);
  const std::size_t lag = static_cast<std::size_t>(std::max_element(corr.begin(), corr.end()) - corr.begin());
  // Fractional part: the phase slope of the cross spectrum once the integer
  // delay is taken out, weighted by its magnitude over the passband.
  double num = 0.0, den = 0.0;
  for (std::size_t k = 1; k <= 16000; ++k) {
    const double w = 2.0 * M_PI * static_cast<double>(k) / kPeriod;
    const std::complex<double> r = cross[k] * std::polar(1.0, w * static_cast<double>(lag));
    const double mag = std::abs(r);
    num += mag * w * -std::arg(r);
    den += mag * w * w;
  }
  Match m;
  m.delay = static_cast<double>(lag) + num / den;
  double worst = -400.0;
  for (int ch = 0; ch < 2; ++ch) {
    double err = 0.0, ref = 0.0;
    for (std::size_t k = 1; k <= 16000; ++k) {
      const double w = 2.0 * M_PI * static_cast<double>(k) / kPeriod;
      const std::complex<double> want = xs[ch][k] * std::polar(1.0, -w * m.delay);
      err += std::norm(ys[ch][k] - want);
      ref += std::norm(xs[ch][k]);
      m.worst_gain_db = std::max(m.worst_gain_db, std::fabs(20.0 * std::log10(std::abs(ys[ch][k]) / std::abs(xs[ch][k]))));
    }
    // Anything above the passband is error too.
    for (std::size_t k = 16001; k < fft.bins(); ++k) err += std::norm(ys[ch][k]);
    worst = std::max(worst, 10.0 * std::log10(err / ref));
  }
  m.error_db = worst;
  return m;
}

class LoopbackDrift : public ::testing::Test {
 protected:
  void SetUp() override {
    shm_ = fresh_clock_segment("orvek-mirel-e2e");
    std::string err;
    auto p = plugin::load(MIREL_TEST_DRIVER_PATH, &err);
    ASSERT_TRUE(p.has_value()) << err;
    plugin_.emplace(*p);
    // Again, so the driver maps the segment under this test's name.
    ASSERT_EQ(p->table().Initialize(p->driver(), p->host()), 0);
    auto spec = p->device_spec(&err);
    ASSERT_TRUE(spec.has_value()) << err;
    spec->buffer_frames = 2048;
    clk::set_mode(clk::Mode::freewheel);
    ASSERT_EQ(sim::install({*spec, hal::DeviceBuilder(kOut)
                                       .outputs({2})
                                       .rates({44100, 48000, 88200, 96000})
                                       .rate(kRate)
                                       .buffer(512)
                                       .drift_ppm(kDriftPpm)
                                       .sink(hal::Sink::callback([this](const float* in, UInt32 n, UInt32 ch,
                                                                        Float64 t) { windows_->drain(in, n, ch, t); }))
                                       .default_output()}),
              "");
  }

  void TearDown() override {
    pt_.reset();
    if (dev_ != 0 && proc_ != nullptr) {
      EXPECT_EQ(AudioDeviceStop(dev_, proc_), 0);
      EXPECT_EQ(AudioDeviceDestroyIOProcID(dev_, proc_), 0);
    }
    EXPECT_TRUE(sim::flush());
    const auto left = sim::leftovers();
    EXPECT_TRUE(left.empty()) << left.describe();
    sim::uninstall();
    clk::set_mode(clk::Mode::realtime);
    unsetenv("ORVEK_MIREL_CLOCK_NAME");
    shm_unlink(shm_.c_str());
  }

  // What a run saw.
  struct Run {
    io::PassthroughStats stats;
    std::int32_t status = 0, measured = 0, applied = 0;
    std::int32_t first_status2_s = -1;  // simulated second status 2 was first seen
    std::vector<Match> matches;
  };

  // Plays for `seconds` of simulated time; windows at `at` seconds of exit
  // frames. `publish`: the daemon finds the segment.
  Run run(double seconds, std::vector<double> at, bool publish) {
    Run r;
    std::vector<std::uint64_t> starts;
    for (double s : at) starts.push_back(static_cast<std::uint64_t>(s * kRate));
    windows_ = std::make_unique<Windows>(starts);

    dev_ = sim::find("Orvek Mirel");
    EXPECT_NE(dev_, 0u);
    player_.signal = &signal_;
    EXPECT_EQ(AudioDeviceCreateIOProcID(dev_, play, &player_, &proc_), 0);
    EXPECT_EQ(AudioDeviceStart(dev_, proc_), 0);

    io::PassthroughConfig cfg;
    cfg.input_device = "Orvek Mirel";
    cfg.output_device = kOut;
    cfg.rate_hz = kRate;
    cfg.partition = 8192;
    cfg.precision = policy::Precision::F32;
    // The daemon looks for its segment under another name: it cannot publish.
    const std::string elsewhere = shm_ + "-missing";
    if (!publish) setenv("ORVEK_MIREL_CLOCK_NAME", elsewhere.c_str(), 1);
    auto started = io::Passthrough::start(cfg, [](policy::SampleRate) { return io::GraphBuild{}; });
    if (!publish) setenv("ORVEK_MIREL_CLOCK_NAME", shm_.c_str(), 1);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().display());
    if (!started.ok()) return r;
    pt_.emplace(std::move(*started));

    SegmentView seg(shm_);
    EXPECT_TRUE(seg.ok());
    const std::int64_t t0 = clk::now_ns();
    const auto wall_limit = std::chrono::steady_clock::now() + (kSanitized ? 600s : 120s);
    const auto end_frames = static_cast<std::uint64_t>(seconds * kRate);
    while (pt_->shared()->exit_frames.load() < end_frames && std::chrono::steady_clock::now() < wall_limit) {
      if (r.first_status2_s < 0 && seg.get<std::int32_t>("follow_status") == 2)
        r.first_status2_s = static_cast<std::int32_t>((clk::now_ns() - t0) / 1'000'000'000);
      std::this_thread::sleep_for(1ms);
    }
    r.stats = pt_->shared()->stats();
    r.status = seg.get<std::int32_t>("follow_status");
    r.measured = seg.get<std::int32_t>("measured_ppm");
    r.applied = seg.get<std::int32_t>("applied_ppm");
    pt_.reset();
    for (std::size_t w = 0; w < starts.size(); ++w) {
      EXPECT_TRUE(windows_->complete(w)) << "window " << w;
      r.matches.push_back(match(signal_, windows_->data[w]));
    }
    return r;
  }

  std::string shm_;
  std::optional<plugin::PlugIn> plugin_;
  std::vector<float> signal_ = make_signal();
  std::unique_ptr<Windows> windows_ = std::make_unique<Windows>(std::vector<std::uint64_t>{});
  Player player_;
  AudioObjectID dev_ = 0;
  AudioDeviceIOProcID proc_ = nullptr;
  std::optional<io::Passthrough> pt_;
};

// The passthrough's chain (48 kHz up to 768 kHz and back) is linear phase
// with a whole-frame delay, and the player's signal sits well inside its
// passband: what comes out is what went in, to the float samples' precision.
void expect_clean(const Match& m) {
  EXPECT_LT(m.error_db, -100.0);
  EXPECT_LT(m.worst_gain_db, 0.01);
  EXPECT_NEAR(m.delay, std::round(m.delay), 1e-3);
}

TEST_F(LoopbackDrift, TheDriverFollowsTheExitAndTheFifoHolds) {
  // 30 s of measuring, then 400 periods of 1 ppm: following from about 167 s.
  const double seconds = kSanitized ? 110.0 : 200.0;
  const std::vector<double> at = kSanitized ? std::vector<double>{5.0, 50.0, 107.0}
                                            : std::vector<double>{5.0, 60.0, 120.0, 170.0, 197.0};
  const Run r = run(seconds, at, true);
  ASSERT_EQ(r.matches.size(), at.size());

  // The driver measured the exit's drift and slewed its own clock to it.
  EXPECT_EQ(r.status, 2);
  EXPECT_NEAR(r.measured, kDriftPpm, 2.0);
  EXPECT_NEAR(r.first_status2_s, 30, 2);
  if (kSanitized) {
    EXPECT_NEAR(r.applied, (seconds - 30.0) * kRate / 16384.0, 25.0);
  } else {
    EXPECT_NEAR(r.applied, kDriftPpm, 2.0);
  }

  // The FIFO never ran dry nor over, and the output kept one latency all
  // along: the signal, delayed by the same number of frames in every window.
  EXPECT_EQ(r.stats.starved_blocks, 0u);
  EXPECT_EQ(r.stats.fifo_overflows, 0u);
  EXPECT_EQ(r.stats.entry_dropped_frames, 0u);
  EXPECT_EQ(r.stats.reopens_done, 0u);
  for (const Match& m : r.matches) {
    expect_clean(m);
    EXPECT_NEAR(m.delay, r.matches.front().delay, 1e-3);
  }
}

TEST_F(LoopbackDrift, WithoutTheExitClockTheFifoStarves) {
  // The same run with a daemon that cannot publish: the driver keeps its
  // nominal clock, the exit eats 19.2 frames a second more than arrive, and
  // the 4096 frames of prefill are gone after about 200 s.
  const double seconds = 240.0;
  const Run r = run(seconds, {5.0, seconds - 3.0}, false);
  ASSERT_EQ(r.matches.size(), 2u);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.applied, 0);
  EXPECT_GT(r.stats.starved_blocks, 0u);
  // After re-priming the program is whole again, but later than before.
  for (const Match& m : r.matches) expect_clean(m);
  EXPECT_GT(std::fabs(r.matches[1].delay - r.matches[0].delay), 1.0);
}

}  // namespace
}  // namespace mirel::driver_test
