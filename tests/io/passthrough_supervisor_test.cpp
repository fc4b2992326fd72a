// The supervisor on the simulated HAL in freewheel clock mode: start and
// stop, entry-only and full reopens after device deaths, rate changes,
// stalls and exit reopen requests, the back-off until giving up, and a drop
// in the middle of a recovery. Simulated seconds pass in milliseconds.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "io/coreaudio/coreaudio.hpp"
#include "fade_check.hpp"
#include "passthrough_support.hpp"

namespace mirel::io {
namespace {

using namespace test;
using namespace std::chrono_literals;
namespace clk = platform::clock;
using Kind = PassthroughState::Kind;

// Threads of this process whose system name is `name`.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    if (std::getline(comm, got) && got == name) ++n;
  }
  return n;
}

class Supervision : public platform::hal::testing::SimHalTest {
 protected:
  clk::Mode clock_mode() override { return clk::Mode::freewheel; }
  std::vector<DeviceSpec> devices() override { return {in_spec_, out_spec_}; }
  void TearDown() override {
    pt_.reset();
    SimHalTest::TearDown();
  }

  void start(PassthroughConfig cfg = config()) {
    auto r = Passthrough::start(std::move(cfg), gain_factory());
    ASSERT_TRUE(r.ok()) << r.error().display();
    pt_.emplace(std::move(*r));
  }
  // Polls in real time (the simulated clock runs freely meanwhile).
  template <class P>
  bool eventually(P pred, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return pred();
  }
  bool running_again(std::uint64_t reopens) {
    return eventually([&] {
      return pt_->state().kind == Kind::Running && pt_->shared()->reopens_done.load() >= reopens;
    });
  }
  bool recovering(FaultReason r) {
    return eventually([&] {
      const auto s = pt_->state();
      return s.kind == Kind::Recovering && s.reason == r;
    });
  }
  std::uint64_t frames_in() const { return pt_->shared()->entry_frames.load(); }

  DeviceSpec in_spec_ = input_device(48000);
  DeviceSpec out_spec_ = output_device();
  std::optional<Passthrough> pt_;
};

TEST_F(Supervision, StartsPlaysAndStops) {
  // An empty graph build (what a factory answers for a graph it cannot
  // instantiate) plays straight through.
  auto r = Passthrough::start(config(), [](policy::SampleRate) { return GraphBuild{}; });
  ASSERT_TRUE(r.ok()) << r.error().display();
  pt_.emplace(std::move(*r));
  EXPECT_EQ(pt_->state(), PassthroughState::running());
  EXPECT_EQ(pt_->session().exit_rate, 48000u);
  ASSERT_TRUE(pt_->section_spec().has_value());
  EXPECT_EQ(pt_->section_spec()->internal_rate, 768000u);
  EXPECT_TRUE(eventually([&] { return pt_->shared()->exit_frames.load() > 48000 && frames_in() > 48000; }));
  EXPECT_EQ(pt_->shared()->reopens_done.load(), 0u);
  // The kernel keeps 15 bytes of the supervisor's name (threads it starts
  // inherit the name).
  EXPECT_GE(threads_named(std::string(kSupervisorThreadName).substr(0, 15)), 1);
  pt_.reset();
  EXPECT_FALSE(sim::io_running(sim::find(kOut)));
}

class SupervisionToMemory : public Supervision {
 protected:
  SupervisionToMemory() { out_spec_ = output_device().sink(Sink::memory(sink_)); }
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>(1 << 22);
};

TEST_F(SupervisionToMemory, ReleaseAndStopFadesTheExitOutBeforeTheDeviceStops) {
  start();
  ASSERT_TRUE(eventually([&] { return pt_->shared()->exit_frames.load() > 48000; }));
  pt_->release_and_stop();
  EXPECT_FALSE(sim::io_running(sim::find(kOut)));
  const std::vector<float> all = sink_->samples();
  ASSERT_LT(sink_->frames(), std::size_t{1} << 22);  // the whole run was kept
  std::vector<float> left;
  for (std::size_t f = 0; f < all.size() / 2; ++f) left.push_back(all[2 * f]);
  // At least two device blocks of silence go out before the device stops.
  mirel::test::expect_faded_end(left, 2u * 1024u);
}

TEST_F(Supervision, AFailedFirstOpenReachesTheCaller) {
  PassthroughConfig cfg = config();
  cfg.input_device = "Nowhere";
  auto r = Passthrough::start(cfg, gain_factory());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "入力デバイスが見つからない: Nowhere");
  cfg = config();
  cfg.output_device = "Nowhere";
  r = Passthrough::start(cfg, gain_factory());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "出力デバイスが見つからない: Nowhere");
}

TEST_F(Supervision, EntryDeathAndReturnReopenOnlyTheEntry) {
  start();
  ASSERT_TRUE(eventually([&] { return frames_in() > 0; }));
  const AudioObjectID out = sim::find(kOut);
  sim::kill(sim::find(kIn));
  ASSERT_TRUE(recovering(FaultReason::EntryFault));
  ASSERT_NE(sim::add_device(in_spec_), 0u);
  ASSERT_TRUE(running_again(1));
  EXPECT_EQ(pt_->shared()->faults_taken.load(), 1u);
  // The exit stream kept running on the same device.
  EXPECT_EQ(sim::find(kOut), out);
  const std::uint64_t before = frames_in();
  EXPECT_TRUE(eventually([&] { return frames_in() > before + 48000; }));
  EXPECT_EQ(pt_->shared()->reopens_done.load(), 1u);
}

TEST_F(Supervision, ExitDeathReopensEverything) {
  start();
  // Dead and back at once (a replug): with no device running, simulated
  // time would otherwise race to the give-up.
  const AudioObjectID old = sim::find(kOut);
  ASSERT_NE(sim::replug(old), 0u);
  ASSERT_TRUE(running_again(1));
  EXPECT_NE(sim::find(kOut), old);
  EXPECT_EQ(pt_->shared()->faults_taken.load(), 1u);
  const std::uint64_t before = pt_->shared()->exit_frames.load();
  EXPECT_TRUE(eventually([&] { return pt_->shared()->exit_frames.load() > before + 48000; }));
}

TEST_F(Supervision, FollowingTheEntryRate) {
  // The exit stays at 96 kHz for either entry rate: only the entry reopens.
  PassthroughConfig cfg = config();
  cfg.exit_policy = {1, 96000};
  cfg.convert_pcm_family = false;
  start(cfg);
  ASSERT_EQ(pt_->session().exit_rate, 96000u);
  const AudioObjectID out = sim::find(kOut);
  sim::change_rate(sim::find(kIn), 96000);
  ASSERT_TRUE(eventually([&] { return pt_->session().entry_rate == 96000 && pt_->state().kind == Kind::Running; }));
  EXPECT_EQ(pt_->session().exit_rate, 96000u);
  EXPECT_EQ(pt_->shared()->reopens_done.load(), 1u);
  EXPECT_TRUE(sim::io_running(out));

  // At 44.1 kHz the exit must move too: the reopen escalates.
  sim::change_rate(sim::find(kIn), 44100);
  ASSERT_TRUE(eventually([&] { return pt_->session().entry_rate == 44100 && pt_->state().kind == Kind::Running; }));
  EXPECT_EQ(pt_->session().exit_rate, 88200u);
  EXPECT_EQ(coreaudio::nominal_rate(kOut, true), 88200u);
}

TEST_F(Supervision, AStalledEntryIsCaughtByTheWatchdog) {
  start();
  ASSERT_TRUE(eventually([&] { return frames_in() > 0; }));
  const std::int64_t t0 = clk::now_ns();
  sim::stall(sim::find(kIn), true);
  ASSERT_TRUE(eventually([&] { return pt_->shared()->reopens_done.load() >= 1; }));
  // About 20 ticks of 50 ms.
  EXPECT_GE(clk::now_ns() - t0, 950'000'000);
  EXPECT_EQ(pt_->shared()->faults_taken.load(), 0u);
  sim::stall(sim::find(kIn), false);
  const std::uint64_t before = frames_in();
  EXPECT_TRUE(eventually([&] { return frames_in() > before + 4096; }));
}

TEST_F(Supervision, ADeviceThatNeverReturnsEndsInStopped) {
  start();
  sim::kill(sim::find(kIn));
  ASSERT_TRUE(recovering(FaultReason::EntryFault));
  const std::int64_t t0 = clk::now_ns();
  ASSERT_TRUE(eventually([&] { return pt_->state().kind == Kind::Stopped; }, 60s));
  // Back-off 0.1, 0.2, 0.4, 0.8, 1.6, 3.2, then 4 s: the 13th attempt is the
  // first at or after the 30 s deadline (30.3 s).
  // (The polls here lag the simulated clock a little either way.)
  const double elapsed = static_cast<double>(clk::now_ns() - t0) / 1e9;
  EXPECT_GT(elapsed, 29.5);
  EXPECT_LT(elapsed, 32.0);
  EXPECT_EQ(pt_->state().message, "入口がエラーを報告。13 回試して入口を開き直せなかった: 入力デバイスが見つからない: Test In");
}

TEST_F(Supervision, AnExitReopenRequestReopensEverything) {
  start();
  ASSERT_TRUE(eventually([&] { return pt_->shared()->exit_frames.load() > 0; }));
  pt_->request_exit_reopen();
  ASSERT_TRUE(running_again(1));
  EXPECT_EQ(pt_->session().exit_rate, 48000u);
  EXPECT_EQ(coreaudio::nominal_rate(kOut, true), 48000u);
  const std::uint64_t before = pt_->shared()->exit_frames.load();
  EXPECT_TRUE(eventually([&] { return pt_->shared()->exit_frames.load() > before + 48000; }));
}

TEST_F(Supervision, DroppingDuringARecoveryEndsPromptly) {
  start();
  sim::kill(sim::find(kIn));
  ASSERT_TRUE(eventually([&] {
    const auto s = pt_->state();
    return s.kind == Kind::Recovering && s.attempt >= 3;
  }));
  const auto t0 = std::chrono::steady_clock::now();
  pt_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

}  // namespace
}  // namespace mirel::io
