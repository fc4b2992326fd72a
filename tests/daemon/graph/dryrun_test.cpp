/*
 * Runs graph documents through dry_run_value at an internal rate and checks how far each gets
 * through the stages (shape, validate, match, simulate, arm) and why it is refused. outcome()
 * flattens a reply into one line, so each case compares every stage-relevant member in a single
 * string. A call error such as an unsupported rate comes back as an error, while a refusal comes
 * back as an ok reply with failed_at set. The figure formatters shared with playback and the
 * reading of structured reject data are checked beside them.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/graph/dryrun.hpp"
#include "daemon/graph/resolve.hpp"

namespace mirel::daemon::graph {
namespace {

// Wraps a text list of nodes into a version 0.1.0 document. An empty string gives an empty node
// list.
Json doc(const std::string& nodes) {
  return Json::parse(R"({"spec_version":"0.1.0","nodes":[)" + nodes + "]}");
}

// The stage-relevant members of the reply, in one line.
std::string outcome(const DryRun& d) {
  // Nullable members are read through to_json, so that a missing stage or code prints as null. The
  // counts are read from the struct.
  const Json j = to_json(d);
  std::string s = "accepted=" + j["accepted"].dump() + " failed_at=" + j["failed_at"].dump() +
                  " code=" + j["reject_code"].dump() + " nonlinear=" + j["nonlinear"].dump() +
                  " nodes=" + std::to_string(d.nodes.size()) + " params=" + std::to_string(d.params.size()) +
                  " match=" + (d.match ? "yes" : "no") + " sim=" + (d.simulation ? "yes" : "no") +
                  " armed=" + j["armed"].dump();
  return s;
}

struct Case {
  Json graph;
  std::uint32_t rate;
  std::string outcome;
  std::string message;  // expected "message" text, or "" for null
};

// Each case stops at a later stage than the one before. A missing spec_version fails at shape and
// an empty graph is accepted. An out-of-range gain or Q fails at validate. A shaper without a DC
// blocker gets through match and simulate, which is then refused for DC offset. A full chain is
// accepted with the limiter armed and a 100 ms soft start.
TEST(DryRun, StagesAndRefusals) {
  const std::string shaper = R"({"type":"harmonic_shaper","h2_pct":10})";
  const Case cases[] = {
      {Json::parse(R"({"nodes":[]})"), 705600,
       "accepted=false failed_at=\"shape\" code=\"graph.malformed\" nonlinear=false nodes=0 params=0 match=no "
       "sim=no armed=null",
       "missing field `spec_version`"},
      {doc(""), 705600,
       "accepted=true failed_at=null code=null nonlinear=false nodes=0 params=0 match=yes sim=no "
       "armed={\"limiter\":false,\"simulated\":false,\"soft_start_ms\":0.0}",
       ""},
      {doc(R"({"type":"gain","gain_db":30})"), 768000,
       "accepted=false failed_at=\"validate\" code=\"rpc.invalid_params\" nonlinear=false nodes=0 params=0 "
       "match=no sim=no armed=null",
       "Argument has the wrong shape, or is out of range: gain_db が範囲外（-60 〜 24 dB）: 30"},
      {doc(R"({"type":"biquad","shape":"low_pass","cutoff_hz":1000,"q":50})"), 705600,
       "accepted=false failed_at=\"validate\" code=\"biquad.q_out_of_range\" nonlinear=false nodes=0 "
       "params=0 match=no sim=no armed=null",
       "Q is out of range (0.05 to 40) (705600 Hz)"},
      {doc(shaper), 705600,
       "accepted=false failed_at=\"simulate\" code=\"simulate.dc_offset\" nonlinear=true nodes=1 params=0 "
       "match=yes sim=yes armed=null",
       "A DC offset was detected in the output. For speaker protection, place a DC Blocker node after the non-linear stage "
       "(peak 0.493 / DC 1.41e-2 / >25 kHz -23.3 dB)"},
      {doc(shaper + R"(,{"type":"dc_blocker","cutoff_hz":10},{"type":"gain","gain_db":-6})"), 768000,
       "accepted=true failed_at=null code=null nonlinear=true nodes=3 params=1 match=yes sim=yes "
       "armed={\"limiter\":true,\"simulated\":true,\"soft_start_ms\":100.0}",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.graph.dump());
    auto r = dry_run_value(c.graph, c.rate);
    ASSERT_TRUE(r.ok()) << debug_text(r.error());
    EXPECT_EQ(outcome(*r), c.outcome);
    const Json msg = to_json(*r)["message"];
    // A null message is read as the empty string, so a case with "" expects no message.
    EXPECT_EQ(msg.is_null() ? std::string() : msg.get<std::string>(), c.message);
  }
}

// The dry run and playback print a refused simulation's figures with the same
// formatter: the exponent bare, non-finite values as words.
TEST(SimulateText, FiguresAsReportsPrintThem) {
  // Exponent form keeps three significant digits and prints the exponent without padding or '+';
  // for example, 0.00012 becomes "1.20e-4". fixed_text rounds to the given number of places, so
  // 1.23456 at 3 places becomes "1.235".
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    const char* text;
  } exps[] = {{0.00012, "1.20e-4"}, {350.0, "3.50e2"}, {0.0, "0.00e0"}, {-0.5, "-5.00e-1"},
              {1.5e-300, "1.50e-300"}, {nan, "NaN"}, {-inf, "-inf"}};
  for (const auto& c : exps) EXPECT_EQ(exponent_text(c.v), c.text);
  EXPECT_EQ(fixed_text(1.23456, 3), "1.235");
  EXPECT_EQ(fixed_text(-80.04, 1), "-80.0");
  EXPECT_EQ(fixed_text(inf, 3), "inf");
  EXPECT_EQ(fixed_text(nan, 1), "NaN");

  // simulate_detail puts the verdict's sentence first, then the peak, DC and above-25 kHz figures
  // in parentheses.
  rt::SimulationReport r;
  r.verdict = rt::SimVerdict::NotFinite;
  r.peak = nan;
  r.dc_offset = nan;
  r.ultrasonic_ratio_db = -inf;
  EXPECT_EQ(simulate_detail(r),
            "Calculation error (NaN or Inf detected). Check if filter or gain settings are causing oscillation "
            "(peak NaN / DC NaN / >25 kHz -inf dB)");
}

TEST(DryRun, EmptyGraphAndErrors) {
  // An empty graph matches at 0 dB and reads the same at both rates.
  for (std::uint32_t rate : {705600u, 768000u}) {
    auto r = dry_run_value(doc(""), rate);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(to_json(*r)["match_gain_db"], 0.0);
    EXPECT_EQ(to_json(*r)["match_clamped"], false);
    EXPECT_EQ(r->internal_hz, rate);
    EXPECT_TRUE(to_json(*r)["simulate"].is_null());
  }
  // A rate of another family is an error of the call, not a refusal.
  auto bad = dry_run_value(doc(""), 512000);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, -32602);
  EXPECT_EQ(*bad.error().data, "internal_hz は [705600, 768000] のいずれか（両ファミリーで検証するなら2回呼ぶ）: 512000");
  // A document that does not read is a shape refusal whatever the rate.
  auto shape = dry_run_value(Json("graph"), 512000);
  ASSERT_TRUE(shape.ok());
  EXPECT_EQ(shape->failed_at, DryRunStage::shape);
}

TEST(DryRun, ReplyCarriesParamsAndSimulationFigures) {
  auto r = dry_run_value(doc(R"({"type":"waveshaper","shape":"tanh","drive_db":0},{"type":"dc_blocker","cutoff_hz":10})"),
                         705600);
  ASSERT_TRUE(r.ok());
  const Json j = to_json(*r);
  // Only the waveshaper's drive_db is exposed as a parameter, and the DC blocker adds none. The
  // simulate object holds exactly six keys: frames, warmup_frames and the four figures.
  ASSERT_EQ(j["params"].size(), 1u);
  EXPECT_EQ(j["params"][0].dump(),
            R"({"default":0.0,"id":0,"kind":"waveshaper","max":48.0,"min":-12.0,"name":"drive_db",)"
            R"("node":0,"smoothing":"smoothed","smoothing_ms":10.0})");
  const Json& sim = j["simulate"];
  ASSERT_TRUE(sim.is_object());
  EXPECT_EQ(sim["frames"], 262144);
  EXPECT_TRUE(sim["warmup_frames"].is_number_integer());
  for (const char* k : {"peak", "dc_offset", "ultrasonic_ratio_db", "level_db"}) EXPECT_TRUE(sim[k].is_number()) << k;
  EXPECT_EQ(sim.size(), 6u);
}

TEST(DryRun, StructuredRejectReadsObjectDataOnly) {
  using proto::ErrorCode;
  using proto::RpcError;
  // Code and message come only from the object data that with_reject sets. A with_detail text
  // yields neither, even when it reads like "code: message".
  auto both = structured_reject(RpcError(ErrorCode::invalid_params).with_reject("graph.aux_conflict", "二つ目"));
  EXPECT_EQ(both.first, "graph.aux_conflict");
  EXPECT_EQ(both.second, "二つ目");
  auto text = structured_reject(RpcError(ErrorCode::invalid_params).with_detail("graph.malformed: x"));
  EXPECT_FALSE(text.first || text.second);
}

}  // namespace
}  // namespace mirel::daemon::graph
