// The running audio path as the engine holds it: the settings of one
// passthrough, its state, the shared state that the engine, the supervisor
// thread and both real-time callbacks use, the hand-over operations to the
// exit callback, and the resolution of entry and exit rates.
//
// Locks: every Guarded member of Shared is held only for a copy or a swap
// and never two at once, except the retired-object collection, which takes
// the section retire consumer, then the section pool, then the resample-swap
// and shadow retire consumers, in that order.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clock/clock.hpp"
#include "dsp/spatial.hpp"
#include "io/error.hpp"
#include "io/exitclock.hpp"
#include "io/resample.hpp"
#include "io/ring.hpp"
#include "policy/guarded.hpp"
#include "policy/precision.hpp"
#include "policy/rate.hpp"
#include "policy/result.hpp"
#include "rt/arm.hpp"
#include "rt/chain.hpp"
#include "rt/chain_stage.hpp"
#include "rt/exitmon.hpp"
#include "rt/output.hpp"
#include "rt/param.hpp"
#include "rt/section.hpp"
#include "rt/spatial.hpp"
#include "rt/spectrum.hpp"

namespace mirel::io {

using policy::Result;

// The virtual loop-back device published by the driver.
inline constexpr std::string_view kVirtualDeviceName = "Orvek Mirel";
// True when the device name contains the virtual device's name.
bool is_virtual_device(std::string_view name) noexcept;
// The exit-clock segment to open: ORVEK_MIREL_CLOCK_NAME when set and not
// empty, else the fixed name.
std::string exit_clock_segment_name();

// ---- settings ----

// Mode 0: the exit runs at the entry rate; mode 1: at `target` where the
// entry's family allows it.
struct ExitRatePolicy {
  std::uint8_t mode = 0;
  std::uint32_t target = 0;
};

// A sigma-delta exit: modulator order, out-of-band gain, DSD rate index
// 0..3 (DSD64..DSD512) and whether a 48 kHz-family entry is converted to
// the 44.1 kHz family.
struct SdmSelection {
  unsigned order = 5;
  double obg = 1.5;
  std::uint8_t rate_index = 0;
  bool convert_family = true;
};

struct PassthroughConfig {
  rt::OutputStageSettings output;
  std::string input_device{kVirtualDeviceName};
  std::string output_device;  // the engine puts the system default here when empty
  ResampleSelection resample;
  ExitRatePolicy exit_policy;
  CpuGate cpu;
  std::optional<SdmSelection> sdm;
  std::uint64_t partition = 16384;
  std::uint32_t rate_hz = 48000;
  float ring_ms = 40.0f;
  policy::Precision precision = policy::Precision::F64;
  bool convert_pcm_family = true;
  bool exclusive_output = false;
  bool detect_exit_format = true;
  bool muted = false;
  bool follow_input_rate = true;
  bool protection_forced = false;
};

// ---- state ----

enum class FaultReason : std::uint8_t {
  EntryFault = 0,        // the entry device died or changed its rate
  ExitFault = 1,         // the exit device reported a fault
  EntryStalled = 2,      // the entry callback stopped delivering frames
  ExitStalled = 3,       // the exit callback stopped delivering frames
  EntryRateChanged = 4,  // the entry device's nominal rate changed
  ExitReopen = 5,        // an exit reopen was requested
};
// The fault-cell code of a reason (reason + 1).
constexpr std::uint8_t fault_code(FaultReason r) noexcept { return static_cast<std::uint8_t>(r) + 1; }
// "入口がエラーを報告" and so on.
std::string_view fault_reason_text(FaultReason r) noexcept;

struct PassthroughState {
  enum class Kind : std::uint8_t { Running, Recovering, Stopped };
  Kind kind = Kind::Running;
  std::uint32_t attempt = 0;                       // Recovering
  FaultReason reason = FaultReason::EntryFault;    // Recovering
  std::string message;                             // Stopped: why the supervisor gave up

  static PassthroughState running() { return {}; }
  static PassthroughState recovering(std::uint32_t attempt, FaultReason reason) {
    return {Kind::Recovering, attempt, reason, {}};
  }
  static PassthroughState stopped(std::string text) { return {Kind::Stopped, 0, FaultReason::EntryFault, std::move(text)}; }
  bool operator==(const PassthroughState&) const = default;
};

// ---- the chain factory ----

// What the engine's factory returns for one entry rate: empty (no nodes, no
// declarations, zeroed arming) when the graph cannot be instantiated.
struct GraphBuild {
  rt::Arming arming;
  rt::NodeList nodes;  // made for the internal rate of the entry's family
  std::vector<rt::ParamDecl> params;
};
// Called by the supervisor thread only, before every open attempt, with the
// entry rate that attempt will use.
using ChainFactory = std::function<GraphBuild(policy::SampleRate)>;

// ---- hand-overs to the exit callback ----

enum class SwapError : std::uint8_t { NoQueue, Pending, Mismatch };
std::string_view swap_error_text(SwapError e) noexcept;

struct SwapRequest {
  std::unique_ptr<rt::NodeSection> section;
  std::uint64_t fade = 0;  // internal-rate frames
};
struct ShadowRequest {
  std::unique_ptr<rt::NodeSection> section;  // empty: clear the slot
  std::uint8_t slot = 0;                     // 0 = "a", 1 = "b"
};
struct ResampleSwapRequest {
  std::unique_ptr<rt::ResampleSwap> swap;
  rt::MonitorBand band;
  std::uint64_t fade = 0;  // internal-rate frames
};

// The context sections for the running session must be built for.
struct SectionSpec {
  std::uint32_t internal_rate = 0;
  std::uint64_t block_frames = 0;  // internal-rate frames
  std::uint16_t channels = 2;
  bool operator==(const SectionSpec&) const = default;
};

struct SwapHandle {
  OwnedTx<SwapRequest> swap;
  OwnedTx<ResampleSwapRequest> resample;
  OwnedTx<ShadowRequest> shadow;
  // The request boxes the exit callback has taken come back here, empty or
  // still holding an offer the chain refused, so that a hand-over never
  // frees anything on the audio thread.
  OwnedRx<SwapRequest> swap_spent;
  OwnedRx<ResampleSwapRequest> resample_spent;
  OwnedRx<ShadowRequest> shadow_spent;
  SectionSpec spec;
  std::uint32_t exit_rate = 0;

  // Frees the spent request boxes and any refused offer in them (off the
  // audio threads).
  void free_spent() noexcept;
};

using SpectrumFrame = rt::SpectrumAnalyzer::Levels;

struct SpectrumPorts {
  ValueRx<SpectrumFrame> entry;
  ValueRx<SpectrumFrame> exit;
};

struct SoundstagePorts {
  rt::SpatialTapConsumer entry{nullptr};
  rt::SpatialTapConsumer exit{nullptr};
  rt::SpatialTapConsumer slot_a{nullptr};
  rt::SpatialTapConsumer slot_b{nullptr};
};

// ---- the session report ----

struct SdmInfo {
  unsigned order = 0;
  double obg = 0.0;
  std::uint8_t rate_index = 0;  // 0..7, 4..7 for the 48 kHz family
  bool convert_family = false;
  double attenuation_db = 0.0;
};

struct FamilyConversionInfo {
  std::uint32_t from_rate = 0;
  std::uint32_t to_rate = 0;
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::uint64_t taps_per_phase = 0;  // ceil(taps / up)
  std::uint64_t latency_frames = 0;  // at the exit rate
};

struct SessionInfo {
  std::string input_device;
  std::string output_device;
  std::uint32_t entry_rate = 0;
  std::uint32_t exit_rate = 0;
  std::uint32_t exit_block_frames = 0;
  std::uint64_t partition = 0;
  policy::Precision precision = policy::Precision::F64;
  rt::ChainReport chain;
  // The design as the entry stage runs it; the engine replaces it after a
  // resample swap.
  AppliedResample resample;
  rt::LatencyBudget budget;
  rt::OutputStageSettings output;
  bool exclusive = false;
  std::optional<SdmInfo> sdm;
  bool convert_pcm_family = false;
  std::optional<FamilyConversionInfo> family_conversion;  // when the family converter runs
};

// What an upstream build hands to publish_session: the engine's ends of the
// session's rings.
struct SessionPorts {
  SwapHandle swap;
  rt::ParamProducer params{nullptr};
  SpectrumPorts spectrum;
  SoundstagePorts soundstage;
};

// ---- statistics ----

// A snapshot of the statistics atomics (one telemetry frame's worth).
struct PassthroughStats {
  // entry callback
  std::uint64_t entry_frames = 0;
  std::uint64_t entry_dropped_frames = 0;
  std::uint64_t fifo_overflows = 0;
  std::uint64_t probe_windows = 0;
  std::uint64_t float_windows = 0;
  std::uint8_t probe_kind = 0;  // 0 undecided, 1 integer, 2 float
  std::uint32_t probe_depth = 0;
  float probe_peak_dbfs = 0.0f;
  float probe_rms_dbfs = 0.0f;
  float probe_off_grid_share = 0.0f;
  std::uint64_t entry_spectrum_frames = 0;
  // exit callback
  std::uint64_t exit_frames = 0;
  std::uint64_t starved_blocks = 0;
  std::uint64_t silent_blocks = 0;
  double true_peak_dbtp = 0.0;
  double limiter_gain_db = 0.0;
  std::uint64_t overs = 0;
  float sample_peak = 0.0f;
  std::uint64_t swaps_completed = 0;
  std::uint32_t crossfade_frames_left = 0;
  double applied_match_gain = 0.0;
  std::uint64_t refused_handovers = 0;
  std::uint64_t exit_spectrum_frames = 0;
  std::uint8_t monitor_verdict = 0;
  float monitor_band_edge_hz = 0.0f;
  float monitor_out_of_band_db = 0.0f;
  float monitor_expected_db = 0.0f;
  float monitor_in_band_db = 0.0f;
  std::uint64_t monitor_measurements = 0;
  std::uint64_t monitor_verdict3_count = 0;
  std::uint64_t monitor_verdict5_count = 0;
  double wall_load = 0.0;
  double wall_load_peak = 0.0;
  double cpu_load = 0.0;
  double cpu_load_peak = 0.0;
  std::uint64_t overloaded_blocks = 0;
  std::uint64_t timed_blocks = 0;
  std::uint64_t sweep_completed = 0;
  std::uint64_t sweep_aborted = 0;
  // supervisor
  std::uint64_t faults_taken = 0;
  std::uint64_t reopens_done = 0;
};

// ---- the shared state ----

struct SoundstageState {
  dsp::SpatialSoundstageAnalyzer analyzer{48000, 48000, 48000};
  std::uint32_t entry_rate = 48000;
  std::uint32_t exit_rate = 48000;
  std::uint32_t internal_rate = 48000;  // the shadow streams' rate
  bool wanted = false;
};

struct SpectrumCache {
  std::array<SpectrumFrame, 2> rows;  // entry, exit; minus infinity at start
  SpectrumCache();
};

using SectionPtr = std::unique_ptr<rt::NodeSection>;

class Shared {
 public:
  explicit Shared(const PassthroughConfig& config);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Fault cell: 0 = none, else fault_code(reason). The first report wins
  // until the supervisor takes it.
  bool report_fault(std::uint8_t code) noexcept {
    std::uint8_t expected = 0;
    return fault.compare_exchange_strong(expected, code, std::memory_order_acq_rel);
  }
  std::uint8_t take_fault() noexcept { return fault.exchange(0, std::memory_order_acq_rel); }

  std::atomic<std::uint8_t> fault{0};
  std::atomic<bool> reopen_exit{false};

  // Supervisor counters.
  std::atomic<std::uint64_t> faults_taken{0};
  std::atomic<std::uint64_t> reopens_done{0};

  // Entry callback results.
  std::atomic<std::uint64_t> entry_frames{0};
  std::atomic<std::uint64_t> entry_dropped_frames{0};
  std::atomic<std::uint64_t> fifo_overflows{0};
  std::atomic<std::uint64_t> probe_windows{0};
  std::atomic<std::uint64_t> float_windows{0};
  std::atomic<std::uint8_t> probe_kind{0};
  std::atomic<std::uint32_t> probe_depth{0};
  std::atomic<float> probe_peak_dbfs{0.0f};
  std::atomic<float> probe_rms_dbfs{0.0f};
  std::atomic<float> probe_off_grid_share{0.0f};
  std::atomic<std::uint64_t> entry_spectrum_frames{0};

  // Exit callback results.
  std::atomic<std::uint64_t> exit_frames{0};
  std::atomic<std::uint64_t> starved_blocks{0};
  std::atomic<std::uint64_t> silent_blocks{0};
  std::atomic<double> true_peak_dbtp{0.0};
  std::atomic<double> limiter_gain_db{0.0};
  std::atomic<std::uint64_t> overs{0};
  std::atomic<float> sample_peak{0.0f};
  std::atomic<std::uint64_t> swaps_completed{0};
  std::atomic<std::uint32_t> crossfade_frames_left{0};
  std::atomic<double> applied_match_gain{0.0};
  std::atomic<std::uint64_t> refused_handovers{0};
  std::atomic<std::uint64_t> exit_spectrum_frames{0};
  std::atomic<std::uint8_t> monitor_verdict{0};
  std::atomic<float> monitor_band_edge_hz{0.0f};
  std::atomic<float> monitor_out_of_band_db{0.0f};
  std::atomic<float> monitor_expected_db{0.0f};
  std::atomic<float> monitor_in_band_db{0.0f};
  std::atomic<std::uint64_t> monitor_measurements{0};
  std::atomic<std::uint64_t> monitor_verdict3_count{0};
  std::atomic<std::uint64_t> monitor_verdict5_count{0};
  std::atomic<double> wall_load{0.0};
  std::atomic<double> wall_load_peak{0.0};
  std::atomic<double> cpu_load{0.0};
  std::atomic<double> cpu_load_peak{0.0};
  std::atomic<std::uint64_t> overloaded_blocks{0};
  std::atomic<std::uint64_t> timed_blocks{0};
  std::atomic<std::uint64_t> sweep_completed{0};
  std::atomic<std::uint64_t> sweep_aborted{0};

  // Request flags set by the engine, read by the callbacks once per block.
  std::atomic<bool> spectrum_wanted{false};
  std::atomic<bool> soundstage_wanted{false};
  std::atomic<bool> slot_analysis{false};  // soundstage of the shadow slots instead of entry and exit
  std::atomic<bool> level_match{false};
  std::atomic<bool> muted{false};
  std::atomic<bool> protection{false};
  // Measurement sweep: the engine increments a request counter (release);
  // the exit callback compares it with what it saw last.
  std::atomic<std::uint64_t> sweep_play_requests{0};
  std::atomic<std::uint64_t> sweep_stop_requests{0};
  std::atomic<bool> sweep_through_graph{false};
  std::atomic<bool> sweep_playing{false};

  // Set by the engine before it stops the passthrough for good: the
  // supervisor lets the exit fade out before it drops the session.
  std::atomic<bool> release_on_stop{false};
  // Set by the session open: the exit is the virtual device.
  std::atomic<bool> virtual_exit{false};
  // Changes at every publication (a process-wide sequence).
  std::atomic<std::uint64_t> session_generation{0};

  // Guarded state.
  Guarded<PassthroughState> state;
  Guarded<std::optional<SessionInfo>> session;
  Guarded<std::optional<rt::ParamProducer>> params;
  Guarded<std::optional<SwapHandle>> swap;
  Guarded<std::optional<SpectrumPorts>> spectrum_ports;
  Guarded<SpectrumCache> spectrum_cache;
  Guarded<std::optional<SoundstagePorts>> soundstage_ports;
  Guarded<SoundstageState> soundstage;
  Guarded<std::vector<SectionPtr>> section_pool;  // at most kSectionPoolLimit
  Guarded<OwnedRx<rt::NodeSection>> section_retired;
  Guarded<OwnedRx<rt::ResampleSwap>> resample_retired;
  Guarded<OwnedRx<rt::NodeSection>> shadow_retired;
  Guarded<ResampleSelection> resample;
  Guarded<std::string> exit_clock_status{std::string(kExitClockNotTried)};

  // Fixed for the passthrough.
  const CpuGate cpu;
  // Opened by a session open (on the supervisor thread, while no exit
  // callback runs) and kept for the passthrough; read by the exit callback
  // through the pointer its session captured. Replaced only when its
  // segment was cut short under it (lost), again by a session open.
  std::unique_ptr<ExitClock> exit_clock;

  // The supervisor sleeps on this; listeners and the engine wake it.
  platform::clock::Parker wake;

  static constexpr std::size_t kSectionPoolLimit = 2;

  // Moves retired sections into the pool (at most two kept) and frees the
  // other retired objects and the spent request boxes, off the audio
  // threads.
  void collect_retired();
  // Drops the engine's ends of the session's rings: hand-overs answer
  // NoQueue until the next publication.
  void drop_params();
  // The supervisor's regular look at the exit clock, off the audio threads:
  // a clock whose segment was cut short under it, or that no longer holds
  // its claim, is withdrawn (it publishes nothing more) and the loss noted.
  // The next session open closes it and opens the segment again.
  void check_exit_clock();
  // Sets the exit-clock status text to a loss of the segment; the first time
  // the text turns to it, the loss is also said on standard error.
  void note_exit_clock_loss(std::string text);
  void set_state(PassthroughState s);
  // Installs a session's report and ring ends.
  void publish_session(SessionInfo info, SessionPorts ports);
  PassthroughStats stats() const;

  // The hand-overs behind Passthrough's operations of the same meaning.
  Result<void, SwapError> offer_shadow(std::uint8_t slot, SectionPtr section);
  Result<void, SwapError> offer_swap(SectionPtr section, std::uint64_t fade);
  // Whether a section offered earlier still waits for the exit callback or
  // still crossfades. Frees the spent request boxes first, which the
  // callback needs before it takes the next request.
  bool swap_busy();
  Result<void, SwapError> offer_resample_swap(std::unique_ptr<rt::ResampleSwap> stages, const rt::MonitorBand& band,
                                              std::uint64_t fade);
  Result<void, SwapError> offer_param(const rt::ParamUpdate& update);
  std::vector<SectionPtr> reclaim_retired();
};

// ---- rates ----

// The entry rate a session will use: with `follow`, the entry device's
// nominal rate; without it, `configured`.
Result<policy::SampleRate, IoError> resolve_entry_rate(std::string_view input_device, std::uint32_t configured,
                                                       bool follow);
// The exit rate for an entry rate under an exit-rate policy.
Result<std::uint32_t, IoError> resolve_exit_rate(std::uint32_t entry_rate, std::uint8_t mode, std::uint32_t target);

struct ExitRate {
  std::uint32_t rate = 0;
  bool converts_family = false;
  bool operator==(const ExitRate&) const = default;
};
// The exit-rate policy of a configuration, sigma-delta selection included.
Result<ExitRate, IoError> exit_rate_for(const PassthroughConfig& config, policy::SampleRate entry);

// ---- the engine's handle ----

inline constexpr const char* kSupervisorThreadName = "mirel-passthrough";

class Passthrough {
 public:
  // Starts the supervisor thread "mirel-passthrough" (the system sees its
  // first 15 bytes) and returns once the first session is open (or failed
  // to open).
  static Result<Passthrough, IoError> start(PassthroughConfig config, ChainFactory factory);

  Passthrough(Passthrough&&) noexcept;
  Passthrough& operator=(Passthrough&&) noexcept;
  Passthrough(const Passthrough&) = delete;
  Passthrough& operator=(const Passthrough&) = delete;
  // Sets the stop flag and joins the supervisor.
  ~Passthrough();
  // Stops as dropping does, but the exit callback fades out first (the
  // supervisor waits at most 200 ms for it), so the exit device stops on
  // silence instead of a cut. Afterwards the handle only answers for state.
  void release_and_stop() noexcept;

  PassthroughState state() const;
  SessionInfo session() const;
  std::optional<SectionSpec> section_spec() const;

  // Offers a shadow section for slot 0 ("a") or 1 ("b"); an empty section
  // clears the slot. A refused section is dropped here.
  Result<void, SwapError> set_shadow(std::uint8_t slot, SectionPtr section);
  // Offers a new active section, crossfaded over `fade` internal frames.
  Result<void, SwapError> begin_swap(SectionPtr section, std::uint64_t fade);
  // Offers new resampling stages with the exit monitor's new band.
  Result<void, SwapError> begin_resample_swap(std::unique_ptr<rt::ResampleSwap> swap, const rt::MonitorBand& band,
                                              std::uint64_t fade);
  // Queues a live parameter update: NoQueue between sessions, Pending when
  // 256 updates already wait (NoQueue when they wait for an audio side that
  // is gone).
  Result<void, SwapError> push_param(const rt::ParamUpdate& update);
  // Runs the retired-object collection and hands over the pooled sections.
  std::vector<SectionPtr> reclaim_retired();
  // Asks the supervisor for a full reopen that first moves the exit device
  // to another rate.
  void request_exit_reopen();

  const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }

 private:
  Passthrough() = default;
  void stop() noexcept;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

}  // namespace mirel::io
