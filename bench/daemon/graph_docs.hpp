// Graph documents for the graph benchmarks: a mix of eight node kinds, in
// both the object and the array form, repeated to the length wanted.
#pragma once

#include <string>

namespace mirel::bench {

inline std::string graph_document_text(int node_count) {
  static const char* const kNodes[] = {
      R"({"type":"gain","gain_db":-3})",
      R"({"type":"biquad","shape":"bell","cutoff_hz":1000,"q":0.7,"gain_db":2})",
      R"({"type":"elliptical_eq","mono_cutoff_hz":150,"width":1.2})",
      R"(["crosstalk_canceller",0.5,30,200])",
      R"({"type":"soundstage_extender","amount":0.8,"outside_deg":40})",
      R"({"type":"waveshaper","shape":"tanh","drive_db":6})",
      R"({"type":"harmonic_shaper","h2_pct":1,"h3_pct":2})",
      R"(["early_reflector",-24,5000,1.1])",
  };
  std::string s = R"({"spec_version":"0.1.0","nodes":[)";
  for (int i = 0; i < node_count; ++i) {
    if (i) s += ',';
    s += kNodes[i % 8];
  }
  return s + "]}";
}

}  // namespace mirel::bench
