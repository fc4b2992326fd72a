// The method router through `server::dispatch`: exact matching, the LAN
// allow-list, the hand-over of "params", the telemetry subscription and the
// parts of the status reply that need no engine.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "avf/avf.hpp"
#include "daemon/proto/rpc.hpp"
#include "daemon/server/lan_methods.hpp"
#include "daemon/server/methods.hpp"
#include "daemon/server/router.hpp"
#include "daemon/server/status.hpp"
#include "io/passthrough.hpp"

namespace mirel::daemon::server {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Bundles one connection's state, a shutdown flag and an engine pointer that stays empty, so every
// test here reaches only replies that need no engine.
struct Routed {
  ConnectionState connection;
  ShutdownFlag shutdown{false};
  std::shared_ptr<engine::Engine> engine;

  // Only method and params are set on the request; omitting params sends an absent value, which is
  // a different input from a JSON null.
  MethodResult call(std::string method, std::optional<json> params = std::nullopt) {
    proto::Request r;
    r.method = std::move(method);
    r.params = std::move(params);
    return dispatch(r, engine, connection, shutdown);
  }
};

// Case changes, stray spaces, the empty name and dotted extensions all miss, so lookup does no
// case folding, trimming or prefix matching; each miss still echoes the requested name in the
// error data.
TEST(Router, NamesMatchExactly) {
  Routed r;
  for (const char* name : {"Status", "status ", " status", "STATUS", "", "daemon", "telemetry.subscribe.x"}) {
    SCOPED_TRACE(name);
    auto out = r.call(name);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, -32601);
    EXPECT_EQ(out.error().message, "Method not found");
    EXPECT_EQ(out.error().data, json(std::string(name) + "（一覧は proto モジュールの表）"));
  }
  EXPECT_NE(find_method("status"), nullptr);
}

TEST(Router, EveryListedNameIsRouted) {
  // The LAN allow-list and the state-changing methods name only routed methods.
  for (auto name : remote::kAllowedMethods) EXPECT_NE(find_method(name), nullptr) << name;
  // Each name here is either misspelled or a routed method kept off the LAN list, so allowed() has
  // to refuse both kinds.
  for (const char* name : {"Status", "status ", "engine.start", "daemon.shutdown", "output.restore_default"})
    EXPECT_FALSE(remote::allowed(name)) << name;
  const std::vector<std::string_view> changing = {
      "graph.ab",      "graph.save",     "graph.load",   "graph.rename", "graph.select",
      "graph.forget_saved", "playback.set", "playback.start", "playback.stop", "playback.mute",
      "update.check",  "update.install", "mirel.set_name", "workspace.rescan"};
  // Counting the flags across the whole table means a newly flagged method missing from `changing`
  // fails the size check, which the membership loop alone would not catch.
  std::size_t n = 0;
  for (const auto& e : method_table()) n += e.changes_state ? 1 : 0;
  EXPECT_EQ(n, changing.size());
  for (auto name : changing) EXPECT_TRUE(changes_state(name)) << name;
  EXPECT_FALSE(changes_state("engine.stop"));  // same code as "playback.stop", but not a change
  // Both names share one function, so the change flag belongs to the table entry and not to the
  // code it runs.
  EXPECT_EQ(find_method("engine.stop")->fn, find_method("playback.stop")->fn);
}

TEST(Router, MethodsWithoutParamsIgnoreWhateverIsSent) {
  Routed r;
  // The four inputs are absent, an array, a string and an object; status and daemon.errors must
  // succeed on each of them.
  for (const auto& params : {std::optional<json>(), std::optional<json>(json::array({1, 2})),
                             std::optional<json>(json("x")), std::optional<json>(json::object({{"a", 1}}))}) {
    auto status = r.call("status", params);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["name"], "orvek-mirel-daemon");
    auto errors = r.call("daemon.errors", params);
    ASSERT_TRUE(errors);
    EXPECT_EQ((*errors)["protocol"], 1);
  }
}

// The reply is an empty object and the flag is set; nothing else about shutting down happens
// inside dispatch.
TEST(Router, ShutdownOnlySetsTheFlag) {
  Routed r;
  auto out = r.call("daemon.shutdown", json::array({"anything"}));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, json::object());
  EXPECT_TRUE(r.shutdown.load());
}

struct SubscribeCase {
  const char* params;  // JSON text
  const char* reply;   // the whole result, or the error's data when `code` is set
  int code = 0;
};

// Traced from the cases: hz defaults to 20, is capped at 60 (1000 gives 60), and rates below 1 are
// kept (0.5). soundstage_3d is another name for soundstage, so giving both is a duplicate;
// soundstage_slots has no effect without soundstage. Null behaves like {}, and an array is
// positional, so [30, true] sets hz 30 and spectrum on. hz is read as single precision, so 1e39
// overflows to inf and is refused as not finite.
TEST(Router, TelemetrySubscribe) {
  const std::vector<SubscribeCase> cases = {
      {"{}", R"({"bands":256,"hz":20.0,"soundstage":false,"soundstage_slots":false,"spectrum":false})"},
      {"null", R"({"bands":256,"hz":20.0,"soundstage":false,"soundstage_slots":false,"spectrum":false})"},
      {R"({"hz":1000})", R"({"bands":256,"hz":60.0,"soundstage":false,"soundstage_slots":false,"spectrum":false})"},
      {R"({"hz":0.5,"spectrum":true})",
       R"({"bands":256,"hz":0.5,"soundstage":false,"soundstage_slots":false,"spectrum":true})"},
      {R"({"soundstage_3d":true})",
       R"({"bands":256,"hz":20.0,"soundstage":true,"soundstage_slots":false,"spectrum":false})"},
      {R"({"soundstage":true,"soundstage_slots":true})",
       R"({"bands":256,"hz":20.0,"soundstage":true,"soundstage_slots":true,"spectrum":false})"},
      {R"({"soundstage_slots":true})",
       R"({"bands":256,"hz":20.0,"soundstage":false,"soundstage_slots":false,"spectrum":false})"},
      {R"([30, true])", R"({"bands":256,"hz":30.0,"soundstage":false,"soundstage_slots":false,"spectrum":true})"},
      {R"({"hz":0})", "hz は正の有限値: 0", -32602},
      {R"({"hz":-5})", "hz は正の有限値: -5", -32602},
      {R"({"hz":-0.25})", "hz は正の有限値: -0.25", -32602},
      {R"({"hz":"fast"})", "invalid type: string \"fast\", expected f32", -32602},
      // Beyond single precision a rate is infinite, not a reader's range fault.
      {R"({"hz":1e39})", "hz は正の有限値: inf", -32602},
      {R"({"hz":-1e39})", "hz は正の有限値: -inf", -32602},
      {R"([1e300])", "hz は正の有限値: inf", -32602},
      // Just above the largest float but rounding to it: a finite rate.
      {R"({"hz":3.4028235e38})",
       R"({"bands":256,"hz":60.0,"soundstage":false,"soundstage_slots":false,"spectrum":false})"},
      {R"({"hz":3.4028236e38})", "hz は正の有限値: inf", -32602},
      {R"({"soundstage":true,"soundstage_3d":true})", "duplicate field `soundstage`", -32602},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    // A fresh connection for each case lets a refusal be checked to leave no subscription behind.
    Routed r;
    // Taking the time before dispatch brackets next_due, proving a new subscription is due at once
    // rather than one interval later.
    const auto before = ConnectionState::Clock::now();
    auto out = r.call("telemetry.subscribe", json::parse(c.params));
    if (c.code) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().code, c.code);
      EXPECT_EQ(out.error().data, json(c.reply));
      EXPECT_FALSE(r.connection.interval);  // nothing changed
      continue;
    }
    ASSERT_TRUE(out) << proto::debug_text(out.error());
    EXPECT_EQ(out->dump(), c.reply);
    ASSERT_TRUE(r.connection.interval);
    EXPECT_GE(r.connection.next_due, before);
    EXPECT_LE(r.connection.next_due, ConnectionState::Clock::now());
    // The connection must hold exactly the values the reply reports, so the reply shows what was
    // applied after capping and aliasing, not what was sent.
    EXPECT_EQ(r.connection.spectrum, (*out)["spectrum"]);
    EXPECT_EQ(r.connection.soundstage, (*out)["soundstage"]);
    EXPECT_EQ(r.connection.soundstage_slots, (*out)["soundstage_slots"]);
  }
}

// The default 20 Hz gives 50 ms. A second subscribe replaces the whole subscription, so spectrum
// falls back to false because it was not repeated, while seq carries over.
TEST(Router, SubscriptionIsReplacedAndEnded) {
  Routed r;
  ASSERT_TRUE(r.call("telemetry.subscribe", json::object({{"spectrum", true}})));
  EXPECT_EQ(*r.connection.interval, 50ms);
  r.connection.seq = 7;
  ASSERT_TRUE(r.call("telemetry.subscribe", json::object({{"hz", 60}})));
  EXPECT_EQ(*r.connection.interval, std::chrono::nanoseconds(16'666'667));  // 1 / 60 in single precision
  EXPECT_FALSE(r.connection.spectrum);
  EXPECT_EQ(r.connection.seq, 7u);  // the sequence keeps counting
  // Unsubscribe ignores its params, replies with an empty object and clears the interval, which
  // ends the pushes.
  auto out = r.call("telemetry.unsubscribe", json("ignored"));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, json::object());
  EXPECT_FALSE(r.connection.interval);
}

TEST(Router, TinyRatesGetTheLongestInterval) {
  Routed r;
  // 1e-30 Hz would mean an interval far beyond what the clock can hold, so the interval saturates
  // at duration::max() instead of overflowing, while the reply still shows the rate as a float.
  auto out = r.call("telemetry.subscribe", json::object({{"hz", 1e-30}}));
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["hz"], static_cast<double>(1e-30f));  // shown as given
  EXPECT_EQ(*r.connection.interval, ConnectionState::Clock::duration::max());
  EXPECT_EQ(frame_interval(std::numeric_limits<float>::denorm_min()), ConnectionState::Clock::duration::max());
  EXPECT_EQ(frame_interval(20.0f), 50ms);
}

// uptime_ms clamps a negative duration to 0 and truncates rather than rounds, so 1999999 ns gives
// 1 ms and 12 s 345 ms gives 12345.
TEST(Status, RecoveringDetailAndUptime) {
  EXPECT_EQ(recovering_detail(io::fault_reason_text(io::FaultReason::ExitFault), 3),
            "出口がエラーを報告。開き直し中（3 回目）");
  EXPECT_EQ(uptime_ms(std::chrono::nanoseconds(-5)), 0u);
  EXPECT_EQ(uptime_ms(1999999ns), 1u);
  EXPECT_EQ(uptime_ms(12s + 345ms), 12345u);
}

TEST(Status, FixedMembersAndAbsentOptionals) {
  // A default view gives state idle, revision 0 and uptime 0; optional members are left out of the
  // JSON entirely instead of being written as null.
  StatusView v;
  const json s = status_json(v);
  EXPECT_EQ(s, json::parse(R"({"graph_spec_version":"0.1.0","internal_rates":[705600,768000],
      "microphone":"unknown","muted":false,"name":"orvek-mirel-daemon","protocol":1,
      "resample_spec_version":"0.1.0","revision":0,"state":"idle","telemetry_version":1,
      "uptime_ms":0,"version":"0.1.62"})"));
}

// Values 0 to 3 map to the four authorization states; any other value, 4 and -1 included, and a
// missing hook all give "unknown".
TEST(Status, MicrophoneAuthorization) {
  EXPECT_EQ(microphone_status(), "unknown");  // no capture class on this system
  const std::vector<std::pair<long, std::string_view>> cases = {
      {0, "undetermined"}, {1, "restricted"}, {2, "denied"}, {3, "granted"}, {4, "unknown"}, {-1, "unknown"}};
  std::string asked;
  for (const auto& [value, text] : cases) {
    // The init-capture copies the structured binding into the lambda, since a structured binding
    // cannot be captured directly before C++20.
    platform::avf::testing::set_capture_device_class([&, v = value](std::string_view type) {
      asked = type;
      return v;
    });
    EXPECT_EQ(microphone_status(), text) << value;
    EXPECT_EQ(asked, "soun");
  }
  // Clearing the hook stops its lambda, which refers to `asked` on this stack, from being called
  // after the test ends.
  platform::avf::testing::set_capture_device_class(nullptr);
  EXPECT_EQ(microphone_status(), "unknown");
}

}  // namespace
}  // namespace mirel::daemon::server
