// Clock following: the driver measures the daemon's exit drift from the
// segment and slews its zero time stamps toward it. Time is the manual
// clock; the test publishes into the segment as the daemon's exit would.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "clock/clock.hpp"
#include "driver_support.hpp"
#include "log/log.hpp"

namespace mirel::driver_test {
namespace {

namespace clk = platform::clock;

class FollowTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    clk::set_mode(clk::Mode::manual);
    shm_unlink(shm_.c_str());
    ASSERT_EQ(initialize(), 0);
    seg_.emplace(shm_);
    ASSERT_TRUE(seg_->ok());
    ASSERT_EQ(t_->StartIO(drv_, 2, 0), 0);
    mach_timebase_info_data_t tb{};
    mach_timebase_info(&tb);
    tps_ = 1e9 * tb.denom / tb.numer;
    start_exit(48000, 0.0);
  }
  void TearDown() override {
    seg_.reset();
    DriverTest::TearDown();
    clk::set_mode(clk::Mode::realtime);
  }

  // A new session of the daemon's exit at `rate` running `ppm` fast.
  void start_exit(std::uint32_t rate, double ppm) {
    rate_ = rate;
    ppm_ = ppm;
    exit_host0_ = mach_absolute_time();
    exit_frames0_ = 0;
    seg_->stamp_session(rate);
  }
  std::uint64_t exit_frames_now() const {
    const double secs = static_cast<double>(mach_absolute_time() - exit_host0_) / tps_;
    return exit_frames0_ + static_cast<std::uint64_t>(std::llround(secs * rate_ * (1.0 + ppm_ * 1e-6)));
  }

  struct Stamp {
    Float64 sample;
    UInt64 host;
  };
  // One step of the host: time moves on, the daemon publishes (unless
  // stalled), the host asks for the zero time stamp.
  Stamp step(std::chrono::milliseconds dt = std::chrono::milliseconds(250), bool publish = true) {
    EXPECT_TRUE(clk::advance(dt));
    if (publish) seg_->publish(exit_frames_now(), mach_absolute_time());
    Stamp s{};
    UInt64 seed = 0;
    OSStatus st;
    {
      test::AllocScope scope;
      st = t_->GetZeroTimeStamp(drv_, 2, 0, &s.sample, &s.host, &seed);
      io_allocs_ += scope.count();
      io_frees_ += scope.frees();
    }
    EXPECT_EQ(st, 0);
    EXPECT_EQ(seed, 1u);
    return s;
  }
  // A call the host never makes on its IO thread.
  void call_off_io() { (void)running_clients(); }
  static std::vector<std::string> texts(const platform::log::Recorder& rec) {
    std::vector<std::string> out;
    for (const auto& l : rec.lines()) out.push_back(l.text);
    return out;
  }
  void run_for(double seconds, bool publish = true) {
    const int n = static_cast<int>(std::ceil(seconds / 0.25));
    for (int i = 0; i < n; ++i) step(std::chrono::milliseconds(250), publish);
  }
  std::uint32_t status() const { return seg_->get<std::uint32_t>("follow_status"); }
  std::int32_t applied() const { return seg_->get<std::int32_t>("applied_ppm"); }
  std::int32_t measured() const { return seg_->get<std::int32_t>("measured_ppm"); }
  std::uint32_t span() const { return seg_->get<std::uint32_t>("span_seconds"); }

  std::optional<SegmentView> seg_;
  double tps_ = 0;
  std::uint32_t rate_ = 48000;
  double ppm_ = 0;
  std::uint64_t exit_host0_ = 0, exit_frames0_ = 0;
  // Heap calls inside GetZeroTimeStamp (the host's IO thread).
  std::size_t io_allocs_ = 0, io_frees_ = 0;
};

TEST_F(FollowTest, ExitAtItsNominalRateIsFollowedWithoutCorrection) {
  step();
  EXPECT_EQ(status(), 1u);
  run_for(29.0);
  EXPECT_EQ(status(), 1u);  // under 30 s of measurement
  run_for(2.0);
  EXPECT_EQ(status(), 2u);
  EXPECT_EQ(measured(), 0);
  EXPECT_GE(span(), 30u);
  EXPECT_EQ(applied(), 0);
  EXPECT_EQ(seg_->get<std::uint32_t>("driver_pid"), static_cast<std::uint32_t>(getpid()));
  EXPECT_GT(seg_->get<std::uint64_t>("driver_read_count"), 100u);
  EXPECT_EQ(seg_->get<std::uint64_t>("driver_last_read_time"), mach_absolute_time());
}

TEST_F(FollowTest, DriftIsMeasuredAndTheStampsSlewOnePpmPerPeriod) {
  start_exit(48000, 50.0);
  run_for(31.0);
  ASSERT_EQ(status(), 2u);
  EXPECT_NEAR(measured(), 50, 1);
  const std::int32_t first = applied();
  EXPECT_GE(first, 1);
  EXPECT_LE(first, 3);
  // One ppm per period: 16384 frames at 48 kHz, about 0.34 s.
  Stamp last = step();
  int periods = 0;
  while (applied() < 50 && periods < 200) {
    const Stamp s = step();
    if (s.sample != last.sample) ++periods;
    last = s;
  }
  EXPECT_EQ(applied(), 50);
  // Never faster than one ppm per period.
  EXPECT_GE(periods, 50 - first - 1);
  EXPECT_LE(periods, 60 - first);
  // The period is now shorter by 50 ppm.
  Stamp a = last;
  while (a.sample == last.sample) a = step();
  Stamp b = a;
  while (b.sample == a.sample) b = step();
  const double nominal_ticks = tps_ / 48000.0 * 16384.0;
  // Within a ppm of the measured drift (about 8 ticks).
  EXPECT_NEAR(static_cast<double>(b.host - a.host), std::floor(nominal_ticks / (1.0 + 50e-6) + 0.5), 9.0);
  EXPECT_LT(static_cast<double>(b.host - a.host), nominal_ticks / (1.0 + 45e-6));
  EXPECT_EQ(b.sample - a.sample, 16384.0);
}

TEST_F(FollowTest, ANewSessionReanchorsAndKeepsTheCorrection) {
  start_exit(48000, 20.0);
  run_for(45.0);
  ASSERT_EQ(status(), 2u);
  const std::int32_t held = applied();
  ASSERT_GT(held, 0);
  start_exit(48000, 20.0);  // epoch + 1
  step(std::chrono::milliseconds(1));
  EXPECT_EQ(status(), 1u);
  EXPECT_EQ(measured(), 0);
  EXPECT_EQ(span(), 0u);
  run_for(5.0);
  EXPECT_EQ(applied(), held);
}

TEST_F(FollowTest, AStalledDaemonStopsTheFollowingAndTheCorrectionDecays) {
  start_exit(48000, 30.0);
  run_for(50.0);
  ASSERT_EQ(status(), 2u);
  const std::int32_t before = applied();
  ASSERT_GT(before, 5);
  run_for(1.25, false);  // the last sample is now older than one second
  EXPECT_EQ(status(), 0u);
  EXPECT_EQ(span(), 0u);
  run_for(3.0, false);  // about nine periods
  EXPECT_LT(applied(), before - 5);
}

TEST_F(FollowTest, AJumpOfTheFrameCounterIsAGap) {
  run_for(10.0);
  platform::log::Recorder rec;
  exit_frames0_ += 48000 / 50;  // 2 % of a second's frames at once
  run_for(1.5);
  call_off_io();
  EXPECT_EQ(texts(rec), std::vector<std::string>{"出口の2つ組に空白: 錨を捨てて測り直す"});
  EXPECT_EQ(status(), 1u);
  run_for(30.0);
  EXPECT_EQ(status(), 2u);
  EXPECT_EQ(measured(), 0);
}

TEST_F(FollowTest, DriftBeyondTheBoundIsRejectedAndTheCorrectionHeld) {
  start_exit(48000, 1500.0);
  platform::log::Recorder rec;
  run_for(31.0);
  EXPECT_EQ(status(), 1u);
  EXPECT_EQ(measured(), 0);
  EXPECT_EQ(applied(), 0);
  call_off_io();
  bool logged = false;
  for (const auto& l : rec.lines())
    logged |= l.text.rfind("DAC のずれ 1", 0) == 0 && l.text.ends_with(" ppm は上限の外: 捨てて測り直す");
  EXPECT_TRUE(logged);
}

TEST_F(FollowTest, FollowerLinesWaitForACallOffTheIoThread) {
  // 1500 ppm is no gap (0.15 %), and under 30 s it is not yet rejected.
  start_exit(48000, 1500.0);
  run_for(10.0);
  platform::log::Recorder rec;
  io_allocs_ = io_frees_ = 0;
  exit_frames0_ += 48000 / 50;  // a gap
  run_for(1.5);
  run_for(31.0);  // then the drift, re-measured from the new anchor, is rejected
  EXPECT_EQ(measured(), 0);
  // On the IO thread: no line, no heap call.
  EXPECT_TRUE(rec.lines().empty());
  EXPECT_EQ(io_allocs_, 0u);
  EXPECT_EQ(io_frees_, 0u);
  // The next call off it prints each line once, in the texts of the IO path.
  call_off_io();
  auto lines = texts(rec);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "出口の2つ組に空白: 錨を捨てて測り直す");
  EXPECT_TRUE(lines[1].starts_with("DAC のずれ 1")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" ppm は上限の外: 捨てて測り直す")) << lines[1];
  call_off_io();
  EXPECT_EQ(rec.lines().size(), 2u);

  // Two gaps before the next such call make one line that counts them.
  rec.clear();
  for (int k = 0; k < 2; ++k) {
    exit_frames0_ += 48000 / 50;
    run_for(1.5);
  }
  EXPECT_TRUE(rec.lines().empty());
  ASSERT_EQ(t_->StartIO(drv_, 2, 0), 0);
  EXPECT_EQ(texts(rec), (std::vector<std::string>{"出口の2つ組に空白: 錨を捨てて測り直す（2 回分）", "StartIO（同時 2）"}));
  EXPECT_EQ(io_allocs_, 0u);
  EXPECT_EQ(io_frees_, 0u);
}

TEST_F(FollowTest, TheSlewStartsFromTheDriversOwnCorrection) {
  run_for(31.0);
  ASSERT_EQ(status(), 2u);
  // Another local process writes a correction into the segment.
  seg_->put<std::int32_t>("applied_ppm", 900);
  run_for(3.0);
  EXPECT_EQ(applied(), 0);
}

TEST_F(FollowTest, TheMeasurementWindowMovesForwardAfterTenMinutes) {
  start_exit(48000, 10.0);
  std::uint32_t max_span = 0;
  for (int i = 0; i < 2700; ++i) {  // 675 s
    step();
    if (status() == 2u) max_span = std::max(max_span, span());
  }
  EXPECT_EQ(status(), 2u);
  EXPECT_LE(max_span, 600u);
  EXPECT_GE(max_span, 599u);
  EXPECT_GE(span(), 300u);
  EXPECT_LT(span(), 400u);
  EXPECT_NEAR(measured(), 10, 1);
}

TEST_F(FollowTest, OnePeriodPerCallHoweverLateAndNoAllocation) {
  Stamp a = step();
  std::size_t allocs = 0;
  Stamp b{};
  ASSERT_TRUE(clk::advance(std::chrono::seconds(5)));  // many periods late
  {
    test::AllocScope scope;
    UInt64 seed = 0;
    ASSERT_EQ(t_->GetZeroTimeStamp(drv_, 2, 0, &b.sample, &b.host, &seed), 0);
    allocs = scope.count();
  }
  EXPECT_EQ(allocs, 0u);
  EXPECT_EQ(b.sample - a.sample, 16384.0);
}

TEST_F(FollowTest, WithoutASegmentTheStampsRunAtTheNominalRate) {
  seg_.reset();
  shm_unlink(shm_.c_str());
  const int fd = shm_open(shm_.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  close(fd);  // empty: refused, the device runs free
  ASSERT_EQ(initialize(), 0);
  ASSERT_EQ(t_->StopIO(drv_, 2, 0), 0);
  ASSERT_EQ(t_->StartIO(drv_, 2, 0), 0);
  const UInt64 t0 = mach_absolute_time();
  const double period = tps_ / 48000.0 * 16384.0;
  Float64 st = 0;
  UInt64 ht = 0, seed = 0;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(clk::advance(std::chrono::milliseconds(250)));
    ASSERT_EQ(t_->GetZeroTimeStamp(drv_, 2, 0, &st, &ht, &seed), 0);
  }
  const double k = st / 16384.0;
  EXPECT_GT(k, 25.0);
  EXPECT_NEAR(static_cast<double>(ht - t0), k * static_cast<UInt64>(period), k);
}

// Another local process rewrites the segment through its name: cut to
// `bytes`, and (when `header`) a valid header written over the zeros as
// the driver makes one. The test's own view must be gone first: touching a
// cut mapping faults.
void remake_segment(const std::string& name, off_t bytes, bool header) {
  const int fd = shm_open(name.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 0), 0);
  ASSERT_EQ(ftruncate(fd, bytes), 0);
  if (header) {
    unsigned char h[test::kExitClockHeaderBytes] = {};
    const std::uint32_t magic = test::kExitClockMagic, version = 1, size = test::kExitClockHeaderBytes;
    const std::uint64_t one = 1;
    std::memcpy(h + test::exit_clock_offset("magic"), &magic, 4);
    std::memcpy(h + test::exit_clock_offset("version"), &version, 4);
    std::memcpy(h + test::exit_clock_offset("header_size"), &size, 4);
    std::memcpy(h + test::exit_clock_offset("timebase_numer"), &one, 8);
    std::memcpy(h + test::exit_clock_offset("timebase_denom"), &one, 8);
    ASSERT_EQ(pwrite(fd, h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
  }
  close(fd);
}

TEST_F(FollowTest, ASegmentCutShortIsDroppedAndOpenedAgainAtTheNextStartIO) {
  run_for(5.0);
  ASSERT_EQ(status(), 1u);
  seg_.reset();
  remake_segment(shm_, 0, false);
  platform::log::Recorder rec;
  io_allocs_ = io_frees_ = 0;
  // The IO thread's calls fault on the segment, survive and keep stamping.
  const Stamp first = step(std::chrono::milliseconds(250), false);
  Stamp last{};
  for (int i = 0; i < 12; ++i) last = step(std::chrono::milliseconds(250), false);
  EXPECT_GT(last.sample, first.sample);
  EXPECT_TRUE(rec.lines().empty());
  EXPECT_EQ(io_allocs_, 0u);
  EXPECT_EQ(io_frees_, 0u);
  // The next call off the IO thread drops the mapping and tries the segment
  // at once: still cut, so the device runs free. Later calls try nothing.
  call_off_io();
  call_off_io();
  EXPECT_EQ(texts(rec), (std::vector<std::string>{"帰り道が外から切り詰められた（SIGBUS を受けた）。自走で続行",
                                                  "帰り道の大きさが違う（0 バイト）。自走で続行"}));
  const Stamp after = step(std::chrono::milliseconds(250), false);
  EXPECT_GE(after.sample, last.sample);

  // Each StartIO tries again until the segment has a valid header.
  struct Round {
    const char* what;
    bool header;
    const char* line;
  };
  const Round rounds[] = {
      {"grown again without a header", false, "帰り道の版図が違う（magic=0 version=0 header=0）。自走で続行"},
      {"made again as the driver makes it", true, nullptr},
  };
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.what);
    remake_segment(shm_, static_cast<off_t>(test::kExitClockSegmentBytes), r.header);
    call_off_io();  // not a StartIO: nothing is tried
    rec.clear();
    ASSERT_EQ(t_->StopIO(drv_, 2, 0), 0);
    ASSERT_EQ(t_->StartIO(drv_, 2, 0), 0);
    const std::vector<std::string> lines = texts(rec);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "StopIO（残り 0）");
    if (r.line != nullptr) {
      EXPECT_EQ(lines[1], r.line);
    } else {
      EXPECT_EQ(lines[1], "出口クロックの帰り道を用意した: " + shm_ + "（再利用）");
    }
    EXPECT_EQ(lines[2], "StartIO（同時 1）");
  }
  // The daemon publishes in the new segment: followed again.
  seg_.emplace(shm_);
  ASSERT_TRUE(seg_->ok());
  EXPECT_EQ(seg_->get<std::uint32_t>("driver_pid"), static_cast<std::uint32_t>(getpid()));
  start_exit(48000, 0.0);
  run_for(2.0);
  EXPECT_EQ(status(), 1u);
  EXPECT_GE(seg_->get<std::uint64_t>("driver_read_count"), 8u);
  run_for(30.0);
  EXPECT_EQ(status(), 2u);
  EXPECT_EQ(measured(), 0);
}

TEST_F(FollowTest, ASegmentWholeAgainWhenTheLossIsFoundIsOpenedAgainAtOnce) {
  run_for(2.0);
  const std::uint64_t reads = seg_->get<std::uint64_t>("driver_read_count");
  ASSERT_GT(reads, 0u);
  seg_.reset();
  // Cut and made again, and the IO thread read in between.
  remake_segment(shm_, 0, false);
  step(std::chrono::milliseconds(250), false);
  remake_segment(shm_, static_cast<off_t>(test::kExitClockSegmentBytes), true);
  platform::log::Recorder rec;
  call_off_io();
  EXPECT_EQ(texts(rec), (std::vector<std::string>{"帰り道が外から切り詰められた（SIGBUS を受けた）。自走で続行",
                                                  "出口クロックの帰り道を用意した: " + shm_ + "（再利用）"}));
  seg_.emplace(shm_);
  start_exit(48000, 0.0);
  run_for(2.0);
  // The old anchor went with the old mapping: measuring afresh.
  EXPECT_EQ(status(), 1u);
  EXPECT_EQ(seg_->get<std::uint64_t>("driver_read_count"), 8u);
}

// The IO thread reads the segment without a lock while other threads drop
// and reopen it: no mapping is taken away under a reader.
TEST_F(FollowTest, ReopeningNeverUnmapsUnderTheIoThread) {
  seg_.reset();
  std::atomic<bool> done{false};
  std::thread io([&] {
    Float64 st = 0;
    UInt64 ht = 0, seed = 0;
    while (!done.load()) t_->GetZeroTimeStamp(drv_, 2, 0, &st, &ht, &seed);
  });
  platform::log::Recorder rec;  // keeps the lines off the test's output
  for (int i = 0; i < 200; ++i) {
    remake_segment(shm_, 0, false);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    remake_segment(shm_, static_cast<off_t>(test::kExitClockSegmentBytes), true);
    call_off_io();
    if (i % 2 == 0) {
      ASSERT_EQ(t_->StopIO(drv_, 2, 0), 0);
      ASSERT_EQ(t_->StartIO(drv_, 2, 0), 0);
    }
  }
  done = true;
  io.join();
  std::size_t cuts = 0;
  for (const auto& l : texts(rec)) cuts += l == "帰り道が外から切り詰められた（SIGBUS を受けた）。自走で続行";
  EXPECT_GT(cuts, 0u);  // the reader did fault, and was dropped under it
  // Still following: the last reopen holds the segment as it now is.
  ASSERT_EQ(t_->StopIO(drv_, 2, 0), 0);
  ASSERT_EQ(t_->StartIO(drv_, 2, 0), 0);
  seg_.emplace(shm_);
  start_exit(48000, 0.0);
  run_for(1.0);
  EXPECT_EQ(status(), 1u);
}

TEST(FollowCheckSpan, GapTestCases) {
  void* h = dlopen(MIREL_TEST_DRIVER_PATH, RTLD_NOW);
  ASSERT_NE(h, nullptr);
  using Fn = int (*)(UInt64, UInt64, UInt64, UInt64, UInt32, Float64);
  auto check = reinterpret_cast<Fn>(dlsym(h, "OrvekFollow_CheckSpan"));
  ASSERT_NE(check, nullptr);
  const double tps = 1000.0;
  struct Case {
    const char* what;
    UInt64 cf, ch, f, hh;
    UInt32 rate;
    double tps;
    int want;
  };
  const Case cases[] = {
      {"steady", 0, 1000, 48000, 2000, 48000, tps, 0},
      {"within half a percent", 0, 1000, 48200, 2000, 48000, tps, 0},
      {"too many frames", 0, 1000, 48300, 2000, 48000, tps, -1},
      {"too few frames", 0, 1000, 47700, 2000, 48000, tps, -1},
      {"under a second", 0, 1000, 47000, 1999, 48000, tps, 1},
      {"frames went back", 100, 1000, 50, 5000, 48000, tps, 1},
      {"host not later", 0, 2000, 48000, 2000, 48000, tps, 1},
      {"no rate", 0, 1000, 48000, 3000, 0, tps, 1},
      {"no timebase", 0, 1000, 48000, 3000, 48000, 0.0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.cf, c.ch, c.f, c.hh, c.rate, c.tps), c.want) << c.what;
  dlclose(h);
}

}  // namespace
}  // namespace mirel::driver_test
