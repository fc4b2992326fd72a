// The daemon's one shared state object. Start-up builds it field by field
// before any other thread exists, then shares it by reference counting
// between the main thread, the LAN listener, every connection thread and the
// host-link thread. There is no engine-wide lock: each field has its own, and
// every JSON-RPC method that touches playback, graphs, slots, telemetry or
// measurement ends in one of the operations below.
//
// Lock orders (every operation keeps them; nothing takes `running` while it
// holds `slots`, `live`, `arming` or `shadows`):
//   0. playback_order before everything else (taken only by what reads or
//      replaces the remembered chain: "playback.start", "playback.set",
//      loads into slot "a" and remote reloads; never by status, telemetry,
//      selections or parameters; the host app's requests take it before
//      the LAN's; a LAN request comes holding the LAN's gate and never
//      waits for it while holding that gate, and never takes that gate
//      while holding it)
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
//      session-report lock (apply_resample); apply_resample's own design
//      lock before running, and never held by anything else
//   6. playback stays locked while the stored playback settings are written;
//      playback before the graph library before the workspace's name table;
//      the host link's mutex is never held while another lock is taken.
// start holds running while the supervisor performs the first open, so a
// second start, a stop or any session operation waits for that open. No
// graph is resolved or simulated while running is held: a load simulates
// first, then takes running and checks that the session still runs at the
// rate it simulated for.
//
// Every lock is a Guarded<T>: a holder that fails abnormally poisons it for
// good, and each operation answers a poisoned lock as documented for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/engine/chain_order.hpp"
#include "daemon/engine/errors.hpp"
#include "daemon/engine/host.hpp"
#include "daemon/engine/playback.hpp"
#include "daemon/engine/slots.hpp"
#include "daemon/graph/resolve.hpp"
#include "daemon/graph/store.hpp"
#include "daemon/proto/reply.hpp"
#include "daemon/proto/params.hpp"
#include "daemon/proto/rpc.hpp"
#include "daemon/engine/frame.hpp"
#include "daemon/engine/select.hpp"
#include "io/passthrough.hpp"
#include "io/resample.hpp"
#include "policy/guarded.hpp"
#include "policy/result.hpp"
#include "rt/arm.hpp"

namespace mirel::daemon::workspace {
class Workspace;
}  // namespace mirel::daemon::workspace

namespace mirel::daemon::engine {

// The session while playback runs: releasing it stops the supervisor thread
// and waits for it.
struct Running {
  io::Passthrough passthrough;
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
  std::atomic<bool> closed_for_exit{false};  // set under `running`, read under it
  // The soundstage result last published by a frame, with the session
  // generation it belongs to ("soundstage.snapshot" reads it through frame).
  struct PublishedSnapshot {
    std::uint64_t generation = 0;
    std::optional<SoundstageSnapshot> snapshot;
  };
  Guarded<PublishedSnapshot> soundstage_snapshot;
  // Makes reading, loading and remembering the chain one step: a start and
  // a chain change (or a load into slot "a") never interleave. It may be
  // held across a simulation, so nothing that answers status, telemetry,
  // selections or parameters takes it. Host requests take their turn
  // before waiting LAN requests, which give their LAN share back while
  // they wait.
  ChainOrder playback_order;

  // Points at which a test holds one call to force an interleaving with
  // another request. Empty in the daemon; set before any other thread runs.
  enum class Pause : std::uint8_t {
    mute_stored,     // set_muted: the engine's flag stored, the session's not yet
    simulating,      // a load or a start: just before the graph's simulation
    chain_read,      // start_playback: the remembered chain read, nothing started
    remote_loading,  // replace_remote: before composing and loading one slot
  };
  std::function<void(Pause)> pause_hook;
  void pause(Pause at) {
    if (pause_hook) pause_hook(at);
  }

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

  // ---- playback settings, remembered chain and resume ---------------------
  // Lock order: playback before the graph library before the workspace's
  // name table; "playback.json" is written while playback is held.

  using PlaybackLock = Guarded<playback::State>::Lock;
  // The held `playback` lock; internal_error "接続設定のロックが壊れている"
  // when it is poisoned.
  Result<PlaybackLock, RpcError> playback_state();
  // Refreshes one chain element against the library and the workspace's
  // names (a live id refreshes the name, a bound name gives the id); true
  // when it names a graph of the library.
  bool resolve_item(playback::ChainItem& item);
  // Resolves every element: the ids that resolved, and for each element that
  // did not, its name or "".
  std::pair<std::vector<graph::SourceRef>, std::vector<std::string>> resolve_chain(
      std::vector<playback::ChainItem>& chain);
  // Writes "playback.json" of the workspace (nothing without one); a failure
  // goes to `Workspace::fail` and leaves `playback_saved` false until a later
  // write succeeds. Callers hold the playback lock.
  void persist_playback(const playback::State& state);
  // Whether "playback.json" holds the playback state ("persisted" of the
  // playback replies, with a workspace).
  std::atomic<bool> playback_saved{true};
  // "playback.get": resolves the chain in place (without writing the file).
  Result<playback::View, RpcError> playback_view();
  // The chain of slot "a" after a load: always written.
  void remember_chain(const std::vector<std::uint32_t>& ids);
  // After a state-changing method: writes only when a logical name of the
  // chain changed.
  void refresh_playback();
  // Stores and writes the resume flag when it changes.
  void set_resume(bool resume);
  // What a caller may refuse of a chain once it has the chain's turn: given
  // the ids of the chain a start or a chain change would load (none when it
  // loads none), before anything starts or loads. It must not wait. Its
  // error is the request's.
  using ChainAdmit = std::function<Result<void, RpcError>(std::span<const std::uint32_t> ids)>;
  // "playback.set": a new chain (loaded into slot "a" while playing, else
  // checked and remembered), then new settings; the view after both.
  Result<playback::View, RpcError> set_playback(const playback::SetParams& params, const Turn& turn = {},
                                                const ChainAdmit& admit = {});
  // The session started from the stored settings, and why the remembered
  // chain is not playing when it is not.
  struct PlaybackStart {
    proto::Session session;
    std::optional<RpcError> chain_error;
  };
  // "playback.start" and the resume at start-up; `rate_hz` starts at that
  // entry rate instead of following the input.
  Result<PlaybackStart, RpcError> start_playback(std::optional<std::uint32_t> rate_hz, const Turn& turn = {},
                                                 const ChainAdmit& admit = {});

  // ---- update install through the host app ----------------------------------

  static constexpr int kInstallNoHost = 0;    // no host app, a broken lock, or the line not written
  static constexpr int kInstallNoUpdate = 1;  // the last report offers no update
  static constexpr int kInstallBusy = 2;      // an install was already requested
  static constexpr int kInstallSent = 255;
  // "update.install": remembers whether playback runs as the resume flag,
  // marks the install and asks the host app; the host mutex is never held
  // while another lock is taken.
  int request_update_install();

  // ---- starting and stopping ----------------------------------------------

  // Checks the parameters in a fixed order (the first failure answers),
  // loads the graph into slot "a" and starts the passthrough; holds
  // `running` until the supervisor's first open has reported.
  Result<proto::Session, RpcError> start(const proto::StartParams& params);
  Result<void, RpcError> stop();
  // Ends a running session before the process ends, as dropping the engine
  // would, but with the exit faded out first so the device stops on
  // silence. Nothing stored changes: the playback settings and the resume
  // flag stay as they are. A broken lock still holds the session. From then
  // on nothing starts playing again: a request still running while the
  // process ends would otherwise leave a session that was never faded out.
  void close_for_exit();
  Result<proto::Session, RpcError> session();
  Result<void, RpcError> reopen_exit();
  // Stores the choice and follows it in a running session; cannot fail.
  void set_muted(bool muted);
  // The callable the supervisor asks for the graph before every open.
  io::ChainFactory factory();
  // The description of a session from its report; takes `live` for the
  // graph summaries (an empty list when that lock is poisoned).
  proto::Session session_dto(const io::SessionInfo& info, bool protection_forced);

  // ---- graphs and slots ----------------------------------------------------

  struct LoadOutcome {
    std::optional<rt::SimulationProof> simulate;
    rt::Arming armed;
    std::vector<graph::NodeSummary> graph;
    double match_gain_db = 0.0;
    bool selected = false;
    bool match_clamped = false;
    bool reused = false;
    Slot slot = Slot::a;
  };
  struct SwitchOutcome {
    Slot slot = Slot::a;
    rt::Arming armed;
    std::vector<graph::NodeSummary> graph;
    double match_gain_db = 0.0;
    bool match_clamped = false;
    bool reused = false;
  };
  struct SlotsOverview {
    bool level_match = true;
    std::vector<SlotSummary> slots;  // a, b, bypass; empty when the lock is poisoned
  };

  // Resolves, simulates and builds the section before the slot is touched,
  // without the engine's lock; then, under it and at the rate the graph was
  // checked for, loads the slot and either switches to it or keeps the
  // section for a later switch. A load that activates first waits, without
  // the engine's locks, for a hand-over still pending (at most one fade and
  // two periods of the exit callback). A load that answers an error leaves
  // the slot as it was: graph, proof, gain, sources, generation and cached
  // section.
  Result<LoadOutcome, RpcError> load_graph(const graph::GraphSpec& doc, Slot slot, bool activate,
                                           std::vector<std::uint32_t> sources, double fade_ms,
                                           Requester from = Requester::host);
  Result<SwitchOutcome, RpcError> select_slot(Slot slot, double fade_ms);
  Result<void, RpcError> set_match_enabled(bool on);
  SlotsOverview slots_summary();
  // A LAN client's saved graph `id` takes the place of the remote-origin
  // graph in the slots that use one; the live slot is reloaded last. A slot
  // is switched in only when it is the live one at its hand-over, and a slot
  // loaded by someone else meanwhile is left as that load made it.
  // What a caller may refuse of a remote reload once it has its turn:
  // given the chain of every slot it would reload, before anything loads.
  // It must not wait.
  using ReloadAdmit = std::function<Result<void, RpcError>(std::span<const std::vector<std::uint32_t>> chains)>;
  Result<std::vector<Slot>, RpcError> replace_remote(std::uint32_t id, double fade_ms, const Turn& turn = {},
                                                     const ReloadAdmit& admit = {});

  // ---- live changes ------------------------------------------------------

  // Queues a live parameter for the exit callback; never waits.
  Result<void, RpcError> set_param(rt::ParamId id, double value);
  // Builds new resampling stages for the running session off the audio
  // thread and hands them over with a crossfade. The stages are designed
  // with no engine lock held; the session is then checked to be the one
  // they were made for (else they are made again for the session as it is
  // now). `designed`, when set, is called after each design, before the
  // session is checked (a seam for tests).
  Result<void, RpcError> apply_resample(const ChosenDesign& design, double fade_ms,
                                        const std::function<void()>& designed = {});

  // ---- telemetry and measurement ---------------------------------------

  // The soundstage request of one frame.
  struct SoundstageAsk {
    bool slots = false;  // slot A and B shadows instead of entry and exit
  };
  TelemetryFrame frame(std::uint64_t seq, bool spectrum, std::optional<SoundstageAsk> soundstage);

  Result<proto::RoomSweep, RpcError> room_sweep();
  Result<proto::MeasureState, RpcError> play_room_sweep(bool through_graph);
  Result<void, RpcError> stop_room_sweep();
  Result<proto::MeasureState, RpcError> room_sweep_status();

 private:
  // Held through one apply_resample, so that designs run one at a time.
  std::mutex resample_design_;

  // How a load decides whether its slot goes live, and whether it still may
  // replace the slot's graph.
  struct LoadPlan {
    bool activate = false;
    // Activate exactly when the slot is the live one at the hand-over.
    bool follow_live = false;
    // Load only while the slot is still at this generation; a newer load
    // stands and this one answers nothing (no outcome).
    std::optional<std::uint32_t> generation;
  };
  // load_graph of a graph already resolved (a composed chain resolves each
  // of its graphs once), without the chain ordering (its callers hold it
  // when needed).
  Result<std::optional<LoadOutcome>, RpcError> load_slot(graph::ResolvedGraph resolved, Slot slot,
                                                         const LoadPlan& plan, std::vector<std::uint32_t> sources,
                                                         double fade_ms);
  // `built_before`: a section of the slot's new graph built without the
  // locks, used when no cached section serves and it fits `ctx`.
  Result<bool, RpcError> swap_to(io::Passthrough& pt, Slots& slots, Slot slot, const rt::SectionCtx& ctx,
                                 double fade_ms, SectionPtr built_before = nullptr);
};

// The sigma-delta choice of a start: the DSD rate by its exact name, the
// out-of-band gain 1.5 and family conversion on unless given.
Result<io::SdmSelection, RpcError> sdm_selection(const proto::SdmParams& p);

// Crossfade frames of a switch or resample swap: the requested time
// clamped to 5..10 ms, at least one frame.
std::uint64_t fade_frames(double fade_ms, std::uint32_t rate) noexcept;

// The devices of one direction as "devices.list" shows them, with the
// nominal rate each runs at now when it can be read.
Result<std::vector<proto::Device>, RpcError> devices(bool output);

// The name of the virtual loop-back device.
inline constexpr std::string_view kLoopbackDevice = "Orvek Mirel";

}  // namespace mirel::daemon::engine
