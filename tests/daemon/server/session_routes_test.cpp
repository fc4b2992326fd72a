// The methods that act on a running session, through the router: loading
// and switching slots (first the refusals that come before the engine is
// asked), the slots overview, and applying a resample design.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "../engine/engine_support.hpp"
#include "daemon/server/lan_work.hpp"
#include "daemon/server/router.hpp"

namespace mirel::daemon::server {
namespace {

using engine::testing::kGainGraph;

Json parse(const std::string& text) { return policy::Document::parse(text).value().take(); }
std::string compact(const Json& v) { return policy::write_compact(v).value(); }

const std::string kBell = R"({"spec_version": "0.1.0", "nodes": [{"type": "biquad", "shape": "bell",)"
                          R"( "cutoff_hz": 440, "q": 1, "gain_db": 3}]})";

class SessionRoutes : public engine::testing::EngineOnHal {
 protected:
  MethodResult call(const std::string& method, const std::string& params, bool remote = false) {
    proto::Request r;
    r.method = method;
    if (!params.empty()) r.params = parse(params);
    connection_.remote = remote;
    return dispatch(r, shared_, connection_, shutdown_);
  }
  void expect_error(const MethodResult& r, std::int32_t code, const std::string& data = "") {
    ASSERT_FALSE(r.ok()) << compact(r.value());
    EXPECT_EQ(r.error().code, code);
    if (!data.empty()) {
      ASSERT_TRUE(r.error().data.has_value());
      EXPECT_EQ(*r.error().data, data);
    }
  }
  std::uint32_t save(const std::string& name, const std::string& doc, bool remote = false) {
    return engine.store.save_graph(std::nullopt, name, parse(doc), remote)->id;
  }
  MethodResult load_sources(std::uint32_t id, bool remote) {
    return call("graph.load", R"({"sources": [{"graph": )" + std::to_string(id) + "}]}", remote);
  }
  // A session playing a LAN peer's saved graph in slot "a"; its id.
  std::uint32_t playing_a_lan_graph() {
    EXPECT_TRUE(start(params(kGainGraph)).ok());
    const std::uint32_t phone = save("Phone", kBell, true);
    EXPECT_TRUE(load_sources(phone, false).ok());
    cycles(4);
    return phone;
  }
  // A graph of `n` soundstage extenders, about 2.2 MiB each once built.
  static std::string soundstage_graph(int n) {
    std::string stage;
    for (int i = 0; i < n; ++i) stage += std::string(i ? "," : "") + R"({"type": "soundstage_extender"})";
    return R"({"spec_version": "0.1.0", "nodes": [)" + stage + "]}";
  }

  // The fixture owns the engine; the router takes it shared, without owning it.
  std::shared_ptr<engine::Engine> shared_{std::shared_ptr<engine::Engine>(), &engine};
  ConnectionState connection_;
  ShutdownFlag shutdown_{false};
};

TEST_F(SessionRoutes, LoadRefusalsBeforeTheEngineIsAsked) {
  const std::uint32_t bell = save("Bell", kBell);
  const std::string either = "graph か sources のどちらか1つを送る";
  struct Case {
    std::string params;
    bool remote;
    std::int32_t code;
    std::string data;
  };
  const Case cases[] = {
      {"", false, -32602, either},
      {"{}", false, -32602, either},
      {R"({"graph": )" + kBell + R"(, "sources": []})", false, -32602, either},
      {R"({"source": {"graph": 1}})", false, -32602, either},
      {R"({"sources": [{"graph": 1}], "source": {"graph": 1}})", false, -32602,
       "sources と source は一緒に送れない（1本なら sources に1つ）"},
      // The slot name is read before the graph members are combined.
      {R"({"slot": "BYPASS"})", false, -32602, "slot は a / b / bypass のいずれか: BYPASS"},
      {R"({"graph": {"nodes": 1}})", false, -32602, ""},
      {R"({"sources": [{"graph": 9}]})", false, 1016, "graph_id 9 は登録されていない"},
      {R"({"graph": )" + kBell + R"(, "source": {"graph": 9}})", false, 1016, "graph_id 9 は登録されていない"},
      // The saved document lacks nothing but the sent one lacks "gain_db".
      {R"({"graph": {"spec_version": "0.1.0", "nodes": [{"type": "biquad", "shape": "bell", "cutoff_hz": 440,)"
       R"( "q": 1}]}, "source": {"graph": 1}})",
       false, -32602,
       "source が指すものと graph の中身が違う（source: {\"graph\":1}）。台帳のものを載せるなら graph.list が返した "
       "graph をそのまま送る。別物を載せるなら source を省く"},
      // Written with 440.0, the same graph: the check passes and the engine answers.
      {R"({"graph": {"spec_version": "0.1.0", "nodes": [{"type": "biquad", "shape": "bell", "cutoff_hz": 440.0,)"
       R"( "q": 1, "gain_db": 3}]}, "source": {"graph": 1}})",
       false, 1002, ""},
      {R"({"sources": [{"graph": 1}, {"graph": 1}]})", true, 1023,
       "LAN からの graph.load は保存したグラフ1本（source）だけ"},
      // A LAN peer's list is refused before anything of it is looked up.
      {R"({"sources": [{"graph": 9}, {"graph": 1}]})", true, 1023,
       "LAN からの graph.load は保存したグラフ1本（source）だけ"},
      {R"({"graph": )" + kBell + "}", true, 1023, "LAN からの graph.load は保存したグラフ1本（source）だけ"},
      {R"({"select": false, "slot": "b", "sources": [{"graph": 1}]})", false, 1002, ""},
  };
  ASSERT_EQ(bell, 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params + (c.remote ? " (LAN)" : ""));
    expect_error(call("graph.load", c.params, c.remote), c.code, c.data);
  }
  EXPECT_EQ(engine.slots.lock()->entry(engine::Slot::a).generation, 0u);  // nothing was loaded
}

TEST_F(SessionRoutes, LoadSelectAndTheOverviewOnARunningSession) {
  ASSERT_TRUE(start(params(kGainGraph)).ok());
  const std::uint32_t bell = save("Bell", kBell);

  const Json loaded = call("graph.load", R"({"graph": )" + kBell + R"(, "source": {"graph": 1}, "fade_ms": 7})").value();
  EXPECT_EQ(loaded["slot"], "a");
  EXPECT_EQ(loaded["selected"], true);
  EXPECT_EQ(compact(loaded["fade_ms"]), "7.0");
  EXPECT_TRUE(loaded["simulate"].is_null());  // a linear graph has no simulation
  EXPECT_EQ(compact(loaded["armed"]), R"({"limiter":false,"simulated":false,"soft_start_ms":0.0})");
  ASSERT_EQ(loaded["graph"].size(), 1u);
  EXPECT_EQ(loaded["graph"][0]["kind"], "biquad");
  for (const char* k : {"match_clamped", "match_gain_db", "reused"}) EXPECT_TRUE(loaded.contains(k)) << k;
  cycles(4);  // the exit callback takes the swap in

  const Json prepared =
      call("graph.load", R"({"slot": "B", "select": false, "sources": [{"graph": 1}, {"graph": 1}]})").value();
  EXPECT_EQ(prepared["slot"], "b");
  EXPECT_EQ(prepared["selected"], false);
  EXPECT_EQ(prepared["graph"].size(), 2u);

  EXPECT_EQ(compact(call("graph.ab", R"({"match": true})").value()), R"({"match":true})");
  Json slots = call("graph.slots", "").value();
  EXPECT_EQ(slots["live"], "a");
  EXPECT_EQ(slots["match"], true);
  ASSERT_EQ(slots["slots"].size(), 3u);
  EXPECT_EQ(slots["slots"][0]["source"], parse(R"({"graph": 1})"));
  EXPECT_EQ(slots["slots"][1]["source"], nullptr);  // two sources name no single graph
  EXPECT_EQ(slots["slots"][1]["sources"], parse(R"([{"graph": 1}, {"graph": 1}])"));
  EXPECT_EQ(slots["slots"][1]["prepared"], true);
  EXPECT_EQ(slots["slots"][2]["slot"], "bypass");

  const MethodResult picked = call("graph.select", R"({"slot": "B", "fade_ms": 5})");
  ASSERT_TRUE(picked.ok()) << proto::debug_text(picked.error());
  const Json& selected = picked.value();
  EXPECT_EQ(selected["slot"], "b");
  EXPECT_EQ(selected["graph"].size(), 2u);
  EXPECT_FALSE(selected.contains("simulate"));
  expect_error(call("graph.select", R"({"slot": "BYPASS"})"), -32602, "slot は a / b / bypass のいずれか: BYPASS");
  cycles(4);

  EXPECT_EQ(compact(call("graph.ab", "[false]").value()), R"({"match":false})");
  slots = call("graph.slots", "").value();
  EXPECT_EQ(slots["live"], "b");
  EXPECT_EQ(slots["match"], false);

  // A LAN client's saved graph replaces the remote-origin graph wherever it is used.
  const std::uint32_t phone = save("Phone", kBell, true);
  ASSERT_TRUE(call("graph.load", R"({"sources": [{"graph": )" + std::to_string(phone) + "}]}").ok());
  cycles(4);
  const std::uint32_t phone2 = save("Phone 2", kBell, true);
  const Json replaced =
      call("graph.load", R"({"graph": )" + kBell + R"(, "slot": "b", "source": {"graph": )" + std::to_string(phone2) +
                             "}}",
           true)
          .value();
  EXPECT_EQ(compact(replaced), R"({"live":"a","replaced":["a"]})");
  EXPECT_EQ(bell, 1u);
}

// A LAN peer's reload is held to what reloading the slots that take its
// graph would cost at the session's rate; a refusal leaves the slots as they
// were.
TEST_F(SessionRoutes, LanReloadsAreHeldToWhatTheyWouldCost) {
  const std::uint32_t phone = playing_a_lan_graph();
  // About 90 MiB once built for two channels.
  const std::uint32_t heavy = save("Heavy", soundstage_graph(40), true);
  const MethodResult refused = load_sources(heavy, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 1023);
  EXPECT_EQ(refused.error().data->get<std::string>().rfind("LAN から読み込みできるグラフは見積もりでメモリ 64 MiB", 0), 0u);
  Json slots = call("graph.slots", "").value();
  EXPECT_EQ(slots["slots"][0]["sources"], parse(R"([{"graph": )" + std::to_string(phone) + "}]"));

  // A chain of it is refused alike.
  expect_error(call("playback.set", R"({"chain": [{"graph": )" + std::to_string(heavy) + "}]}", true), 1023);
  const std::uint32_t light = save("Light", kBell, true);
  const MethodResult replaced = load_sources(light, true);
  ASSERT_TRUE(replaced.ok()) << proto::debug_text(replaced.error());
  EXPECT_EQ(compact(replaced.value()), R"({"live":"a","replaced":["a"]})");
}

// A LAN reload that waits behind the host's chain change is judged again
// with the chain the host set, and holds no LAN share while it waits.
TEST_F(SessionRoutes, ALanReloadIsJudgedAgainAfterTheHostsChainChange) {
  const std::uint32_t phone = playing_a_lan_graph();
  const std::uint32_t heavy = save("Heavy", soundstage_graph(16));
  const std::uint32_t light = save("Light", kBell, true);

  engine::testing::PauseGate paused(engine, engine::Engine::Pause::simulating);
  // The host's chain holds the LAN's graph after twice the heavy one.
  engine::playback::SetParams heavy_chain;
  heavy_chain.chain = std::vector<graph::SourceRef>{{heavy}, {heavy}, {phone}};
  auto host = std::async(std::launch::async, [&] { return engine.set_playback(heavy_chain); });
  ASSERT_TRUE(paused.reached());
  auto lan = std::async(std::launch::async, [&] { return load_sources(light, true); });
  while (engine.playback_order.lans_waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(lan_gate().enter().has_value()) << "other LAN work waits for the host's change";
  paused.open();
  ASSERT_TRUE(host.get().ok());
  const MethodResult refused = lan.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 1023);
  EXPECT_EQ(refused.error().data->get<std::string>().rfind("LAN から読み込みできるグラフは見積もりでメモリ 64 MiB", 0),
            0u)
      << *refused.error().data;
  const Json slots = call("graph.slots", "").value();
  EXPECT_EQ(slots["slots"][0]["sources"],
            parse(R"([{"graph": )" + std::to_string(heavy) + R"(}, {"graph": )" + std::to_string(heavy) +
                  R"(}, {"graph": )" + std::to_string(phone) + "}]"));
}

TEST_F(SessionRoutes, ResampleApplyNeedsASessionAndTakesTheDefaultDesign) {
  expect_error(call("resample.apply", ""), 1002);
  ASSERT_TRUE(start(params(kGainGraph)).ok());
  const MethodResult applied = call("resample.apply", "");
  ASSERT_TRUE(applied.ok()) << proto::debug_text(applied.error());
  EXPECT_EQ(applied.value(), Json::object());
  cycles(4);
  // A name is looked up first: without a workspace no saved design exists.
  expect_error(call("resample.apply", R"({"resample": "steep", "fade_ms": 5})"), 1019, "steep");
}

}  // namespace
}  // namespace mirel::daemon::server
