/*
 * Chooses a resampling design for each entry rate, designs the entry and exit FIR stages from it,
 * and estimates what they cost on this processor. resolve() picks the design, falling back to the
 * built-in one when no entry covers the rate. plan_and_guard_for() then gets the rates from
 * chain_rates, designs each stage with design_stage, turns each kernel into a StageShape with
 * stage_shape and passes the shapes to CpuGate::load. The gate's coefficients come from start-up
 * timings through derive() or from the built-in set. load() also adds the output interpolator,
 * using the gate's own exit_rate and channels rather than the shapes. loads_for_partitions()
 * reruns the same model for five planning partitions.
 */
#include "io/resample.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "policy/numeric.hpp"
#include "policy/rate.hpp"
#include "rt/chain_stage.hpp"

namespace mirel::io {
namespace {

// isnormal rejects zero, subnormals, infinities and NaN, and the sign test rejects negatives, so
// only a real positive cost passes.
bool usable(double c) noexcept { return std::isnormal(c) && c > 0.0; }

bool positive_finite(double x) noexcept { return std::isfinite(x) && x > 0.0; }

// Index of the entry resolve() picks for a rate, by its list alone.
std::optional<std::size_t> pick(const std::vector<ResampleEntry>& entries, std::uint32_t rate) {
  // Explicit lists are searched across all entries first, so a later entry naming the rate beats
  // an earlier catch-all.
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (std::find(entries[i].rates.begin(), entries[i].rates.end(), rate) != entries[i].rates.end()) return i;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].rates.empty()) return i;
  return std::nullopt;
}

}  // namespace

AppliedResample ResampleSelection::resolve(std::uint32_t entry_rate) const {
  if (const auto i = pick(entries, entry_rate)) return {entries[*i].design, entries[*i].origin, false};
  // The default-constructed design is returned with builtin_default set, which lets stage_design
  // lower its pass edge later.
  return {dsp::ResampleDesign{}, std::nullopt, true};
}

void ResampleSelection::apply_at(std::uint32_t entry_rate, const dsp::ResampleDesign& design,
                                 std::optional<ResampleOrigin> origin) {
  // The same pick() as resolve() is used, so changing a catch-all changes the design for every
  // rate it covers.
  if (const auto i = pick(entries, entry_rate)) {
    entries[*i].design = design;
    entries[*i].origin = std::move(origin);
    return;
  }
  // This is reached only when no entry lists the rate and no catch-all exists, so the new entry
  // cannot shadow another entry.
  entries.push_back({design, {entry_rate}, std::move(origin)});
}

// ---- cost model ----

CpuGate CpuGate::with_coefficients(const std::array<double, 6>& c) {
  CpuGate g;
  g.coefficients = c;
  g.calibrated = true;
  return g;
}

std::optional<std::array<double, 6>> CpuGate::derive(std::optional<double> fft4096_f64,
                                                     std::optional<double> fft262144_f64,
                                                     std::optional<double> fft4096_f32,
                                                     std::optional<double> fft262144_f32,
                                                     std::optional<double> direct) {
  if (!fft4096_f64 || !fft262144_f64 || !fft4096_f32 || !fft262144_f32 || !direct) return std::nullopt;
  std::array<double, 6> c{};
  // Indexed as [precision][size], with row 0 for f64, to match the f64-first layout that load()
  // reads.
  const std::optional<double>* t[2][2] = {{&fft4096_f64, &fft262144_f64}, {&fft4096_f32, &fft262144_f32}};
  for (int p = 0; p < 2; ++p) {
    const double t4096 = **t[p][0], t262144 = **t[p][1];
    // 262144 taps are 64 partitions of 4096, one more than 4096 taps.
    const double slope = (t262144 - t4096) / 63.0;
    // At 4096 taps there is one partition, so t4096 = 53248·c_fft + slope. For example, t4096=100
    // and t262144=730 give slope=10 and fft=90/53248.
    const double fft = (t4096 - slope) / 53248.0;  // 4096 x log2(8192)
    if (!positive_finite(slope) || !positive_finite(fft)) return std::nullopt;
    c[3 * p + 0] = fft;
    // load() charges c_mac·(p+1) per block, so one 4097-bin partition costing `slope` gives c_mac
    // = slope/4097.
    c[3 * p + 1] = slope / 4097.0;
    // Both precisions share the one direct multiply-add timing.
    c[3 * p + 2] = *direct;
  }
  return c;
}

CpuGate CpuGate::from_timings(std::optional<double> fft4096_f64, std::optional<double> fft262144_f64,
                              std::optional<double> fft4096_f32, std::optional<double> fft262144_f32,
                              std::optional<double> direct) {
  if (auto c = derive(fft4096_f64, fft262144_f64, fft4096_f32, fft262144_f32, direct)) return with_coefficients(*c);
  return CpuGate{};
}

std::uint64_t output_stage_taps(std::uint32_t exit_rate) noexcept {
  // A rate with no family has no output stage, and load() then adds nothing for it.
  if (!policy::family_of(exit_rate)) return 0;
  const double r = exit_rate;
  // Kaiser estimate for 52 dB, pass edge 0.45 R, stop edge 0.5 R, at 4 R.
  const double n0 = std::max(3.0, std::ceil(52.0 / (2.285 * (r - 0.9 * r) * 2.0 * std::numbers::pi / (4.0 * r))));
  const auto n = static_cast<std::uint64_t>(n0);
  // Rounds n up to a tap count of the form 8k+1. The estimate is about 144.9, so ceil gives 145,
  // and 145&7=1 keeps it at 145. A value such as 146 would become 153.
  return (n & 7) <= 1 ? ((n & ~std::uint64_t{7}) | 1) : ((((n >> 3) + 1) << 3) | 1);
}

StageShape output_stage_shape(std::uint32_t channels, std::uint32_t exit_rate) noexcept {
  StageShape s;
  s.taps = output_stage_taps(exit_rate);
  s.factor = 4;
  s.channels = channels;
  // The interpolator runs at 4× the exit rate. With factor 4, load() charges it exit_rate·taps per
  // channel.
  s.rate = s.taps == 0 ? 0 : 4ull * exit_rate;
  return s;
}

StageShape stage_shape(std::uint64_t taps, std::uint64_t factor, std::uint32_t low, std::uint32_t high,
                       dsp::StageKind kind, std::uint64_t partition, std::uint32_t channels) noexcept {
  StageShape s;
  // An exit interpolator's partitions are counted at its low rate, so q = partition·high/low.
  // Every other stage gets q = partition.
  const std::uint64_t stage_rate = kind == dsp::kExitInterpolate ? low : high;
  std::uint64_t product = 0;
  // Saturates on overflow, so q stays large rather than wrapping to a small value.
  if (!policy::checked_mul(partition, high, product)) product = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t q = (stage_rate == 0 || product < stage_rate) ? 0 : product / stage_rate;
  // Two's complement isolates the lowest set bit: q=12288 gives 4096, and q=0 gives 0.
  const std::uint64_t p = q & (~q + 1);  // lowest set bit
  // A stage counts as partitioned only if q is a multiple of 64. A q that truncates to an odd
  // value gives 1, so the stage is costed as a direct FIR.
  s.partitioned = p >= 64;
  s.partition = s.partitioned ? p : 0;
  s.taps = taps;
  s.factor = factor;
  s.channels = channels;
  s.rate = high;
  return s;
}

CpuLoad CpuGate::load(std::span<const StageShape> shapes) const {
  const bool valid = std::all_of(coefficients.begin(), coefficients.end(), usable);
  // If any one coefficient is unusable, the whole built-in set is used and the result reports
  // uncalibrated.
  const std::array<double, 6>& set = valid ? coefficients : kBuiltin;
  const std::size_t base = precision == policy::Precision::F64 ? 0 : 3;
  const double c_fft = set[base], c_mac = set[base + 1], c_dir = set[base + 2];

  double ns = 0.0;
  for (const auto& s : shapes) {
    // A degenerate shape adds nothing and would otherwise divide by zero.
    if (s.taps == 0 || s.factor == 0 || s.channels == 0 || s.rate == 0) continue;
    const double rate = static_cast<double>(s.rate), ch = s.channels, taps = static_cast<double>(s.taps);
    if (s.partitioned && s.partition > 0) {
      const double p = static_cast<double>(s.partition);
      const double blocks = std::ceil(taps / p);
      // Each block of p frames pays one transform of size 2p plus a (p+1)-bin multiply-add per
      // partition. For example, taps=262144 and p=4096 give 64 blocks per transform.
      ns += (rate / p) * ch * (c_fft * p * std::log2(2.0 * p) + c_mac * (p + 1.0) * blocks);
    } else {
      // Polyphase cost: rate/factor·taps multiply-adds per channel per second.
      ns += c_dir * (rate / static_cast<double>(s.factor)) * ch * taps;
    }
  }
  // The output interpolator is added once per call. Its cost comes from the gate's own fields, not
  // from the shapes.
  if (const std::uint64_t n = output_stage_taps(exit_rate); n != 0)
    ns += c_dir * static_cast<double>(exit_rate) * static_cast<double>(channels) * static_cast<double>(n);
  // ns is nanoseconds per second of audio, so dividing by 1e9 gives the fraction of one core.
  return {ns / 1e9, 0.6, valid && calibrated};
}

// ---- planning ----

dsp::ResampleDesign stage_design(const dsp::ResampleDesign& design, bool builtin_default, std::uint32_t low) {
  dsp::ResampleDesign d = design;
  // Only the built-in default is adjusted. A user's design is passed through unchanged even below
  // 40 kHz.
  if (builtin_default && low < 40000) d.pass_hz = dsp::FreqSpec::of_nyquist(0.9, 0.0);
  return d;
}

Result<ResamplePlan, IoError> plan_and_guard_for(std::uint32_t entry_rate, std::optional<std::uint32_t> target,
                                                 const dsp::ResampleDesign& design, const CpuGate& gate,
                                                 bool builtin_default) {
  auto rates = rt::chain_rates(entry_rate, target);
  // Any error returns at once, so no partial plan is ever returned.
  if (!rates) return Err(IoError::prepare_failed(std::move(rates).error()));
  const std::uint32_t internal = rates->internal_rate, exit = rates->exit_rate;

  struct Todo {
    dsp::StageSpec spec;
    dsp::StageKind kind;
  };
  std::vector<Todo> todo;
  // The entry stage is upsampled by ratio from entry_rate to the internal rate. It is omitted when
  // the ratio is below 2.
  if (rates->ratio >= 2) todo.push_back({{rates->ratio, entry_rate, entry_rate, internal}, dsp::kEntryStage});
  // Decimation runs from the internal rate down to exit, and upsampling from internal up to exit.
  // Any other kind means there is no exit stage.
  if (rates->exit.kind == rt::kStageDecimate)
    todo.push_back({{internal / exit, entry_rate, exit, internal}, dsp::kExitDecimate});
  else if (rates->exit.kind == rt::kStageUpsample)
    todo.push_back({{exit / internal, entry_rate, internal, exit}, dsp::kExitInterpolate});

  ResamplePlan plan;
  plan.entry_rate = entry_rate;
  plan.image_guard_hz = std::numeric_limits<double>::infinity();
  // These are the identities for the max() updates below. image_guard_hz is raised only by an
  // entry stage.
  plan.worst_image_leak_db = -std::numeric_limits<double>::infinity();

  for (const Todo& t : todo) {
    auto kernel = dsp::design_stage(stage_design(design, builtin_default, t.spec.low), t.spec, t.kind);
    if (!kernel) return Err(IoError::resample_rejected(static_cast<std::uint8_t>(kernel.error())));
    const dsp::StageKernel& k = kernel.value();
    const dsp::StageSpec& s = k.spec;
    // The checks use the spec the designer returned, not the requested one. The factor must
    // exactly link the two rates.
    if (s.factor == 0 || s.low == 0 || s.high == 0 || s.factor * s.low != s.high)
      return Err(IoError::prepare_failed(rt::PrepareError::invalid_config("リサンプル段のレートと変換比が整合しない")));
    if (k.taps.empty() || !std::all_of(k.taps.begin(), k.taps.end(), [](double x) { return std::isfinite(x); }))
      return Err(IoError::prepare_failed(rt::PrepareError::invalid_config("リサンプル段の係数が空、または非有限")));

    if (t.kind == dsp::kEntryStage)
      plan.image_guard_hz = std::max({k.stop_hz, entry_rate - k.pass_hz, entry_rate - 20000.0});
    plan.worst_image_leak_db = std::max(plan.worst_image_leak_db, k.image_leak_db);
    // Stages are visited entry first, so shapes is ordered entry then exit.
    plan.shapes.push_back(stage_shape(k.taps.size(), s.factor, s.low, s.high, t.kind, gate.partition, gate.channels));
    // The stage keeps the requested spec next to the kernel, which carries its own designed spec.
    PlannedStage stage{std::move(kernel).value(), t.spec, t.kind};
    if (t.kind == dsp::kEntryStage)
      plan.entry = std::move(stage);
    else
      plan.exit = std::move(stage);
  }
  // The cost model runs only once every stage has been designed and checked.
  plan.cpu = gate.load(plan.shapes);
  return plan;
}

Result<ResamplePlan, IoError> plan_and_guard_for(std::uint32_t entry_rate, std::optional<std::uint32_t> target,
                                                 const AppliedResample& applied, const CpuGate& gate) {
  return plan_and_guard_for(entry_rate, target, applied.design, gate, applied.builtin_default);
}

std::array<PartitionLoad, 5> loads_for_partitions(std::span<const StageSummary> stages, const CpuGate& gate) {
  std::array<PartitionLoad, 5> rows{};
  std::uint64_t p0 = 4096;
  for (auto& row : rows) {
    CpuGate g = gate;
    // Setting partition on the copy leaves the caller's gate untouched. The row's partition
    // reaches load() only through the shapes built with p0.
    g.partition = p0;
    std::vector<StageShape> shapes;
    for (const auto& s : stages) shapes.push_back(stage_shape(s.taps, s.factor, s.low, s.high, s.kind, p0, g.channels));
    row = {p0, g.load(shapes)};
    // Five doublings cover 4096 through 65536.
    p0 *= 2;
  }
  return rows;
}

std::array<EntryRate, 6> entry_rates() {
  // Each factor times its rate gives its family's common rate: 16·44100 = 705600 and 16·48000 =
  // 768000.
  return {{{16, 44100, 44100}, {8, 88200, 44100}, {4, 176400, 44100}, {16, 48000, 48000}, {8, 96000, 48000},
           {4, 192000, 48000}}};
}

RuntimeShape RuntimeShape::from_spec(std::uint64_t entry_block_frames, std::uint32_t entry_rate,
                                     std::uint32_t channels) {
  std::uint64_t factor = 1;
  // Testing for zero first avoids dividing by a zero entry rate. Without a family, the factor
  // stays 1.
  if (entry_rate != 0)
    if (const auto f = policy::family_of(entry_rate)) factor = policy::internal_rate(*f) / entry_rate;
  std::uint64_t frames = 0;
  // Saturates rather than wrapping on overflow.
  if (!policy::checked_mul(entry_block_frames, factor, frames)) frames = std::numeric_limits<std::uint64_t>::max();
  return {frames, channels};
}

}  // namespace mirel::io
