/*
 * Tests turning a read GraphSpec into a ResolvedGraph, and composing stored graphs into one chain.
 * Resolution checks the version first, then each node in document order. It returns the first
 * fault as an invalid_params error carrying either a detail string or a rejection code with text.
 * A resolved graph holds biquad and DC-blocker coefficients for both design rates, live parameter
 * descriptors whose ids derive from node index, summaries, and flags for nonlinearity and aux-bus
 * use. The Compose fixture saves graphs in a Store and checks that compose appends their nodes in
 * the order of the given ids and reports unknown, unreadable, unresolvable or aux-conflicting
 * graphs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/graph/resolve.hpp"
#include "rt/param.hpp"

namespace mirel::daemon::graph {
namespace {

using proto::ErrorCode;
using proto::RpcError;

// Builds a document from raw node text. A read failure is recorded as a test failure, and an empty
// GraphSpec is returned so the caller still has a value to resolve.
GraphSpec doc(const std::string& nodes, const std::string& version = "0.1.0") {
  auto r = GraphSpec::read(Json::parse(R"({"spec_version":")" + version + R"(","nodes":)" + nodes + "}"));
  EXPECT_TRUE(r.ok()) << nodes;
  return r.ok() ? std::move(r).value() : GraphSpec{};
}

// Expected error shapes, both under invalid_params: detail carries one text reason, while reject
// carries a machine code plus English text.
RpcError detail(const std::string& d) { return RpcError(ErrorCode::invalid_params).with_detail(d); }
RpcError reject(const std::string& code, const std::string& d) {
  return RpcError(ErrorCode::invalid_params).with_reject(code, d);
}

// What resolving a one-node graph answers: "" when it resolves, else the
// error's data written as JSON (a detail string or a rejection object).
std::string outcome(const GraphSpec& g) {
  // Returns "" only when resolution succeeds; otherwise the code must be -32602, the JSON-RPC
  // invalid-params code, and data must be present.
  auto r = ResolvedGraph::resolve(g);
  if (r) return "";
  EXPECT_EQ(r.error().code, -32602);
  EXPECT_TRUE(r.error().data.has_value());
  const Json& d = *r.error().data;
  // A detail string is returned as its text and a rejection object as its dump, so both kinds fit
  // one string column in the tables.
  return d.is_string() ? d.get<std::string>() : d.dump();
}

TEST(Resolve, VersionIsCheckedFirst) {
  auto empty = ResolvedGraph::resolve(doc("[]"));
  // An empty node list resolves to an empty graph.
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // 0.0.7 resolves, matching readable_by in the read test.
  EXPECT_TRUE(ResolvedGraph::resolve(doc("[]", "0.0.7")).ok());

  // The version wins over a bad node.
  auto r = ResolvedGraph::resolve(doc(R"([{"type":"gain","gain_db":99}])", "1.0.0"));
  // The gain of 99 is out of range, yet the 1.0.0 version error is what comes back.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), detail("spec_version 1.0.0 は未対応（この daemon は 0.1.0）"));
  EXPECT_EQ(outcome(doc("[]", "0.1.1")), "spec_version 0.1.1 は未対応（この daemon は 0.1.0）");
}

// Every range row: each bound, just past it, and the text it answers with.
TEST(Resolve, RangeRowsAndTheirDetails) {
  struct Case {
    const char* node;
    const char* expected;  // "" resolves
  };
  // Rows with -0.0 show that negative zero passes a lower bound of 0. Rows breaking two members
  // show which is checked first: h2_pct before h3_pct, and depth before band_low_hz. The offending
  // value is echoed in shortest_decimal form.
  const Case cases[] = {
      {R"({"type":"gain","gain_db":24})", ""},
      {R"({"type":"gain","gain_db":-60})", ""},
      {R"({"type":"gain","gain_db":24.0001})", "gain_db が範囲外（-60 〜 24 dB）: 24.0001"},
      {R"({"type":"gain","gain_db":-60.5})", "gain_db が範囲外（-60 〜 24 dB）: -60.5"},
      {R"({"type":"waveshaper","shape":"tanh","drive_db":-12})", ""},
      {R"({"type":"waveshaper","shape":"asymmetric","drive_db":48.5})", "drive_db が範囲外（-12 〜 48 dB）: 48.5"},
      {R"({"type":"hysteresis","drive_db":-1,"width":0.5})",
       "drive_db が範囲外（0 〜 48 dB。負のドライブは基準レベルでループを回りきらず DC が残る）: -1"},
      {R"({"type":"hysteresis","drive_db":-0.0,"width":-0.0})", ""},
      {R"({"type":"hysteresis","drive_db":3,"width":1.5})", "width が範囲外（0 〜 1）: 1.5"},
      {R"({"type":"dc_blocker","cutoff_hz":0.05})", ""},
      {R"({"type":"dc_blocker","cutoff_hz":100})", ""},
      {R"({"type":"dc_blocker","cutoff_hz":150})",
       "cutoff_hz が範囲外（0.05 〜 100 Hz）: 150。低域を削るフィルタは biquad の high_pass で書く"},
      {R"({"type":"dc_blocker","cutoff_hz":0.049})",
       "cutoff_hz が範囲外（0.05 〜 100 Hz）: 0.049。低域を削るフィルタは biquad の high_pass で書く"},
      {R"({"type":"one_pole_smoother","time_ms":5000})", ""},
      {R"({"type":"one_pole_smoother","time_ms":0.009})", "time_ms が範囲外（0.01 〜 5000 ms）: 0.009"},
      {R"({"type":"envelope_follower","detector":"rms","attack_ms":0.01,"release_ms":6000})",
       "release_ms が範囲外（0.01 〜 5000 ms）: 6000"},
      {R"({"type":"envelope_follower","detector":"peak","attack_ms":0,"release_ms":6000})",
       "attack_ms が範囲外（0.01 〜 5000 ms）: 0"},
      {R"({"type":"signal_gain","depth_db":-0.0})", ""},
      {R"({"type":"signal_gain","depth_db":25})", "depth_db が範囲外（0 〜 24 dB）: 25"},
      {R"({"type":"harmonic_shaper","h3_pct":25})", "h3_pct が範囲外（0.0 〜 20 %）: 25"},
      {R"({"type":"harmonic_shaper","h2_pct":30,"h3_pct":25})", "h2_pct が範囲外（0.0 〜 20 %）: 30"},
      {R"({"type":"harmonic_shaper","h5_pct":20})", ""},
      {R"({"type":"elliptical_eq"})", ""},
      {R"({"type":"elliptical_eq","mono_cutoff_hz":19})", "mono_cutoff_hz が範囲外（20 〜 2000 Hz）: 19"},
      {R"({"type":"elliptical_eq","mono_q":0.04})", "mono_q が範囲外（0.05 〜 40）: 0.04"},
      {R"({"type":"elliptical_eq","high_side_gain_db":-25})", "high_side_gain_db が範囲外（±24 dB）: -25"},
      {R"({"type":"elliptical_eq","high_side_freq_hz":20001})",
       "high_side_freq_hz が範囲外（1000 〜 20000 Hz）: 20001"},
      {R"({"type":"elliptical_eq","high_side_q":41})", "high_side_q が範囲外（0.05 〜 40）: 41"},
      {R"({"type":"elliptical_eq","width":2.1})", "width が範囲外（0 〜 2）: 2.1"},
      {R"({"type":"allpass_decorrelator","depth":1.01})", "depth が範囲外（0 〜 1）: 1.01"},
      {R"({"type":"allpass_decorrelator","depth":1,"low_cutoff_hz":5001})",
       "low_cutoff_hz が範囲外（20 〜 5000 Hz）: 5001"},
      {R"({"type":"crosstalk_canceller","depth":0.5,"speaker_angle_deg":90})", ""},
      {R"({"type":"crosstalk_canceller","depth":0.5,"speaker_angle_deg":75})", ""},
      {R"({"type":"crosstalk_canceller","depth":0.5,"speaker_angle_deg":9})",
       "speaker_angle_deg が範囲外（10 〜 90 度）: 9"},
      {R"({"type":"crosstalk_canceller","depth":0.5,"band_low_hz":20})", "band_low_hz が範囲外（50 〜 2000 Hz）: 20"},
      {R"({"type":"crosstalk_canceller","depth":2,"band_low_hz":20})", "depth が範囲外（0 〜 1）: 2"},
      {R"({"type":"directional_eq","height_gain_db":12.5})", "height_gain_db が範囲外（0 〜 12 dB）: 12.5"},
      {R"({"type":"directional_eq","height_freq_hz":3999})", "height_freq_hz が範囲外（4000 〜 14000 Hz）: 3999"},
      {R"({"type":"directional_eq","height_q":0.4})", "height_q が範囲外（0.5 〜 5）: 0.4"},
      {R"({"type":"directional_eq","depth_cut_db":0.5})", "depth_cut_db が範囲外（-6 〜 0 dB）: 0.5"},
      {R"({"type":"early_reflector","reflections_mix_db":-12})", ""},
      {R"({"type":"early_reflector","reflections_mix_db":-11.9})",
       "reflections_mix_db が範囲外（-36 〜 -12 dB）: -11.9"},
      {R"({"type":"early_reflector","damping_hz":16001})", "damping_hz が範囲外（1000 〜 16000 Hz）: 16001"},
      {R"({"type":"early_reflector","room_scale":2.5})", "room_scale が範囲外（0.5 〜 2）: 2.5"},
      {R"({"type":"soundstage_extender","speaker_angle_deg":75})", "speaker_angle_deg が範囲外（10 〜 60）: 75"},
      {R"({"type":"soundstage_extender","amount":1.5})", "amount が範囲外（0 〜 1）: 1.5"},
      {R"({"type":"soundstage_extender","outside_deg":61})", "outside_deg が範囲外（0 〜 60）: 61"},
      {R"({"type":"soundstage_extender","push_from":0.95})", "push_from が範囲外（0.1 〜 0.9）: 0.95"},
      {R"({"type":"soundstage_extender","xtc_beta":0.001})", "xtc_beta が範囲外（0.01 〜 1）: 0.001"},
  };
  // Each node is resolved alone, so every row exercises exactly one range check.
  for (const auto& c : cases) EXPECT_EQ(outcome(doc(std::string("[") + c.node + "]")), c.expected) << c.node;
}

// NaN and both infinities fail every range row and print as NaN, inf or -inf. A NaN biquad cutoff
// instead reaches the biquad checker and comes back as a cutoff rejection.
TEST(Resolve, NonFiniteValuesAreAlwaysOutOfRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Built directly rather than from JSON, because JSON text cannot carry NaN or infinity.
  GraphSpec g{SpecVersion::current(), {NodeSpec{NodeSpec::Gain{nan}}}};
  EXPECT_EQ(outcome(g), "gain_db が範囲外（-60 〜 24 dB）: NaN");
  g.nodes = {NodeSpec{NodeSpec::CrosstalkCanceller{0.5, 30, -inf}}};
  EXPECT_EQ(outcome(g), "band_low_hz が範囲外（50 〜 2000 Hz）: -inf");
  g.nodes = {NodeSpec{NodeSpec::SoundstageExtender{inf, 45, 0.5, 30, 0.05}}};
  EXPECT_EQ(outcome(g), "amount が範囲外（0 〜 1）: inf");
  g.nodes = {NodeSpec{NodeSpec::Biquad{dsp::BiquadShape::LowPass, nan, 0.7, std::nullopt}}};
  auto r = ResolvedGraph::resolve(g);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), reject("biquad.cutoff_out_of_range",
                              "The cutoff is at or below 0 Hz, or at or above Nyquist (705600 Hz)"));
}

// Gain presence is decided at resolution and answered with a detail, even though reading accepted
// a low_pass with gain_db. The numeric checks that follow answer with coded rejections.
TEST(Resolve, BiquadGainPresenceAndChecks) {
  struct Case {
    const char* node;
    RpcError expected;
  };
  // A Q of 10 with a gain of 24 passes the gain range row but fails the peak-gain check; the shelf
  // at 10 kHz fails only the ultrasonic boost check.
  const Case cases[] = {
      {R"({"type":"biquad","shape":"low_pass","cutoff_hz":1000,"q":0.7071,"gain_db":3})",
       detail("low_pass は gain_db を使わない（書かないこと）")},
      {R"({"type":"biquad","shape":"bell","cutoff_hz":1000,"q":1})", detail("bell には gain_db が要る")},
      // Gain presence is decided before the cutoff is looked at.
      {R"({"type":"biquad","shape":"high_shelf","cutoff_hz":-5,"q":1})", detail("high_shelf には gain_db が要る")},
      {R"({"type":"biquad","shape":"low_pass","cutoff_hz":352800,"q":0.7071})",
       reject("biquad.cutoff_out_of_range", "The cutoff is at or below 0 Hz, or at or above Nyquist (705600 Hz)")},
      {R"({"type":"biquad","shape":"notch","cutoff_hz":1000,"q":40.01})",
       reject("biquad.q_out_of_range", "Q is out of range (0.05 to 40) (705600 Hz)")},
      {R"({"type":"biquad","shape":"bell","cutoff_hz":1000,"q":1,"gain_db":24.001})",
       reject("biquad.gain_out_of_range", "The gain is out of range (+-24 dB) (705600 Hz)")},
      {R"({"type":"biquad","shape":"bell","cutoff_hz":1000,"q":10,"gain_db":24})",
       reject("biquad.excessive_gain", "The peak gain is too high (705600 Hz)")},
      {R"({"type":"biquad","shape":"high_shelf","cutoff_hz":10000,"q":0.7071,"gain_db":6})",
       reject("biquad.ultrasonic_boost",
              "It boosts above 25 kHz. That never becomes audible, yet it still reaches the DAC, the amplifier and "
              "the tweeter, so it is refused by default (705600 Hz)")},
  };
  for (const auto& c : cases) {
    auto r = ResolvedGraph::resolve(doc(std::string("[") + c.node + "]"));
    ASSERT_FALSE(r.ok()) << c.node;
    // On a mismatch, debug_text prints the whole actual error.
    EXPECT_EQ(r.error(), c.expected) << c.node << "\n" << proto::debug_text(r.error());
  }
}

// Each biquad and DC blocker keeps one coefficient set per entry of kDesignRates. For these nodes,
// g equals tan(pi * f / rate) at the two rates the test uses, 705600 and 768000, e.g. the low-pass
// g is tan(pi * 1000 / 705600) at index 0.
TEST(Resolve, BiquadAndDcBlockerKeepCoefficientsForBothRates) {
  auto r = ResolvedGraph::resolve(doc(R"([{"type":"biquad","shape":"low_pass","cutoff_hz":1000,"q":0.7071},
      {"type":"biquad","shape":"low_shelf","cutoff_hz":100,"q":0.7071,"gain_db":6},
      {"type":"dc_blocker","cutoff_hz":5}])"));
  ASSERT_TRUE(r.ok()) << proto::debug_text(r.error());
  const auto* lp = r->nodes()[0].get_if<ResolvedNode::Biquad>();
  ASSERT_NE(lp, nullptr);
  // A shape that takes no gain resolves with no gain kept.
  EXPECT_EQ(lp->gain_db, std::nullopt);
  EXPECT_DOUBLE_EQ(lp->coeffs[0].g, std::tan(std::numbers::pi * 1000 / 705600));
  EXPECT_DOUBLE_EQ(lp->coeffs[1].g, std::tan(std::numbers::pi * 1000 / 768000));

  const auto* shelf = r->nodes()[1].get_if<ResolvedNode::Biquad>();
  ASSERT_NE(shelf, nullptr);
  for (std::size_t i = 0; i < 2; ++i) {
    const dsp::BiquadSpec spec{100, 0.7071, 6, dsp::BiquadShape::LowShelf};
    // The shelf's coefficients must equal what dsp::check_biquad gives for the same spec at each
    // rate, tying resolution to that checker.
    EXPECT_EQ(shelf->coeffs[i], dsp::check_biquad(spec, kDesignRates[i]).coeffs());
  }

  const auto* dc = r->nodes()[2].get_if<ResolvedNode::DcBlocker>();
  ASSERT_NE(dc, nullptr);
  // The DC blocker keeps only a single g per rate.
  EXPECT_DOUBLE_EQ(dc->g[0], std::tan(std::numbers::pi * 5 / 705600));
  EXPECT_DOUBLE_EQ(dc->g[1], std::tan(std::numbers::pi * 5 / 768000));
}

TEST(Resolve, FirstFaultyNodeInDocumentOrderWins) {
  // The biquad fails its check before the later gain's range is looked at.
  auto r = ResolvedGraph::resolve(doc(R"([{"type":"gain","gain_db":0},
      {"type":"biquad","shape":"low_pass","cutoff_hz":0,"q":1},
      {"type":"gain","gain_db":99}])"));
  ASSERT_FALSE(r.ok());
  // A cutoff of exactly 0 is rejected with the same text as a NaN cutoff.
  EXPECT_EQ(r.error(), reject("biquad.cutoff_out_of_range",
                              "The cutoff is at or below 0 Hz, or at or above Nyquist (705600 Hz)"));
}

// Only kinds with live parameters get descriptors: here gain, waveshaper and hysteresis, three of
// the five nodes; biquad and signal_gain add none.
TEST(Resolve, LiveParameterDeclarations) {
  auto r = ResolvedGraph::resolve(doc(R"([{"type":"gain","gain_db":-6},
      {"type":"biquad","shape":"low_pass","cutoff_hz":1000,"q":0.7071},
      {"type":"waveshaper","shape":"tanh","drive_db":6},
      {"type":"hysteresis","drive_db":3,"width":0.5},
      {"type":"signal_gain","depth_db":3}])"));
  ASSERT_TRUE(r.ok());
  const auto d = r->descriptors();
  ASSERT_EQ(d.size(), 3u);
  struct Want {
    rt::ParamId id;
    const char* name;
    double def, min, max;
  };
  // Ids are node index times 16: gain at index 0 gets 0, waveshaper at 2 gets 32, hysteresis at 3
  // gets 48. Defaults come from the document, and min and max match the range rows.
  const Want want[] = {{0, "gain_db", -6, -60, 24}, {32, "drive_db", 6, -12, 48}, {48, "drive_db", 3, 0, 48}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(d[i].id, want[i].id);
    EXPECT_EQ(d[i].name, want[i].name);
    EXPECT_EQ(d[i].default_value, want[i].def);
    EXPECT_EQ(d[i].min, want[i].min);
    EXPECT_EQ(d[i].max, want[i].max);
    // Every descriptor uses one-pole smoothing with the value 10.
    EXPECT_EQ(d[i].smoothing, (rt::Smoothing{rt::Smoothing::Kind::OnePole, 10.0f}));
  }
  // params takes the node and its index separately, so node 0 placed at index 7 gets 7 * 16 = 112.
  EXPECT_TRUE(ResolvedNode::params(r->nodes()[1], 1).empty());
  EXPECT_EQ(ResolvedNode::params(r->nodes()[0], 7).at(0).id, 112u);

  // Ids never wrap onto earlier nodes' ids.
  EXPECT_EQ(param_id((1ull << 28) - 1), 0xFFFFFFF0u);
  // Any larger index clamps to that same id instead of wrapping to a small one.
  EXPECT_EQ(param_id(1ull << 28), 0xFFFFFFF0u);
  EXPECT_EQ(param_id(1ull << 32), 0xFFFFFFF0u);
}

TEST(Resolve, SummariesAndKindClasses) {
  auto r = ResolvedGraph::resolve(doc(R"([{"type":"gain","gain_db":-3},
      {"type":"biquad","shape":"low_pass","cutoff_hz":1000,"q":0.5},
      {"type":"biquad","shape":"bell","cutoff_hz":1000,"q":1,"gain_db":-2},
      {"type":"elliptical_eq","mono_q":2},
      {"type":"crosstalk_canceller","depth":0.5},
      {"type":"crosstalk_canceller","depth":0.5,"band_low_hz":200},
      {"type":"envelope_follower","detector":"rms","attack_ms":1,"release_ms":50}])"));
  ASSERT_TRUE(r.ok());
  // Compared as Json values, not text. The elliptical summary leaves out mono_q even when set to
  // 2, and the first crosstalk canceller has no band_low_hz because it was not set.
  EXPECT_EQ(write_summaries(r->describe()), Json::parse(R"([
      {"kind":"gain","gain_db":-3},
      {"kind":"biquad","shape":"low_pass","cutoff_hz":1000,"q":0.5},
      {"kind":"biquad","shape":"bell","cutoff_hz":1000,"q":1,"gain_db":-2},
      {"kind":"elliptical_eq","mono_cutoff_hz":120,"high_side_gain_db":0,"high_side_freq_hz":8000,"width":1},
      {"kind":"crosstalk_canceller","depth":0.5,"speaker_angle_deg":30},
      {"kind":"crosstalk_canceller","depth":0.5,"speaker_angle_deg":30,"band_low_hz":200},
      {"kind":"envelope_follower","detector":"rms","attack_ms":1,"release_ms":50}])"));
  // None of these kinds is nonlinear, but envelope_follower puts the graph on the aux bus.
  EXPECT_FALSE(r->nonlinear());
  EXPECT_TRUE(r->uses_aux_bus());

  // harmonic_shaper resolves with all members at their defaults, and is nonlinear without using
  // the aux bus.
  auto nl = ResolvedGraph::resolve(doc(R"([{"type":"harmonic_shaper"}])"));
  ASSERT_TRUE(nl.ok());
  EXPECT_TRUE(nl->nonlinear());
  EXPECT_FALSE(nl->uses_aux_bus());
}

// shortest_decimal writes the shortest digits that read back to the same double, never in exponent
// form. So 1e21 is written in full, 1.5e-7 becomes 0.00000015, negative zero keeps its sign, and
// 0.1 + 0.2 keeps enough digits to differ from 0.3.
TEST(Resolve, ShortestDecimal) {
  const std::pair<double, const char*> cases[] = {
      {-60, "-60"}, {0.05, "0.05"}, {5000, "5000"}, {1.5, "1.5"}, {24.0001, "24.0001"}, {-0.0, "-0"},
      {0, "0"}, {1e21, "1000000000000000000000"}, {1.5e-7, "0.00000015"}, {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(shortest_decimal(v), text);
}

// ---------------------------------------------------------------------------
// Composition

class Compose : public ::testing::Test {
 protected:
  // A uses envelope_follower and signal_gain and B uses one_pole_smoother, all aux-bus kinds.
  // Plain is positional, Broken lacks spec_version, and Loud has an out-of-range gain. The store
  // must accept all of them, since save expects success.
  void SetUp() override {
    a_ = save("A", R"({"spec_version":"0.1.0","nodes":[
        {"type":"envelope_follower","detector":"peak","attack_ms":1,"release_ms":100},
        {"type":"signal_gain","depth_db":6}]})");
    b_ = save("B", R"({"spec_version":"0.1.0","nodes":[{"type":"one_pole_smoother","time_ms":10}]})");
    plain_ = save("Plain", R"(["0.1.0",[["gain",-3]]])");
    unreadable_ = save("Broken", R"({"nodes":[]})");
    unresolvable_ = save("Loud", R"({"spec_version":"0.1.0","nodes":[{"type":"gain","gain_db":30}]})");
  }

  std::uint32_t save(const char* name, const char* json) {
    // save_graph receives nullopt, the name, the parsed Json and false; only its success and
    // returned id are relied on.
    auto r = store_.save_graph(std::nullopt, name, Json::parse(json), false);
    EXPECT_TRUE(r.ok());
    return r->id;
  }

  // compose fetches each id from store_ in the order given.
  Result<GraphSpec, RpcError> run(std::vector<std::uint32_t> ids) { return compose(store_, ids); }

  Store store_;
  // Zero until SetUp stores the graphs and fills in their ids.
  std::uint32_t a_ = 0, b_ = 0, plain_ = 0, unreadable_ = 0, unresolvable_ = 0;
};

TEST_F(Compose, JoinsNodesInOrder) {
  // An empty id list composes to an empty graph at version 0.1.0.
  auto none = run({});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, (GraphSpec{SpecVersion{"0.1.0"}, {}}));

  // An id may repeat, and its nodes are appended again each time; the spec_version is 0.1.0.
  auto r = run({a_, plain_, plain_});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->nodes.size(), 4u);
  EXPECT_EQ(r->spec_version.text, "0.1.0");
  EXPECT_EQ(r->nodes[0].kind(), NodeKind::EnvelopeFollower);
  EXPECT_EQ(r->nodes[1].kind(), NodeKind::SignalGain);
  EXPECT_EQ(r->nodes[2], NodeSpec{NodeSpec::Gain{-3}});
  EXPECT_EQ(r->nodes[3], NodeSpec{NodeSpec::Gain{-3}});
  // The composed result must itself resolve.
  EXPECT_TRUE(ResolvedGraph::resolve(*r).ok());
}

TEST_F(Compose, Failures) {
  // The message names the aux-bus kinds, then the quoted names of the first two graphs in chain
  // order that use the bus. So A and B conflict even with Plain between them, and A twice
  // conflicts with itself.
  const std::string conflict =
      "Only one graph in a chain may use the aux bus (envelope_follower / one_pole_smoother / signal_gain)";
  struct Case {
    std::vector<std::uint32_t> ids;
    RpcError expected;
  };
  // An unreadable graph answers with graph.malformed, its name and its read error. An unresolvable
  // one passes its resolution detail through unchanged.
  const Case cases[] = {
      {{plain_, a_, plain_, b_}, reject("graph.aux_conflict", conflict + R"(: "A" / "B")")},
      {{b_, a_}, reject("graph.aux_conflict", conflict + R"(: "B" / "A")")},
      {{a_, a_}, reject("graph.aux_conflict", conflict + R"(: "A" / "A")")},
      // An unknown id answers before any later id is fetched or read.
      {{plain_, 99, unreadable_}, RpcError(ErrorCode::unknown_graph).with_detail("graph_id 99 は登録されていない")},
      {{unreadable_, 99}, detail("graph.malformed: 「Broken」: missing field `spec_version`")},
      {{plain_, unresolvable_}, detail("gain_db が範囲外（-60 〜 24 dB）: 30")},
  };
  for (const auto& c : cases) {
    auto r = run(c.ids);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected) << proto::debug_text(r.error());
  }
  // unknown_graph carries numeric code 1016, checked here as a plain number.
  EXPECT_EQ(run({99}).error().code, 1016);
}

}  // namespace
}  // namespace mirel::daemon::graph
