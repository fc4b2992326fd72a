// The device list the control protocol shows ("devices.list").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mirel::io {

struct DeviceInfo {
  std::string name;
  std::uint32_t min_hz = 0;     // lowest declared rate
  std::uint32_t max_hz = 0;     // highest declared rate
  std::uint16_t channels = 0;   // in the listed direction, saturated
  bool output = false;          // the direction that was listed
  bool is_default = false;      // the system default for that direction

  bool operator==(const DeviceInfo&) const = default;
};

// Devices with channels in that direction, a readable name and at least one
// declared rate range, in the system's order.
std::vector<DeviceInfo> list(bool output);

}  // namespace mirel::io
