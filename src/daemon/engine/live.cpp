// Changes that reach a running session without rebuilding it: live
// parameters and new resampling stages.
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

namespace {

// What new stages are designed for. Stages made for one reading of the
// session fit a later reading exactly when all of these agree.
struct StageTarget {
  std::shared_ptr<io::Shared> shared;  // the passthrough (its cost model)
  std::uint32_t chain_entry = 0;       // the chain's input rate
  std::uint32_t chain_exit = 0;        // the chain's exit rate
  std::uint32_t exit_rate = 0;         // the exit device's rate
  policy::Precision precision = policy::Precision::F64;
  rt::OutputDepth depth = rt::OutputDepth::Float32;
  io::SectionSpec spec;

  bool same_as(const StageTarget& o) const noexcept {
    return shared == o.shared && chain_entry == o.chain_entry && chain_exit == o.chain_exit &&
           exit_rate == o.exit_rate && precision == o.precision && depth == o.depth && spec == o.spec;
  }
};

StageTarget stage_target(std::shared_ptr<io::Shared> shared, const io::SessionInfo& info, const io::SectionSpec& spec) {
  return StageTarget{std::move(shared), info.chain.input_rate, info.chain.exit_rate, info.exit_rate,
                     info.precision,    info.output.depth,     spec};
}

// Designs the stages for `t` and builds the entry upsampler and the exit
// converter with their scratch blocks: the costly part of a swap, done with
// no engine lock held. Every failure is a mismatch.
Result<io::ResampleSwapRequest, RpcError> build_stages(const StageTarget& t, const dsp::ResampleDesign& design,
                                                       double fade_ms) {
  // The rate rules of a chain build, against the running chain (checked
  // first: they cost nothing and refuse with the same answer as the plan).
  auto rates = rt::chain_rates(t.chain_entry, t.chain_exit);
  if (!rates || rates->internal_rate != t.spec.internal_rate || rates->ratio == 0 ||
      t.spec.block_frames % rates->ratio != 0) {
    return Err(swap_rejected(io::SwapError::Mismatch));
  }

  // A design that does not plan for this session with its cost model
  // cannot be swapped in.
  io::CpuGate gate = t.shared->cpu;
  gate.partition = t.spec.block_frames;
  gate.channels = t.spec.channels;
  gate.exit_rate = t.exit_rate;
  gate.precision = t.precision;
  auto plan = io::plan_and_guard_for(t.chain_entry, t.chain_exit, design, gate);
  if (!plan) return Err(swap_rejected(io::SwapError::Mismatch));

  rt::ChainConfig cc;
  if (plan->entry) cc.entry_kernel = chain_kernel(*plan->entry);
  if (plan->exit) cc.exit_kernel = chain_kernel(*plan->exit);
  cc.exit_rate = t.chain_exit;
  cc.fuse = true;
  cc.precision = t.precision;
  const rt::SectionCtx capture{t.spec.block_frames / rates->ratio, t.chain_entry, t.spec.channels};
  auto swap = rt::ResampleSwap::make(capture, cc);
  if (!swap) return Err(swap_rejected(io::SwapError::Mismatch));
  return io::ResampleSwapRequest{std::move(swap).value(), monitor_band(*plan, t.depth, t.chain_entry),
                                 fade_frames(fade_ms, t.spec.internal_rate)};
}

// A session that changed under this many designs in a row is taken to be
// recovering: the request is answered as one made while no queue exists.
constexpr int kDesignAttempts = 3;

}  // namespace

Result<void, RpcError> Engine::apply_resample(const ChosenDesign& chosen, double fade_ms,
                                              const std::function<void()>& designed) {
  // Designing a long kernel takes seconds. It runs without the engine's
  // lock, so that every other request (status, telemetry, the supervisor's
  // publication of a reopened session) goes on meanwhile; the designs of
  // several requests still run one after the other rather than all at once.
  std::lock_guard one_design(resample_design_);
  std::optional<StageTarget> made_for;
  std::unique_ptr<io::ResampleSwapRequest> request;
  for (int designs = 0;; ++designs) {
    {
      auto held = lock();
      if (!held) return Err(std::move(held).error());
      auto pt_r = session_of(*held);
      if (!pt_r) return Err(std::move(pt_r).error());
      io::Passthrough& pt = **pt_r;
      std::shared_ptr<io::Shared> shared = pt.shared();
      // The report is read first: the passthrough's locks are taken one at
      // a time.
      const io::SessionInfo info = pt.session();
      bool handed = false;
      {
        auto handle = shared->swap.lock();
        if (handle.poisoned() || !handle->has_value()) return Err(swap_rejected(io::SwapError::NoQueue));
        StageTarget now = stage_target(shared, info, (*handle)->spec);
        if (request && made_for->same_as(now)) {
          // Still the session the stages were made for: hand them over.
          if (!(*handle)->resample.push(request)) return Err(swap_rejected(io::SwapError::Pending));
          handed = true;
        } else {
          // Nothing designed yet, or designed for a session that has since
          // changed: design for the session as it is now.
          if (designs == kDesignAttempts) return Err(swap_rejected(io::SwapError::NoQueue));
          made_for = std::move(now);
        }
      }
      if (handed) {
        // Later reopens of this entry rate use the design...
        {
          auto selection = shared->resample.lock();
          if (!selection.poisoned()) selection->apply_at(info.entry_rate, chosen.design, chosen.origin);
        }
        // ... and the session description shows it.
        {
          auto report = shared->session.lock();
          if (!report.poisoned() && report->has_value()) {
            (*report)->resample = io::AppliedResample{chosen.design, chosen.origin, false};
          }
        }
        return {};
      }
    }
    // The engine's lock is released here: only the stages are being made.
    request.reset();
    auto built = build_stages(*made_for, chosen.design, fade_ms);
    if (!built) return Err(std::move(built).error());
    request = std::make_unique<io::ResampleSwapRequest>(std::move(built).value());
    if (designed) designed();
  }
}

}  // namespace mirel::daemon::engine
