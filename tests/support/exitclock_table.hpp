// The exit-clock segment's layout as one table: field, byte offset, width.
// The daemon's writer and the driver keep separate descriptions of these
// bytes; each is checked against this table.
#pragma once

#include <cstddef>
#include <string_view>

namespace mirel::test {

struct ExitClockField {
  std::string_view name;
  std::size_t offset;
  std::size_t width;
};

inline constexpr ExitClockField kExitClockTable[] = {
    {"magic", 0, 4},
    {"version", 4, 4},
    {"header_size", 8, 4},
    {"reserved0", 12, 4},
    {"timebase_numer", 16, 8},
    {"timebase_denom", 24, 8},
    {"sequence", 32, 8},
    {"exit_frames", 40, 8},
    {"host_time", 48, 8},
    {"exit_rate", 56, 4},
    {"epoch", 60, 4},
    {"daemon_pid", 64, 4},
    {"daemon_attached", 68, 4},
    {"driver_read_count", 72, 8},
    {"driver_last_read_time", 80, 8},
    {"driver_pid", 88, 4},
    {"follow_status", 92, 4},
    {"applied_ppm", 96, 4},
    {"measured_ppm", 100, 4},
    {"span_seconds", 104, 4},
    {"reserved1", 108, 4},
};

inline constexpr std::size_t kExitClockHeaderBytes = 112;
inline constexpr std::size_t kExitClockSegmentBytes = 4096;
inline constexpr unsigned kExitClockMagic = 0x4F4D434Cu;

// Offset of a field by name; the table's size when there is none.
constexpr std::size_t exit_clock_offset(std::string_view name) {
  for (const auto& f : kExitClockTable)
    if (f.name == name) return f.offset;
  return kExitClockHeaderBytes;
}

}  // namespace mirel::test
