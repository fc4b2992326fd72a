/*
 * Checks the JSON replies that to_json builds for sessions, budgets, device lists, parameters,
 * measurement and workspace status, mostly by comparing the compact text with golden strings. A
 * full DSD session from dsd_session is the base case. Other tests start from it and change members
 * to see which optional members are dropped, which stay as null and which values are derived
 * rather than stored. Object keys in every golden string appear in sorted order, and whole doubles
 * keep a ".0". The helpers for fusion stop texts and DSD rate names are checked as standalone
 * tables.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/proto/reply.hpp"

namespace mirel::daemon::proto {
namespace {

// Renders a value the way replies are written. A write failure is flagged by the expectation and
// yields an empty string, so the caller's comparison also fails instead of reading an empty
// result.
std::string text(const Json& v) {
  auto w = policy::write_compact(v);
  EXPECT_TRUE(w.ok());
  return w ? *w : std::string();
}

// A DSD session fed through a family conversion, with a saved fixed-tap design
// and a chain that stopped folding at a shaper.
Session dsd_session() {
  Session s;
  s.input_device = "Orvek Mirel";
  s.output_device = "DAC";
  s.rate_hz = 44100;
  s.exit_rate_hz = 352800;
  s.block_frames = 512;
  s.partition = 16384;
  s.precision = "f32";
  Chain& c = s.chain;
  c.base_rate_hz = 44100;
  c.internal_rate_hz = 705600;
  c.exit_rate_hz = 352800;
  c.factor = 16;
  c.resampler_taps = 1023;
  c.resampler_latency_frames = 511;
  c.exit_direction = ExitDirection::decimate;
  c.exit_factor = 2;
  c.exit_taps = 255;
  c.exit_latency_frames = 127;
  c.node_latency_frames = 0;
  c.node_tail_frames = 4;
  c.latency_base_frames = 39;
  c.latency_ns = 904195;
  c.blocked_by = "waveshaper";
  // The fields read as enabled, nodes before, nodes after, folded runs and folded taps, as the
  // golden text shows. The stop text comes from the same helper checked in FusionStopTexts.
  c.fusion = {true, 3, 3, 0, 0, fusion_skipped_text({rt::FusionStopKind::NotLti, "waveshaper", 0})};
  c.stacking = {3, 2, 1, 2};
  Resample& r = s.resample;
  r.pass_hz = 19845.0;
  r.pass_spec = dsp::FreqSpec::of_nyquist(0.9, 0.0);
  r.stopband_db = 140.0;
  r.window = dsp::ResampleWindow::blackman_harris;
  r.phase = dsp::FirPhase::minimum;
  r.taps = dsp::TapsChoice::fixed(255);
  r.is_default = false;
  r.saved = "steep";
  r.saved_name = "Steep";
  r.matched = true;
  // No total is stored: the reply sums the six parts, 11609977 + 1000000 + 724 + 0 + 180 + 1000000
  // = 13610881 ns. That is under the 20 ms edge, so overrun_ns is 0 and within_budget is true.
  s.budget = {11609977, 1000000, 724, 0, 180, 1000000};
  s.output_stage = {"int24", "tpdf", "auto", true, -1.0, 200.0, true};
  s.exclusive_output = true;
  FamilyConversionApplied conv{48000, 44100, 147, 160, 64, 32};
  // The third value is a DSD rate index: 5 becomes "dsd128fs48" with dsd_hz 6144000 in the golden
  // text. The conversion is reported inside sdm, while the session-level family_conversion stays
  // null.
  s.sdm = SdmApplied{5, 1.5, 5, 12.5, true, conv};
  s.convert_pcm_family = false;
  graph::NodeSummary gain;
  gain.kind = "gain";
  gain.gain_db = -3.0;
  s.graph = {gain};
  return s;
}

// The golden string fixes the complete key set and the number formatting, so a new, renamed or
// dropped member in any nested record breaks this test.
TEST(ReplyJson, SessionGolden) {
  const std::string want =
      R"({"block_frames":512,"budget":{"dac_ns":1000000,"decimator_ns":180,"entry_ns":11609977,)"
      R"("ipc_ns":1000000,"nodes_ns":0,"overrun_ns":0,"total_ns":13610881,"upsampler_ns":724,"within_budget":true},)"
      R"("chain":{"base_rate_hz":44100,"blocked_by":"waveshaper","exit_direction":"decimate","exit_factor":2,)"
      R"("exit_latency_frames":127,"exit_rate_hz":352800,"exit_taps":255,"factor":16,)"
      R"("fusion":{"enabled":true,"folded_runs":0,"folded_taps":0,"nodes_after":3,"nodes_before":3,)"
      R"("skipped":"waveshaper is not linear and time invariant"},"internal_rate_hz":705600,)"
      R"("latency_base_frames":39,"latency_ns":904195,"node_latency_frames":0,"node_tail_frames":4,)"
      R"("resampler_latency_frames":511,"resampler_taps":1023,"single_stage":false,)"
      R"("stacking":{"nodes_after":2,"nodes_before":3,"stacked_runs":1,"stacked_sections":2}},)"
      R"("convert_pcm_family":false,"exclusive_output":true,"exit_rate_hz":352800,"family_conversion":null,)"
      R"("graph":[{"gain_db":-3.0,"kind":"gain"}],"input_device":"Orvek Mirel",)"
      R"("output_device":"DAC","output_stage":{"alters_signal":true,"ceiling_dbtp":-1.0,"depth":"int24",)"
      R"("dither":"tpdf","headroom":"auto","limiter":true,"release_ms":200.0},"partition":16384,)"
      R"("precision":"f32","rate_hz":44100,)"
      R"("resample":{"is_default":false,"matched":true,"pass_hz":19845.0,)"
      R"("pass_spec":{"of_nyquist":0.9,"plus_hz":0.0},"phase":"minimum","saved":"steep","saved_name":"Steep",)"
      R"("stopband_db":140.0,"taps":"255","window":"blackman_harris"},)"
      R"("sdm":{"attenuation_db":12.5,"convert_family":true,"dsd_hz":6144000,)"
      R"("family_conversion":{"down":160,"from_hz":48000,"latency_frames":32,"taps_per_phase":64,)"
      R"("to_hz":44100,"up":147},"obg":1.5,"order":5,"rate":"dsd128fs48"}})";
  EXPECT_EQ(text(to_json(dsd_session())), want);
}

TEST(ReplyJson, PresenceRulesOfOptionalMembers) {
  // PCM session, default design, no folding stop, no ceiling: omitted
  // members vanish, null members stay.
  Session s = dsd_session();
  // Resetting sdm makes that member null rather than absent. The blocked_by, skipped and
  // ceiling_dbtp members reset below are omitted instead.
  s.sdm.reset();
  s.chain.blocked_by.reset();
  s.chain.fusion.skipped.reset();
  // A default-constructed Resample reports is_default true, matched false, linear phase, kaiser
  // window, a 120 dB stopband and "auto" taps, and saved and saved_name are omitted.
  s.resample = Resample{};
  s.resample.pass_hz = 20000.0;
  // A pass edge given in hertz is written as a bare number. The of_nyquist form used in
  // dsd_session becomes an object with of_nyquist and plus_hz.
  s.resample.pass_spec = dsp::FreqSpec::hz(20000.0);
  s.output_stage.ceiling_dbtp.reset();
  s.family_conversion = FamilyConversionApplied{44100, 48000, 160, 147, 48, 24};
  const Json j = to_json(s);
  EXPECT_TRUE(j.at("sdm").is_null());
  EXPECT_TRUE(j.at("family_conversion").is_object());
  // No chain member is changed here, so the true value follows from the session-level changes
  // above; dsd_session yields false.
  EXPECT_EQ(j.at("chain").at("single_stage"), true);
  EXPECT_FALSE(j.at("chain").contains("blocked_by"));
  EXPECT_FALSE(j.at("chain").at("fusion").contains("skipped"));
  EXPECT_FALSE(j.at("output_stage").contains("ceiling_dbtp"));
  EXPECT_EQ(text(j.at("resample")),
            R"({"is_default":true,"matched":false,"pass_hz":20000.0,"pass_spec":20000.0,"phase":"linear",)"
            R"("stopband_db":120.0,"taps":"auto","window":"kaiser"})");

  // A stop edge and a shape appear in their design form.
  s.resample.stop_hz = 24000.0;
  s.resample.stop_spec = dsp::FreqSpec::hz(24000.0);
  s.resample.shape = dsp::ResampleShape{dsp::ResampleShape::HighPass{20.0, 10.0}};
  const Json r = to_json(s.resample);
  EXPECT_EQ(text(r.at("stop_spec")), "24000.0");
  EXPECT_EQ(r.at("stop_hz"), 24000.0);
  EXPECT_EQ(r.at("shape").at("type"), "high_pass");

  // Non-finite numbers become null.
  s.output_stage.release_ms = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(to_json(s.output_stage).at("release_ms").is_null());
  // An empty optional session is written as null, not as an empty object.
  EXPECT_TRUE(to_json(std::optional<Session>{}).is_null());
}

TEST(ReplyJson, BudgetEdgeAtTwentyMilliseconds) {
  // Only entry_ns is set, so the other parts keep defaults that add up to 2000000 ns. An entry of
  // 18000000 reaches exactly 20000000 and is still within budget; one nanosecond more gives
  // overrun 1 and within_budget false. An entry of 10 gives a total of 2000010 with no overrun.
  struct Case {
    std::uint64_t entry_ns;
    const char* tail;  // overrun, total, within
  };
  const Case cases[] = {
      {18000000, R"("overrun_ns":0,"total_ns":20000000,"upsampler_ns":0,"within_budget":true})"},
      {18000001, R"("overrun_ns":1,"total_ns":20000001,"upsampler_ns":0,"within_budget":false})"},
      {10, R"("overrun_ns":0,"total_ns":2000010,"upsampler_ns":0,"within_budget":true})"},
  };
  for (const auto& c : cases) {
    Budget b;
    b.entry_ns = c.entry_ns;
    const std::string t = text(to_json(b));
    // Compares from "overrun_ns" to the end, so the tail holds overrun, total, upsampler and
    // within_budget in key order.
    EXPECT_EQ(t.substr(t.find("\"overrun_ns\"")), c.tail) << t;
    // rfind from position 0 works as a prefix test: the reply must begin with the default dac_ns
    // and decimator_ns before entry_ns.
    EXPECT_EQ(t.rfind(R"({"dac_ns":1000000,"decimator_ns":0,"entry_ns":)", 0), 0u) << t;
  }
}

TEST(ReplyJson, FusionStopTexts) {
  using K = rt::FusionStopKind;
  // Each stop kind has its own sentence. The node name is used only by kinds that name a node, and
  // TooLong reports its tap count against the 1048576 limit instead.
  EXPECT_EQ(fusion_skipped_text({K::NoKernel, "gain", 0}), "gain does not offer fixed coefficients");
  EXPECT_EQ(fusion_skipped_text({K::Latency, "fir", 0}), "fir carries latency");
  EXPECT_EQ(fusion_skipped_text({K::TooLong, "", 2000000}),
            "folding would take 2000000 taps, past the limit of 1048576");
  EXPECT_EQ(fusion_skipped_text({K::NoConvolver, "", 0}), "the folded chain could not be built at zero latency");
}

TEST(ReplyJson, DsdRateNamesAndFrequencies) {
  const char* names[] = {"dsd64",     "dsd128",     "dsd256",     "dsd512",
                         "dsd64fs48", "dsd128fs48", "dsd256fs48", "dsd512fs48"};
  const std::uint32_t hz[] = {2822400, 5644800, 11289600, 22579200, 3072000, 6144000, 12288000, 24576000};
  // The eight indices cover four multiples of 44100 Hz and four of 48000 Hz; for example, index 5,
  // dsd128fs48, is 128 × 48000 = 6144000 Hz. Index 8 is past the table and gets an empty name and
  // 0 Hz rather than an error.
  for (std::uint8_t i = 0; i < 8; ++i) {
    EXPECT_EQ(dsd_rate_name(i), names[i]);
    EXPECT_EQ(dsd_rate_hz(i), hz[i]);
  }
  EXPECT_EQ(dsd_rate_name(8), "");
  EXPECT_EQ(dsd_rate_hz(8), 0u);
}

TEST(ReplyJson, DevicesParamsMeasurementAndWorkspaceGolden) {
  DeviceList list;
  // Device takes the name, default flag, channel count, minimum, maximum and current rate.
  // known_rates is not passed but appears in the reply, listing the rates that fall within min and
  // max, so 44100 to 96000 gives four.
  list.inputs.push_back(Device{"Orvek Mirel", true, 2, 44100, 96000, 48000});
  // A missing current rate is written as null, not omitted. The range starts at 32000, yet
  // known_rates begins at 44100. No output is default, and no default_output key appears.
  list.outputs.push_back(Device{"DAC", false, 8, 32000, 1536000, std::nullopt});
  EXPECT_EQ(text(to_json(list)),
            R"({"default_input":"Orvek Mirel",)"
            R"("inputs":[{"channels":2,"current_hz":48000,"is_default":true,"known_rates":[44100,48000,88200,96000],)"
            R"("max_hz":96000,"min_hz":44100,"name":"Orvek Mirel"}],)"
            R"("outputs":[{"channels":8,"current_hz":null,"is_default":false,"known_rates":[44100,48000,88200,)"
            R"(96000,176400,192000,352800,384000,705600,768000,1411200,1536000],"max_hz":1536000,"min_hz":32000,)"
            R"("name":"DAC"}]})");

  ParamList params;
  params.params.push_back(ParamInfo{16, 1, "gain", "gain_db", 0.0, -60.0, 24.0, Smoothing::smoothed, 10.0f});
  // This parameter has no node or kind, so both keys vanish. smoothing_ms also vanishes because
  // smoothing is stepped, even though 10.0f is passed.
  params.params.push_back(ParamInfo{48, std::nullopt, std::nullopt, "drive_db", 6.0, 0.0, 40.0,
                                    Smoothing::stepped, 10.0f});
  EXPECT_EQ(text(to_json(params)),
            R"({"params":[{"default":0.0,"id":16,"kind":"gain","max":24.0,"min":-60.0,"name":"gain_db",)"
            R"("node":1,"smoothing":"smoothed","smoothing_ms":10.0},)"
            R"({"default":6.0,"id":48,"max":40.0,"min":0.0,"name":"drive_db","smoothing":"stepped"}]})");

  RoomSweep sweep{"ess", 48000, 20.0, 20000.0, 5.0, 50.0, 500.0, 1500.0, -12.0, "all"};
  EXPECT_EQ(text(to_json(sweep)),
            R"({"channels":"all","f_end_hz":20000.0,"f_start_hz":20.0,"fade_ms":50.0,"kind":"ess",)"
            R"("level_dbfs":-12.0,"pre_ms":500.0,"rate_hz":48000,"sweep_s":5.0,"tail_ms":1500.0})");

  EXPECT_EQ(text(to_json(MeasureState{true, 3, 1, false})),
            R"({"aborted":1,"completed":3,"playing":true,"through_graph":false})");

  // An absent error is omitted, and restored carries the parsed JSON value through as a nested
  // object.
  WorkspaceStatus ws{"/home/u/OrvekMirel", std::nullopt, Json::parse(R"({"graphs":2})")};
  EXPECT_EQ(text(to_json(ws)), R"({"restored":{"graphs":2},"root":"/home/u/OrvekMirel"})");
  ws.error = "書けない";
  EXPECT_EQ(text(to_json(std::optional<WorkspaceStatus>(ws))),
            R"({"error":"書けない","restored":{"graphs":2},"root":"/home/u/OrvekMirel"})");
}

}  // namespace
}  // namespace mirel::daemon::proto
