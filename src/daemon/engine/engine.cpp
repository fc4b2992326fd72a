#include "daemon/engine/engine.hpp"

#include <algorithm>
#include <cmath>

#include "clock/clock.hpp"
#include "daemon/workspace/workspace.hpp"

namespace mirel::daemon::engine {

namespace {

io::CpuGate stopped_gate(const io::CpuGate& cpu) {
  io::CpuGate g;
  g.coefficients = cpu.coefficients;
  g.calibrated = cpu.calibrated;
  g.partition = 4096;
  g.channels = 2;
  g.exit_rate = 0;
  g.precision = policy::Precision::F64;
  return g;
}

}  // namespace

Engine::Engine(io::CpuGate gate)
    : started(platform::clock::now_ns()),
      cpu(stopped_gate(gate)),
      live(std::make_shared<Guarded<graph::ResolvedGraph>>()),
      arming(std::make_shared<Guarded<rt::Arming>>()) {}

Engine::~Engine() {
  // The running session goes first: its supervisor thread is joined before
  // anything it might still reach (the live graph, the arming) is released.
  auto held = running.lock();
  held->reset();
}

Result<Engine::RunningLock, RpcError> Engine::lock() {
  RunningLock held = running.lock();
  if (held.poisoned()) return Err(internal(kRunningLockBroken));
  return held;
}

Result<Engine::SlotsLock, RpcError> Engine::lock_slots() {
  SlotsLock held = slots.lock();
  if (held.poisoned()) return Err(internal(kSlotsLockBroken));
  return held;
}

Result<io::Passthrough*, RpcError> Engine::session_of(RunningLock& held) {
  if (!held->has_value()) return Err(not_running());
  return &(*held)->passthrough;
}

io::CpuGate Engine::cpu_gate() {
  std::optional<io::SessionInfo> info;
  {
    auto held = running.lock();
    if (!held.poisoned() && held->has_value()) info = (*held)->passthrough.session();
  }
  io::CpuGate g = stopped_gate(cpu);
  if (info && info->partition != 0) {
    g.partition = info->partition;
    g.exit_rate = info->exit_rate;
    g.precision = info->precision;
  }
  return g;
}

void Engine::set_muted(bool m) {
  // Both flags under one hold of `running` (as a start copies the flag under
  // it too): of two calls racing, the one answered last is what is reported
  // and what is heard.
  auto held = running.lock();
  muted.store(m);
  pause(Pause::mute_stored);
  if (held.poisoned() || !held->has_value()) return;
  (*held)->passthrough.shared()->muted.store(m);
}

io::ChainFactory Engine::factory() {
  return [live = live, arming = arming](policy::SampleRate rate) -> io::GraphBuild {
    auto graph = live->lock();
    if (graph.poisoned()) return {};
    auto nodes = graph->instantiate(rate.internal_rate());
    if (!nodes) return {};
    io::GraphBuild build;
    {
      auto a = arming->lock();
      if (!a.poisoned()) build.arming = *a;
    }
    build.params = graph->descriptors();
    build.nodes = std::move(nodes).value();
    return build;
  };
}

std::uint64_t fade_frames(double fade_ms, std::uint32_t rate) noexcept {
  const double ms = std::isnan(fade_ms) ? 10.0 : std::clamp(fade_ms, 5.0, 10.0);
  const double frames = std::round(ms * 0.001 * static_cast<double>(rate));
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(frames));
}

}  // namespace mirel::daemon::engine
