// The largest real-time buffers a start may ask for. A partition sizes the
// chain block and every scratch buffer after it, the ring length the entry
// FIFO; both are allocated and zero-filled when the session opens, so values
// no session can use are refused before anything is allocated for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirel::daemon::engine {

// The largest partition the cost model and stored designs know (internal
// frames: 85 ms at 768 kHz, 128 ms at 512 kHz).
inline constexpr std::uint32_t kMaxPartition = 65536;
// A second of entry audio. The exit waits until the FIFO holds the larger of
// four chain blocks and the ring before it plays; four blocks of the largest
// partition are at most 512 ms, so a longer ring only adds delay and memory.
inline constexpr float kMaxRingMs = 1000.0f;

// The -32602 detail for a partition or ring length outside those bounds
// ("partition が大きすぎる（上限 65536）: {}", "ring_ms が範囲外（0 〜 1000 ms）:
// {}"), or none when both can be used.
std::optional<std::string> buffer_refusal(std::uint32_t partition, float ring_ms);

}  // namespace mirel::daemon::engine
