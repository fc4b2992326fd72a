// Resample selection, the planned entry and exit stages, and the CPU cost
// model.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "io/resample.hpp"

namespace mirel::io {
namespace {

// Only stopband_db differs from a default design, which makes a, b and c compare unequal to one
// another.
dsp::ResampleDesign with_stopband(double db) {
  dsp::ResampleDesign d;
  d.stopband_db = db;
  return d;
}

TEST(ResampleSelection, ResolvesByListThenCatchAllThenDefault) {
  const auto a = with_stopband(100.0), b = with_stopband(110.0), c = with_stopband(90.0);
  ResampleSelection sel;
  sel.entries.push_back({a, {44100, 88200}, ResampleOrigin{"design-a", "Design A"}});
  sel.entries.push_back({b, {}, ResampleOrigin{"design-b", "Design B"}});
  sel.entries.push_back({c, {}, std::nullopt});  // a second catch-all never wins

  // 88200 is in a's rate list, so a wins. 96000 is in no list, so it falls to b, the first entry
  // with an empty list.
  EXPECT_EQ(sel.resolve(88200).design, a);
  EXPECT_EQ(sel.resolve(88200).origin->saved, "design-a");
  EXPECT_EQ(sel.resolve(96000).design, b);
  EXPECT_FALSE(sel.resolve(96000).builtin_default);

  // 96000 resolved through the catch-all, so apply_at replaces that entry in place. The size stays
  // 3, the rate list stays empty and the origin becomes empty.
  sel.apply_at(96000, c, std::nullopt);
  EXPECT_EQ(sel.entries.size(), 3u);
  EXPECT_EQ(sel.entries[1].design, c);
  EXPECT_TRUE(sel.entries[1].rates.empty());  // still the catch-all
  EXPECT_FALSE(sel.entries[1].origin);

  // 44100 is listed in entry 0, so only that entry's design is replaced, and its whole rate list
  // {44100, 88200} is kept.
  sel.apply_at(44100, b, ResampleOrigin{"x", "X"});
  EXPECT_EQ(sel.entries[0].design, b);
  EXPECT_EQ(sel.entries[0].rates, (std::vector<std::uint32_t>{44100, 88200}));

  // An empty selection resolves to the built-in default, with no origin. apply_at on it appends a
  // single entry that lists just the given rate.
  ResampleSelection empty;
  const auto fallback = empty.resolve(48000);
  EXPECT_TRUE(fallback.design.is_default());
  EXPECT_FALSE(fallback.origin);
  EXPECT_TRUE(fallback.builtin_default);
  empty.apply_at(32000, a, std::nullopt);
  ASSERT_EQ(empty.entries.size(), 1u);
  EXPECT_EQ(empty.entries[0].rates, (std::vector<std::uint32_t>{32000}));
}

TEST(PlanAndGuard, DefaultStagesForEachFamily) {
  struct Case {
    std::uint32_t entry;
    std::optional<std::uint32_t> target;
    std::optional<dsp::StageSpec> entry_stage;
    std::optional<dsp::StageSpec> exit_stage;
    dsp::StageKind exit_kind;
  };
  // Each family goes up by 16 to its internal rate: 44100×16 = 705600, 48000×16 = 768000, 32000×16
  // = 512000. By default the exit decimates back down by the same factor. A 1411200 target instead
  // interpolates by 2 from 705600. An entry already at 705600 needs no stage.
  const Case cases[] = {
      {44100, {}, dsp::StageSpec{16, 44100, 44100, 705600}, dsp::StageSpec{16, 44100, 44100, 705600}, dsp::kExitDecimate},
      {48000, {}, dsp::StageSpec{16, 48000, 48000, 768000}, dsp::StageSpec{16, 48000, 48000, 768000}, dsp::kExitDecimate},
      {32000, {}, dsp::StageSpec{16, 32000, 32000, 512000}, dsp::StageSpec{16, 32000, 32000, 512000}, dsp::kExitDecimate},
      {44100, 1411200u, dsp::StageSpec{16, 44100, 44100, 705600}, dsp::StageSpec{2, 44100, 705600, 1411200},
       dsp::kExitInterpolate},
      {705600, {}, std::nullopt, std::nullopt, dsp::kNoStage},
  };
  // An empty selection resolves every rate to the built-in default design.
  const ResampleSelection none;
  for (const auto& c : cases) {
    auto plan = plan_and_guard_for(c.entry, c.target, none.resolve(c.entry), CpuGate{});
    ASSERT_TRUE(plan) << c.entry << ": " << plan.error().display();
    EXPECT_EQ(plan->entry_rate, c.entry);
    EXPECT_EQ(plan->entry.has_value(), c.entry_stage.has_value()) << c.entry;
    if (c.entry_stage) {
      EXPECT_EQ(plan->entry->spec, *c.entry_stage);
      EXPECT_EQ(plan->entry->kind, dsp::kEntryStage);
      // The guard is the largest of three values: the entry kernel's stop edge, the entry rate
      // minus its pass edge, and the entry rate minus 20000.
      EXPECT_EQ(plan->image_guard_hz,
                std::max({plan->entry->kernel.stop_hz, c.entry - plan->entry->kernel.pass_hz, c.entry - 20000.0}));
    } else {
      EXPECT_EQ(plan->image_guard_hz, std::numeric_limits<double>::infinity());
    }
    EXPECT_EQ(plan->exit.has_value(), c.exit_stage.has_value()) << c.entry;
    if (c.exit_stage) {
      EXPECT_EQ(plan->exit->spec, *c.exit_stage);
      EXPECT_EQ(plan->exit->kind, c.exit_kind);
    }
    // Each planned stage contributes one shape. With no stages the worst leak is -infinity;
    // otherwise every case must stay at or below -80 dB.
    EXPECT_EQ(plan->shapes.size(), (c.entry_stage ? 1u : 0u) + (c.exit_stage ? 1u : 0u));
    if (plan->shapes.empty()) EXPECT_EQ(plan->worst_image_leak_db, -std::numeric_limits<double>::infinity());
    else EXPECT_LE(plan->worst_image_leak_db, -80.0);
    EXPECT_EQ(plan->monitor_limit_db, -41.1);
    EXPECT_FALSE(plan->cpu.calibrated);
    // A default CpuGate has no exit rate, so only stage shapes are costed. No stages therefore
    // means a load of exactly 0.
    EXPECT_EQ(plan->cpu.load > 0.0, !plan->shapes.empty());  // no exit rate set: no output stage
  }
}

TEST(PlanAndGuard, ThirtyTwoKilohertzFallsBackToANyquistPassEdgeOnlyForTheBuiltInDefault) {
  const auto fallback = ResampleSelection{}.resolve(32000);
  auto plan = plan_and_guard_for(32000, std::nullopt, fallback, CpuGate{});
  ASSERT_TRUE(plan) << plan.error().display();
  // 14400 is 0.45×32000, below the 16 kHz Nyquist frequency of the entry rate. That makes room for
  // a transition band that a 20 kHz edge could not have.
  EXPECT_DOUBLE_EQ(plan->entry->kernel.pass_hz, 14400.0);
  EXPECT_DOUBLE_EQ(plan->exit->kernel.pass_hz, 14400.0);

  // The same values given as a design (inline or saved) are used as given.
  auto inline_default = plan_and_guard_for(32000, std::nullopt, dsp::ResampleDesign{}, CpuGate{});
  // Passing the default design explicitly keeps its own pass edge, and at 32 kHz that leaves no
  // transition band, so planning is refused with that code.
  ASSERT_FALSE(inline_default);
  EXPECT_TRUE(inline_default.error().is<IoError::ResampleRejected>());
  EXPECT_EQ(inline_default.error().display(),
            IoError::resample_rejected(static_cast<std::uint8_t>(dsp::ResampleCode::no_transition_band)).display());

  // A 64 kHz exit of the 32 kHz family keeps the 20 kHz edge on its stage.
  auto up = plan_and_guard_for(32000, 64000u, fallback, CpuGate{});
  // At a 64000 exit, the exit stage's Nyquist frequency is 32 kHz, so the 20 kHz edge fits there.
  ASSERT_TRUE(up) << up.error().display();
  EXPECT_DOUBLE_EQ(up->exit->kernel.pass_hz, 20000.0);
}

TEST(PlanAndGuard, RefusesRatesOutsideTheFamilyRules) {
  struct Case {
    std::uint32_t entry;
    std::optional<std::uint32_t> target;
    std::uint32_t refused;
  };
  const Case cases[] = {
      {44100, 96000u, 96000},     // other family
      {96000, 48000u, 48000},     // below the entry rate
      {22050, std::nullopt, 22050},
      {48000, 3072000u, 3072000}, // above the family's highest exit rate
  };
  for (const auto& c : cases) {
    // The error must name exactly the refused rate, which is the target when one is given and the
    // entry otherwise.
    auto plan = plan_and_guard_for(c.entry, c.target, dsp::ResampleDesign{}, CpuGate{});
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().display(),
              IoError::prepare_failed(rt::PrepareError::unsupported_rate(c.refused)).display());
  }
}

TEST(CpuGate, LoadFollowsTheModelAndFallsBackAsAWhole) {
  // From the expected sums below, the default precision uses index 2 for direct taps and indices 0
  // and 1 for the partitioned cost. Index 5 belongs to the F32 set.
  CpuGate gate = CpuGate::with_coefficients({2.0, 3.0, 4.0, 1.0, 1.0, 1.0});
  gate.exit_rate = 0;  // no output stage
  const StageShape direct{false, 0, 100, 4, 2, 400000};
  const StageShape part{true, 1024, 3000, 16, 2, 768000};
  const StageShape skipped{false, 0, 0, 4, 2, 400000};
  const StageShape shapes[] = {direct, part, skipped};
  // Direct cost is coefficient × (rate / factor) × channels × taps: 4.0 × 100000 × 2 × 100 = 8e7.
  // The skipped shape has 0 taps and adds nothing.
  const double expect_direct = 4.0 * (400000.0 / 4) * 2 * 100;
  // 768000 / 1024 = 750 blocks per second, × 2 channels × (22528 + 9225) = 47629500, so the total
  // before the 1e9 divisor is about 1.276e8.
  const double expect_part = (768000.0 / 1024) * 2 * (2.0 * 1024 * 11 + 3.0 * 1025 * 3);
  const CpuLoad l = gate.load(shapes);
  EXPECT_NEAR(l.load, (expect_direct + expect_part) / 1e9, 1e-12);
  EXPECT_TRUE(l.calibrated);
  EXPECT_EQ(l.budget, 0.6);

  // One unusable coefficient (here the "f32" direct one) puts the built-in
  // set in place of all three of the chosen precision.
  CpuGate bad = gate;
  bad.coefficients[5] = 0.0;
  const CpuLoad fb = bad.load(shapes);
  CpuGate builtin;
  const CpuLoad want = builtin.load(shapes);
  EXPECT_FALSE(fb.calibrated);
  EXPECT_DOUBLE_EQ(fb.load, want.load);
  // NaN, a negative value, infinity and the subnormal 1e-310 are each rejected like zero.
  for (double odd : {std::nan(""), -1.0, std::numeric_limits<double>::infinity(), 1e-310}) {
    bad.coefficients[5] = odd;
    EXPECT_FALSE(bad.load(shapes).calibrated) << odd;
  }

  // The output stage: 145 taps at every accepted rate, costed directly.
  for (std::uint32_t r : {32000u, 44100u, 48000u, 384000u, 1536000u}) EXPECT_EQ(output_stage_taps(r), 145u) << r;
  EXPECT_EQ(output_stage_taps(22050), 0u);
  // The shape's rate is 48000×4 = 192000, with factor 4.
  EXPECT_EQ(output_stage_shape(2, 48000), (StageShape{false, 0, 145, 4, 2, 192000}));
  EXPECT_EQ(output_stage_shape(2, 22050).rate, 0u);
  gate.exit_rate = 48000;
  // 4.0 × 48000 × 2 × 145 / 1e9 ≈ 0.0557. Switching to F32 picks coefficient 1.0, which gives
  // about 0.0139.
  EXPECT_NEAR(gate.load({}).load, 4.0 * 48000 * 2 * 145 / 1e9, 1e-15);
  gate.precision = policy::Precision::F32;
  EXPECT_NEAR(gate.load({}).load, 1.0 * 48000 * 2 * 145 / 1e9, 1e-15);
}

TEST(CpuGate, CoefficientsFromStartUpTimings) {
  // slope = (t262144 - t4096) / 63, mac = slope / 4097, fft = (t4096 - slope) / 53248.
  const double slope = 4097.0 * 2.0;
  const double t4096 = 53248.0 * 1.5 + slope;
  const auto c = CpuGate::derive(t4096, t4096 + 63 * slope, t4096, t4096 + 63 * slope, 0.9);
  ASSERT_TRUE(c);
  EXPECT_NEAR((*c)[0], 1.5, 1e-12);
  EXPECT_NEAR((*c)[1], 2.0, 1e-12);
  // The fifth argument is carried into index 2 unchanged. The second timing pair repeats the
  // first, so index 3 also comes out at 1.5.
  EXPECT_EQ((*c)[2], 0.9);
  EXPECT_NEAR((*c)[3], 1.5, 1e-12);
  EXPECT_TRUE(CpuGate::from_timings(t4096, t4096 + 63 * slope, t4096, t4096 + 63 * slope, 0.9).calibrated);

  // A failed measurement or a non-positive slope: the built-in model.
  EXPECT_FALSE(CpuGate::derive(t4096, std::nullopt, t4096, t4096 + 63 * slope, 0.9));
  // A t262144 below t4096 gives a negative slope, and derive answers nullopt.
  EXPECT_FALSE(CpuGate::derive(t4096, t4096 - 1.0, t4096, t4096 + 63 * slope, 0.9));
  // Equal timings give a slope of 0, so from_timings falls back to kBuiltin uncalibrated.
  const CpuGate fallback = CpuGate::from_timings(t4096, t4096, t4096, t4096, 0.9);
  EXPECT_FALSE(fallback.calibrated);
  EXPECT_EQ(fallback.coefficients, CpuGate::kBuiltin);
}

TEST(StageShapes, PartitionFollowsThePlanningPartition) {
  // Entry and decimating stages run at their high rate: q = P0.
  EXPECT_EQ(stage_shape(1001, 16, 48000, 768000, dsp::kEntryStage, 4096, 2),
            (StageShape{true, 4096, 1001, 16, 2, 768000}));
  // An interpolating exit stage runs at its low rate: q = P0 x factor.
  EXPECT_EQ(stage_shape(501, 2, 705600, 1411200, dsp::kExitInterpolate, 4096, 2),
            (StageShape{true, 8192, 501, 2, 2, 1411200}));
  // Below 64 frames a stage is costed as direct FIR.
  EXPECT_EQ(stage_shape(501, 16, 48000, 768000, dsp::kExitDecimate, 32, 2).partitioned, false);
  // A high rate of 0 yields a partition of 0.
  EXPECT_EQ(stage_shape(501, 16, 48000, 0, dsp::kExitDecimate, 4096, 2).partition, 0u);

  const StageSummary stages[] = {{1001, 16, 48000, 768000, dsp::kEntryStage}};
  const auto rows = loads_for_partitions(stages, CpuGate{});
  std::uint64_t p = 4096;
  // Rows start at a 4096 partition and double on each row. Every row must cost something.
  for (const auto& row : rows) {
    EXPECT_EQ(row.partition, p);
    EXPECT_GT(row.cpu.load, 0.0);
    p *= 2;
  }

  const auto table = entry_rates();
  EXPECT_EQ(table[0], (EntryRate{16, 44100, 44100}));
  // 192000×4 = 768000 = 48000×16, so 192 kHz enters the 48 kHz family's internal rate with factor
  // 4.
  EXPECT_EQ(table[5], (EntryRate{4, 192000, 48000}));

  // 512×16 = 8192 at 48000, a rate of 0 leaves 512, and UINT64_MAX/2 × 16 saturates at UINT64_MAX
  // instead of wrapping.
  EXPECT_EQ(RuntimeShape::from_spec(512, 48000, 2).block_frames, 8192u);
  EXPECT_EQ(RuntimeShape::from_spec(512, 0, 2).block_frames, 512u);
  EXPECT_EQ(RuntimeShape::from_spec(UINT64_MAX / 2, 44100, 2).block_frames, UINT64_MAX);
}

}  // namespace
}  // namespace mirel::io

#include "io/measure.hpp"

namespace mirel::io {
namespace {

TEST(MeasureRt, SweepTimingFollowsTheRate) {
  // At 44100 the sweep has 0.5 s of pre-silence (22050 frames), runs 5 s (220500) and fades in 10
  // ms (441). The end adds a further 132300 frames, 3 s. The position starts at the end.
  const MeasureRt m = MeasureRt::make(44100);
  EXPECT_DOUBLE_EQ(m.sweep.f_end(), 20000.0);  // 0.95 x 22050 is larger
  EXPECT_EQ(m.sweep.pre_silence, 22050u);
  EXPECT_EQ(m.sweep.sweep_frames, 220500u);
  EXPECT_EQ(m.sweep.fade_frames, 441u);
  EXPECT_EQ(m.sweep.end, 22050u + 132300u + 220500u);
  EXPECT_EQ(m.sweep.position, m.sweep.end);
  EXPECT_DOUBLE_EQ(m.sweep.phase_k, 628.3185307179587 / std::log(1000.0));
  EXPECT_EQ(m.fade_10ms, 441u);
  EXPECT_EQ(m.fade_200ms, 8820u);

  // 0.95×16000 = 15200 is below 20000, so the smaller value is taken, as at 44100.
  EXPECT_NEAR(MeasureRt::make(32000).sweep.f_end(), 15200.0, 1e-9);
  // 44101×5 = 220505 is odd, so it becomes 220506.
  EXPECT_EQ(MeasureRt::make(44101).sweep.sweep_frames, 220506u);  // an odd length is made even
  // 10 ms at 50 Hz is half a frame, and it is raised to 1.
  EXPECT_EQ(MeasureRt::make(50).fade_10ms, 1u);                    // the short fade never vanishes
}

}  // namespace
}  // namespace mirel::io
