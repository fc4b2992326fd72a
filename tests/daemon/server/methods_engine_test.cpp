// The engine, device and daemon methods and the status reply through
// `server::dispatch`, with a real engine on the simulated devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock/clock.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/proto/rpc.hpp"
#include "daemon/server/router.hpp"
#include "hal/testing/sim_fixture.hpp"
#include "io/passthrough.hpp"

namespace mirel::daemon::server {
namespace {

namespace hal = platform::hal;
namespace sim = platform::hal::sim;
using nlohmann::json;

// Three simulated devices: "Sim Output", the default, with three rates; "Second Output" at 48 kHz
// only; and "Sim Input", which plays a 1 kHz sine. Each test gets a fresh Engine and calls methods
// through dispatch, sharing one connection state and one shutdown flag.
class EngineMethods : public hal::testing::SimHalTest {
 protected:
  std::vector<hal::DeviceSpec> devices() override {
    return {hal::DeviceBuilder("Sim Output").outputs({2}).rates({44100, 48000, 96000}).rate(48000).buffer(512)
                .default_output(),
            hal::DeviceBuilder("Second Output").outputs({2}).rates({48000}).rate(48000).buffer(512),
            hal::DeviceBuilder("Sim Input").inputs({2}).rates({44100, 48000}).rate(48000).buffer(512)
                .source(hal::Source::sine(1000, 0.25))};
  }
  platform::clock::Mode clock_mode() override { return platform::clock::Mode::freewheel; }

  // The engine stamps its start on the clock seam, so it is made once the
  // fixture has put the seam in its mode (virtual time starts elsewhere).
  void SetUp() override {
    hal::testing::SimHalTest::SetUp();
    engine = std::make_shared<engine::Engine>();
  }
  void TearDown() override {
    engine.reset();  // a session still running stops before the devices go
    hal::testing::SimHalTest::TearDown();
  }

  // A nullopt params becomes a request with no params member, which is distinct from an empty
  // object or array.
  MethodResult call(std::string method, std::optional<json> params = std::nullopt) {
    proto::Request r;
    r.method = std::move(method);
    r.params = std::move(params);
    return dispatch(r, engine, connection, shutdown);
  }
  json ok(std::string method, std::optional<json> params = std::nullopt) {
    auto out = call(method, std::move(params));
    // Returns null on failure, so the test continues after the failed expectation.
    EXPECT_TRUE(out) << method << ": " << proto::debug_text(out.error());
    return out ? *out : json(nullptr);
  }
  proto::RpcError fails(std::string method, std::optional<json> params = std::nullopt) {
    auto out = call(method, std::move(params));
    // The dump is streamed only when the expectation fails, that is, when out holds a value.
    EXPECT_FALSE(out) << method << " answered " << out->dump();
    // On an unexpected success it returns internal_error, so a caller comparing codes sees a
    // mismatch instead of reading the error of a success.
    return out ? proto::RpcError(proto::ErrorCode::internal_error) : out.error();
  }
  // Starts a session from "Sim Input"; the output is the default device, "Sim Output".
  json start() { return ok("engine.start", json{{"input", "Sim Input"}}); }

  std::shared_ptr<engine::Engine> engine;
  ConnectionState connection;
  // Set by daemon.shutdown, as the last test checks.
  ShutdownFlag shutdown{false};
};

TEST_F(EngineMethods, FreshDaemonStatus) {
  // The array of params is accepted and does not change the reply.
  const json s = ok("status", json::array({1, 2}));
  EXPECT_EQ(s["state"], "idle");
  for (const char* absent : {"detail", "session", "workspace", "update", "mirel_name"})
    EXPECT_FALSE(s.contains(absent)) << absent;
  EXPECT_EQ(s["revision"], 0);
  EXPECT_EQ(s["muted"], false);
  EXPECT_EQ(s["microphone"], "unknown");
  EXPECT_LT(s["uptime_ms"].get<std::uint64_t>(), 60'000u);

  // A broken session lock reads as stopped.
  engine->running.set_poisoned(true);
  // With the running lock poisoned, status still answers but carries no session.
  const json broken = ok("status");
  EXPECT_EQ(broken["state"], "stopped");
  EXPECT_EQ(broken["detail"], "daemon の内部状態が壊れている");
  EXPECT_FALSE(broken.contains("session"));
  engine->running.set_poisoned(false);
}

TEST_F(EngineMethods, DevicesList) {
  // A string given as params is ignored rather than refused.
  const json d = ok("devices.list", "ignored");
  EXPECT_EQ(d["default_input"], "Orvek Mirel");  // even with no such device
  ASSERT_EQ(d["inputs"].size(), 1u);
  EXPECT_EQ(d["inputs"][0]["name"], "Sim Input");
  ASSERT_EQ(d["outputs"].size(), 2u);
  EXPECT_EQ(d["outputs"][0]["name"], "Sim Output");
  EXPECT_EQ(d["outputs"][0]["is_default"], true);
  EXPECT_EQ(d["outputs"][1]["is_default"], false);
}

TEST_F(EngineMethods, RestoreDefaultOutput) {
  struct Case {
    std::optional<json> params;
    int code;            // 0: success
    std::string detail;  // the error's data, when there is one
  };
  // Missing field, unknown extra field, the default-input name, an unknown device (1003), then the
  // array form succeeding. An empty detail means the data is not checked.
  const std::vector<Case> cases = {
      {std::nullopt, -32602, "missing field `device`"},
      {json{{"device", "Second Output"}, {"extra", 1}}, -32602, ""},
      {json{{"device", "Orvek Mirel"}}, -32602, ""},
      {json{{"device", "No Such Device"}}, 1003, ""},
      {json::array({"Second Output"}), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params ? c.params->dump() : "none");
    auto out = call("output.restore_default", c.params);
    if (c.code == 0) {
      ASSERT_TRUE(out) << proto::debug_text(out.error());
      EXPECT_EQ(*out, json({{"default_output", "Second Output"}}));
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, c.code) << proto::debug_text(out.error());
    if (!c.detail.empty()) {
      EXPECT_EQ(out.error().data, json(c.detail));
    }
  }
  // After the loop, "Second Output" is the default output in the device list.
  EXPECT_EQ(ok("devices.list")["outputs"][1]["is_default"], true);
}

TEST_F(EngineMethods, ParamsOfTheLiveGraph) {
  // With no graph loaded there are no parameters.
  EXPECT_EQ(ok("engine.params"), json({{"params", json::array()}}));
  {
    // The lock is scoped so that it is released before engine.params reads the live graph.
    auto live = engine->live->lock();
    auto g = graph::GraphSpec::read(json::parse(R"({"spec_version":"0.1.0","nodes":[{"type":"gain","gain_db":-6}]})"));
    ASSERT_TRUE(g);
    auto r = graph::ResolvedGraph::resolve(*g);
    ASSERT_TRUE(r);
    *live = std::move(r).value();
  }
  const json p = ok("engine.params");
  ASSERT_EQ(p["params"].size(), 1u);
  // The single gain node gives parameter id 0 on node 0.
  EXPECT_EQ(p["params"][0]["id"], 0);
  EXPECT_EQ(p["params"][0]["node"], 0);
  EXPECT_EQ(p["params"][0]["kind"], "gain");
  // A poisoned live graph makes engine.params fail as an internal error with no data.
  engine->live->set_poisoned(true);
  const auto e = fails("engine.params");
  EXPECT_EQ(e.code, -32603);
  EXPECT_FALSE(e.data);
}

TEST_F(EngineMethods, SessionMethodsNeedARunningSession) {
  // Each of these fails with 1002, the same message and no data while no session runs.
  for (const char* m : {"engine.stop", "playback.stop", "engine.session", "engine.reopen_exit", "engine.reset_dropouts"}) {
    const auto e = fails(m);
    EXPECT_EQ(e.code, 1002) << m;
    EXPECT_EQ(e.message, "The audio engine is not running. Start playback first");
    EXPECT_FALSE(e.data);
  }
  EXPECT_EQ(fails("engine.set_param", json{{"id", 0}, {"value", 1.0}}).code, 1002);
  // Params are checked before the session: an object missing id is invalid params even though no
  // session runs.
  const auto missing = fails("engine.set_param", json::object());
  EXPECT_EQ(missing.code, -32602);
  EXPECT_EQ(missing.data, json("missing field `id`"));
  // An unknown member refuses the start, so the state stays idle.
  const auto bad = fails("engine.start", json{{"input", "Sim Input"}, {"no_such_member", 1}});
  EXPECT_EQ(bad.code, -32602);
  EXPECT_EQ(ok("status")["state"], "idle");  // nothing started
}

TEST_F(EngineMethods, StartStatusResetAndStop) {
  const json session = start();
  EXPECT_EQ(session["output_device"], "Sim Output");
  const json s = ok("status");
  EXPECT_EQ(s["state"], "running");
  EXPECT_EQ(s["session"], session);
  EXPECT_EQ(ok("engine.session"), session);
  // A second start while a session runs fails with 1001.
  EXPECT_EQ(fails("engine.start", json{{"input", "Sim Input"}}).code, 1001);

  // Taken under the engine lock; the shared_ptr keeps the counters alive after the lock is
  // released.
  std::shared_ptr<io::Shared> counters;
  {
    auto held = engine->lock();
    ASSERT_TRUE(held);
    counters = (*held)->value().passthrough.shared();
  }
  auto& shared = *counters;
  shared.starved_blocks = 5;
  shared.fifo_overflows = 6;
  shared.overloaded_blocks = 7;
  shared.entry_dropped_frames = 8;
  shared.silent_blocks = 9;
  // Resets only starved, overflow and overload counts. The other two can only grow while audio
  // runs, hence the >= checks.
  EXPECT_EQ(ok("engine.reset_dropouts"), json::object());
  EXPECT_EQ(shared.starved_blocks.load(), 0u);
  EXPECT_EQ(shared.fifo_overflows.load(), 0u);
  EXPECT_EQ(shared.overloaded_blocks.load(), 0u);
  EXPECT_GE(shared.entry_dropped_frames.load(), 8u);  // the others keep counting
  EXPECT_GE(shared.silent_blocks.load(), 9u);

  EXPECT_EQ(fails("engine.set_param", json::array({0, 1.0})).code, 1004);  // the empty graph declares nothing
  EXPECT_EQ(ok("engine.reopen_exit"), json::object());
  EXPECT_EQ(ok("playback.stop"), json::object());
  EXPECT_EQ(ok("status")["state"], "idle");
}

TEST_F(EngineMethods, MeasurementSweeps) {
  // All four measurement methods need a running session.
  for (const char* m : {"measure.stimulus", "measure.play", "measure.stop", "measure.status"})
    EXPECT_EQ(fails(m).code, 1002) << m;
  // The unknown member is rejected with invalid params even though no session runs.
  EXPECT_EQ(fails("measure.play", json{{"through", true}}).code, -32602);
  start();
  const json plan = ok("measure.stimulus");
  EXPECT_EQ(plan["f_end_hz"], 20000.0);
  const json playing = ok("measure.play", json{{"through_graph", false}});
  EXPECT_TRUE(playing.is_object());
  // A second play while one is still playing fails with 1024 and no data.
  const auto busy = fails("measure.play");
  EXPECT_EQ(busy.code, 1024);
  EXPECT_FALSE(busy.data);
  EXPECT_EQ(ok("measure.stop"), json::object());
  EXPECT_TRUE(ok("measure.status").is_object());
}

TEST_F(EngineMethods, ShutdownSetsTheFlag) {
  EXPECT_EQ(ok("daemon.shutdown"), json::object());
  EXPECT_TRUE(shutdown.load());
}

}  // namespace
}  // namespace mirel::daemon::server

namespace mirel::daemon::server {
namespace {

// One output and one silent input, both at 48 kHz only, so killing the output leaves the engine
// nowhere else to go but reopening it.
class RecoveringStatus : public EngineMethods {
 protected:
  std::vector<hal::DeviceSpec> devices() override {
    return {hal::DeviceBuilder("Sim Output").outputs({2}).rates({48000}).rate(48000).buffer(512).default_output(),
            hal::DeviceBuilder("Sim Input").inputs({2}).rates({48000}).rate(48000).buffer(512)};
  }
};

// Kills the output, then polls status and records each distinct recovering detail until kThird
// appears or the state turns stopped.
TEST_F(RecoveringStatus, ShowsTheAttemptAfterAnExitFault) {
  start();
  // Time moves only while this thread waits on the clock, so each attempt
  // stays visible for a while.
  platform::clock::Participant self;
  // Attached as a clock participant, so sleep_for below is what lets virtual time advance.
  self.attach();
  sim::kill(sim::find("Sim Output"));
  const std::string kThird = "出口がエラーを報告。開き直し中（3 回目）";
  std::vector<std::string> seen;
  // 20000 polls bound the loop in case recovery never reaches kThird.
  for (int i = 0; i < 20000; ++i) {
    const json s = ok("status");
    // Only changes of detail are recorded, so each attempt appears once.
    if (s["state"] == "recovering" && (seen.empty() || seen.back() != s["detail"])) seen.push_back(s["detail"]);
    if (s["state"] == "stopped" || (!seen.empty() && seen.back() == kThird)) break;
    platform::clock::sleep_for(std::chrono::milliseconds(2));
  }
  // Attempts 0 and 1 follow each other at once; the later ones wait their back-off.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kThird);
  // The second attempt was also visible along the way.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "出口がエラーを報告。開き直し中（2 回目）"), seen.end());
}

}  // namespace
}  // namespace mirel::daemon::server
