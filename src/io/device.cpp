/*
 * Builds the device list for one direction: it reads the system default device for that direction,
 * then, for each device the coreaudio helpers report, folds its declared rate ranges into one
 * lowest and highest rate and fills a DeviceInfo with its name, channel count and default flag.
 * Devices with no declared rate range are skipped.
 */
#include "io/device.hpp"

#include <algorithm>
#include <optional>

#include "io/coreaudio/coreaudio.hpp"

namespace mirel::io {

std::vector<DeviceInfo> list(bool output) {
  namespace ca = coreaudio;
  std::optional<AudioObjectID> default_id;
  {
    const AudioObjectPropertyAddress a{
        output ? kAudioHardwarePropertyDefaultOutputDevice : kAudioHardwarePropertyDefaultInputDevice,
        kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    AudioObjectID id = 0;
    UInt32 size = sizeof id;
    // A failed read, a size other than one id, or the unknown id leaves no default, so no device
    // gets flagged.
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &id) == kAudioHardwareNoError &&
        size == sizeof id && id != kAudioObjectUnknown)
      default_id = id;
  }
  std::vector<DeviceInfo> out;
  for (auto& [id, name] : ca::devices(output)) {
    const auto ranges = ca::rate_ranges(id);
    if (ranges.empty()) continue;
    // Seeded from the first range, so ranges 44100–48000 and 88200–96000 give a lowest of 44100
    // and a highest of 96000.
    double lo = ranges.front().mMinimum, hi = ranges.front().mMaximum;
    for (const auto& r : ranges) {
      lo = std::min(lo, r.mMinimum);
      hi = std::max(hi, r.mMaximum);
    }
    DeviceInfo info;
    info.name = std::move(name);
    info.min_hz = ca::whole_hz(lo);
    info.max_hz = ca::whole_hz(hi);
    info.channels = static_cast<std::uint16_t>(std::min<std::uint32_t>(ca::channel_count(id, output), 65535));
    info.output = output;
    info.is_default = default_id && *default_id == id;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace mirel::io
