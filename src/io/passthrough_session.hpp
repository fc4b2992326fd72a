// One session of a passthrough: the exit device with its render callback and
// the upstream that feeds it (entry stream, FIFO, chain, converters and
// analysers, replaced as a unit by an entry-only reopen). Only the
// supervisor thread builds, publishes and drops these; the two callables run
// on the devices' IO threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/coreaudio/coreaudio.hpp"
#include "io/coreaudio/ioproc.hpp"
#include "io/fifo.hpp"
#include "io/measure.hpp"
#include "io/passthrough.hpp"
#include "rt/sdm.hpp"
#include "rt/stimulus.hpp"

namespace mirel::io {

using Flag = std::shared_ptr<std::atomic<bool>>;
inline Flag make_flag(bool v = false) { return std::make_shared<std::atomic<bool>>(v); }

// ---- entry capture callback ----

// The format probe's verdict on one window of input.
struct ProbeWindow {
  std::uint64_t samples = 0;
  std::uint64_t nonzero = 0;
  double off_grid_share = 0.0;
  double peak_dbfs = 0.0;
  double rms_dbfs = 0.0;
  std::uint32_t depth = 0;
  std::uint8_t kind = 0;  // 0 undecided, 1 integer, 2 float
};

class EntryCapture {
 public:
  EntryCapture(std::shared_ptr<Shared> shared, Flag stopped, std::uint32_t rate, rt::SpectrumAnalyzer spectrum,
               ValueTx<SpectrumFrame> spectrum_tx, rt::SpatialTapProducer tap, std::shared_ptr<SampleFifo> fifo);

  // One captured block of interleaved stereo samples. Real-time safe.
  // Samples that are not finite enter as 0 everywhere (probe, spectrum, tap
  // and FIFO).
  void operator()(std::span<const float> block) noexcept;

  const ProbeWindow& last_window() const noexcept { return last_; }
  std::uint64_t window_length() const noexcept { return window_; }
  const rt::SpectrumAnalyzer& spectrum() const noexcept { return spectrum_; }

 private:
  void close_window() noexcept;
  // Spectrum, tap (when `tap`) and FIFO (when `fifo_room`) for finite
  // samples; returns the samples the FIFO took.
  std::size_t pass_on(std::span<const float> part, bool tap, bool fifo_room) noexcept;

  std::shared_ptr<Shared> shared_;
  Flag stopped_;
  std::uint64_t window_;  // samples
  // window accumulators
  std::uint64_t seen_ = 0;
  std::uint64_t nonzero_ = 0;
  std::uint64_t off_grid_ = 0;
  double peak_ = 0.0;
  double sum_sq_ = 0.0;
  std::uint32_t depth_ = 0;
  ProbeWindow last_;
  std::uint64_t windows_ = 0;
  std::uint64_t float_windows_ = 0;
  rt::SpectrumAnalyzer spectrum_;
  ValueTx<SpectrumFrame> spectrum_tx_;
  rt::SpatialTapProducer tap_;
  std::shared_ptr<SampleFifo> fifo_;
  std::vector<float> clean_;  // a block with its non-finite samples zeroed
};

// ---- the upstream ----

// The measurement sweep as the exit callback runs it on the entry signal.
struct SweepRt {
  MeasureRt measure;
  rt::SweepPlayer player;
  std::uint8_t state = 0;  // 0 idle .. 5 program fade-in
  std::uint64_t p = 0;
  std::uint64_t lead = 0;  // frames of silence before the player starts
  std::uint64_t seen_play = 0;
  std::uint64_t seen_stop = 0;
  bool through_graph = false;
};

struct Upstream {
  std::optional<rt::Chain> chain;
  std::optional<rt::FamilyConverter> converter;
  std::vector<double> converter_in;  // chain output block x blocks per callback x 2
  std::vector<double> input;         // entry block x blocks per callback x 2
  std::shared_ptr<SampleFifo> fifo;
  std::size_t prefill = 1;  // samples
  bool primed = false;
  std::uint64_t empty_reads = 0;
  std::uint64_t streak = 0;
  std::uint64_t fade_in_len = 1;  // entry frames
  std::uint64_t fade_in_pos = 0;
  std::uint64_t captured = 0;     // entry frames handed to the chain
  Flag entry_stopped;
  OwnedRx<SwapRequest> swaps;
  OwnedRx<ResampleSwapRequest> resample_swaps;
  OwnedRx<ShadowRequest> shadows;
  std::optional<rt::ParamConsumer> params;
  std::unique_ptr<ShadowRequest> held_shadow;
  OwnedTx<rt::NodeSection> section_retire;
  OwnedTx<rt::ResampleSwap> resample_retire;
  OwnedTx<rt::NodeSection> shadow_retire;
  // The spent request boxes (with a refused offer still inside) go back to
  // the engine's side to be freed.
  OwnedTx<SwapRequest> swap_spent;
  OwnedTx<ResampleSwapRequest> resample_spent;
  OwnedTx<ShadowRequest> shadow_spent;
  std::optional<rt::SpectrumAnalyzer> exit_spectrum;  // PCM exits only
  ValueTx<SpectrumFrame> exit_spectrum_tx;
  std::optional<rt::ExitMonitor> monitor;             // PCM exits only
  std::optional<rt::SpatialTapProducer> exit_tap;
  std::optional<rt::SpatialTapProducer> slot_a_tap;
  std::optional<rt::SpatialTapProducer> slot_b_tap;
  std::optional<SweepRt> sweep;
  std::uint16_t channels = 2;
  std::uint64_t block = 0;  // entry frames per chain block (A)
  std::uint64_t q = 0;      // chain exit rate / entry rate
  double exit_rate = 0.0;
  std::uint64_t blocks_per_callback = 1;
};

// The exit side as the session open decided it.
struct ExitShape {
  rt::OutputStageSettings output;
  std::string device;
  std::optional<SdmInfo> sdm;
  std::uint32_t io_buffer = 0;        // the prepared IO buffer (0: unreadable)
  std::uint64_t render_capacity = 0;  // frames
  std::uint32_t rate = 0;
  bool exclusive = false;
};

struct EntryReport {
  std::string device;
  std::uint32_t rate = 0;
  rt::ChainReport chain;
  AppliedResample resample;
  rt::LatencyBudget budget;
  std::optional<FamilyConversionInfo> conversion;
  std::optional<coreaudio::Stream> stream;  // registered, not started
  Flag quiet;
};

struct UpstreamBuild {
  std::unique_ptr<Upstream> upstream;
  EntryReport report;
  SessionPorts ports;
};

// Builds the entry side of a session against an open exit. The entry
// stream is registered but not started.
Result<UpstreamBuild, IoError> build_upstream(const PassthroughConfig& config, policy::SampleRate entry,
                                              GraphBuild graph, const std::shared_ptr<Shared>& shared,
                                              const ExitShape& exit);

// Entry frames per chain block and the block rules of an upstream against
// an exit, as the build evaluates them (for the supervisor's escalation
// check). Absent when the shape is refused.
struct UpstreamShape {
  std::uint64_t block = 0;  // A
  std::uint64_t q = 0;
  std::uint64_t x = 0;      // frames the exit callback needs per call
  std::uint64_t blocks_per_callback = 1;
  std::uint32_t chain_exit_rate = 0;
};

SessionInfo session_info(const ExitShape& exit, policy::Precision precision, bool convert_pcm_family,
                         const EntryReport& entry);

// ---- exit render callback ----

class ExitRender {
 public:
  struct Parts {
    std::shared_ptr<Shared> shared;
    Flag release_request;
    Flag released;
    OwnedRx<Upstream> new_upstreams;
    OwnedTx<Upstream> retired_upstreams;
    std::unique_ptr<Upstream> current;
    rt::OutputStage output;
    std::optional<rt::SdmStage> sdm;
    std::uint64_t render_capacity = 0;
    std::uint32_t exit_rate = 0;
    ExitClock* clock = nullptr;  // null for the virtual device or without a segment
  };
  explicit ExitRender(Parts parts);

  // One device block to fill, interleaved stereo. Real-time safe.
  void operator()(std::span<float> block) noexcept;

  const Upstream* current() const noexcept { return current_.get(); }
  bool switch_ready() const noexcept { return switch_ready_; }

 private:
  void silence(std::size_t frames) noexcept;
  void run_sweep(Upstream& u, double* in, std::size_t frames) noexcept;
  void apply_handovers(Upstream& u) noexcept;
  bool run_chain(Upstream& u, std::size_t frames, std::size_t entry_frames, std::size_t blocks) noexcept;
  void push_shadows(Upstream& u) noexcept;
  void retire(Upstream& u) noexcept;
  void measure_load(std::size_t frames, std::int64_t wall0, std::optional<std::int64_t> cpu0) noexcept;

  std::shared_ptr<Shared> shared_;
  Shared& sh_;
  Flag release_;
  Flag released_;
  OwnedRx<Upstream> new_rx_;
  OwnedTx<Upstream> retired_tx_;
  std::unique_ptr<Upstream> current_;
  std::unique_ptr<Upstream> waiting_;
  rt::OutputStage output_;
  std::optional<rt::SdmStage> sdm_;
  std::vector<double> scratch_;
  std::uint64_t fade_len_ = 1;  // exit frames (10 ms)
  std::uint64_t fade_pos_ = 0;
  bool fading_ = false;
  std::uint64_t mute_pos_ = 0;
  bool switch_ready_ = false;
  std::uint32_t exit_rate_ = 0;
  ExitClock* clock_ = nullptr;
};

// ---- the session ----

class Session {
 public:
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Entry stream first, then the exit stream (with the exit callback and
  // its upstreams), then exclusive mode.
  ~Session();

  std::optional<coreaudio::HogGuard> hog;
  std::optional<coreaudio::Stream> exit_stream;
  OwnedTx<Upstream> new_upstreams;
  OwnedRx<Upstream> retired_upstreams;
  Flag exit_quiet = make_flag();
  Flag release_request = make_flag();
  Flag released = make_flag();
  std::optional<coreaudio::Stream> entry_stream;
  Flag entry_quiet;
  ExitShape shape;
  SessionInfo info;
};

struct OpenedSession {
  std::unique_ptr<Session> session;
  SessionPorts ports;
};

// Opens the exit device, decides the exit shape, stamps the exit clock,
// builds the first upstream and starts the exit stream, then (after 300 ms
// when `pause` is set) the entry stream. A failure leaves nothing
// registered.
Result<OpenedSession, IoError> open_session(const PassthroughConfig& config, policy::SampleRate entry,
                                            GraphBuild graph, const std::shared_ptr<Shared>& shared, bool pause);

// The upstream block rules (used by the build and by the supervisor before
// an entry-only reopen). `chain_exit_rate` is the internal rate of the
// entry's family when the session converts families, else the exit rate.
Result<UpstreamShape, IoError> upstream_shape(const PassthroughConfig& config, policy::SampleRate entry,
                                              const ExitShape& exit, std::uint32_t chain_exit_rate,
                                              const std::optional<std::pair<std::uint64_t, std::uint64_t>>& up_down);

}  // namespace mirel::io
