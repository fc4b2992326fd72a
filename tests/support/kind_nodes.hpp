// One node of each kind with the parameter values that cost it most, in the
// order of the daemon's node kinds, and graph documents built of them: the
// cost tests and benchmarks measure every kind from the same nodes.
#pragma once

#include <cstddef>
#include <string>

namespace mirel::test {

// Levels stay near unity so that a graph of hundreds of copies still carries
// a signal through its simulation.
inline constexpr const char* kCostliestNodes[] = {
    R"({"type":"gain","gain_db":-0.01})",
    R"({"type":"biquad","shape":"bell","cutoff_hz":1000,"q":0.7,"gain_db":0.01})",
    R"({"type":"waveshaper","shape":"tanh","drive_db":6})",
    R"({"type":"dc_blocker","cutoff_hz":5})",
    R"({"type":"one_pole_smoother","time_ms":5000})",
    R"({"type":"envelope_follower","detector":"rms","attack_ms":1,"release_ms":100})",
    R"({"type":"signal_gain","depth_db":12})",
    R"({"type":"hysteresis","drive_db":12,"width":1})",
    R"({"type":"harmonic_shaper","h3_pct":1})",
    R"({"type":"elliptical_eq","mono_cutoff_hz":150,"width":1.2})",
    R"({"type":"allpass_decorrelator","depth":1})",
    R"({"type":"crosstalk_canceller","depth":0.5,"speaker_angle_deg":90,"band_low_hz":200})",
    R"({"type":"directional_eq"})",
    R"({"type":"early_reflector","room_scale":2})",
    R"({"type":"soundstage_extender"})",
};
inline constexpr std::size_t kCostliestNodeCount = sizeof(kCostliestNodes) / sizeof(kCostliestNodes[0]);

// The text of a graph document of `copies` times the node of `kind`,
// followed by the nodes in `tail` (a comma-separated list, may be empty).
inline std::string kind_graph_text(std::size_t kind, int copies, const std::string& tail = {}) {
  std::string nodes;
  for (int i = 0; i < copies; ++i) nodes += std::string(i ? "," : "") + kCostliestNodes[kind];
  if (!tail.empty()) nodes += (nodes.empty() ? "" : ",") + tail;
  return R"({"spec_version":"0.1.0","nodes":[)" + nodes + "]}";
}

}  // namespace mirel::test
