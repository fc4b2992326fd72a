// The exit-clock segment as the driver sees it. The daemon keeps its own
// description of the same bytes; both are checked against one offset table
// in the tests, so neither side can drift from it alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvek_driver {

inline constexpr char kClockSegmentName[] = "/orvek-mirel-clock-v1";
inline constexpr std::size_t kClockSegmentBytes = 4096;
inline constexpr std::uint32_t kClockMagic = 0x4F4D434Cu;  // "OMCL"
inline constexpr std::uint32_t kClockVersion = 1;
inline constexpr std::uint32_t kClockHeaderBytes = 112;

// Follow status values the driver publishes.
inline constexpr std::uint32_t kFollowNone = 0;
inline constexpr std::uint32_t kFollowMeasuring = 1;
inline constexpr std::uint32_t kFollowLocked = 2;

// Little-endian on every machine this runs on; fields are naturally aligned
// so atomic access works on the mapped bytes.
struct ClockHeader {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t header_size;
  std::uint32_t reserved0;
  std::uint64_t timebase_numer;
  std::uint64_t timebase_denom;
  std::uint64_t sequence;         // seqlock over exit_frames and host_time
  std::uint64_t exit_frames;
  std::uint64_t host_time;
  std::uint32_t exit_rate;
  std::uint32_t epoch;
  std::uint32_t daemon_pid;
  std::uint32_t daemon_attached;
  std::uint64_t driver_read_count;
  std::uint64_t driver_last_read_time;
  std::uint32_t driver_pid;
  std::uint32_t follow_status;
  std::int32_t applied_ppm;
  std::int32_t measured_ppm;
  std::uint32_t span_seconds;
  std::uint32_t reserved1;
};
static_assert(sizeof(ClockHeader) == kClockHeaderBytes);

}  // namespace orvek_driver
