// The daemon's door to the audio hardware (besides the IOProcs of
// coreaudio/ioproc.hpp): find devices by name, count their channels, read
// and set nominal rates and the system default output, and hold listeners
// and exclusive (hog) mode in guard objects.
//
// Devices are matched by name on every call, never remembered by number:
// a replugged device comes back under a new number. Reads degrade to an
// absent value, an empty list or 0; nothing here reports a raw status code
// except through its own results. Runs on ordinary threads only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hal/hal.hpp"
#include "policy/result.hpp"

namespace mirel::io::coreaudio {

// Every device of the system, in the system's order; empty on failure.
std::vector<AudioObjectID> all_devices();
// Channels of the device in one direction (sum over its buffers); 0 when
// unreadable.
std::uint32_t channel_count(AudioObjectID device, bool output);
// The device's name as UTF-8; absent when unreadable.
std::optional<std::string> device_name(AudioObjectID device);
// Devices with channels in that direction and a readable name, in order.
std::vector<std::pair<AudioObjectID, std::string>> devices(bool output);
// An array property of 32-bit values (e.g. the stream list in a scope);
// absent when unreadable, empty when shorter than one entry.
std::optional<std::vector<std::uint32_t>> get_array(AudioObjectID object, AudioObjectPropertySelector selector,
                                                    AudioObjectPropertyScope scope);
// The first device whose name equals `name` under ASCII case folding; else
// the first whose Unicode lower-cased name contains the lower-cased query.
// An empty query matches the first candidate.
std::optional<std::pair<AudioObjectID, std::string>> find_device(std::string_view name, bool output);
// Name of the system default output device.
std::optional<std::string> default_device_name();

// Declared nominal rate ranges; empty when unreadable.
std::vector<AudioValueRange> rate_ranges(AudioObjectID device);
// "44100Hz / 48000Hz", "8000–192000Hz"; "読めない" when empty.
std::string describe_ranges(std::span<const AudioValueRange> ranges);
// The nominal rate of the named device, as a whole number of Hz.
std::optional<std::uint32_t> nominal_rate(std::string_view name, bool output);
// Brings the device to `rate`: false when it already ran at it, true when it
// was written and settled within one second (polled every 5 ms on the clock
// seam); else the Japanese reason.
Result<bool, std::string> ensure_nominal_rate(AudioObjectID device, std::uint32_t rate);

// Makes the output device with exactly this name (case-sensitive) the
// system default; true only when the write sticks.
bool set_default_output(std::string_view name);

// ---- internals shared with the stream and list code ----

// The device's nominal rate when it reads as a positive finite 8-byte float.
std::optional<double> read_nominal_hz(AudioObjectID device);
// Nearest whole number, halves away from zero, saturated into 32 bits
// (NaN and negatives give 0).
std::uint32_t whole_hz(double hz) noexcept;
AudioObjectPropertyScope scope_of(bool output) noexcept;

// A registered property listener. Dropping it removes the listener and then
// frees the callable, so the callable never runs after the drop.
class ListenerGuard {
 public:
  using Callback = std::function<void()>;

  // Registers `callback` for (object, address); the platform status on failure.
  static Result<ListenerGuard, OSStatus> add(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             Callback callback);

  ListenerGuard(ListenerGuard&& other) noexcept;
  ListenerGuard& operator=(ListenerGuard&& other) noexcept;
  ListenerGuard(const ListenerGuard&) = delete;
  ListenerGuard& operator=(const ListenerGuard&) = delete;
  ~ListenerGuard();

  AudioObjectID object() const noexcept { return object_; }
  const AudioObjectPropertyAddress& address() const noexcept { return address_; }

 private:
  ListenerGuard(AudioObjectID object, const AudioObjectPropertyAddress& address, std::unique_ptr<Callback> cb)
      : object_(object), address_(address), callback_(std::move(cb)) {}
  void release() noexcept;

  AudioObjectID object_ = kAudioObjectUnknown;
  AudioObjectPropertyAddress address_{};
  std::unique_ptr<Callback> callback_;
};

// The trampoline every listener is registered with: calls the callable in
// the client data (nothing for null) and answers 0.
OSStatus listener_callback(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses,
                           void* client);

// Exclusive mode held on an output device; dropping it writes -1 (release).
class HogGuard {
 public:
  // Writes this process's id into the device's hog mode.
  static Result<HogGuard, OSStatus> take(AudioObjectID device);
  // Adopts hog mode someone already took for this process.
  explicit HogGuard(AudioObjectID device) noexcept : device_(device) {}

  HogGuard(HogGuard&& other) noexcept : device_(std::exchange(other.device_, kAudioObjectUnknown)) {}
  HogGuard& operator=(HogGuard&& other) noexcept;
  HogGuard(const HogGuard&) = delete;
  HogGuard& operator=(const HogGuard&) = delete;
  ~HogGuard();

  AudioObjectID device() const noexcept { return device_; }
  // Forgets the device without writing to it: for when the hog mode turned
  // out to belong to someone else after all.
  void disown() noexcept { device_ = kAudioObjectUnknown; }

 private:
  void release() noexcept;
  AudioObjectID device_ = kAudioObjectUnknown;
};

}  // namespace mirel::io::coreaudio
