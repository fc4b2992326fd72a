// A GoogleTest fixture that installs a simulated audio system before each
// test and, after it, fails the test when a listener, an IOProc or a hog
// mode of this process was left behind (every guard object must clean up).
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "clock/clock.hpp"
#include "hal/sim.hpp"

namespace mirel::platform::hal::testing {

class SimHalTest : public ::testing::Test {
 protected:
  // The devices of the test; override to choose others.
  virtual std::vector<DeviceSpec> devices() { return sim::builtin_devices(); }
  virtual clock::Mode clock_mode() { return clock::Mode::manual; }

  void SetUp() override {
    clock::set_mode(clock_mode());
    const std::string err = sim::install(devices());
    ASSERT_EQ(err, "") << "simulated devices refused";
  }

  void TearDown() override {
    EXPECT_TRUE(sim::flush()) << "notifications still pending at teardown";
    const sim::Leftovers left = sim::leftovers();
    EXPECT_TRUE(left.empty()) << left.describe();
    sim::uninstall();
    clock::set_mode(clock::Mode::realtime);
  }
};

}  // namespace mirel::platform::hal::testing
