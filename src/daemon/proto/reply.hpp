// Result records of the control protocol and their JSON writers. Each record
// is written as a JSON value, so every object in it comes out with its
// members sorted by key; integers stay integers and numbers that are not
// finite become null. Members marked "omitted" disappear when they have no
// value; members marked "null" are always present.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // the restore report is held as a value

#include "daemon/graph/graph.hpp"
#include "dsp/resample_design.hpp"
#include "policy/jsonio.hpp"
#include "rt/fuse.hpp"

namespace mirel::daemon::proto {

using Json = policy::Json;

// Linear-run folding of the active section.
struct Fusion {
  bool enabled = false;
  std::uint64_t nodes_before = 0;
  std::uint64_t nodes_after = 0;
  std::uint64_t folded_runs = 0;
  std::uint64_t folded_taps = 0;
  std::optional<std::string> skipped;  // omitted when nothing was left unfused
};

// What stopped folding, in the words a reply uses.
std::string fusion_skipped_text(const rt::FusionStop& stop);

struct Stacking {
  std::uint64_t nodes_before = 0;
  std::uint64_t nodes_after = 0;
  std::uint64_t stacked_runs = 0;
  std::uint64_t stacked_sections = 0;
};

enum class ExitDirection : std::uint8_t { transparent, decimate, upsample };

// The chain report. "single_stage" is written as the absence of blocked_by.
struct Chain {
  std::uint32_t base_rate_hz = 0;
  std::uint32_t internal_rate_hz = 0;
  std::uint32_t exit_rate_hz = 0;
  std::uint64_t factor = 1;
  std::uint64_t resampler_taps = 0;
  std::uint32_t resampler_latency_frames = 0;
  ExitDirection exit_direction = ExitDirection::transparent;
  std::uint64_t exit_factor = 1;
  std::uint64_t exit_taps = 0;
  std::uint32_t exit_latency_frames = 0;
  std::uint32_t node_latency_frames = 0;
  std::uint32_t node_tail_frames = 0;
  std::uint32_t latency_base_frames = 0;
  std::uint64_t latency_ns = 0;
  std::optional<std::string> blocked_by;  // first node that is not LTI; omitted when none
  Fusion fusion;
  Stacking stacking;
};

// The resampling design in force.
struct Resample {
  double pass_hz = 0.0;
  dsp::FreqSpec pass_spec;
  std::optional<double> stop_hz;             // omitted when absent
  std::optional<dsp::FreqSpec> stop_spec;    // omitted when absent
  std::optional<dsp::ResampleShape> shape;   // omitted when absent
  double stopband_db = 120.0;
  dsp::ResampleWindow window = dsp::ResampleWindow::kaiser;
  dsp::FirPhase phase = dsp::FirPhase::linear;
  dsp::TapsChoice taps;                      // "auto" or the count as decimal digits
  bool is_default = true;
  std::optional<std::string> saved;          // omitted when absent
  std::optional<std::string> saved_name;     // omitted when absent
  bool matched = false;
};

// The latency budget in nanoseconds; the total, the overrun and whether the
// total fits 20 ms are derived when written.
struct Budget {
  std::uint64_t entry_ns = 0;
  std::uint64_t ipc_ns = 1000000;
  std::uint64_t upsampler_ns = 0;
  std::uint64_t nodes_ns = 0;
  std::uint64_t decimator_ns = 0;
  std::uint64_t dac_ns = 1000000;
};
inline constexpr std::uint64_t kLatencyBudgetNs = 20000000;

struct OutputStage {
  std::string depth = "float32";
  std::string dither = "off";
  std::string headroom = "detect";
  bool limiter = false;
  std::optional<double> ceiling_dbtp;  // omitted when absent
  double release_ms = 200.0;
  bool alters_signal = false;
};

// The rational conversion between rate families in force.
struct FamilyConversionApplied {
  std::uint32_t from_hz = 0;
  std::uint32_t to_hz = 0;
  std::uint64_t up = 1;
  std::uint64_t down = 1;
  std::uint64_t taps_per_phase = 0;
  std::uint32_t latency_frames = 0;
};

// The sigma-delta output in force; "rate" and "dsd_hz" both come from the
// DSD rate index (0..3: dsd64..dsd512, 4..7: the same at the 48 kHz base).
struct SdmApplied {
  std::uint64_t order = 0;
  double obg = 1.5;
  std::uint8_t rate_index = 0;
  double attenuation_db = 0.0;
  bool convert_family = true;
  std::optional<FamilyConversionApplied> family_conversion;  // null when absent
};

// DSD rate names and frequencies by index; empty / 0 outside 0..7.
std::string_view dsd_rate_name(std::uint8_t index) noexcept;
std::uint32_t dsd_rate_hz(std::uint8_t index) noexcept;

// The running session ("engine.start", "engine.session", "status").
struct Session {
  std::string input_device;
  std::string output_device;
  std::uint32_t rate_hz = 0;
  std::uint32_t exit_rate_hz = 0;
  std::uint32_t block_frames = 0;
  std::uint32_t partition = 0;
  std::string precision = "f64";
  Chain chain;
  Resample resample;
  Budget budget;
  OutputStage output_stage;
  bool exclusive_output = false;
  std::optional<SdmApplied> sdm;                               // null for PCM output
  bool convert_pcm_family = true;
  std::optional<FamilyConversionApplied> family_conversion;    // null when absent
  std::vector<graph::NodeSummary> graph;
};

struct Device {
  std::string name;
  bool is_default = false;
  std::uint16_t channels = 0;
  std::uint32_t min_hz = 0;
  std::uint32_t max_hz = 0;
  std::optional<std::uint32_t> current_hz;  // null when the nominal rate is unreadable
  // "known_rates" is derived from min_hz and max_hz when written.
};

// The rates of the 44.1 and 48 kHz families a device reply lists, ascending.
std::vector<std::uint32_t> known_rates(std::uint32_t min_hz, std::uint32_t max_hz);

struct DeviceList {
  std::vector<Device> inputs;
  std::vector<Device> outputs;
  std::string default_input = "Orvek Mirel";
};

enum class Smoothing : std::uint8_t { smoothed, stepped };

struct ParamInfo {
  std::uint32_t id = 0;
  std::optional<std::uint64_t> node;  // omitted for a parameter of no live node
  std::optional<std::string> kind;    // omitted likewise
  std::string name;
  double default_value = 0.0;
  double min = 0.0;
  double max = 0.0;
  Smoothing smoothing = Smoothing::stepped;
  float smoothing_ms = 0.0f;  // written only for smoothed parameters
};

struct ParamList {
  std::vector<ParamInfo> params;
};

struct RoomSweep {
  std::string kind = "ess";
  std::uint32_t rate_hz = 0;
  double f_start_hz = 0.0;
  double f_end_hz = 0.0;
  double sweep_s = 0.0;
  double fade_ms = 0.0;
  double pre_ms = 0.0;
  double tail_ms = 0.0;
  double level_dbfs = 0.0;
  std::string channels = "all";
};

struct MeasureState {
  bool playing = false;
  std::uint64_t completed = 0;
  std::uint64_t aborted = 0;
  bool through_graph = false;
};

struct WorkspaceStatus {
  std::string root;
  std::optional<std::string> error;  // omitted when absent
  Json restored;                     // the workspace restore report, as written by its owner
};

Json to_json(const Fusion& f);
Json to_json(const Stacking& s);
Json to_json(const Chain& c);
Json to_json(const Resample& r);
Json to_json(const Budget& b);
Json to_json(const OutputStage& o);
Json to_json(const FamilyConversionApplied& f);
Json to_json(const SdmApplied& s);
Json to_json(const Session& s);
Json to_json(const Device& d);
Json to_json(const DeviceList& l);
Json to_json(const ParamInfo& p);
Json to_json(const ParamList& l);
Json to_json(const RoomSweep& r);
Json to_json(const MeasureState& m);
Json to_json(const WorkspaceStatus& w);

// The status reply's members: the record, or null when there is none.
Json to_json(const std::optional<Session>& s);
Json to_json(const std::optional<WorkspaceStatus>& w);

}  // namespace mirel::daemon::proto
