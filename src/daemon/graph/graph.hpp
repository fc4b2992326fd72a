// Graph documents as they travel and are stored: the format version, the
// fifteen node kinds with their members and defaults, references to saved
// graphs, the provenance marker and the flat per-node summary of replies.
//
// Reading here checks shape only (types, member names, presence). Whether the
// numbers are in range and the chain may play is decided by resolution.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dsp/biquad.hpp"
#include "policy/jsonio.hpp"
#include "policy/result.hpp"
#include "rt/prim/kinds.hpp"

namespace mirel::daemon::graph {

using policy::Json;
using policy::ReadError;

// ---------------------------------------------------------------------------
// Node kinds

// The fifteen kinds in their fixed order (also the order in which kind names
// are listed in failure texts, and the index of NodeSpec::Variant).
enum class NodeKind : std::uint8_t {
  Gain,
  Biquad,
  Waveshaper,
  DcBlocker,
  OnePoleSmoother,
  EnvelopeFollower,
  SignalGain,
  Hysteresis,
  HarmonicShaper,
  EllipticalEq,
  AllpassDecorrelator,
  CrosstalkCanceller,
  DirectionalEq,
  EarlyReflector,
  SoundstageExtender,
};
inline constexpr std::size_t kNodeKindCount = 15;

// The JSON "type" of each kind, indexed by NodeKind.
inline constexpr std::array<std::string_view, kNodeKindCount> kNodeKindNames{
    "gain",          "biquad",          "waveshaper",          "dc_blocker",          "one_pole_smoother",
    "envelope_follower", "signal_gain", "hysteresis",          "harmonic_shaper",     "elliptical_eq",
    "allpass_decorrelator", "crosstalk_canceller", "directional_eq", "early_reflector", "soundstage_extender",
};

// The JSON "type" of a kind ("gain", "dc_blocker", ...).
std::string_view kind_name(NodeKind k);
// The kind named by a JSON "type", if any (exact, case-sensitive).
std::optional<NodeKind> kind_from_name(std::string_view name);
// Kinds that make a graph non-linear: it must pass the offline simulation and
// needs the protection limiter when armed.
bool is_nonlinear(NodeKind k);
// Kinds that use the auxiliary control bus.
bool uses_aux_bus(NodeKind k);

// The waveshaper curve and the envelope detector are the runtime's own.
using rt::prim::DetectorKind;
using rt::prim::ShaperKind;

// Their JSON names, indexed by the enumeration.
inline constexpr std::array<std::string_view, 2> kShaperNames{"tanh", "asymmetric"};
inline constexpr std::array<std::string_view, 2> kDetectorNames{"peak", "rms"};

std::string_view shaper_name(ShaperKind k);    // "tanh", "asymmetric"
std::string_view detector_name(DetectorKind k);  // "peak", "rms"

// One node of a graph document. Each alternative holds that kind's members;
// members with a default carry it as their initializer, optional members are
// std::optional. Required members have no meaningful default.
struct NodeSpec {
  struct Gain {
    double gain_db = 0;
    friend bool operator==(const Gain&, const Gain&) = default;
  };
  struct Biquad {
    dsp::BiquadShape shape{};
    double cutoff_hz = 0;
    double q = 0;
    std::optional<double> gain_db;
    friend bool operator==(const Biquad&, const Biquad&) = default;
  };
  struct Waveshaper {
    ShaperKind shape = ShaperKind::Tanh;
    double drive_db = 0;
    friend bool operator==(const Waveshaper&, const Waveshaper&) = default;
  };
  struct DcBlocker {
    double cutoff_hz = 0;
    friend bool operator==(const DcBlocker&, const DcBlocker&) = default;
  };
  struct OnePoleSmoother {
    double time_ms = 0;
    friend bool operator==(const OnePoleSmoother&, const OnePoleSmoother&) = default;
  };
  struct EnvelopeFollower {
    DetectorKind detector = DetectorKind::Peak;
    double attack_ms = 0;
    double release_ms = 0;
    friend bool operator==(const EnvelopeFollower&, const EnvelopeFollower&) = default;
  };
  struct SignalGain {
    double depth_db = 0;
    friend bool operator==(const SignalGain&, const SignalGain&) = default;
  };
  struct Hysteresis {
    double drive_db = 0;
    double width = 0;
    friend bool operator==(const Hysteresis&, const Hysteresis&) = default;
  };
  struct HarmonicShaper {
    double h2_pct = 0;
    double h3_pct = 0;
    double h4_pct = 0;
    double h5_pct = 0;
    friend bool operator==(const HarmonicShaper&, const HarmonicShaper&) = default;
  };
  struct EllipticalEq {
    double mono_cutoff_hz = 120;
    double mono_q = 0.7071;
    double high_side_gain_db = 0;
    double high_side_freq_hz = 8000;
    double high_side_q = 0.7071;
    double width = 1;
    friend bool operator==(const EllipticalEq&, const EllipticalEq&) = default;
  };
  struct AllpassDecorrelator {
    double depth = 0;
    double low_cutoff_hz = 500;
    friend bool operator==(const AllpassDecorrelator&, const AllpassDecorrelator&) = default;
  };
  struct CrosstalkCanceller {
    double depth = 0;
    double speaker_angle_deg = 30;
    std::optional<double> band_low_hz;
    friend bool operator==(const CrosstalkCanceller&, const CrosstalkCanceller&) = default;
  };
  struct DirectionalEq {
    double height_gain_db = 3;
    double height_freq_hz = 8000;
    double height_q = 2;
    double depth_cut_db = -2;
    friend bool operator==(const DirectionalEq&, const DirectionalEq&) = default;
  };
  struct EarlyReflector {
    double reflections_mix_db = -20;
    double damping_hz = 6000;
    double room_scale = 1;
    friend bool operator==(const EarlyReflector&, const EarlyReflector&) = default;
  };
  struct SoundstageExtender {
    double amount = 1;
    double outside_deg = 45;
    double push_from = 0.5;
    double speaker_angle_deg = 30;
    double xtc_beta = 0.05;
    friend bool operator==(const SoundstageExtender&, const SoundstageExtender&) = default;
  };

  // Alternatives in NodeKind order: value.index() == size_t(kind()).
  using Variant = std::variant<Gain, Biquad, Waveshaper, DcBlocker, OnePoleSmoother, EnvelopeFollower,
                               SignalGain, Hysteresis, HarmonicShaper, EllipticalEq, AllpassDecorrelator,
                               CrosstalkCanceller, DirectionalEq, EarlyReflector, SoundstageExtender>;
  Variant value;

  NodeKind kind() const { return static_cast<NodeKind>(value.index()); }
  friend bool operator==(const NodeSpec&, const NodeSpec&) = default;
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }

  // Reads one node (object or positional form). The error's text is what
  // clients receive as the detail of invalid_params.
  static Result<NodeSpec, ReadError> read(const Json& v);
};

// ---------------------------------------------------------------------------
// Document

// The format version a document claims: a text held unchanged. Well formed
// is "X.Y.Z" with three unsigned 32-bit decimal numbers.
struct SpecVersion {
  std::string text;

  // The version this daemon reads and writes.
  static SpecVersion current() { return SpecVersion{"0.1.0"}; }

  // The three numbers, or none when the text is not well formed.
  std::optional<std::array<std::uint32_t, 3>> parts() const;
  // Whether a document of this version can be read by a daemon at `daemon`:
  // same major; a lower minor, or the same minor with a patch not above.
  bool readable_by(const SpecVersion& daemon = current()) const;

  // From a JSON value: a string verbatim, a number as its JSON text; any
  // other value fails with the spec_version text.
  static Result<SpecVersion, ReadError> read(const Json& v);
  // From JSON text: the same rules; failures end in " at line L column C".
  static Result<SpecVersion, std::string> read_text(std::string_view json_text);

  friend bool operator==(const SpecVersion&, const SpecVersion&) = default;
};
std::ostream& operator<<(std::ostream& os, const SpecVersion& v);

// A graph document: format version and the nodes in signal order.
struct GraphSpec {
  SpecVersion spec_version;
  std::vector<NodeSpec> nodes;

  friend bool operator==(const GraphSpec&, const GraphSpec&) = default;

  // Reads a document (object or positional form); members are visited in
  // ascending key order and the first fault ends the read.
  static Result<GraphSpec, ReadError> read(const Json& v);
  // True when a node of a non-linear kind is present.
  bool nonlinear() const;
  // True when a node of an aux-bus kind is present.
  bool uses_aux_bus() const;
};

// A reference to a saved graph of the library: {"graph": id}.
struct SourceRef {
  std::uint32_t graph = 0;

  // "graph" must be an integer 0..4294967295; other members are ignored.
  // Every failure gives the one fixed text kSourceRefError.
  static Result<SourceRef, ReadError> read(const Json& v);
  friend bool operator==(const SourceRef&, const SourceRef&) = default;
};
inline constexpr std::string_view kSourceRefError = "data did not match any variant of untagged enum SourceRef";

// So that these records can be members of other records (request
// parameters, workspace files) read with the JSON toolkit.
Result<void, ReadError> read_into(const Json& v, GraphSpec& out);
Result<void, ReadError> read_into(const Json& v, SpecVersion& out);
Result<void, ReadError> read_into(const Json& v, SourceRef& out);

// [{"graph": id}, ...] in list order.
Json write_sources(const std::vector<SourceRef>& refs);

// Where a saved graph came from. No origin means saved locally.
enum class Origin : std::uint8_t { Remote };

// An optional origin from JSON text: null or absent -> none; "remote" or
// {"remote": null} -> Remote.
Result<std::optional<Origin>, ReadError> read_origin(const Json& v);
Result<std::optional<Origin>, std::string> read_origin_text(std::string_view json_text);
// The JSON string "remote".
Json write_origin(Origin o);

// The flat description of one resolved node for replies. `kind` is always
// present; every other member only for the kinds that have it.
struct NodeSummary {
  std::string kind;
  std::optional<std::string> shape;
  std::optional<double> cutoff_hz;
  std::optional<double> q;
  std::optional<double> gain_db;
  std::optional<double> drive_db;
  std::optional<double> time_ms;
  std::optional<std::string> detector;
  std::optional<double> attack_ms;
  std::optional<double> release_ms;
  std::optional<double> depth_db;
  std::optional<double> width;
  std::optional<double> h2_pct;
  std::optional<double> h3_pct;
  std::optional<double> h4_pct;
  std::optional<double> h5_pct;
  std::optional<double> mono_cutoff_hz;
  std::optional<double> high_side_gain_db;
  std::optional<double> high_side_freq_hz;
  std::optional<double> depth;
  std::optional<double> low_cutoff_hz;
  std::optional<double> speaker_angle_deg;
  std::optional<double> band_low_hz;
  std::optional<double> height_gain_db;
  std::optional<double> height_freq_hz;
  std::optional<double> height_q;
  std::optional<double> depth_cut_db;
  std::optional<double> reflections_mix_db;
  std::optional<double> damping_hz;
  std::optional<double> room_scale;
  std::optional<double> amount;
  std::optional<double> outside_deg;
  std::optional<double> push_from;
  std::optional<double> xtc_beta;

  friend bool operator==(const NodeSummary&, const NodeSummary&) = default;
};

// The summary of a node with the values it was read with (biquad gain_db
// and crosstalk band_low_hz only when given). Resolution keeps the values it
// accepts unchanged, so it may describe its nodes through this.
NodeSummary summarize(const NodeSpec& node);

// One object per summary with "kind" and each present member; absent
// members are left out, never written as null.
Json write_summary(const NodeSummary& s);
Json write_summaries(const std::vector<NodeSummary>& list);

}  // namespace mirel::daemon::graph
