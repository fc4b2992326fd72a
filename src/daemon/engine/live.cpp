// Changes that reach a running session without rebuilding it: live
// parameters and new resampling stages.
#include <cmath>
#include <string>

#include "daemon/engine/engine.hpp"
#include "rt/chain_stage.hpp"

namespace mirel::daemon::engine {

namespace {

// Texts of a refused live-parameter update.
constexpr std::string_view kNoParamQueue = "復帰中でキューがまだ無い";
constexpr std::string_view kParamQueueFull = "キューが満杯。実時間側を待たせないため送信側で落とした";

RpcError param_rejected(std::string_view detail) {
  return RpcError(ErrorCode::param_rejected).with_detail(std::string(detail));
}

RpcError swap_rejected(io::SwapError why) {
  return RpcError(ErrorCode::swap_rejected).with_detail(std::string(io::swap_error_text(why)));
}

// The exit monitor's expectation for the new stages: the quantisation step
// of the exit's word length as the noise floor, the entry stage's image guard
// as the band edge.
rt::MonitorBand monitor_band(const io::ResamplePlan& plan, rt::OutputDepth depth, std::uint32_t entry_rate) {
  rt::MonitorBand band;
  if (depth == rt::OutputDepth::Int24) band.expected_amplitude = std::ldexp(1.0, -23);
  if (depth == rt::OutputDepth::Int32) band.expected_amplitude = std::ldexp(1.0, -31);
  band.cutoff_hz = plan.image_guard_hz;
  band.offset_db = plan.worst_image_leak_db;
  band.limit_db = plan.monitor_limit_db;
  band.reference_rate = entry_rate;
  return band;
}

rt::ChainKernel chain_kernel(const io::PlannedStage& s) {
  return rt::ChainKernel{s.kernel.taps, s.spec.factor, s.kernel.latency, s.spec.low, s.spec.high};
}

}  // namespace

Result<void, RpcError> Engine::set_param(rt::ParamId id, double value) {
  auto held = lock();
  if (!held) return Err(std::move(held).error());
  auto pt = session_of(*held);
  if (!pt) return Err(std::move(pt).error());
  {
    auto g = live->lock();
    const bool declared = !g.poisoned() && g->declares(id);
    if (!declared) {
      const std::size_t count = g.poisoned() ? 0 : g->param_count();
      return Err(RpcError(ErrorCode::unknown_param)
                     .with_detail("id " + std::to_string(id) + " は宣言されていない（宣言済み " +
                                  std::to_string(count) + " 件。engine.params で一覧を取る）"));
    }
  }
  // The value is clamped into its range by the section when applied; a full
  // queue fails at once rather than making the audio side wait.
  auto pushed = (*pt)->push_param(rt::ParamUpdate{value, id});
  if (!pushed) {
    return Err(param_rejected(pushed.error() == io::SwapError::Pending ? kParamQueueFull : kNoParamQueue));
  }
  return {};
}

Result<void, RpcError> Engine::apply_resample(const ChosenDesign& chosen, double fade_ms) {
  auto held = lock();
  if (!held) return Err(std::move(held).error());
  auto pt_r = session_of(*held);
  if (!pt_r) return Err(std::move(pt_r).error());
  io::Passthrough& pt = **pt_r;
  const std::shared_ptr<io::Shared> shared = pt.shared();
  // The report is read first: the passthrough's locks are taken one at a time.
  const io::SessionInfo info = pt.session();
  const std::uint32_t entry_rate = info.chain.input_rate;
  const std::uint32_t chain_exit = info.chain.exit_rate;

  {
    auto handle = shared->swap.lock();
    if (handle.poisoned() || !handle->has_value()) return Err(swap_rejected(io::SwapError::NoQueue));
    const io::SectionSpec spec = (*handle)->spec;

    // 3. Plan with the session's cost model; a design that does not plan
    // for this session cannot be swapped in.
    io::CpuGate gate = shared->cpu;
    gate.partition = spec.block_frames;
    gate.channels = spec.channels;
    gate.exit_rate = info.exit_rate;
    gate.precision = info.precision;
    auto plan = io::plan_and_guard_for(entry_rate, chain_exit, chosen.design, gate);
    if (!plan) return Err(swap_rejected(io::SwapError::Mismatch));

    // 4. The rate rules of a chain build, against the running chain.
    auto rates = rt::chain_rates(entry_rate, chain_exit);
    if (!rates || rates->internal_rate != spec.internal_rate || rates->ratio == 0 ||
        spec.block_frames % rates->ratio != 0) {
      return Err(swap_rejected(io::SwapError::Mismatch));
    }

    // 5, 6. Entry upsampler and exit converter with their scratch blocks,
    // built here, off the audio thread.
    rt::ChainConfig cc;
    if (plan->entry) cc.entry_kernel = chain_kernel(*plan->entry);
    if (plan->exit) cc.exit_kernel = chain_kernel(*plan->exit);
    cc.exit_rate = chain_exit;
    cc.fuse = true;
    cc.precision = info.precision;
    const rt::SectionCtx capture{spec.block_frames / rates->ratio, entry_rate, spec.channels};
    auto swap = rt::ResampleSwap::make(capture, cc);
    if (!swap) return Err(swap_rejected(io::SwapError::Mismatch));

    // 7, 8.
    auto request = std::make_unique<io::ResampleSwapRequest>(io::ResampleSwapRequest{
        std::move(swap).value(), monitor_band(*plan, info.output.depth, entry_rate),
        fade_frames(fade_ms, spec.internal_rate)});
    if (!(*handle)->resample.push(request)) return Err(swap_rejected(io::SwapError::Pending));
  }
  // 9. Later reopens of this entry rate use the design.
  {
    auto selection = shared->resample.lock();
    if (!selection.poisoned()) selection->apply_at(info.entry_rate, chosen.design, chosen.origin);
  }
  // 10. And the session description shows it.
  {
    auto report = shared->session.lock();
    if (!report.poisoned() && report->has_value()) {
      (*report)->resample = io::AppliedResample{chosen.design, chosen.origin, false};
    }
  }
  return {};
}

}  // namespace mirel::daemon::engine
