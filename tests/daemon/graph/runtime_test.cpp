// Resolved graphs at run time: runtime nodes per rate, level matching and
// the offline simulation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/graph/gain_match.hpp"
#include "daemon/graph/runtime.hpp"
#include "daemon/graph/resolve.hpp"
#include "dsp/biquad.hpp"
#include "rt/prim/biquad.hpp"
#include "rt/prim/envelope.hpp"
#include "rt/prim/gain.hpp"
#include "rt/prim/hysteresis.hpp"
#include "rt/prim/onepole.hpp"
#include "rt/prim/shaper.hpp"
#include "rt/simulate.hpp"

namespace mirel::daemon::graph {
namespace {

using proto::ErrorCode;
using proto::RpcError;

// JSON has no NaN or infinity literal, so NaN parameters reach a graph only through raw(); the
// infinity is compared against the not-measurable response.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Wraps a node array in a version 0.1.0 document, then reads and resolves it. If either step
// fails, the failure is recorded with the node text and an empty graph is returned, so a later
// size assertion reports the problem instead of the test dereferencing a missing value.
ResolvedGraph graph(const std::string& nodes) {
  auto d = GraphSpec::read(Json::parse(R"({"spec_version":"0.1.0","nodes":)" + nodes + "}"));
  EXPECT_TRUE(d.ok()) << nodes;
  if (!d) return {};
  auto r = ResolvedGraph::resolve(*d);
  EXPECT_TRUE(r.ok()) << nodes;
  return r ? std::move(r).value() : ResolvedGraph{};
}

// Builds a graph straight from resolved nodes, skipping reading and resolution, so out-of-range
// and NaN values reach instantiate and match_gain unchecked.
ResolvedGraph raw(std::vector<ResolvedNode> nodes) { return ResolvedGraph(std::move(nodes)); }

// Instantiates at one rate and records a failure on refusal; the empty list returned then makes
// the caller's size assertion fail.
rt::NodeList nodes_at(const ResolvedGraph& g, std::uint32_t rate) {
  auto r = g.instantiate(rate);
  EXPECT_TRUE(r.ok());
  return r ? std::move(r).value() : rt::NodeList{};
}

// ---------------------------------------------------------------- instantiate

TEST(Instantiate, NodesInOrderWithParamsAndRateCoefficients) {
  // An empty graph instantiates to an empty list at any rate, here 705600.
  EXPECT_TRUE(nodes_at(ResolvedGraph{}, 705600).empty());

  const ResolvedGraph g = graph(R"([{"type":"gain","gain_db":-6},
      {"type":"biquad","shape":"low_pass","cutoff_hz":1000,"q":0.7071},
      {"type":"waveshaper","shape":"tanh","drive_db":6},
      {"type":"dc_blocker","cutoff_hz":5}])");
  // 705600 and 768000 are the design rates; 512000 is a rate the filters are designed for during
  // instantiation.
  for (std::uint32_t rate : {705600u, 768000u, 512000u}) {
    SCOPED_TRACE(rate);
    const rt::NodeList n = nodes_at(g, rate);
    ASSERT_EQ(n.size(), 4u);
    EXPECT_EQ(n[0]->name(), "gain");
    EXPECT_EQ(n[1]->name(), "biquad");
    EXPECT_EQ(n[2]->name(), "waveshaper");
    EXPECT_EQ(n[3]->name(), "dc_blocker");
    const auto* gain = rt::node_cast<rt::prim::Gain>(*n[0]);
    ASSERT_NE(gain, nullptr);
    EXPECT_TRUE(gain->has_param());
    // Parameter ids are the node's index times 16: the gain at index 0 gets 0 and the waveshaper
    // at index 2 gets 32.
    EXPECT_EQ(gain->param_id(), 0u);
    EXPECT_EQ(gain->gain_db(), -6.0);
    const auto* ws = rt::node_cast<rt::prim::Waveshaper>(*n[2]);
    ASSERT_NE(ws, nullptr);
    EXPECT_TRUE(ws->has_param());
    EXPECT_EQ(ws->param_id(), 32u);
    // Each rate runs a filter designed for that rate, never one moved in
    // frequency.
    const auto* bq = rt::node_cast<rt::prim::Biquad>(*n[1]);
    ASSERT_NE(bq, nullptr);
    // g is tan(pi·fc/rate). For example, 1000 Hz at 705600 gives tan(0.004452) ≈ 0.004452, so each
    // rate must yield a different g.
    EXPECT_DOUBLE_EQ(bq->coeffs().g, std::tan(std::numbers::pi * 1000.0 / rate));
    EXPECT_EQ(bq->coeffs().m2, 1.0);
    const auto* dc = rt::node_cast<rt::prim::DcBlocker>(*n[3]);
    ASSERT_NE(dc, nullptr);
    EXPECT_DOUBLE_EQ(dc->g(), std::tan(std::numbers::pi * 5.0 / rate));
  }
}

TEST(Instantiate, EveryKindBuildsAndPrepares) {
  const ResolvedGraph g = graph(R"([{"type":"gain","gain_db":0},
      {"type":"biquad","shape":"bell","cutoff_hz":2000,"q":1,"gain_db":3},
      {"type":"waveshaper","drive_db":0,"shape":"asymmetric"},
      {"type":"dc_blocker","cutoff_hz":10},
      {"type":"one_pole_smoother","time_ms":5},
      {"type":"envelope_follower","attack_ms":1,"release_ms":50,"detector":"rms"},
      {"type":"signal_gain","depth_db":6},
      {"type":"hysteresis","drive_db":6,"width":0.5},
      {"type":"harmonic_shaper","h2_pct":1},
      {"type":"elliptical_eq"},
      {"type":"allpass_decorrelator","depth":0.5},
      {"type":"crosstalk_canceller","depth":0.5,"band_low_hz":200},
      {"type":"directional_eq"},
      {"type":"early_reflector"},
      {"type":"soundstage_extender"}])");
  // The list has one runtime node per resolved node, in the same order, and each is named after
  // its kind.
  const rt::NodeList n = nodes_at(g, 768000);
  ASSERT_EQ(n.size(), g.size());
  for (std::size_t i = 0; i < n.size(); ++i) {
    EXPECT_EQ(n[i]->name(), kind_name(g.nodes()[i].kind()));
    EXPECT_TRUE(n[i]->prepare(rt::SectionCtx{4096, 768000, 2}).ok()) << n[i]->name();
  }
  const auto* env = rt::node_cast<rt::prim::EnvelopeFollower>(*n[5]);
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(env->detector(), rt::prim::DetectorKind::Rms);
  EXPECT_EQ(rt::node_cast<rt::prim::Waveshaper>(*n[2])->shape(), rt::prim::ShaperKind::Asymmetric);
  const auto* hy = rt::node_cast<rt::prim::Hysteresis>(*n[7]);
  ASSERT_NE(hy, nullptr);
  // The hysteresis is at index 7, so its id is 7 << 4 = 112, by the same index-times-16 rule.
  EXPECT_EQ(hy->param_id(), 7u << 4);

  // A block without a main input never leaves stale samples in the main
  // output: every kind writes silence there.
  rt::ParamBlock params;
  // 32 frames of 2 channels fill 64 samples. The main output is pre-filled with 7, so any sample a
  // node leaves untouched shows as non-zero.
  std::vector<double> aux(64, 0.0), out(64, 7.0), aux_out(64, 0.0);
  for (const auto& node : n) {
    // The output is refilled for each node so that zeros written by one node cannot hide the next
    // node's failure to write.
    std::fill(out.begin(), out.end(), 7.0);
    rt::BlockIo io;
    // Only input slot 1 gets a buffer; slot 0, the main input, stays unset.
    io.inputs[1] = aux.data();
    io.outputs[0] = out.data();
    io.outputs[1] = aux_out.data();
    io.frames = 32;
    io.rate = 768000;
    io.channels = 2;
    node->process(rt::ProcessCtx{params, 32, 0, 768000}, io);
    EXPECT_EQ(out, std::vector<double>(64, 0.0)) << node->name();
  }
}

// Values that reach instantiation without resolution are clamped into the
// ranges the node types run with.
TEST(Instantiate, ClampsAndLoopConstant) {
  // Every entry lies outside its range or is NaN. High values saturate at the upper bounds, -40 dB
  // drive rises to -12, and NaN falls back to 0 dB, width 0 or the lower time bound.
  const ResolvedGraph g = raw({
      {ResolvedNode::Gain{100}},
      {ResolvedNode::Gain{kNaN}},
      {ResolvedNode::Waveshaper{ShaperKind::Tanh, -40}},
      {ResolvedNode::Hysteresis{kNaN, 1}},
      {ResolvedNode::Hysteresis{60, 0}},
      {ResolvedNode::Hysteresis{6, kNaN}},
      {ResolvedNode::OnePoleSmoother{kNaN}},
      {ResolvedNode::EnvelopeFollower{DetectorKind::Peak, 0, 1e9}},
  });
  const rt::NodeList n = nodes_at(g, 705600);
  ASSERT_EQ(n.size(), 8u);
  // The gain ceiling is 24 dB, so 100 becomes 24. A NaN gain becomes 0 dB instead of passing
  // through.
  EXPECT_EQ(rt::node_cast<rt::prim::Gain>(*n[0])->gain_db(), 24.0);
  EXPECT_EQ(rt::node_cast<rt::prim::Gain>(*n[1])->gain_db(), 0.0);
  EXPECT_EQ(rt::node_cast<rt::prim::Waveshaper>(*n[2])->drive_db(), -12.0);
  const auto* h1 = rt::node_cast<rt::prim::Hysteresis>(*n[3]);
  EXPECT_EQ(h1->drive_db(), 0.0);
  // With width 1, k is the 1e-4 floor plus a width-dependent term. With width 0 (next node), k is
  // the floor alone.
  EXPECT_EQ(h1->k(), 1e-4 + 0.04242640687119285);
  const auto* h2 = rt::node_cast<rt::prim::Hysteresis>(*n[4]);
  // Hysteresis drive is capped at 48 dB, so 60 becomes 48.
  EXPECT_EQ(h2->drive_db(), 48.0);
  EXPECT_EQ(h2->k(), 1e-4);
  EXPECT_EQ(rt::node_cast<rt::prim::Hysteresis>(*n[5])->width(), 0.0);
  // A NaN smoothing time becomes the 0.01 ms floor, the same floor a 0 ms attack is raised to
  // below.
  EXPECT_EQ(rt::node_cast<rt::prim::OnePoleSmoother>(*n[6])->time_ms(), 0.01);
  const auto* env = rt::node_cast<rt::prim::EnvelopeFollower>(*n[7]);
  EXPECT_EQ(env->attack_ms(), 0.01);
  // A 1e9 ms release is cut to 5000 ms.
  EXPECT_EQ(env->release_ms(), 5000.0);
}

// A filter that passed its checks at both design rates but cannot be made
// at the asked rate is refused, in the form resolution refuses it.
TEST(Instantiate, FilterThatFailsItsCheckAtTheRateIsRefused) {
  // 300000 Hz is below both design-rate Nyquists (352800 and 384000 Hz). It is above the 256000 Hz
  // Nyquist of 512000, so the filter cannot be made there.
  const ResolvedGraph lp = graph(R"([{"type":"biquad","shape":"low_pass","cutoff_hz":300000,"q":0.7071}])");
  EXPECT_TRUE(lp.instantiate(705600).ok());
  EXPECT_TRUE(lp.instantiate(768000).ok());
  auto r = lp.instantiate(512000);
  ASSERT_FALSE(r.ok());
  // The text ends with the rate being instantiated, here 512000 Hz, not a design rate.
  EXPECT_EQ(r.error(), RpcError(ErrorCode::invalid_params)
                           .with_reject("biquad.cutoff_out_of_range",
                                        "The cutoff is at or below 0 Hz, or at or above Nyquist (512000 Hz)"));

  const ResolvedGraph dc = graph(R"([{"type":"dc_blocker","cutoff_hz":100}])");
  // At rate 0 the one-pole coefficient is not finite, so it is refused as onepole.unstable with "0
  // Hz" appended.
  auto d = dc.instantiate(0);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), RpcError(ErrorCode::invalid_params)
                           .with_reject("onepole.unstable",
                                        "The coefficients are not finite (g must be positive and finite) (0 Hz)"));
}

// ---------------------------------------------------------------- match_gain

TEST(MatchGain, Cases) {
  // response_db is the graph's measured level and gain_db is the correction for it. A tol of 0
  // demands an exact match.
  struct Case {
    const char* nodes;
    std::uint32_t rate;
    double response_db;
    double gain_db;
    bool clamped;
    double tol;
  };
  // The correction is the negated response clamped to ±12 dB: -6 gives +6, while 20 and -13
  // saturate at -12 and +12 and are flagged clamped. Waveshaper, elliptical_eq, early_reflector
  // and hysteresis nodes add nothing to the response, so -6 + 3 reads -3.
  const Case cases[] = {
      {R"([])", 705600, 0, 0, false, 0},
      {R"([{"type":"gain","gain_db":-6}])", 705600, -6, 6, false, 1e-9},
      {R"([{"type":"gain","gain_db":20}])", 768000, 20, -12, true, 1e-9},
      {R"([{"type":"gain","gain_db":-13}])", 768000, -13, 12, true, 1e-9},
      {R"([{"type":"waveshaper","shape":"tanh","drive_db":12}])", 705600, 0, 0, false, 0},
      {R"([{"type":"elliptical_eq","high_side_gain_db":12},{"type":"early_reflector"}])", 705600, 0, 0, false, 0},
      {R"([{"type":"biquad","shape":"low_pass","cutoff_hz":1000,"q":0.7071}])", 705600, -2.47, 2.47, false, 0.01},
      {R"([{"type":"dc_blocker","cutoff_hz":5}])", 705600, -0.019, 0.019, false, 0.001},
      {R"([{"type":"gain","gain_db":-6},{"type":"gain","gain_db":3},{"type":"hysteresis","drive_db":6,"width":0.5}])", 768000, -3, 3,
       false, 1e-9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodes);
    // Every case, the empty graph included, must be measurable.
    const GainMatch m = graph(c.nodes).match_gain(c.rate);
    EXPECT_TRUE(m.measurable);
    EXPECT_NEAR(m.response_db, c.response_db, c.tol);
    EXPECT_NEAR(m.gain_db, c.gain_db, c.tol);
    EXPECT_EQ(m.clamped, c.clamped);
  }
}

TEST(MatchGain, BiquadResponseFollowsTheFilterAtTheRate) {
  // The mean of the check's own magnitude over the grid, at a design rate
  // and at a rate the filter is designed for on the spot.
  const ResolvedGraph g = graph(R"([{"type":"biquad","shape":"bell","cutoff_hz":3000,"q":2,"gain_db":9}])");
  for (std::uint32_t rate : {768000u, 512000u, 96000u}) {
    SCOPED_TRACE(rate);
    // Recomputes the measurement independently, starting from the same check_biquad design at each
    // rate.
    const auto c = dsp::check_biquad(dsp::BiquadSpec{3000, 2, 9, dsp::BiquadShape::Bell}, rate).coeffs();
    // The grid tops out at 20 kHz unless 0.98 of Nyquist is lower. At 96000 that is 47040, so
    // 20000 applies.
    const double fmax = std::min(0.98 * rate / 2, 20000.0);
    double sum = 0;
    // 1024 log-spaced points from 20 Hz to fmax; dividing by 1023 puts the last point exactly on
    // fmax.
    for (int j = 0; j < 1024; ++j) {
      const double m = dsp::biquad_magnitude(c, 20 * std::pow(fmax / 20, j / 1023.0), rate);
      sum += m * m;
    }
    // The response is the mean power over the grid in dB, 10·log10(sum/1024), matched to 1e-9.
    EXPECT_NEAR(g.match_gain(rate).response_db, 10 * std::log10(sum / 1024), 1e-9);
  }
  // Below about 40816 Hz the grid stops at 0.98 of the Nyquist.
  const GainMatch low = graph(R"([{"type":"gain","gain_db":-2}])").match_gain(32000);
  EXPECT_NEAR(low.response_db, -2, 1e-9);
}

TEST(MatchGain, NotMeasurable) {
  const GainMatch none = GainMatch::not_measurable();
  // Rate 0 gives the not-measurable value: a response of minus infinity and a false flag.
  EXPECT_EQ(graph(R"([{"type":"gain","gain_db":-6}])").match_gain(0), none);
  EXPECT_EQ(none.response_db, -kInf);
  EXPECT_FALSE(none.measurable);
  // A grid that would end at or below 20 Hz.
  EXPECT_EQ(graph(R"([{"type":"gain","gain_db":-6}])").match_gain(40), none);
  // A NaN gain is not measurable here, even though instantiation would clamp it to 0 dB.
  EXPECT_EQ(raw({{ResolvedNode::Gain{kNaN}}}).match_gain(705600), none);
  // The filter that instantiation refuses at this rate has no response here either.
  EXPECT_EQ(graph(R"([{"type":"biquad","shape":"low_pass","cutoff_hz":300000,"q":0.7071}])").match_gain(512000), none);
}

// ---------------------------------------------------------------- simulate

struct SimCase {
  const char* what;
  const char* nodes;
  std::uint32_t rate;
  rt::SimVerdict verdict;
};

TEST(SimulateGraph, Verdicts) {
  // Even harmonics and the asymmetric shaper leave a DC offset, and a DC blocker after the shaper
  // clears it. A 24 dB boost into a harmonic shaper trips the peak check. The last case runs at
  // 512000.
  const SimCase cases[] = {
      {"even harmonic leaves DC", R"([{"type":"harmonic_shaper","h2_pct":10}])", 705600, rt::SimVerdict::DcOffset},
      {"DC blocked", R"([{"type":"harmonic_shaper","h2_pct":10},{"type":"dc_blocker","cutoff_hz":5}])", 705600,
       rt::SimVerdict::Pass},
      {"asymmetric shaper", R"([{"type":"waveshaper","shape":"asymmetric","drive_db":12}])", 768000,
       rt::SimVerdict::DcOffset},
      {"hot into shaper", R"([{"type":"gain","gain_db":24},{"type":"harmonic_shaper","h3_pct":20}])", 768000,
       rt::SimVerdict::ExcessivePeak},
      {"mono extender", R"([{"type":"soundstage_extender"}])", 768000, rt::SimVerdict::Pass},
      {"32 kHz family", R"([{"type":"waveshaper","shape":"tanh","drive_db":6},{"type":"biquad","shape":"low_pass","cutoff_hz":8000,"q":0.7071}])",
       512000, rt::SimVerdict::Pass},
  };
  for (const SimCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = graph(c.nodes).simulate(c.rate);
    ASSERT_TRUE(r.ok());
    // The outer result says whether the request succeeded; the inner optional says whether a
    // simulation ran at all.
    ASSERT_TRUE(r->has_value());
    const rt::SimulationReport& rep = **r;
    EXPECT_EQ(rep.verdict, c.verdict) << rt::verdict_name(rep.verdict) << " peak " << rep.peak << " dc "
                                      << rep.dc_offset << " us " << rep.ultrasonic_ratio_db;
    EXPECT_EQ(rep.rate, c.rate);
    // Every verdict, passing or not, carries three rows.
    EXPECT_EQ(rep.rows.size(), 3u);
    // A proof is present only for a passing verdict.
    EXPECT_EQ(rep.proof().has_value(), c.verdict == rt::SimVerdict::Pass);
  }
}

TEST(SimulateGraph, FiguresOfTheEvenHarmonic) {
  auto r = graph(R"([{"type":"harmonic_shaper","h2_pct":10}])").simulate(705600);
  ASSERT_TRUE(r.ok() && r->has_value());
  const rt::SimulationReport& rep = **r;
  EXPECT_NEAR(rep.dc_offset, 0.01414, 2e-4);
  // Both the length and the warmup are 262144 samples (2^18) at 705600.
  EXPECT_EQ(rep.length, 262144u);
  EXPECT_EQ(rep.warmup_samples, 262144u);
  EXPECT_TRUE(std::isfinite(rep.level_db));
}

TEST(SimulateGraph, LinearGraphsAreNotSimulatedAndBadRatesRefused) {
  // Gain, notch biquad and DC blocker are all linear, so simulate succeeds with no report.
  auto none = graph(R"([{"type":"gain","gain_db":-6},{"type":"biquad","shape":"notch","cutoff_hz":50,"q":4},
      {"type":"dc_blocker","cutoff_hz":10}])").simulate(705600);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // Linear graphs are none whatever the rate.
  EXPECT_FALSE(graph("[]").simulate(12345)->has_value());

  // Adding one nonlinear node brings the rate check into play, and 12345 is refused with the rate
  // in the detail.
  auto bad = graph(R"([{"type":"waveshaper","shape":"tanh","drive_db":0}])").simulate(12345);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), RpcError(ErrorCode::invalid_params).with_detail("内部レートが不正: 12345"));

  // Instantiation's refusal comes through unchanged.
  auto refused = graph(R"([{"type":"waveshaper","shape":"tanh","drive_db":0},
      {"type":"biquad","shape":"low_pass","cutoff_hz":300000,"q":0.7071}])").simulate(512000);
  ASSERT_FALSE(refused.ok());
  // Only the reject code is compared; the rest of the data matches the instantiation refusal
  // tested above.
  EXPECT_EQ(refused.error().data->at("reject_code"), "biquad.cutoff_out_of_range");

  // A node that cannot be prepared at the rate (the shelf frequency lies above
  // the 16 kHz Nyquist) fails the section build, with the preparation text.
  auto unbuildable = graph(R"([{"type":"waveshaper","shape":"tanh","drive_db":0},
      {"type":"elliptical_eq","high_side_freq_hz":20000}])").simulate(32000);
  // 20000 Hz exceeds the 16000 Hz Nyquist of 32000. This fails at preparation, not instantiation,
  // and the preparation message follows a fixed prefix.
  ASSERT_FALSE(unbuildable.ok());
  EXPECT_EQ(unbuildable.error(),
            RpcError(ErrorCode::invalid_params)
                .with_detail("グラフを組めない: 設定が不正: high_side_freq_hz が 0〜ナイキストの範囲外"));
}

}  // namespace
}  // namespace mirel::daemon::graph
