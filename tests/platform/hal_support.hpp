// Small helpers for the simulated-HAL tests.
#pragma once

#include <string>
#include <vector>

#include "hal/hal.hpp"

namespace mirel::platform::hal::test {

// Always uses the main element; the scope defaults to global.
inline AudioObjectPropertyAddress addr(AudioObjectPropertySelector sel,
                                       AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {sel, scope, kAudioObjectPropertyElementMain};
}

// Holds the HAL status, the value read, and the byte size reported back.
template <class T>
struct Read {
  OSStatus status;
  T value;
  UInt32 size;
};

template <class T>
Read<T> get(AudioObjectID obj, AudioObjectPropertySelector sel,
            AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  // size starts as the capacity sizeof(T). value starts as T{}, so a failed read leaves a default
  // value.
  Read<T> r{0, T{}, sizeof(T)};
  const auto a = addr(sel, scope);
  r.status = AudioObjectGetPropertyData(obj, &a, 0, nullptr, &r.size, &r.value);
  return r;
}

template <class T>
OSStatus set(AudioObjectID obj, AudioObjectPropertySelector sel, const T& v,
             AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  const auto a = addr(sel, scope);
  return AudioObjectSetPropertyData(obj, &a, 0, nullptr, sizeof(T), &v);
}

// Queries the size first, allocates size / sizeof(T) elements, reads, then shrinks to the bytes
// actually written. A failed query or read yields an empty vector.
template <class T>
std::vector<T> get_array(AudioObjectID obj, AudioObjectPropertySelector sel,
                         AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  const auto a = addr(sel, scope);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(obj, &a, 0, nullptr, &size) != 0) return {};
  std::vector<T> v(size / sizeof(T));
  // A size of zero returns before the read, so no empty buffer is passed.
  if (v.empty()) return v;
  if (AudioObjectGetPropertyData(obj, &a, 0, nullptr, &size, v.data()) != 0) return {};
  v.resize(size / sizeof(T));
  return v;
}

inline std::string name_of(AudioObjectID dev) {
  auto r = get<CFStringRef>(dev, kAudioObjectPropertyName);
  if (r.status != 0 || r.value == nullptr) return "<none>";
  std::string s = CFStringGetCStringPtr(r.value, kCFStringEncodingUTF8);
  CFRelease(r.value);
  return s;
}

}  // namespace mirel::platform::hal::test
