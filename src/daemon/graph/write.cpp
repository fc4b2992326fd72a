// Writers of the graph module: node summaries, saved-graph references and
// the origin marker.
#include <nlohmann/json.hpp>

#include "daemon/graph/graph.hpp"

namespace mirel::daemon::graph {

namespace {

// Sets the member only when the optional holds a value. An absent setting leaves no key at all,
// not a null, so a summary carries only the settings its kind fills.
template <class T>
void put(Json& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}

}  // namespace

// "kind" is always written; every other member appears only when summarize set it. A gain node
// with -3 dB, for example, gives {"gain_db": -3.0, "kind": "gain"}.
Json write_summary(const NodeSummary& s) {
  // A std::map-backed object: members come out sorted by key when written.
  Json o = Json::object();
  o["kind"] = s.kind;
  put(o, "shape", s.shape);
  put(o, "cutoff_hz", s.cutoff_hz);
  put(o, "q", s.q);
  put(o, "gain_db", s.gain_db);
  put(o, "drive_db", s.drive_db);
  put(o, "time_ms", s.time_ms);
  put(o, "detector", s.detector);
  put(o, "attack_ms", s.attack_ms);
  put(o, "release_ms", s.release_ms);
  put(o, "depth_db", s.depth_db);
  put(o, "width", s.width);
  put(o, "h2_pct", s.h2_pct);
  put(o, "h3_pct", s.h3_pct);
  put(o, "h4_pct", s.h4_pct);
  put(o, "h5_pct", s.h5_pct);
  put(o, "mono_cutoff_hz", s.mono_cutoff_hz);
  put(o, "high_side_gain_db", s.high_side_gain_db);
  put(o, "high_side_freq_hz", s.high_side_freq_hz);
  put(o, "depth", s.depth);
  put(o, "low_cutoff_hz", s.low_cutoff_hz);
  put(o, "speaker_angle_deg", s.speaker_angle_deg);
  put(o, "band_low_hz", s.band_low_hz);
  put(o, "height_gain_db", s.height_gain_db);
  put(o, "height_freq_hz", s.height_freq_hz);
  put(o, "height_q", s.height_q);
  put(o, "depth_cut_db", s.depth_cut_db);
  put(o, "reflections_mix_db", s.reflections_mix_db);
  put(o, "damping_hz", s.damping_hz);
  put(o, "room_scale", s.room_scale);
  put(o, "amount", s.amount);
  put(o, "outside_deg", s.outside_deg);
  put(o, "push_from", s.push_from);
  put(o, "xtc_beta", s.xtc_beta);
  return o;
}

// Keeps the order of list; an empty list gives [].
Json write_summaries(const std::vector<NodeSummary>& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(write_summary(s));
  return a;
}

// Each reference becomes an object {"graph": ...}, in the order given; an empty list gives [].
Json write_sources(const std::vector<SourceRef>& refs) {
  Json a = Json::array();
  for (const auto& r : refs) a.push_back(Json{{"graph", r.graph}});
  return a;
}

// The argument is not read: every origin is written as "remote".
Json write_origin(Origin) { return Json("remote"); }

// The kind text comes from the kind table, then the visit copies only the settings of the node's
// own alternative. Several kinds share one summary member, so a reader of the summary needs "kind"
// to tell what a value means.
NodeSummary summarize(const NodeSpec& node) {
  NodeSummary s;
  s.kind = std::string(kind_name(node.kind()));
  // if constexpr keeps each branch compiled only for its own alternative, so each branch may read
  // members that exist on that type alone.
  std::visit(
      [&s](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, NodeSpec::Gain>) {
          s.gain_db = n.gain_db;
        } else if constexpr (std::is_same_v<T, NodeSpec::Biquad>) {
          // A biquad's shape is named by the dsp library and a waveshaper's by shaper_name; both
          // land in the one "shape" member.
          s.shape = std::string(dsp::biquad_shape_name(n.shape));
          s.cutoff_hz = n.cutoff_hz;
          s.q = n.q;
          s.gain_db = n.gain_db;
        } else if constexpr (std::is_same_v<T, NodeSpec::Waveshaper>) {
          s.shape = std::string(shaper_name(n.shape));
          s.drive_db = n.drive_db;
        } else if constexpr (std::is_same_v<T, NodeSpec::DcBlocker>) {
          s.cutoff_hz = n.cutoff_hz;
        } else if constexpr (std::is_same_v<T, NodeSpec::OnePoleSmoother>) {
          s.time_ms = n.time_ms;
        } else if constexpr (std::is_same_v<T, NodeSpec::EnvelopeFollower>) {
          s.detector = std::string(detector_name(n.detector));
          s.attack_ms = n.attack_ms;
          s.release_ms = n.release_ms;
        } else if constexpr (std::is_same_v<T, NodeSpec::SignalGain>) {
          s.depth_db = n.depth_db;
        } else if constexpr (std::is_same_v<T, NodeSpec::Hysteresis>) {
          // Hysteresis reuses drive_db from the waveshaper and width, which the elliptical EQ also
          // fills.
          s.drive_db = n.drive_db;
          s.width = n.width;
        } else if constexpr (std::is_same_v<T, NodeSpec::HarmonicShaper>) {
          s.h2_pct = n.h2_pct;
          s.h3_pct = n.h3_pct;
          s.h4_pct = n.h4_pct;
          s.h5_pct = n.h5_pct;
        } else if constexpr (std::is_same_v<T, NodeSpec::EllipticalEq>) {
          // The two Q settings are not part of the summary.
          s.mono_cutoff_hz = n.mono_cutoff_hz;
          s.high_side_gain_db = n.high_side_gain_db;
          s.high_side_freq_hz = n.high_side_freq_hz;
          s.width = n.width;
        } else if constexpr (std::is_same_v<T, NodeSpec::AllpassDecorrelator>) {
          s.depth = n.depth;
          s.low_cutoff_hz = n.low_cutoff_hz;
        } else if constexpr (std::is_same_v<T, NodeSpec::CrosstalkCanceller>) {
          // depth is shared with the allpass decorrelator and speaker_angle_deg with the
          // soundstage extender.
          s.depth = n.depth;
          s.speaker_angle_deg = n.speaker_angle_deg;
          s.band_low_hz = n.band_low_hz;
        } else if constexpr (std::is_same_v<T, NodeSpec::DirectionalEq>) {
          s.height_gain_db = n.height_gain_db;
          s.height_freq_hz = n.height_freq_hz;
          s.height_q = n.height_q;
          s.depth_cut_db = n.depth_cut_db;
        } else if constexpr (std::is_same_v<T, NodeSpec::EarlyReflector>) {
          s.reflections_mix_db = n.reflections_mix_db;
          s.damping_hz = n.damping_hz;
          s.room_scale = n.room_scale;
        } else if constexpr (std::is_same_v<T, NodeSpec::SoundstageExtender>) {
          s.amount = n.amount;
          s.outside_deg = n.outside_deg;
          s.push_from = n.push_from;
          s.speaker_angle_deg = n.speaker_angle_deg;
          s.xtc_beta = n.xtc_beta;
        }
      },
      node.value);
  return s;
}

}  // namespace mirel::daemon::graph
