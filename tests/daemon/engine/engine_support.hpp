// Helpers shared by the engine tests: graphs from node lists in JSON.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "daemon/graph/resolve.hpp"

namespace mirel::daemon::engine::testing {

inline graph::GraphSpec spec(const std::string& nodes) {
  auto d = graph::GraphSpec::read(policy::Json::parse(R"({"spec_version":"0.1.0","nodes":)" + nodes + "}"));
  EXPECT_TRUE(d.ok()) << nodes;
  return d ? std::move(d).value() : graph::GraphSpec{};
}

inline graph::ResolvedGraph resolved(const std::string& nodes) {
  auto r = graph::ResolvedGraph::resolve(spec(nodes));
  EXPECT_TRUE(r.ok()) << nodes;
  return r ? std::move(r).value() : graph::ResolvedGraph{};
}

inline constexpr const char* kGainGraph = R"([{"type":"gain","gain_db":-6}])";
inline constexpr const char* kShaperGraph = R"([{"type":"gain","gain_db":-12},{"type":"waveshaper","shape":"tanh","drive_db":0},{"type":"dc_blocker","cutoff_hz":5}])";

}  // namespace mirel::daemon::engine::testing

// ---------------------------------------------------------------------------
// An engine on simulated devices, with the clock moved by hand.

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "clock/clock.hpp"
#include "daemon/engine/engine.hpp"
#include "hal/testing/sim_fixture.hpp"

namespace mirel::daemon::engine::testing {

namespace hal = platform::hal;
namespace clk = platform::clock;

// Runs `f` on another thread while moving the manual clock in small steps
// until it returns: the supervisor's first open waits on the clock.
template <class F>
auto while_advancing(F&& f) {
  auto done = std::async(std::launch::async, std::forward<F>(f));
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    clk::advance(std::chrono::milliseconds(5));
  }
  return done.get();
}

class EngineOnHal : public hal::testing::SimHalTest {
 protected:
  std::vector<hal::DeviceSpec> devices() override {
    return {hal::DeviceBuilder("Sim Output").outputs({2}).rates({32000, 44100, 48000, 88200, 96000}).rate(48000)
                .buffer(512).default_output(),
            hal::DeviceBuilder("Sim Input").inputs({2}).rates({32000, 44100, 48000}).rate(48000).buffer(512)
                .source(hal::Source::sine(1000, 0.25))};
  }
  static proto::StartParams params(const char* nodes = nullptr) {
    proto::StartParams p;
    p.input = "Sim Input";
    if (nodes) p.graph = spec(nodes);
    return p;
  }
  Result<proto::Session, proto::RpcError> start(Engine& e, const proto::StartParams& p) {
    return while_advancing([&] { return e.start(p); });
  }
  Result<proto::Session, proto::RpcError> start(const proto::StartParams& p) { return start(engine, p); }
  // Stops with the clock moving: the exit's fade waits on it.
  Result<void, proto::RpcError> stop_session(Engine& e) { return while_advancing([&] { return e.stop(); }); }
  Result<void, proto::RpcError> stop_session() { return stop_session(engine); }
  // Runs the exit device's next k cycles.
  void cycles(unsigned k) { ASSERT_TRUE(hal::sim::run_cycles(hal::sim::find("Sim Output"), k)); }

  void TearDown() override {
    engine_.reset();  // before the fixture checks that nothing is left registered
    hal::testing::SimHalTest::TearDown();
  }

  // The engine reads its start instant from the clock seam, so the manual
  // clock is on before it is made (SetUp sets the same mode again, which
  // restarts virtual time at the same instant).
  bool manual_clock_ = (clk::set_mode(clk::Mode::manual), true);
  std::unique_ptr<Engine> engine_ = std::make_unique<Engine>();
  Engine& engine = *engine_;
};

// Holds the first call that reaches `point` until opened; later calls pass.
class PauseGate {
 public:
  PauseGate(Engine& e, Engine::Pause point) : engine_(e) {
    engine_.pause_hook = [this, point](Engine::Pause at) {
      if (at != point) return;
      if (reached_count_.fetch_add(1) == 0) {
        reached_.set_value();
        opened_.wait();
      }
    };
  }
  // Every thread that may call the hook has ended before this runs.
  ~PauseGate() {
    open();
    engine_.pause_hook = nullptr;
  }
  PauseGate(const PauseGate&) = delete;
  PauseGate& operator=(const PauseGate&) = delete;

  bool reached(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return reached_future_.wait_for(limit) == std::future_status::ready;
  }
  void open() {
    if (!open_) opener_.set_value();
    open_ = true;
  }
  int times_reached() const { return reached_count_.load(); }

 private:
  Engine& engine_;
  std::promise<void> reached_;
  std::future<void> reached_future_ = reached_.get_future();
  std::promise<void> opener_;
  std::shared_future<void> opened_ = opener_.get_future().share();
  std::atomic<int> reached_count_{0};
  bool open_ = false;
};

// Poisons a lock the way a failing holder does.
template <class G>
void poison(G& guarded) {
  try {
    auto held = guarded.lock();
    throw 1;
  } catch (int) {
  }
}

}  // namespace mirel::daemon::engine::testing
