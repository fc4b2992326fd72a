// Starting and stopping playback on the simulated devices.
#include <gtest/gtest.h>

#include "daemon/engine/engine.hpp"
#include "engine_support.hpp"
#include "hal/testing/sim_fixture.hpp"

namespace mirel::daemon::engine {
namespace {

namespace hal = platform::hal;

class EngineStart : public hal::testing::SimHalTest {
 protected:
  std::vector<hal::DeviceSpec> devices() override {
    return {hal::DeviceBuilder("Sim Output").outputs({2}).rates({44100, 48000, 88200, 96000}).rate(48000)
                .buffer(512).default_output(),
            hal::DeviceBuilder("Sim Input").inputs({2}).rates({32000, 44100, 48000}).rate(48000).buffer(512)
                .source(hal::Source::sine(1000, 0.25))};
  }
  platform::clock::Mode clock_mode() override { return platform::clock::Mode::freewheel; }
  static proto::StartParams params() {
    proto::StartParams p;
    p.input = "Sim Input";
    return p;
  }
};

TEST_F(EngineStart, StartsAndStops) {
  Engine e;
  auto s = e.start(params());
  ASSERT_TRUE(s.ok()) << proto::debug_text(s.error());
  EXPECT_EQ(s->rate_hz, 48000u);
  EXPECT_EQ(s->output_device, "Sim Output");
  EXPECT_TRUE(e.stop().ok());
  auto again = e.stop();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, 1002);
}

}  // namespace
}  // namespace mirel::daemon::engine
