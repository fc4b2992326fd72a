// Reference-counted string and UUID objects, the small part of the platform's
// foundation library that the daemon and the driver use: strings created from
// UTF-8 (or UTF-16) and converted back, retain/release, and UUIDs built from
// their sixteen bytes. Our own declarations, shaped like the platform calls.
#pragma once

#include <cstddef>

#include "cf/base.hpp"

using CFIndex = long;
using CFTypeRef = const void*;
using CFAllocatorRef = const struct OpaqueCFAllocator*;
using CFStringRef = const struct OpaqueCFString*;
using CFUUIDRef = const struct OpaqueCFUUID*;
using CFStringEncoding = UInt32;

// A run of UTF-16 units of a string: first unit and count.
struct CFRange {
  CFIndex location;
  CFIndex length;
};
inline CFRange CFRangeMake(CFIndex location, CFIndex length) { return CFRange{location, length}; }

inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
// Encodings this layer converts; every other value is refused.
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 1;
inline constexpr CFStringEncoding kCFStringEncodingASCII = 2;

// A null reference is accepted (and ignored) by retain and release.
CFTypeRef CFRetain(CFTypeRef obj);
void CFRelease(CFTypeRef obj);
// Current count; constant objects report a large fixed count.
CFIndex CFGetRetainCount(CFTypeRef obj);
// Same kind and same contents (strings by UTF-16 units, UUIDs by bytes).
Boolean CFEqual(CFTypeRef a, CFTypeRef b);

// Null when the bytes are not valid in the encoding.
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cstr, CFStringEncoding enc);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex length,
                                    CFStringEncoding enc, Boolean is_external_representation);
// Any UTF-16 units are kept as given, lone surrogates included; such a string
// has no UTF-8 form and its conversions fail.
CFStringRef CFStringCreateWithCharacters(CFAllocatorRef alloc, const UInt16* chars, CFIndex count);
// Length in UTF-16 units.
CFIndex CFStringGetLength(CFStringRef str);
// Worst-case bytes for `length` UTF-16 units in the encoding (no terminator).
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding enc);
// Copies the terminated text into buffer; false when it does not fit or
// cannot be expressed in the encoding.
Boolean CFStringGetCString(CFStringRef str, char* buffer, CFIndex buffer_size, CFStringEncoding enc);
// The terminated text without copying, or null (callers then use GetCString).
const char* CFStringGetCStringPtr(CFStringRef str, CFStringEncoding enc);
// Converts the units of `range` into `buffer` (no terminator, at most
// `max_len` bytes) and answers the number of units converted. Whole
// characters only: it stops before one that does not fit, and before one the
// encoding cannot express (a lone surrogate, non-ASCII for ASCII) unless a
// non-zero `loss_byte` stands in for it. With a null buffer it only measures
// and `max_len` is ignored. `used_len`, when given, gets the bytes written
// (or needed). No byte-order mark is written in either representation. A
// range outside the string converts nothing.
CFIndex CFStringGetBytes(CFStringRef str, CFRange range, CFStringEncoding enc, UInt8 loss_byte,
                         Boolean is_external_representation, UInt8* buffer, CFIndex max_len, CFIndex* used_len);

struct CFUUIDBytes {
  UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
  UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
};
static_assert(sizeof(CFUUIDBytes) == 16);

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef alloc, CFUUIDBytes bytes);
// The same bytes always give the same object, which is never freed.
CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef alloc, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3,
                                         UInt8 b4, UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9,
                                         UInt8 b10, UInt8 b11, UInt8 b12, UInt8 b13, UInt8 b14,
                                         UInt8 b15);
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper-case hexadecimal.
CFStringRef CFUUIDCreateString(CFAllocatorRef alloc, CFUUIDRef uuid);

namespace mirel::platform::cf {

// A constant string for a literal: interned, never freed, retain/release
// are no-ops on it.
CFStringRef constant_string(const char* utf8);

// Objects created and not yet released to zero (constants excluded); tests
// use it to find leaked references.
std::size_t live_objects();

}  // namespace mirel::platform::cf

#define CFSTR(literal) (::mirel::platform::cf::constant_string("" literal ""))
