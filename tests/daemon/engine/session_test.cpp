// The session description derived from a session report.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/engine/engine.hpp"
#include "engine_support.hpp"

namespace mirel::daemon::engine {
namespace {

using policy::Json;

// A fixed report: entry 44100, internal 705600 (16 times), exit 88200, so the exit decimates by
// 705600/88200 = 8, and the golden shows exit_factor 8.
io::SessionInfo report() {
  io::SessionInfo i;
  i.input_device = "Orvek Mirel";
  i.output_device = "DAC";
  i.entry_rate = 44100;
  i.exit_rate = 88200;
  i.exit_block_frames = 512;
  i.partition = 16384;
  i.precision = policy::Precision::F32;
  rt::ChainReport& c = i.chain;
  c.input_rate = 44100;
  c.internal_rate = 705600;
  c.exit_rate = 88200;
  c.entry_ratio = 16;
  c.entry_taps = 1201;
  c.entry_latency = 600;
  c.exit_taps = 301;
  c.exit_latency = 150;
  c.section_latency = 0;
  c.section_tail = 32;
  c.latency_input_frames = 47;
  c.latency_ns = 1062925;
  // The golden maps the numbers after the stop to nodes_before 3, nodes_after 2, folded_runs 1,
  // folded_taps 255, and maps the stacking values to nodes_before, nodes_after, stacked_runs,
  // stacked_sections.
  c.fusion = {rt::FusionStop{rt::FusionStopKind::NotLti, "waveshaper", 0}, 3, 2, 1, 255};
  c.stacking = {2, 2, 0, 0};
  c.first_non_lti = "waveshaper";
  // 0.9 of the 22050 Hz Nyquist plus 0 gives the golden's pass_hz 19845.
  i.resample.design.pass_hz = dsp::FreqSpec::of_nyquist(0.9, 0.0);
  i.resample.origin = io::ResampleOrigin{"smooth", "Smooth"};
  // total_ns is the sum: 11609977 + 850340 + 212585 + 0 + 1000000 + 1000000 = 14672902, under 20
  // ms, so within_budget is true.
  i.budget = {11609977, 1000000, 850340, 0, 212585, 1000000};
  i.output.depth = rt::OutputDepth::Int24;
  i.output.dither = rt::OutputDither::Tpdf;
  i.output.headroom = rt::Headroom::Detect;
  i.output.ceiling_dbtp = -0.5;
  i.output.release_ms = 150.0;
  i.exclusive = true;
  i.convert_pcm_family = true;
  return i;
}

TEST(SessionDto, Golden) {
  Engine e;
  {
    // Setting the live graph under its lock is what fills the "graph" list in the description.
    auto g = e.live->lock();
    *g = testing::resolved(R"([{"type":"gain","gain_db":-3}])");
  }
  const Json got = proto::to_json(e.session_dto(report(), false));
  const Json want = Json::parse(R"({
    "budget": {"decimator_ns": 212585, "dac_ns": 1000000, "entry_ns": 11609977, "ipc_ns": 1000000,
               "nodes_ns": 0, "overrun_ns": 0, "total_ns": 14672902, "upsampler_ns": 850340,
               "within_budget": true},
    "block_frames": 512,
    "chain": {"base_rate_hz": 44100, "blocked_by": "waveshaper", "exit_direction": "decimate",
              "exit_factor": 8, "exit_latency_frames": 150, "exit_rate_hz": 88200, "exit_taps": 301,
              "factor": 16, "fusion": {"enabled": true, "folded_runs": 1, "folded_taps": 255,
              "nodes_after": 2, "nodes_before": 3, "skipped": "waveshaper is not linear and time invariant"},
              "internal_rate_hz": 705600, "latency_base_frames": 47, "latency_ns": 1062925,
              "node_latency_frames": 0, "node_tail_frames": 32, "resampler_latency_frames": 600,
              "resampler_taps": 1201, "single_stage": false,
              "stacking": {"nodes_after": 2, "nodes_before": 2, "stacked_runs": 0, "stacked_sections": 0}},
    "convert_pcm_family": true,
    "exclusive_output": true,
    "exit_rate_hz": 88200,
    "family_conversion": null,
    "graph": [{"gain_db": -3.0, "kind": "gain"}],
    "input_device": "Orvek Mirel",
    "output_device": "DAC",
    "output_stage": {"alters_signal": true, "ceiling_dbtp": -0.5, "depth": "int24", "dither": "tpdf",
                     "headroom": "detect", "limiter": false, "release_ms": 150.0},
    "partition": 16384,
    "precision": "f32",
    "rate_hz": 44100,
    "resample": {"is_default": false, "matched": true, "pass_hz": 19845.0,
                 "pass_spec": {"of_nyquist": 0.9, "plus_hz": 0.0}, "phase": "linear", "saved": "smooth",
                 "saved_name": "Smooth", "stopband_db": 120.0, "taps": "auto", "window": "kaiser"},
    "sdm": null
  })");
  // The dump with indent 1 prints the whole description when it differs.
  EXPECT_EQ(got, want) << got.dump(1);
}

TEST(SessionDto, DerivedMembers) {
  Engine e;
  io::SessionInfo i = report();

  // The default design; then the same with a fixed tap count.
  i.resample = io::AppliedResample{};
  i.resample.builtin_default = true;
  Json r = proto::to_json(e.session_dto(i, false))["resample"];
  EXPECT_EQ(r["is_default"], true);
  EXPECT_EQ(r["taps"], "auto");
  EXPECT_EQ(r["matched"], false);
  EXPECT_EQ(r["pass_hz"], 20000.0);
  EXPECT_FALSE(r.contains("saved"));
  // is_default turns false here even though builtin_default is still set, because the design is no
  // longer the default one.
  i.resample.design.taps.form = dsp::TapsChoice::Fixed{511};
  r = proto::to_json(e.session_dto(i, false))["resample"];
  EXPECT_EQ(r["taps"], "511");
  EXPECT_EQ(r["is_default"], false);

  // The 20 ms budget boundary.
  i.budget = {18000000, 1000000, 0, 0, 0, 1000000};
  Json b = proto::to_json(e.session_dto(i, false))["budget"];
  EXPECT_EQ(b["total_ns"], 20000000);
  EXPECT_EQ(b["within_budget"], true);
  EXPECT_EQ(b["overrun_ns"], 0);
  i.budget.entry_ns += 1;
  b = proto::to_json(e.session_dto(i, false))["budget"];
  EXPECT_EQ(b["within_budget"], false);
  EXPECT_EQ(b["overrun_ns"], 1);

  // Headroom off, with and without the protection a non-linear graph forces.
  i.output.headroom = rt::Headroom::Off;
  i.output.dither = rt::OutputDither::Off;
  Json o = proto::to_json(e.session_dto(i, false))["output_stage"];
  EXPECT_EQ(o["headroom"], "off");
  EXPECT_EQ(o["limiter"], false);
  EXPECT_FALSE(o.contains("ceiling_dbtp"));
  EXPECT_EQ(o["alters_signal"], false);
  o = proto::to_json(e.session_dto(i, true))["output_stage"];
  EXPECT_EQ(o["headroom"], "auto");
  EXPECT_EQ(o["limiter"], true);
  EXPECT_EQ(o["ceiling_dbtp"], -1.0);
  EXPECT_EQ(o["alters_signal"], true);
  i.output.headroom = rt::Headroom::Detect;
  o = proto::to_json(e.session_dto(i, true))["output_stage"];
  EXPECT_EQ(o["headroom"], "auto");
  EXPECT_EQ(o["ceiling_dbtp"], -0.5);

  // A chain without a non-LTI node is one stage; a transparent exit has factor 1.
  i.chain.first_non_lti.reset();
  // An exit at the internal rate is transparent, with factor 1.
  i.chain.exit_rate = 705600;
  Json c = proto::to_json(e.session_dto(i, false))["chain"];
  EXPECT_EQ(c["single_stage"], true);
  EXPECT_FALSE(c.contains("blocked_by"));
  EXPECT_EQ(c["exit_direction"], "transparent");
  EXPECT_EQ(c["exit_factor"], 1);

  // Sigma-delta at the 48 kHz base, with its family conversion.
  i.sdm = io::SdmInfo{5, 1.5, 5, true, -3.0};
  // 768000 × 147 / 160 = 705600. The conversion appears under sdm.family_conversion, while the
  // top-level member stays null. dsd_hz is 128 × 48000 = 6144000.
  i.family_conversion = io::FamilyConversionInfo{768000, 705600, 147, 160, 12, 40};
  Json all = proto::to_json(e.session_dto(i, false));
  EXPECT_EQ(all["sdm"]["rate"], "dsd128fs48");
  EXPECT_EQ(all["sdm"]["dsd_hz"], 6144000);
  EXPECT_EQ(all["sdm"]["family_conversion"]["up"], 147);
  EXPECT_EQ(all["family_conversion"], nullptr);

  // A broken live-graph lock leaves the summaries empty.
  try {
    // The throw leaves the live-graph lock broken while its guard is held, so "graph" comes out as
    // an empty array.
    auto g = e.live->lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(proto::to_json(e.session_dto(i, false))["graph"], Json::array());
}

}  // namespace
}  // namespace mirel::daemon::engine
