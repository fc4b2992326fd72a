/*
 * Answers the resample-design requests. It reads their parameter records, does a dry run of a
 * design for one entry rate, checks a design against every target rate before it is stored, and
 * turns saved designs and the resample and SDM catalogues into JSON. A dry run first gets a
 * CpuGate from validation_gate; resample_dry_run then plans the rates, designs each stage, and
 * reports CPU load and latency against their budgets. Refused rates and stage designs come back as
 * JSON with "accepted" false, while malformed parameters and guard failures come back as RpcError.
 */
#include "daemon/server/design_dryrun.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "dsp/resample.hpp"
#include "dsp/resample_design_json.hpp"
#include "dsp/sdm.hpp"
#include "io/passthrough.hpp"
#include "policy/codes.hpp"
#include "policy/precision.hpp"
#include "policy/rate.hpp"
#include "rt/chain_stage.hpp"

namespace mirel::daemon::server {

using policy::json_number;

using policy::fill_text;
using policy::optional;
using policy::read_record;
using policy::required;
using proto::ErrorCode;
using proto::RpcError;

namespace {

// These are templates for fill_text: each "{}" takes one argument in order, so kPartitionRefused
// takes the refused size and then kPartitionList.
constexpr std::string_view kEntryOutsideFamilies = "入口レートが既知のファミリーに属さない";
constexpr std::string_view kUnknownPrecision = "知らない精度: {}";
constexpr std::string_view kPartitionRefused = "min_partition {} は選べる B ではない（{}）";
constexpr std::string_view kPartitionList = "[4096, 8192, 16384, 32768, 65536]";

// This is the refusal shape shared by the rate checks of a dry run. It always carries the
// rates_invalid code name and an empty stage list, plus the message of the failing check.
Json rates_refusal(std::string message) {
  return Json{{"accepted", false},
              {"message", std::move(message)},
              {"reject_code", std::string(dsp::resample_codes().name(
                                  static_cast<std::uint8_t>(dsp::ResampleCode::rates_invalid)))},
              {"stages", Json::array()}};
}

// Any kind other than the entry stage and exit decimation is named "exit_interpolate".
std::string_view kind_name(dsp::StageKind kind) {
  switch (kind) {
    case dsp::kEntryStage:
      return "entry";
    case dsp::kExitDecimate:
      return "exit_decimate";
    default:
      return "exit_interpolate";
  }
}

// One stage of the plan, as the dry run designs it.
struct PlanStage {
  std::string_view name;  // "entry" or "exit"
  dsp::StageKind kind;
  dsp::StageSpec spec;    // factor, entry rate, low ("base_hz"), high ("running_hz")
};

// Holds the keys common to accepted and refused stages; the caller adds the rest.
Json stage_frame(const PlanStage& s, bool accepted) {
  return Json{{"accepted", accepted},  {"base_hz", s.spec.low},       {"entry_hz", s.spec.rate},
              {"factor", s.spec.factor}, {"running_hz", s.spec.high}, {"stage", std::string(s.name)}};
}

}  // namespace

// ---- parameter records ----

Result<ValidateResample, ReadError> ValidateResample::read(const Json& v) {
  ValidateResample r;
  // Only rate_hz is required. exit_rate_hz, min_partition and precision stay unset when absent,
  // which the dry run reads as keeping the entry rate and the gate's own partition and precision.
  auto ok = read_record(v, "struct ValidateResample",
                        {optional("resample", r.resample), required("rate_hz", r.rate_hz),
                         optional("exit_rate_hz", r.exit_rate_hz), optional("min_partition", r.min_partition),
                         optional("precision", r.precision)});
  return policy::finish_record(std::move(ok), std::move(r));
}

Result<SaveResample, ReadError> SaveResample::read(const Json& v) {
  SaveResample r;
  // The design is read through dsp::read_resample_design rather than a plain field reader, and its
  // error is passed on as the record's error.
  auto design = [&r](const Json& d) -> Result<void, ReadError> {
    auto got = dsp::read_resample_design(d);
    if (!got) return Err(std::move(got).error());
    r.resample = std::move(got).value();
    return {};
  };
  auto ok = read_record(v, "struct SaveResample",
                        {optional("logical", r.logical), required("name", r.name), required("resample", design),
                         optional("targets", r.targets), optional("min_partition", r.min_partition)});
  return policy::finish_record(std::move(ok), std::move(r));
}

Result<ApplyResample, ReadError> ApplyResample::read(const Json& v) {
  ApplyResample r;
  auto ok =
      read_record(v, "struct ApplyResample", {optional("resample", r.resample), optional("fade_ms", r.fade_ms)});
  return policy::finish_record(std::move(ok), std::move(r));
}

// ---- graph dry run ----

Json dry_run_dto(const graph::DryRun& d) { return graph::to_json(d); }

// ---- resample dry run ----

Result<io::CpuGate, RpcError> validation_gate(io::CpuGate gate, const ValidateResample& p) {
  // The gate arrives by value, so the caller's gate is left unchanged. An unknown precision name
  // is refused, with the name filled into kUnknownPrecision.
  if (p.min_partition) gate.partition = *p.min_partition;
  if (p.precision) {
    const auto precision = policy::parse_precision(*p.precision);
    if (!precision)
      return Err(RpcError(ErrorCode::invalid_params).with_detail(fill_text(kUnknownPrecision, *p.precision)));
    gate.precision = *precision;
  }
  return gate;
}

Json resample_dry_run(const dsp::ResampleDesign& design, const ValidateResample& p, const io::CpuGate& gate_in) {
  const std::uint32_t entry = p.rate_hz;
  // 1. The entry rate must belong to a family.
  if (!policy::family_of(entry)) return rates_refusal(std::string(kEntryOutsideFamilies));

  // 2. The exit rate, carried into the entry's family.
  // Policy mode 1 carries the requested rate; without one the entry rate stays.
  auto exit_rate =
      p.exit_rate_hz ? io::resolve_exit_rate(entry, 1, *p.exit_rate_hz) : io::resolve_exit_rate(entry, 0, 0);
  // Each rate failure returns at once with no stages, so later steps can rely on a valid entry,
  // exit and internal rate.
  if (!exit_rate) return rates_refusal(exit_rate.error().display());
  const std::uint32_t exit = *exit_rate;

  // 3. The rate plan: the same rules a chain is built by.
  auto rates = rt::chain_rates(entry, exit);
  if (!rates) return rates_refusal(rates.error().display());
  const std::uint32_t internal = rates->internal_rate;

  std::vector<PlanStage> plan;
  // Stage specs are {factor, entry, low, high}. If chain_rates gives ratio 4 and internal 176400
  // for entry 44100, the entry stage is {4, 44100, 44100, 176400}.
  if (rates->ratio >= 2) plan.push_back({"entry", dsp::kEntryStage, {rates->ratio, entry, entry, internal}});
  // With that internal rate, an exit of 88200 adds a decimating stage {2, 44100, 88200, 176400}.
  // An exit equal to the internal rate adds no exit stage at all.
  if (exit < internal)
    plan.push_back({"exit", dsp::kExitDecimate, {internal / exit, entry, exit, internal}});
  else if (exit > internal)
    plan.push_back({"exit", dsp::kExitInterpolate, {exit / internal, entry, internal, exit}});

  // 4. Design each stage; the first refusal ends the run.
  const auto& codes = dsp::resample_codes();
  Json stages = Json::array();
  std::vector<io::StageShape> shapes;
  std::vector<io::StageSummary> summaries;
  std::uint64_t total_ns = 0;
  io::CpuGate gate = gate_in;
  // The working copy gets the exit rate that the load reckoning below works at; gate_in itself is
  // never changed.
  gate.exit_rate = exit;
  for (const PlanStage& s : plan) {
    auto kernel = dsp::design_stage(design, s.spec, s.kind);
    // The refused stage is listed with accepted false after the stages already designed. The run
    // then ends without cpu or latency sections.
    if (!kernel) {
      const auto c = static_cast<std::uint8_t>(kernel.error());
      Json o = stage_frame(s, false);
      o["message"] = std::string(codes.en(c));
      o["reject_code"] = std::string(codes.name(c));
      stages.push_back(std::move(o));
      return Json{{"accepted", false},
                  {"message", std::string(codes.en(c))},
                  {"reject_code", std::string(codes.name(c))},
                  {"stages", std::move(stages)}};
    }
    const dsp::StageKernel& k = kernel.value();
    Json bands = Json::array();
    for (const auto& [low, high] : k.bands)
      bands.push_back(Json{{"high_hz", json_number(high)}, {"low_hz", json_number(low)}});
    Json o = stage_frame(s, true);
    o["bands"] = std::move(bands);
    o["image_rejection_db"] = json_number(k.image_leak_db);
    o["kind"] = std::string(kind_name(s.kind));
    o["latency_frames"] = k.latency;
    o["pass_hz"] = json_number(k.pass_hz);
    o["reference_hz"] = json_number(k.reference_hz);
    o["stop_hz"] = json_number(k.stop_hz);
    o["taps"] = static_cast<std::uint64_t>(k.taps.size());
    stages.push_back(std::move(o));

    // 5./6. What the stage costs and how long it delays the signal.
    const std::uint64_t taps = k.taps.size();
    shapes.push_back(
        io::stage_shape(taps, s.spec.factor, s.spec.low, s.spec.high, s.kind, gate.partition, gate.channels));
    summaries.push_back({taps, s.spec.factor, s.spec.low, s.spec.high, s.kind});
    // Latency frames are counted at the stage's high rate and converted to nanoseconds with
    // integer division: 64 frames at 176400 Hz add 362811 ns. A zero rate adds nothing.
    if (s.spec.high != 0) total_ns += static_cast<std::uint64_t>(k.latency) * 1'000'000'000ull / s.spec.high;
  }

  // 5. CPU load: the stages and the output stage at the exit rate together.
  const io::CpuLoad load = gate.load(shapes);
  Json by_partition = Json::array();
  // Gives one row per partition size from io::loads_for_partitions, each judged against its own
  // budget, beside the load at the gate's own partition.
  for (const auto& row : io::loads_for_partitions(summaries, gate))
    by_partition.push_back(Json{{"load", json_number(row.cpu.load)},
                                {"partition", row.partition},
                                {"within_budget", row.cpu.load <= row.cpu.budget}});
  const io::StageShape out = io::output_stage_shape(gate.channels, exit);
  // The output stage's share is worked out here on its own, using one of the gate's coefficients
  // chosen by whether the precision is F64.
  const double u = gate.coefficients[gate.precision == policy::Precision::F64 ? 2 : 5];
  double output_stage = 0.0;
  // Any zero field leaves the share at 0. Otherwise it is u times rate over factor, times channels
  // and taps, over 1e9: u 1, rate 48000, factor 1, 2 channels and 100 taps give 0.0096.
  if (out.taps != 0 && out.rate != 0 && out.channels != 0 && out.factor != 0)
    output_stage = u * (static_cast<double>(out.rate) / static_cast<double>(out.factor)) *
                   static_cast<double>(out.channels) * static_cast<double>(out.taps) / 1e9;

  // The "measured" field carries load.calibrated, and within_budget compares the load at the
  // chosen partition only.
  Json cpu{{"budget", json_number(load.budget)},
           {"by_partition", std::move(by_partition)},
           {"load", json_number(load.load)},
           {"measured", load.calibrated},
           {"output_stage", json_number(output_stage)},
           {"partition", gate.partition},
           {"precision", std::string(policy::precision_name(gate.precision))},
           {"within_budget", load.load <= load.budget}};
  // Latency is the sum over the designed stages only, judged against kLatencyBudgetNs.
  Json latency{{"budget_ns", kLatencyBudgetNs},
               {"total_ns", total_ns},
               {"within_budget", total_ns <= kLatencyBudgetNs}};
  return Json{{"accepted", true},
              {"cpu", std::move(cpu)},
              {"is_default", design.is_default()},
              {"latency", std::move(latency)},
              {"stages", std::move(stages)}};
}

// ---- the guard of a stored design ----

Result<void, RpcError> check_targets(const SaveResample& p, const io::CpuGate& gate_in) {
  // An unset min_partition is checked as 4096. A size not in kPartitions, such as 5000, is refused
  // before any rate is looked at.
  const std::uint64_t partition = p.min_partition.value_or(4096);
  bool allowed = false;
  for (std::uint64_t q : kPartitions) allowed = allowed || q == partition;
  if (!allowed)
    return Err(RpcError(ErrorCode::invalid_params)
                   .with_detail(fill_text(kPartitionRefused, std::to_string(partition), kPartitionList)));

  std::vector<std::uint32_t> targets = p.targets;
  // An empty target list stands for 44100 and 48000.
  if (targets.empty()) targets = {44100, 48000};
  // Every rate is tested before any design work starts.
  for (std::uint32_t t : targets)
    if (!policy::family_of(t))
      return Err(RpcError(ErrorCode::unknown_rate_family).with_detail(std::to_string(t) + " Hz"));

  // A rate listed again plans exactly as it did the first time: each is
  // designed once, in the order first listed, so the first refusal is
  // still the one the list's order reaches first.
  std::vector<std::uint32_t> distinct;
  // For [48000, 44100, 48000] the plans run for 48000 and then 44100.
  for (std::uint32_t t : targets)
    if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.push_back(t);

  io::CpuGate gate = gate_in;
  gate.partition = partition;
  const auto& codes = dsp::resample_codes();
  for (std::uint32_t t : distinct) {
    // Each target is planned with no exit rate and with the checked partition, and the first
    // failing target ends the check.
    auto plan = io::plan_and_guard_for(t, std::nullopt, p.resample, gate);
    if (plan) continue;
    const io::IoError& e = plan.error();
    // A design refused by a stage is reported as its code name, the target and the English text,
    // e.g. "<name> @ 48000 Hz: <text>". Any other planning error becomes internal_error carrying
    // its display text.
    if (const auto* r = e.get_if<io::IoError::ResampleRejected>())
      return Err(RpcError(ErrorCode::resample_design_rejected)
                     .with_detail(fill_text("{} @ {} Hz: {}", codes.name(r->code), std::to_string(t),
                                            codes.en(r->code))));
    return Err(RpcError(ErrorCode::internal_error).with_detail(e.display()));
  }
  return {};
}

// ---- saved designs and catalogues ----

Json saved_resample_dto(const SavedResample& s) {
  // min_partition is written as null when unset; the 4096 fallback applies only inside
  // check_targets.
  Json targets = Json::array();
  for (std::uint32_t t : s.targets) targets.push_back(t);
  return Json{{"is_default", s.design.is_default()},
              {"logical", s.logical},
              {"min_partition", s.min_partition ? Json(*s.min_partition) : Json(nullptr)},
              {"name", s.name},
              {"resample", dsp::resample_design_to_json(s.design)},
              {"targets", std::move(targets)}};
}

// Pairs the stored designs with what a client needs to build one: the default design, the entry
// rates with their factor and running rate, the allowed partitions and the precision names.
Json resample_list_dto(std::span<const SavedResample> designs) {
  Json list = Json::array();
  for (const auto& d : designs) list.push_back(saved_resample_dto(d));
  Json rates = Json::array();
  for (const auto& r : io::entry_rates())
    rates.push_back(Json{{"factor", r.factor}, {"hz", r.rate}, {"running_hz", r.base}});
  Json partitions = Json::array();
  for (std::uint64_t p : kPartitions) partitions.push_back(p);
  Json precisions = Json::array();
  for (const auto& name : policy::precision_names()) precisions.push_back(name);
  return Json{{"default", dsp::resample_design_to_json(dsp::ResampleDesign{})},
              {"default_partition", kDefaultPartition},
              {"default_precision", std::string(policy::precision_name(policy::Precision::F64))},
              {"designs", std::move(list)},
              {"partitions", std::move(partitions)},
              {"precisions", std::move(precisions)},
              {"rates", std::move(rates)}};
}

Json sdm_list_dto() {
  // The four DSD rates of the 44.1 kHz family, each with its 48 kHz
  // counterpart; DoP carries 16 one-bit samples per PCM frame.
  constexpr std::uint32_t kInternal = policy::kInternalRate[0];
  Json rates = Json::array();
  // Index i + 4 gives each rate's 48 kHz counterpart. Both the DoP rate and the interpolation
  // factor are worked out with integer division, and the DoP value is only then made a double.
  for (std::uint8_t i = 0; i < 4; ++i) {
    const std::uint8_t j = i + 4;
    const std::uint32_t hz = dsp::dsd_rate(i), hz48 = dsp::dsd_rate(j);
    rates.push_back(Json{{"code", std::string(dsp::dsd_rate_name(i))},
                         {"dop_pcm_hz", static_cast<double>(hz / 16)},
                         {"fs48", Json{{"code", std::string(dsp::dsd_rate_name(j))},
                                       {"dop_pcm_hz", static_cast<double>(hz48 / 16)},
                                       {"hz", hz48}}},
                         {"hz", hz},
                         {"interpolation_factor", hz / kInternal}});
  }
  Json orders = Json::array({3, 4, 5, 6});
  // The remaining fields are fixed figures and the SDM limits from dsp, sent as they stand.
  return Json{{"dac_analog_floor_db", 120.0},
              {"default_is_provisional", true},
              {"default_order", 3},
              {"internal_hz", kInternal},
              {"max_attenuation_db", 12.0},
              {"max_obg", dsp::kSdmMaxObg},
              {"max_order", dsp::kSdmMaxOrder},
              {"min_obg", dsp::kSdmMinObg},
              {"min_order", dsp::kSdmMinOrder},
              {"rates", std::move(rates)},
              {"recommended_obg", 1.5},
              {"recommended_orders", std::move(orders)}};
}

}  // namespace mirel::daemon::server
