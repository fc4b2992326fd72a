// The daemon's one shared state object. Start-up builds it field by field
// before any other thread exists, then shares it by reference counting
// between the main thread, the LAN listener, every connection thread and the
// host-link thread. There is no engine-wide lock: each field has its own, and
// every JSON-RPC method that touches playback, graphs, slots, telemetry or
// measurement ends in one of the operations below.
//
// Lock orders (every operation keeps them; nothing takes `running` while it
// holds `slots`, `live`, `arming` or `shadows`):
//   1. running before slots            (start, graph loading and switching,
//                                        slots_summary)
//   2. running before live             (start, set_param)
//   3. live before arming              (the chain factory, on the supervisor
//                                        thread, while a caller of start may
//                                        hold running waiting for the first
//                                        open)
//   4. running before shadows before slots   (frame)
//   5. running before the passthrough's swap-handle lock, which is released
//      before its resample-selection lock, released before its
//      session-report lock (apply_resample)
//   6. playback stays locked while the stored playback settings are written;
//      playback before the graph library before the workspace's name table;
//      the host link's mutex is never held while another lock is taken.
// start holds running while the supervisor performs the first open, so a
// second start, a stop or any session operation waits for that open.
//
// Every lock is a Guarded<T>: a holder that fails abnormally poisons it for
// good, and each operation answers a poisoned lock as documented for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "daemon/engine/errors.hpp"
#include "daemon/engine/host.hpp"
#include "daemon/engine/playback.hpp"
#include "daemon/engine/slots.hpp"
#include "daemon/graph/resolve.hpp"
#include "daemon/graph/store.hpp"
#include "daemon/proto/reply.hpp"
#include "daemon/proto/rpc.hpp"
#include "io/resample.hpp"
#include "policy/guarded.hpp"
#include "policy/result.hpp"
#include "rt/arm.hpp"

namespace mirel::io {
class Passthrough;
}  // namespace mirel::io

namespace mirel::daemon::workspace {
class Workspace;
}  // namespace mirel::daemon::workspace

namespace mirel::daemon::engine {

// The session while playback runs: releasing it stops the supervisor thread
// and waits for it.
struct Running {
  std::unique_ptr<io::Passthrough> passthrough;

  Running();
  explicit Running(std::unique_ptr<io::Passthrough> p);
  Running(Running&&) noexcept;
  Running& operator=(Running&&) noexcept;
  ~Running();
};

// Which slot sections are installed as shadow sections A and B (their
// section tags), and the session generation they belong to.
struct ShadowLedger {
  std::optional<std::uint64_t> a;
  std::optional<std::uint64_t> b;
  std::uint64_t generation = 0;
};

class Engine {
 public:
  using RunningLock = Guarded<std::optional<Running>>::Lock;
  using SlotsLock = Guarded<Slots>::Lock;

  // `cpu` is the cost model as start-up calibration left it; partition,
  // channels, exit rate and precision are reset to the stopped values.
  explicit Engine(io::CpuGate cpu = io::CpuGate{});
  // Stops a running session first, joining its supervisor thread.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- fields, in declaration order -----------------------------------

  // Seam time (ns) at the very start of building the engine: the origin of
  // uptime and of the telemetry interest times.
  const std::int64_t started;
  io::CpuGate cpu;
  Guarded<std::optional<Running>> running;
  graph::Store store;
  // Shared with the chain factory, which instantiates the live graph before
  // every open and copies the arming.
  std::shared_ptr<Guarded<graph::ResolvedGraph>> live;
  std::shared_ptr<Guarded<rt::Arming>> arming;
  // Nanoseconds since `started` at which a telemetry frame last asked for
  // each analysis; 0 = never.
  std::atomic<std::uint64_t> spectrum_asked{0};
  std::atomic<std::uint64_t> soundstage_asked{0};
  std::atomic<std::uint64_t> slots_asked{0};
  Guarded<ShadowLedger> shadows;
  // Change counter of the status reply; only ever counts up.
  std::atomic<std::uint64_t> revision{0};
  std::shared_ptr<workspace::Workspace> workspace;
  Guarded<Slots> slots;
  Guarded<playback::State> playback;
  Host host;
  // The user's mute choice, kept across sessions.
  std::atomic<bool> muted{false};

  // ---- locks --------------------------------------------------------------

  // The held `running` lock; internal_error "エンジンのロックが壊れている" when
  // it is poisoned.
  Result<RunningLock, RpcError> lock();
  // The held `slots` lock; internal_error "スロットの内部状態が壊れた" when it
  // is poisoned.
  Result<SlotsLock, RpcError> lock_slots();
  // The passthrough of a held `running` lock, or not_running.
  static Result<io::Passthrough*, RpcError> session_of(RunningLock& held);

  // ---- devices, CPU model, default output ---------------------------------

  // The cost model: the start-up coefficients with partition 4096, 2
  // channels, no exit rate and f64 while stopped (or when `running` is
  // poisoned); the session's partition, exit rate and precision while one
  // runs.
  io::CpuGate cpu_gate();
  // Makes `name` the system default output; the loop-back device itself is
  // refused.
  Result<void, RpcError> restore_default_output(std::string_view name);
};

// The devices of one direction as "devices.list" shows them, with the
// nominal rate each runs at now when it can be read.
Result<std::vector<proto::Device>, RpcError> devices(bool output);

// The name of the virtual loop-back device.
inline constexpr std::string_view kLoopbackDevice = "Orvek Mirel";

}  // namespace mirel::daemon::engine
