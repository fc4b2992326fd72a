// Starting, describing and stopping playback.
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "daemon/engine/engine.hpp"
#include "daemon/engine/limits.hpp"
#include "daemon/engine/simulate.hpp"
#include "dsp/sdm.hpp"
#include "io/coreaudio/coreaudio.hpp"

namespace mirel::daemon::engine {

Result<io::SdmSelection, RpcError> sdm_selection(const proto::SdmParams& p) {
  const auto index = dsp::dsd_rate_index(p.rate);  // exact, case-sensitive
  if (!index) {
    return Err(RpcError(ErrorCode::invalid_params).with_detail("知らない DSD レート: " + p.rate + "（選べるものは sdm.list）"));
  }
  io::SdmSelection s;
  // An order beyond the modulator's type saturates so the design refuses it
  // instead of seeing a wrapped, valid-looking order.
  s.order = static_cast<unsigned>(std::min<std::uint64_t>(p.order, std::numeric_limits<unsigned>::max()));
  s.obg = p.obg.value_or(1.5);
  s.rate_index = *index;
  s.convert_family = p.convert_family.value_or(true);
  return s;
}

namespace {

// How often a start simulates its graph again when the entry's rate keeps
// moving to another family while it simulates.
constexpr int kStartRateTries = 3;

// The shortest digits that read back as the same 32-bit value, laid out
// plainly (1e9 as 1000000000).
std::string f32_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::optional<std::string> buffer_refusal(std::uint32_t partition, float ring_ms) {
  if (partition > kMaxPartition)
    return "partition が大きすぎる（上限 " + std::to_string(kMaxPartition) + "）: " + std::to_string(partition);
  // NaN fails both comparisons.
  if (!(ring_ms >= 0.0f && ring_ms <= kMaxRingMs))
    return "ring_ms が範囲外（0 〜 " + f32_text(kMaxRingMs) + " ms）: " + f32_text(ring_ms);
  return std::nullopt;
}

Result<proto::Session, RpcError> Engine::start(const proto::StartParams& p) {
  // 1. A session already present answers before anything is checked. The
  // lock is not kept through the checks: the graph is resolved and
  // simulated without it (status, telemetry and every other client go on
  // meanwhile), and it is taken again, and the session checked again,
  // before anything changes.
  {
    auto held = lock();
    if (!held) return Err(std::move(held).error());
    if ((*held)->has_value()) return Err(RpcError(ErrorCode::already_running));
    if (closed_for_exit.load()) return Err(internal(kClosingForExit));
  }

  // 2. Precision.
  const auto precision = policy::parse_precision(p.precision);
  if (!precision) {
    return Err(RpcError(ErrorCode::invalid_params).with_detail("知らない精度: " + p.precision + "（選べるのは f64 / f32）"));
  }

  // Buffer sizes no session can use, before anything is allocated for them.
  if (auto why = buffer_refusal(p.partition, p.ring_ms))
    return Err(RpcError(ErrorCode::invalid_params).with_detail(std::move(*why)));

  // 3. Output device: the given name, else the system default output.
  std::string output = p.output;
  if (output.empty()) output = io::coreaudio::default_device_name().value_or("");

  // 4. Output stage.
  auto stage = output_stage_settings(p.output_stage);
  if (!stage) return Err(std::move(stage).error());

  // 5. Resample selection.
  auto selection = resolve_selection(workspace, p.resample);
  if (!selection) return Err(std::move(selection).error());

  // 6, 7. Entry rate and the internal rate of its family.
  auto entry = io::resolve_entry_rate(p.input, p.rate_hz, p.follow_input_rate);
  if (!entry) return Err(io_error(entry.error()));

  // 8. Graph.
  graph::ResolvedGraph resolved;
  if (p.graph) {
    auto r = graph::ResolvedGraph::resolve(*p.graph);
    if (!r) return Err(std::move(r).error());
    resolved = std::move(r).value();
  }
  const bool nonlinear = resolved.nonlinear();

  // 9. Simulation at the internal rate, then `running` again, held to the
  // end (across the supervisor's first open). When the entry's rate moved
  // to another family meanwhile, the graph is simulated again for it.
  std::optional<RunningLock> held_opt;
  std::optional<rt::SimulationProof> proof;
  for (int tries = 0;; ++tries) {
    const std::uint32_t simulated_at = entry->internal_rate();
    pause(Pause::simulating);
    auto checked = check_simulate(resolved, simulated_at);
    auto held_r = lock();
    if (!held_r) return Err(std::move(held_r).error());
    if ((*held_r)->has_value()) return Err(RpcError(ErrorCode::already_running));
    // The daemon began to stop while the graph was simulated.
    if (closed_for_exit.load()) return Err(internal(kClosingForExit));
    entry = io::resolve_entry_rate(p.input, p.rate_hz, p.follow_input_rate);
    if (!entry) return Err(io_error(entry.error()));
    if (!nonlinear || entry->internal_rate() == simulated_at) {
      if (!checked) return Err(std::move(checked).error());
      proof = *checked;
      held_opt.emplace(std::move(held_r).value());
      break;
    }
    if (tries + 1 == kStartRateTries) {
      return Err(RpcError(ErrorCode::entry_rate_unreadable)
                     .with_detail("入力のレートが検証のあいだに変わり続けた: " + p.input));
    }
  }
  RunningLock& held = *held_opt;
  const std::uint32_t internal_rate = entry->internal_rate();

  // 11. Sigma-delta.
  std::optional<io::SdmSelection> sdm;
  if (p.sdm) {
    auto s = sdm_selection(*p.sdm);
    if (!s) return Err(std::move(s).error());
    sdm = *s;
  }

  // 12. The passthrough's settings.
  io::PassthroughConfig config;
  config.output = *stage;
  config.input_device = p.input;
  config.output_device = output;
  config.resample = std::move(selection).value();
  if (p.exit_rate_hz) config.exit_policy = io::ExitRatePolicy{1, *p.exit_rate_hz};
  config.cpu = cpu;
  config.sdm = sdm;
  config.partition = p.partition;
  config.rate_hz = entry->hz();
  config.ring_ms = p.ring_ms;
  config.precision = *precision;
  config.convert_pcm_family = p.convert_pcm_family;
  config.exclusive_output = p.exclusive_output;
  config.muted = muted.load();
  config.follow_input_rate = p.follow_input_rate;
  config.protection_forced = nonlinear;

  // 13. Slot a; a new session may run at another rate or block length, so
  // no cached section survives.
  rt::Arming armed;
  {
    auto s = slots.lock();
    if (!s.poisoned()) {
      s->forget_sections();
      auto loaded = s->load(Slot::a, resolved, internal_rate, proof, {});
      if (!loaded) return Err(std::move(loaded).error());
      s->set_live(Slot::a);
      armed = s->arming_of(Slot::a, true);
    }
  }
  // 14, 15. What the chain factory builds from.
  {
    auto g = live->lock();
    if (!g.poisoned()) *g = resolved;
  }
  {
    auto a = arming->lock();
    if (!a.poisoned()) *a = armed;
  }

  // 16. The first open.
  auto started_pt = io::Passthrough::start(std::move(config), factory());
  if (!started_pt) return Err(io_error(started_pt.error()));

  // 17.
  io::Passthrough& pt = started_pt.value();
  proto::Session dto = session_dto(pt.session(), pt.shared()->protection.load());
  held->emplace(Running{std::move(started_pt).value()});
  return dto;
}

Result<void, RpcError> Engine::stop() {
  auto held = lock();
  if (!held) return Err(std::move(held).error());
  if (!(*held)->has_value()) return Err(not_running());
  // The exit fades out before the session goes, as at the daemon's own
  // stop, so that the device stops on silence rather than on a cut. The
  // fade waits a bounded time for the exit callback (a stalled exit device
  // costs that wait, no more), and all of it happens under the lock: a
  // start queued behind this stop opens the devices only once the old
  // session has let go of them.
  (**held)->passthrough.release_and_stop();
  (*held)->reset();
  return {};
}

void Engine::close_for_exit() {
  auto held = running.lock();
  closed_for_exit.store(true);
  if (!held->has_value()) return;
  (*held)->passthrough.release_and_stop();
  held->reset();
}

Result<proto::Session, RpcError> Engine::session() {
  auto held = lock();
  if (!held) return Err(std::move(held).error());
  auto pt = session_of(*held);
  if (!pt) return Err(std::move(pt).error());
  return session_dto((*pt)->session(), (*pt)->shared()->protection.load());
}

Result<void, RpcError> Engine::reopen_exit() {
  auto held = lock();
  if (!held) return Err(std::move(held).error());
  auto pt = session_of(*held);
  if (!pt) return Err(std::move(pt).error());
  (*pt)->request_exit_reopen();
  return {};
}

}  // namespace mirel::daemon::engine
