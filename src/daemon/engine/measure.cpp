// Measurement sweeps through the running session. Requests and progress
// cross to the exit callback only through the passthrough's atomics.
#include <algorithm>

#include "daemon/engine/engine.hpp"
#include "policy/rate.hpp"

namespace mirel::daemon::engine {

namespace {

// Each flag is loaded on its own with acquire ordering, so a snapshot taken while the exit
// callback is changing them can mix values from before and after that change.
proto::MeasureState measure_state(const io::Shared& sh) {
  proto::MeasureState m;
  m.playing = sh.sweep_playing.load(std::memory_order_acquire);
  m.through_graph = sh.sweep_through_graph.load(std::memory_order_acquire);
  m.completed = sh.sweep_completed.load(std::memory_order_acquire);
  m.aborted = sh.sweep_aborted.load(std::memory_order_acquire);
  return m;
}

}  // namespace

// Only describes the sweep and plays nothing. It needs a running session, and an entry rate that
// policy::SampleRate::make rejects ends the call with an internal error.
Result<proto::RoomSweep, RpcError> Engine::room_sweep() {
  auto held = lock();
  if (!held) return Err(std::move(held).error());
  auto pt = session_of(*held);
  if (!pt) return Err(std::move(pt).error());
  const std::uint32_t rate = (*pt)->session().entry_rate;
  if (!policy::SampleRate::make(rate)) return Err(internal("セッションのレートが読めない"));
  proto::RoomSweep r;
  r.kind = "ess";
  r.channels = "all";
  r.rate_hz = rate;
  r.f_start_hz = 20.0;
  // The end is 95% of Nyquist, capped at 20 kHz: 48000 Hz gives 22800, so 20000; 32000 Hz gives
  // 15200.
  r.f_end_hz = std::min(static_cast<double>(rate) * 0.5 * 0.95, 20000.0);
  r.sweep_s = 5.0;
  r.fade_ms = 10.0;
  r.pre_ms = 500.0;
  r.tail_ms = 3000.0;
  r.level_dbfs = -18.0;
  return r;
}

Result<proto::MeasureState, RpcError> Engine::play_room_sweep(bool through_graph) {
  auto held = lock();
  if (!held) return Err(std::move(held).error());
  auto pt = session_of(*held);
  if (!pt) return Err(std::move(pt).error());
  io::Shared& sh = *(*pt)->shared();
  // Exactly one of two simultaneous requests starts a sweep.
  bool idle = false;
  if (!sh.sweep_playing.compare_exchange_strong(idle, true)) return Err(RpcError(ErrorCode::measurement_busy));
  sh.sweep_through_graph.store(through_graph);
  // The flag is stored before the request count rises, so a reader that loads the new count with
  // at least acquire ordering, and then loads the flag, finds this call's value.
  sh.sweep_play_requests.fetch_add(1);
  return measure_state(sh);
}

// Succeeds whether or not a sweep plays, because it only counts a request.
Result<void, RpcError> Engine::stop_room_sweep() {
  auto held = lock();
  if (!held) return Err(std::move(held).error());
  auto pt = session_of(*held);
  if (!pt) return Err(std::move(pt).error());
  // The exit callback ignores a stop when nothing plays.
  (*pt)->shared()->sweep_stop_requests.fetch_add(1);
  return {};
}

Result<proto::MeasureState, RpcError> Engine::room_sweep_status() {
  auto held = lock();
  if (!held) return Err(std::move(held).error());
  auto pt = session_of(*held);
  if (!pt) return Err(std::move(pt).error());
  return measure_state(*(*pt)->shared());
}

}  // namespace mirel::daemon::engine
