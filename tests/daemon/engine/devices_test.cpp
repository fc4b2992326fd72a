// Devices with their rates, the CPU cost model and the default output, and
// the engine's services used from many threads at once.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "daemon/engine/engine.hpp"
#include "engine_support.hpp"
#include "io/coreaudio/coreaudio.hpp"

namespace mirel::daemon::engine {
namespace {

using policy::Json;
namespace hal = testing::hal;

class DevicesTest : public testing::EngineOnHal {
 protected:
  std::vector<hal::DeviceSpec> devices() override {
    auto d = EngineOnHal::devices();
    d.push_back(hal::DeviceBuilder("Wide").outputs({2}).rate_range(44100, 96000).rate(96000));
    d.push_back(hal::DeviceBuilder("Fixed 48").outputs({8}).rates({48000}).rate(48000));
    d.push_back(hal::DeviceBuilder("Thirty-two").outputs({2}).rates({32000}).rate(32000));
    return d;
  }
};

TEST_F(DevicesTest, KnownRatesAndCurrentRates) {
  auto outs = engine::devices(true);
  ASSERT_TRUE(outs.ok());
  std::map<std::string, Json> by_name;
  for (const proto::Device& d : *outs) by_name[d.name] = proto::to_json(d);
  // The continuous range is reported as the four listed rates within it; the 32 kHz device is
  // expected to report none.
  EXPECT_EQ(by_name["Wide"]["known_rates"], Json::parse("[44100, 48000, 88200, 96000]"));
  EXPECT_EQ(by_name["Wide"]["current_hz"], 96000);
  EXPECT_EQ(by_name["Fixed 48"]["known_rates"], Json::parse("[48000]"));
  EXPECT_EQ(by_name["Fixed 48"]["channels"], 8);
  EXPECT_EQ(by_name["Thirty-two"]["known_rates"], Json::array());
  // Sim Output comes from the base fixture, which makes it the default.
  EXPECT_EQ(by_name["Sim Output"]["is_default"], true);
  auto ins = engine::devices(false);
  ASSERT_TRUE(ins.ok());
  ASSERT_EQ(ins->size(), 1u);
  EXPECT_EQ((*ins)[0].name, "Sim Input");
  EXPECT_EQ((*ins)[0].current_hz, 48000u);
}

TEST_F(DevicesTest, RestoreDefaultOutput) {
  // This name is refused with code -32602 and the error data shown, and the default output stays
  // where it was.
  auto loopback = engine.restore_default_output("Orvek Mirel");
  ASSERT_FALSE(loopback.ok());
  EXPECT_EQ(loopback.error().code, -32602);
  EXPECT_EQ(loopback.error().data, Json("Orvek Mirel へは戻さない（戻す先は実デバイス）"));
  EXPECT_EQ(io::coreaudio::default_device_name(), "Sim Output");

  // A device that does not exist gives code 1003.
  auto unknown = engine.restore_default_output("Nobody");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, 1003);
  EXPECT_EQ(unknown.error().data, Json("既定の出力を Nobody にできない"));

  ASSERT_TRUE(engine.restore_default_output("Wide").ok());
  EXPECT_EQ(io::coreaudio::default_device_name(), "Wide");

  // Both simulated failures, a refused write and a write that does not stick, give 1003 and leave
  // the default at Wide, set by the last successful call.
  for (auto how : {hal::sim::DefaultWrite::refuse, hal::sim::DefaultWrite::not_sticking}) {
    hal::sim::default_output_writes(how);
    auto r = engine.restore_default_output("Fixed 48");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, 1003);
    EXPECT_EQ(io::coreaudio::default_device_name(), "Wide");
  }
}

TEST_F(DevicesTest, CpuGateFollowsTheSession) {
  io::CpuGate calibrated;
  calibrated.coefficients = {1, 2, 3, 4, 5, 6};
  calibrated.calibrated = true;
  calibrated.partition = 999;
  calibrated.precision = policy::Precision::F32;
  Engine e(calibrated);
  // With no session, the coefficients and the calibrated flag come from construction. Partition,
  // channels, exit rate and precision are expected at 4096, 2, 0 and F64, not at the 999 and F32
  // given.
  const io::CpuGate stopped = e.cpu_gate();
  EXPECT_EQ(stopped.coefficients, calibrated.coefficients);
  EXPECT_TRUE(stopped.calibrated);
  EXPECT_EQ(stopped.partition, 4096u);
  EXPECT_EQ(stopped.channels, 2u);
  EXPECT_EQ(stopped.exit_rate, 0u);
  EXPECT_EQ(stopped.precision, policy::Precision::F64);

  proto::StartParams p = params();
  p.precision = "f32";
  p.partition = 8192;
  auto s = start(e, p);
  ASSERT_TRUE(s.ok()) << proto::debug_text(s.error());
  const io::CpuGate running = e.cpu_gate();
  // The partition is compared with what start granted rather than with the 8192 that was
  // requested.
  EXPECT_EQ(running.partition, s->partition);
  EXPECT_EQ(running.exit_rate, 48000u);
  EXPECT_EQ(running.precision, policy::Precision::F32);
  EXPECT_EQ(running.coefficients, calibrated.coefficients);
  ASSERT_TRUE(stop_session(e).ok());
  // Stopping brings partition and channels back to the values of a stopped engine.
  EXPECT_EQ(e.cpu_gate().partition, 4096u);
  EXPECT_EQ(e.cpu_gate().channels, 2u);
}

// Slot loads, the cost model and the device list from several threads while
// a session starts and stops; every call finishes.
TEST_F(DevicesTest, ManyThreadsAtOnce) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // Thread 0 uses slot a and threads 1 and 2 share slot b; even threads list outputs and odd
    // ones list inputs. All results are discarded, since only completion is checked.
    threads.emplace_back([&, t] {
      while (!stop.load()) {
        (void)engine.cpu_gate();
        (void)engine::devices(t % 2 == 0);
        auto s = engine.lock_slots();
        // The lock may be refused, in which case that round skips the slots.
        if (s) {
          (void)(*s)->load(t == 0 ? Slot::a : Slot::b, testing::resolved(testing::kGainGraph), 768000,
                           std::nullopt, {});
          (void)(*s)->prepare(t == 0 ? Slot::a : Slot::b, rt::SectionCtx{256, 768000, 2});
        }
      }
    });
  }
  // Sessions start and stop on the main thread while the three threads keep calling.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(start(params()).ok());
    ASSERT_TRUE(stop_session().ok());
  }
  // Without this flag the workers would loop forever and the joins would never return.
  stop = true;
  for (auto& t : threads) t.join();
}

// Dropping an engine that plays stops the session: nothing stays registered
// (the fixture checks listeners, IOProcs and hog modes at teardown).
TEST_F(DevicesTest, DroppingAPlayingEngineReleasesEverything) {
  // A separate engine from the fixture's, so that destroying it mid-session is what gets tested.
  auto e = std::make_unique<Engine>();
  ASSERT_TRUE(start(*e, params()).ok());
  cycles(4);
  e.reset();
  EXPECT_TRUE(hal::sim::leftovers().empty()) << hal::sim::leftovers().describe();
}

}  // namespace
}  // namespace mirel::daemon::engine
