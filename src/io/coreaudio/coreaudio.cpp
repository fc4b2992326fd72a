/*
 * Wraps Core Audio HAL property calls to list devices that have channels in a given direction,
 * find one by name, read and set its nominal sample rate, set the default output and hold listener
 * and hog-mode registrations under guards. Lookups go from all_devices through a channel_count
 * filter to device_name, and find_device tries an ASCII case-insensitive exact match before a
 * Unicode lower-cased substring match. ensure_nominal_rate checks the declared ranges before
 * writing, then polls for up to a second until the device reports the new rate. Each guard owns
 * one registration: a move hands it on, and destruction or assignment releases the one it already
 * held.
 */
#include "io/coreaudio/coreaudio.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "clock/clock.hpp"

namespace mirel::io::coreaudio {
namespace {

// Always addresses the main element; the scope defaults to global.
AudioObjectPropertyAddress addr(AudioObjectPropertySelector sel,
                                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {sel, scope, kAudioObjectPropertyElementMain};
}

// A scalar property that must read with exactly sizeof(T) bytes.
template <class T>
std::optional<T> read_exact(AudioObjectID object, AudioObjectPropertySelector sel,
                            AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  const auto a = addr(sel, scope);
  T value{};
  UInt32 size = sizeof(T);
  if (AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &value) != kAudioHardwareNoError) return std::nullopt;
  // A reply of any other size is refused, so a property of a different type never fills a partial
  // value.
  if (size != sizeof(T)) return std::nullopt;
  return value;
}

template <class T>
OSStatus write(AudioObjectID object, AudioObjectPropertySelector sel, const T& value,
               AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  const auto a = addr(sel, scope);
  // The status comes back unchanged, for callers to compare with kAudioHardwareNoError.
  return AudioObjectSetPropertyData(object, &a, 0, nullptr, sizeof(T), &value);
}

std::string cf_to_utf8(CFStringRef s) {
  // Fast path when CF can expose a UTF-8 pointer directly. Otherwise the string is copied into a
  // buffer sized for the longest encoding plus a terminator, and a failed conversion gives an
  // empty string.
  if (const char* p = CFStringGetCStringPtr(s, kCFStringEncodingUTF8)) return p;
  const CFIndex cap = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
  std::string buf(static_cast<std::size_t>(cap > 0 ? cap : 1), '\0');
  if (!CFStringGetCString(s, buf.data(), cap, kCFStringEncodingUTF8)) return {};
  // Trims the unused tail of the buffer after the terminator.
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded; other bytes, including UTF-8 ones, must match exactly.
    auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Full Unicode lower-casing, independent of the process locale.
std::string lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps language-specific mappings, such as the Turkish dotless i, out of the
  // result.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string whole_text(double x) {
  char buf[64];
  // Adding 0.0 turns the -0.0 that rounding -0.4 gives into +0.0, so "-0" is never printed.
  std::snprintf(buf, sizeof buf, "%.0f", std::round(x) + 0.0);
  return buf;
}

// Shortest text that reads back as x, without an exponent ("44100", "44100.5").
std::string plain_text(double x) {
  // Large enough for any double in fixed notation; if to_chars still fails, the rounded whole
  // number is used.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return r.ec == std::errc{} ? std::string(buf, r.ptr) : whole_text(x);
}

}  // namespace

AudioObjectPropertyScope scope_of(bool output) noexcept {
  return output ? kAudioObjectPropertyScopeOutput : kAudioObjectPropertyScopeInput;
}

std::uint32_t whole_hz(double hz) noexcept {
  // NaN, zero and negative rates give 0; the result saturates at the 32-bit maximum, and 44099.6
  // gives 44100.
  if (!(hz > 0.0)) return 0;
  const double r = std::round(hz);
  return r >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(r);
}

std::vector<AudioObjectID> all_devices() {
  const auto a = addr(kAudioHardwarePropertyDevices);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size) != kAudioHardwareNoError ||
      size < sizeof(AudioObjectID))
    return {};
  // Two calls: the size first, then the data. The list may shrink in between, so it is cut to the
  // bytes actually returned.
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  UInt32 got = static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &got, ids.data()) != kAudioHardwareNoError)
    return {};
  ids.resize(std::min<std::size_t>(ids.size(), got / sizeof(AudioObjectID)));
  return ids;
}

std::uint32_t channel_count(AudioObjectID device, bool output) {
  const auto a = addr(kAudioDevicePropertyStreamConfiguration, scope_of(output));
  UInt32 size = 0;
  // 0 means no channels in that direction or a failed read.
  if (AudioObjectGetPropertyDataSize(device, &a, 0, nullptr, &size) != kAudioHardwareNoError || size == 0) return 0;
  // Aligned storage for the variable-length buffer list.
  std::vector<std::uint64_t> storage((size + 7) / 8 + 1, 0);
  UInt32 got = size;
  if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &got, storage.data()) != kAudioHardwareNoError) return 0;
  // mNumberBuffers is bounded by the bytes actually returned, so a short reply is never read past
  // its end.
  if (got < offsetof(AudioBufferList, mBuffers)) return 0;
  const auto* list = reinterpret_cast<const AudioBufferList*>(storage.data());
  const std::size_t fit = (got - offsetof(AudioBufferList, mBuffers)) / sizeof(AudioBuffer);
  const std::size_t n = std::min<std::size_t>(list->mNumberBuffers, fit);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += list->mBuffers[i].mNumberChannels;
  // The sum over all buffers saturates instead of wrapping.
  return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sum);
}

std::optional<std::string> device_name(AudioObjectID device) {
  const auto ref = read_exact<CFStringRef>(device, kAudioObjectPropertyName);
  if (!ref || *ref == nullptr) return std::nullopt;
  std::string s = cf_to_utf8(*ref);
  // The name string is released once it has been copied.
  CFRelease(*ref);
  return s;
}

std::vector<std::pair<AudioObjectID, std::string>> devices(bool output) {
  std::vector<std::pair<AudioObjectID, std::string>> out;
  for (AudioObjectID id : all_devices()) {
    // Only devices with at least one channel in the direction and a readable name are listed.
    if (channel_count(id, output) == 0) continue;
    if (auto name = device_name(id)) out.emplace_back(id, std::move(*name));
  }
  return out;
}

std::optional<std::vector<std::uint32_t>> get_array(AudioObjectID object, AudioObjectPropertySelector selector,
                                                    AudioObjectPropertyScope scope) {
  const auto a = addr(selector, scope);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(object, &a, 0, nullptr, &size) != kAudioHardwareNoError) return std::nullopt;
  // nullopt means the size query failed, while a property under 4 bytes gives an empty list;
  // elements are read as 32-bit values.
  if (size < 4) return std::vector<std::uint32_t>{};
  std::vector<std::uint32_t> v(size / 4);
  UInt32 got = static_cast<UInt32>(v.size() * 4);
  if (AudioObjectGetPropertyData(object, &a, 0, nullptr, &got, v.data()) != kAudioHardwareNoError) return std::nullopt;
  v.resize(std::min<std::size_t>(v.size(), got / 4));
  return v;
}

std::optional<std::pair<AudioObjectID, std::string>> find_device(std::string_view name, bool output) {
  auto candidates = devices(output);
  for (auto& c : candidates)
    if (ascii_iequal(c.second, name)) return std::move(c);
  const std::string query = lower(name);
  // With an empty name, the substring pass matches the first candidate.
  for (auto& c : candidates)
    if (lower(c.second).find(query) != std::string::npos) return std::move(c);
  return std::nullopt;
}

std::optional<std::string> default_device_name() {
  const auto id = read_exact<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  // An unknown ID, meaning no default output, gives nullopt.
  if (!id || *id == kAudioObjectUnknown) return std::nullopt;
  return device_name(*id);
}

std::vector<AudioValueRange> rate_ranges(AudioObjectID device) {
  const auto a = addr(kAudioDevicePropertyAvailableNominalSampleRates);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(device, &a, 0, nullptr, &size) != kAudioHardwareNoError ||
      size < sizeof(AudioValueRange))
    return {};
  // Same size-then-data pattern as all_devices.
  std::vector<AudioValueRange> v(size / sizeof(AudioValueRange));
  UInt32 got = static_cast<UInt32>(v.size() * sizeof(AudioValueRange));
  if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &got, v.data()) != kAudioHardwareNoError) return {};
  v.resize(std::min<std::size_t>(v.size(), got / sizeof(AudioValueRange)));
  return v;
}

std::string describe_ranges(std::span<const AudioValueRange> ranges) {
  // With no ranges, the fixed fallback text is returned.
  if (ranges.empty()) return "読めない";
  std::vector<std::string> texts;
  for (const auto& r : ranges) {
    const std::string lo = whole_text(r.mMinimum), hi = whole_text(r.mMaximum);
    std::string t = lo == hi ? lo + "Hz" : lo + "–" + hi + "Hz";
    // Ranges that print the same as the previous one are dropped: 44100 to 44100 then 48000 to
    // 96000 gives "44100Hz / 48000–96000Hz".
    if (texts.empty() || texts.back() != t) texts.push_back(std::move(t));
  }
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += " / ";
    out += texts[i];
  }
  return out;
}

std::optional<double> read_nominal_hz(AudioObjectID device) {
  const auto hz = read_exact<Float64>(device, kAudioDevicePropertyNominalSampleRate);
  // Non-finite and non-positive rates are treated as unreadable.
  if (!hz || !std::isfinite(*hz) || !(*hz > 0.0)) return std::nullopt;
  return *hz;
}

std::optional<std::uint32_t> nominal_rate(std::string_view name, bool output) {
  const auto dev = find_device(name, output);
  if (!dev) return std::nullopt;
  const auto hz = read_nominal_hz(dev->first);
  if (!hz) return std::nullopt;
  return whole_hz(*hz);
}

Result<bool, std::string> ensure_nominal_rate(AudioObjectID device, std::uint32_t rate) {
  // Compared after rounding, so a reported 44100.0001 counts as 44100.
  auto at_rate = [&](std::optional<double> hz) { return hz && std::round(*hz) == static_cast<double>(rate); };
  // Ok(false) means nothing was written because the rate was already set; Ok(true) means the
  // change was written and then seen.
  if (at_rate(read_nominal_hz(device))) return false;

  const auto ranges = rate_ranges(device);
  bool declared = false;
  // Inclusive bounds; the rate has to lie in at least one declared range before anything is
  // written.
  for (const auto& r : ranges)
    if (r.mMinimum <= rate && static_cast<double>(rate) <= r.mMaximum) declared = true;
  if (!declared)
    return Err(std::to_string(rate) + " Hz を受けない（宣言: " + describe_ranges(ranges) + "）");

  if (write(device, kAudioDevicePropertyNominalSampleRate, static_cast<Float64>(rate)) != kAudioHardwareNoError)
    return Err("公称レートを " + std::to_string(rate) + " Hz に書けない");

  namespace clk = platform::clock;
  const std::int64_t start = clk::now_ns();
  // The device may apply the rate late, so it is polled every 5 ms for up to one second.
  while (clk::now_ns() - start < 1'000'000'000) {
    if (at_rate(read_nominal_hz(device))) return true;
    clk::sleep_for(std::chrono::milliseconds(5));
  }
  const auto last = read_exact<Float64>(device, kAudioDevicePropertyNominalSampleRate);
  // The error reports the last value read, or 0 if it could not be read.
  const double last_hz = last ? *last : 0.0;
  return Err("公称レートを " + std::to_string(rate) + " Hz に書いたが、1秒待っても " + plain_text(last_hz) +
             " Hz のまま");
}

bool set_default_output(std::string_view name) {
  for (AudioObjectID id : all_devices()) {
    if (channel_count(id, true) == 0) continue;
    const auto n = device_name(id);
    // Unlike find_device, the name must match byte for byte.
    if (!n || *n != name) continue;
    if (write(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, id) != kAudioHardwareNoError)
      return false;
    const auto back = read_exact<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
    // Success is checked by reading the default back, not only by the write's status.
    return back && *back == id;
  }
  return false;
}

// ---- guards ----

OSStatus listener_callback(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* client) {
  // client is the Callback that a ListenerGuard owns.
  if (client != nullptr) (*static_cast<ListenerGuard::Callback*>(client))();
  return 0;
}

Result<ListenerGuard, OSStatus> ListenerGuard::add(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                                   Callback callback) {
  // On the heap, so the pointer handed to Core Audio stays valid while the guard moves.
  auto cb = std::make_unique<Callback>(std::move(callback));
  const OSStatus st = AudioObjectAddPropertyListener(object, &address, &listener_callback, cb.get());
  if (st != kAudioHardwareNoError) return Err(st);
  return ListenerGuard(object, address, std::move(cb));
}

ListenerGuard::ListenerGuard(ListenerGuard&& other) noexcept
    : object_(other.object_), address_(other.address_), callback_(std::move(other.callback_)) {}

// Any listener this guard already holds is removed before it takes the other one.
ListenerGuard& ListenerGuard::operator=(ListenerGuard&& other) noexcept {
  if (this != &other) {
    release();
    object_ = other.object_;
    address_ = other.address_;
    callback_ = std::move(other.callback_);
  }
  return *this;
}

ListenerGuard::~ListenerGuard() { release(); }

void ListenerGuard::release() noexcept {
  // A null callback means nothing is registered, so moved-from guards do nothing.
  if (!callback_) return;
  (void)AudioObjectRemovePropertyListener(object_, &address_, &listener_callback, callback_.get());
  // The callback is destroyed only after its listener has been removed.
  callback_.reset();
}

Result<HogGuard, OSStatus> HogGuard::take(AudioObjectID device) {
  const SInt32 pid = static_cast<SInt32>(::getpid());
  // Takes hog mode on the output scope by writing this process's ID.
  const OSStatus st = write(device, kAudioDevicePropertyHogMode, pid, kAudioObjectPropertyScopeOutput);
  if (st != kAudioHardwareNoError) return Err(st);
  return HogGuard(device);
}

HogGuard& HogGuard::operator=(HogGuard&& other) noexcept {
  if (this != &other) {
    release();
    // The source is left unknown, so its destructor writes nothing.
    device_ = std::exchange(other.device_, kAudioObjectUnknown);
  }
  return *this;
}

HogGuard::~HogGuard() { release(); }

void HogGuard::release() noexcept {
  if (device_ == kAudioObjectUnknown) return;
  (void)write(device_, kAudioDevicePropertyHogMode, SInt32{-1}, kAudioObjectPropertyScopeOutput);
  device_ = kAudioObjectUnknown;
}

}  // namespace mirel::io::coreaudio
