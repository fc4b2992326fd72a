/*
 * Tests the daemon's resample-design requests: how their parameters are read from JSON, and the
 * dry run that plans rate stages and reports their latency and CPU load. They also cover the CPU
 * gate built from a request's partition and precision, the checks made before a design is saved,
 * and the JSON written for saved designs and catalogues. Results are compared as compact text, so
 * member order and number spelling are part of every expectation. Golden documents are read from
 * MIREL_TESTS_DIR.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/server/design_dryrun.hpp"
#include "dsp/resample.hpp"

namespace mirel::daemon::server {
namespace {

using proto::RpcError;

Json parse(const std::string& text) { return policy::Document::parse(text).value().take(); }
// Compact text tells 20000.0 from 20000 and catches members that are there but not expected.
std::string compact(const Json& v) { return policy::write_compact(v).value(); }

// A missing file fails the expectation, but parsing still goes on with whatever was read.
Json golden(const char* file) {
  std::ifstream in(std::string(MIREL_TESTS_DIR) + "/daemon/server/" + file);
  EXPECT_TRUE(in.good()) << file;
  std::stringstream ss;
  ss << in.rdbuf();
  return parse(ss.str());
}

// Keys in iteration order; the expected lists are alphabetical, so they also check the order the
// writer emits.
std::vector<std::string> keys(const Json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

// After a failed read this returns a default T, so the rest of the test still runs.
template <class T>
T read_ok(const std::string& text) {
  auto r = T::read(parse(text));
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().text);
  return r.ok() ? std::move(r).value() : T{};
}

ValidateResample validate_params(std::uint32_t rate, std::optional<std::uint32_t> exit = std::nullopt) {
  ValidateResample p;
  p.rate_hz = rate;
  p.exit_rate_hz = exit;
  return p;
}

TEST(DesignParams, ReadObjectsArraysAndRefusals) {
  // The array form fills the fields by position: resample ({} is the default design), rate_hz,
  // exit_rate_hz, min_partition (null) and precision.
  const ValidateResample v = read_ok<ValidateResample>(R"([{}, 44100, 1411200, null, "f32"])");
  EXPECT_EQ(v.rate_hz, 44100u);
  EXPECT_EQ(v.exit_rate_hz, 1411200u);
  EXPECT_FALSE(v.min_partition);
  EXPECT_EQ(v.precision, "f32");
  ASSERT_NE(v.resample.design(), nullptr);
  EXPECT_TRUE(v.resample.design()->is_default());

  // An empty object takes every default, including a 10 ms fade and a resample choice that holds a
  // design.
  const ApplyResample a = read_ok<ApplyResample>("{}");
  EXPECT_EQ(a.fade_ms, 10.0);
  ASSERT_NE(a.resample.design(), nullptr);

  const SaveResample s = read_ok<SaveResample>(R"({"name": "Steep", "resample": {"stopband_db": 140}, "targets": []})");
  EXPECT_EQ(s.resample.stopband_db, 140.0);
  EXPECT_TRUE(s.targets.empty());
  EXPECT_FALSE(s.logical);

  struct Refusal {
    std::string text;
    std::string error;
  };
  // Refusal texts are compared word for word, including the list of allowed fields in declaration
  // order.
  const Refusal validate_refusals[] = {
      {"{}", "missing field `rate_hz`"},
      {R"({"rate_hz": 44100, "partition": 1})",
       "unknown field `partition`, expected one of `resample`, `rate_hz`, `exit_rate_hz`, `min_partition`, "
       "`precision`"},
      {R"({"rate_hz": -1})", "invalid value: integer `-1`, expected u32"},
      {R"("x")", "invalid type: string \"x\", expected struct ValidateResample"},
      // A choice is a name, a list of names or a design; null is none of them.
      {R"({"rate_hz": 44100, "resample": null})", "data did not match any variant of untagged enum ResampleChoice"},
  };
  for (const auto& c : validate_refusals) {
    auto r = ValidateResample::read(parse(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text, c.error);
  }
  // A saved design's name is not a design: "resample.save" takes only the inline form.
  EXPECT_FALSE(SaveResample::read(parse(R"({"name": "x", "resample": "steep"})")).ok());
  // resample is required on save, while validate and apply fall back to the default design.
  EXPECT_EQ(SaveResample::read(parse(R"({"name": "x"})")).error().text, "missing field `resample`");
  // A non-object that is also not an array is refused with a type error naming the struct.
  EXPECT_EQ(ApplyResample::read(parse("7")).error().text, "invalid type: integer `7`, expected struct ApplyResample");
}

// Each case lists the stages planned for a rate. 44100 Hz goes up 16× to 705600 and comes back
// down; 705600 needs no stage at all. An exit rate adds a 2× interpolating stage on top of the
// entry's running rate.
TEST(ResampleDryRun, PlansAndDesignsTheStagesARateNeeds) {
  struct Stage {
    std::string name, kind;
    std::uint64_t factor;
    std::uint32_t base, running;
  };
  struct Case {
    std::uint32_t rate;
    std::optional<std::uint32_t> exit;
    std::vector<Stage> stages;
  };
  const Case cases[] = {
      {44100, std::nullopt, {{"entry", "entry", 16, 44100, 705600}, {"exit", "exit_decimate", 16, 44100, 705600}}},
      {705600, std::nullopt, {}},
      {44100, 1411200, {{"entry", "entry", 16, 44100, 705600}, {"exit", "exit_interpolate", 2, 705600, 1411200}}},
      // 1411200 asked by a 48 kHz-family entry is carried to 1536000.
      {96000, 1411200, {{"entry", "entry", 8, 96000, 768000}, {"exit", "exit_interpolate", 2, 768000, 1536000}}},
  };
  // A default CpuGate: partition 4096, f64 and a budget of 0.6, as the cpu members below show.
  const io::CpuGate gate;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const Json r = resample_dry_run(dsp::ResampleDesign{}, validate_params(c.rate, c.exit), gate);
    EXPECT_EQ(keys(r), (std::vector<std::string>{"accepted", "cpu", "is_default", "latency", "stages"}));
    EXPECT_EQ(r["accepted"], true);
    EXPECT_EQ(r["is_default"], true);
    ASSERT_EQ(r["stages"].size(), c.stages.size());
    std::uint64_t total_ns = 0;
    for (std::size_t i = 0; i < c.stages.size(); ++i) {
      const Json& s = r["stages"][i];
      const Stage& want = c.stages[i];
      EXPECT_EQ(keys(s), (std::vector<std::string>{"accepted", "bands", "base_hz", "entry_hz", "factor",
                                                   "image_rejection_db", "kind", "latency_frames", "pass_hz",
                                                   "reference_hz", "running_hz", "stage", "stop_hz", "taps"}));
      EXPECT_EQ(s["stage"], want.name);
      EXPECT_EQ(s["kind"], want.kind);
      EXPECT_EQ(s["factor"], want.factor);
      EXPECT_EQ(s["base_hz"], want.base);
      EXPECT_EQ(s["running_hz"], want.running);
      EXPECT_EQ(s["entry_hz"], c.rate);
      // Every stage must reject images by at least 80 dB and have an odd number of taps.
      EXPECT_LE(s["image_rejection_db"].get<double>(), -80.0);
      EXPECT_EQ(s["taps"].get<std::uint64_t>() % 2, 1u);
      EXPECT_FALSE(s["bands"].empty());
      // Truncated per stage, in integers.
      total_ns += s["latency_frames"].get<std::uint64_t>() * 1'000'000'000ull / want.running;
    }
    const Json& lat = r["latency"];
    // The latency budget is 10 ms, and within_budget follows from the truncated per-stage sum.
    EXPECT_EQ(lat["budget_ns"], 10'000'000u);
    EXPECT_EQ(lat["total_ns"], total_ns);
    EXPECT_EQ(lat["within_budget"], total_ns <= 10'000'000u);

    const Json& cpu = r["cpu"];
    EXPECT_EQ(keys(cpu), (std::vector<std::string>{"budget", "by_partition", "load", "measured", "output_stage",
                                                   "partition", "precision", "within_budget"}));
    EXPECT_EQ(cpu["budget"], 0.6);
    EXPECT_EQ(cpu["partition"], 4096u);
    EXPECT_EQ(cpu["precision"], "f64");
    EXPECT_EQ(cpu["measured"], false);
    EXPECT_GT(cpu["output_stage"].get<double>(), 0.0);  // the exit rate is always one of the table
    EXPECT_GE(cpu["load"].get<double>(), cpu["output_stage"].get<double>());
    ASSERT_EQ(cpu["by_partition"].size(), 5u);
    // Five partitions are listed, the first being the gate's own 4096.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(cpu["by_partition"][i]["partition"], kPartitions[i]);
    // The gate's own partition gives the same load in the table.
    EXPECT_EQ(cpu["by_partition"][0]["load"], cpu["load"]);
  }
  // Without stages only the output stage costs anything.
  const Json bare = resample_dry_run(dsp::ResampleDesign{}, validate_params(705600), gate);
  // At 705600 Hz in and out there is no stage, so latency is 0 and the whole load is the output
  // stage.
  EXPECT_EQ(bare["latency"]["total_ns"], 0u);
  EXPECT_EQ(bare["cpu"]["load"], bare["cpu"]["output_stage"]);
}

// Every rate refusal has exactly four members and shares one reject code; only the message names
// the cause.
TEST(ResampleDryRun, RateRefusalsAnswerFourMembers) {
  struct Case {
    std::uint32_t rate;
    std::optional<std::uint32_t> exit;
    std::string message;
  };
  const Case cases[] = {
      {12345, std::nullopt, "入口レートが既知のファミリーに属さない"},
      {12345, 12345, "入口レートが既知のファミリーに属さない"},  // the entry is tested first
      {1411200, std::nullopt, "対応していないレート: 1411200 Hz"},
      {44100, 12345, "レートファミリーが不明: 12345 Hz"},
  };
  for (const Case& c : cases) {
    const Json r = resample_dry_run(dsp::ResampleDesign{}, validate_params(c.rate, c.exit), io::CpuGate{});
    const Json want{{"accepted", false},
                    {"message", c.message},
                    {"reject_code", "resample.rates_invalid"},
                    {"stages", Json::array()}};
    EXPECT_EQ(compact(r), compact(want)) << c.rate;
  }
}

// Four fixed taps is even, so the entry stage is refused and the run stops. Only that stage is
// reported, with no latency or cpu members.
TEST(ResampleDryRun, ARefusedStageEndsTheRunWithoutFigures) {
  dsp::ResampleDesign even;
  even.taps = dsp::TapsChoice::fixed(4);
  const Json r = resample_dry_run(even, validate_params(44100), io::CpuGate{});
  EXPECT_EQ(keys(r), (std::vector<std::string>{"accepted", "message", "reject_code", "stages"}));
  EXPECT_EQ(r["accepted"], false);
  EXPECT_EQ(r["reject_code"], "resample.taps_not_odd");
  // The message is the English text at index 3 of the resample code table.
  EXPECT_EQ(r["message"], std::string(dsp::resample_codes().en(3)));
  ASSERT_EQ(r["stages"].size(), 1u);  // the exit stage is never designed
  const Json want_stage{{"accepted", false},  {"base_hz", 44100},     {"entry_hz", 44100},
                        {"factor", 16},        {"message", r["message"]}, {"reject_code", "resample.taps_not_odd"},
                        {"running_hz", 705600}, {"stage", "entry"}};
  EXPECT_EQ(compact(r["stages"][0]), compact(want_stage));
}

// validation_gate builds a gate from the request. It refuses a precision with the wrong letter
// case and takes min_partition as it is.
TEST(ResampleDryRun, GateOverridesOfTheRequest) {
  const io::CpuGate engine_gate;  // partition 4096, f64

  ValidateResample p = validate_params(44100);
  p.precision = "F64";
  auto refused = validation_gate(engine_gate, p);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), RpcError(proto::ErrorCode::invalid_params).with_detail("知らない精度: F64"));

  p.precision = "f32";
  p.min_partition = 1000;  // used unchanged: no range test in a dry run
  auto gate = validation_gate(engine_gate, p);
  ASSERT_TRUE(gate.ok());
  EXPECT_EQ(gate->partition, 1000u);
  EXPECT_EQ(gate->precision, policy::Precision::F32);

  const Json small = resample_dry_run(dsp::ResampleDesign{}, p, *gate);
  EXPECT_EQ(small["cpu"]["partition"], 1000u);
  EXPECT_EQ(small["cpu"]["precision"], "f32");
  p.min_partition = 16384;
  // The load must fall by more than 4× when the partition grows from 1000 to 16384.
  const Json large = resample_dry_run(dsp::ResampleDesign{}, p, *validation_gate(engine_gate, p));
  // 1000 x 705600 / 705600 has its lowest set bit at 8: both stages run as
  // direct FIRs, far dearer than partitioned convolution.
  EXPECT_GT(small["cpu"]["load"].get<double>(), 4.0 * large["cpu"]["load"].get<double>());

  // A partition whose product with the rate overflows saturates instead of wrapping.
  p.min_partition = std::uint64_t{1} << 63;
  // 2^63 × 705600 does not fit in 64 bits, yet the run is still accepted and reports the partition
  // as given.
  const Json huge = resample_dry_run(dsp::ResampleDesign{}, p, *validation_gate(engine_gate, p));
  EXPECT_EQ(huge["accepted"], true);
  EXPECT_EQ(huge["cpu"]["partition"], std::uint64_t{1} << 63);
}

// check_targets stops at its first failure. It checks the partition against the five choices
// (-32602), then every target's rate family (1006), then each design (1020), then node preparation
// (-32603). Without a targets member the design is tried at 44100 Hz.
TEST(CheckTargets, FailsInOrderWithItsCodeAndText) {
  const std::string bad = R"("resample": {"taps": {"type": "fixed", "taps": 4}})";
  const std::string en = std::string(dsp::resample_codes().en(3));
  struct Case {
    std::string params;
    std::int32_t code;  // 0: passes
    std::string data;
  };
  const Case cases[] = {
      {R"({"name": "x", "resample": {}, "min_partition": 1000})", -32602,
       "min_partition 1000 は選べる B ではない（[4096, 8192, 16384, 32768, 65536]）"},
      // The partition is checked before the rates, the rates before any design.
      {R"({"name": "x", "min_partition": 3, "targets": [12345], )" + bad + "}", -32602,
       "min_partition 3 は選べる B ではない（[4096, 8192, 16384, 32768, 65536]）"},
      {R"({"name": "x", "targets": [44100, 12345], )" + bad + "}", 1006, "12345 Hz"},
      {R"({"name": "x", )" + bad + "}", 1020, "resample.taps_not_odd @ 44100 Hz: " + en},
      {R"({"name": "x", "targets": [48000], )" + bad + "}", 1020, "resample.taps_not_odd @ 48000 Hz: " + en},
      {R"({"name": "x", "resample": {}, "targets": [1411200]})", -32603,
       "ノードの prepare に失敗: 対応していないレート: 1411200 Hz"},
      {R"({"name": "x", "resample": {}, "targets": [], "min_partition": 65536})", 0, ""},
  };
  for (const Case& c : cases) {
    const SaveResample p = read_ok<SaveResample>(c.params);
    auto r = check_targets(p, io::CpuGate{});
    if (c.code == 0) {
      EXPECT_TRUE(r.ok()) << c.params;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.params;
    EXPECT_EQ(r.error().code, c.code) << c.params;
    ASSERT_TRUE(r.error().data.has_value());
    EXPECT_EQ(*r.error().data, c.data) << c.params;
  }
}

// Members come out sorted. The default design writes pass_hz as 20000.0 and null for unset edges
// and shape.
TEST(SavedDesigns, WrittenWithSortedMembers) {
  SavedResample s;
  s.logical = "steep-44k";
  s.name = "Steep 44k";
  s.targets = {44100};
  EXPECT_EQ(compact(saved_resample_dto(s)),
            R"({"is_default":true,"logical":"steep-44k","min_partition":null,"name":"Steep 44k",)"
            R"("resample":{"pass_hz":20000.0,"phase":"linear","shape":null,"stop_hz":null,"stopband_db":120.0,)"
            R"("taps":{"type":"auto"},"window":"kaiser"},"targets":[44100]})");

  // 0.9 of Nyquist is not the plain 20000 Hz edge of the default design.
  s.design.pass_hz = dsp::FreqSpec::of_nyquist(0.9, 0.0);
  // Once set, min_partition is written as a number instead of null, and an empty target list as
  // [].
  s.min_partition = 8192;
  s.targets = {};
  const Json j = saved_resample_dto(s);
  EXPECT_EQ(j["is_default"], false);
  EXPECT_EQ(j["min_partition"], 8192u);
  EXPECT_EQ(j["targets"], Json::array());
}

TEST(DesignCatalogues, EqualTheGoldenDocuments) {
  // Catalogues are compared as compact text, so member order and number spelling must match the
  // golden files.
  EXPECT_EQ(compact(sdm_list_dto()), compact(golden("sdm_list.golden.json")));
  EXPECT_EQ(compact(resample_list_dto({})), compact(golden("resample_list.golden.json")));

  SavedResample a, b;
  a.logical = "a-2";
  b.logical = "a2";
  const SavedResample two[] = {a, b};
  // Each listed entry equals saved_resample_dto of the same design, given in the order passed.
  const Json listed = resample_list_dto(two);
  ASSERT_EQ(listed["designs"].size(), 2u);
  EXPECT_EQ(listed["designs"][0], saved_resample_dto(a));  // the workspace's order is kept
  EXPECT_EQ(listed["designs"][1]["logical"], "a2");
}

}  // namespace
}  // namespace mirel::daemon::server
