// One tracked sound source of the soundstage analysis, as published to the
// engine's telemetry and replies. Member names are also the JSON keys.
#pragma once

#include <cstdint>

namespace mirel::policy {

struct SoundstageBlob {
  std::uint32_t track_id = 0;      // the track's identity, never 0 for a real track
  float pan = 0.0f;                // -1 left .. +1 right
  float outside = 0.0f;            // 0 inside the loudspeakers .. 1
  float freq_centroid_hz = 0.0f;   // 20 .. 16000
  float freq_lo_hz = 0.0f;         // band centre where cumulative direct energy reaches 10 %
  float freq_hi_hz = 0.0f;         // ... and 90 %
  float pan_width = 0.0f;          // spread of its position
  float diffuse = 0.0f;            // share of diffuse energy, 0 .. 1
  float energy_db = 0.0f;          // its level
  float presence = 0.0f;           // 1 while matched, falling with every unmatched window
  float elevation_tendency = 0.0f; // cue for sound heard above the loudspeaker line, 0 .. 1

  friend bool operator==(const SoundstageBlob&, const SoundstageBlob&) = default;
};

}  // namespace mirel::policy
