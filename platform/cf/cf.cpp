/*
 * Implements reference-counted string and UUID objects behind opaque references, each pointing at
 * an Object header whose kind tag lets str_of and uuid_of refuse the wrong kind. A string keeps
 * its UTF-16 units as its identity and, when one exists, a UTF-8 copy that the C-string getters
 * hand out; strict decoding on the way in and char_at/utf8_of on the way out convert between the
 * two. Created objects start with one reference and are counted in g_live until CFRelease drops
 * the last one and deletes them. Interned constants, built by CFUUIDGetConstantUUIDWithBytes and
 * constant_string, are flagged constant, never counted, and ignore retain and release.
 */
#include "cf/cf.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

enum class Kind : UInt32 { string = 0x53545247, uuid = 0x55554944 };

// Raised only after a create call succeeds and lowered once, when the last reference is released;
// constants never touch it.
std::atomic<std::size_t> g_live{0};

// Every object starts with this header; the kind tag guards against a
// reference of one kind being passed where another is expected.
struct Object {
  Kind kind;
  // Starts at 1 for the creator's reference; constant objects never change it.
  std::atomic<long> refs{1};
  bool constant = false;
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
};

struct StringObj final : Object {
  std::vector<UInt16> utf16;
  std::string utf8;  // valid only when has_utf8
  // False only for units with a lone surrogate (CFStringCreateWithCharacters) or a constant built
  // from invalid UTF-8; every conversion then fails.
  bool has_utf8 = true;
  StringObj() : Object(Kind::string) {}
};

struct UuidObj final : Object {
  std::array<UInt8, 16> bytes{};
  UuidObj() : Object(Kind::uuid) {}
};

// No kind check here, so retain, release and CFEqual accept either kind.
Object* obj_of(CFTypeRef r) { return const_cast<Object*>(static_cast<const Object*>(r)); }

// Null for a null reference or a UUID; callers treat that as failure, e.g. CFStringGetLength
// answers 0.
const StringObj* str_of(CFStringRef s) {
  auto* o = reinterpret_cast<const Object*>(s);
  return (o != nullptr && o->kind == Kind::string) ? static_cast<const StringObj*>(o) : nullptr;
}
const UuidObj* uuid_of(CFUUIDRef u) {
  auto* o = reinterpret_cast<const Object*>(u);
  return (o != nullptr && o->kind == Kind::uuid) ? static_cast<const UuidObj*>(o) : nullptr;
}

// Strict UTF-8 decoding to UTF-16 (no overlongs, no surrogates, <= U+10FFFF).
std::optional<std::vector<UInt16>> decode_utf8(const unsigned char* p, std::size_t n) {
  std::vector<UInt16> out;
  // A UTF-8 byte never yields more than one UTF-16 unit, so n units always suffice.
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    unsigned c = p[i];
    UInt32 cp = 0;
    std::size_t len = 0;
    // Excluding lead bytes C0 and C1 rules out overlong two-byte forms; a continuation byte or F5
    // and above as lead fails. Example E2 82 AC: cp starts at 2, becomes 0x82, then 0x20AC.
    if (c < 0x80) { cp = c; len = 1; }
    else if (c >= 0xC2 && c <= 0xDF) { cp = c & 0x1F; len = 2; }
    else if (c >= 0xE0 && c <= 0xEF) { cp = c & 0x0F; len = 3; }
    else if (c >= 0xF0 && c <= 0xF4) { cp = c & 0x07; len = 4; }
    else return std::nullopt;
    // A sequence cut off by the end of the input is refused rather than read past n.
    if (i + len > n) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return std::nullopt;
    if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
    // Non-BMP code points become a surrogate pair: U+1F600 gives 0xF600 after subtraction, so high
    // 0xD83D and low 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<UInt16>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<UInt16>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<UInt16>(cp));
    }
    i += len;
  }
  return out;
}

// One code point as UTF-8 into `out`; answers its byte count.
std::size_t utf8_of(UInt32 cp, unsigned char (&out)[4]) {
  // Expects a scalar value at most U+10FFFF; callers pass only what char_at produced.
  if (cp < 0x80) {
    out[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

// The character starting at unit i of u[.. end): its code point and its
// unit count (2 for a surrogate pair wholly before `end`). Absent for a
// lone surrogate, which has one unit.
std::optional<UInt32> char_at(const std::vector<UInt16>& u, std::size_t i, std::size_t end) {
  const UInt32 cp = u[i];
  // Pairs only when the low surrogate lies before `end`, so a range ending mid-pair sees a lone
  // high surrogate. Example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < end && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF)
    return 0x10000 + ((cp - 0xD800) << 10) + (u[i + 1] - 0xDC00);
  if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
  return cp;
}

// UTF-16 to UTF-8; absent when a surrogate is unpaired.
std::optional<std::string> encode_utf8(const std::vector<UInt16>& u) {
  std::string out;
  out.reserve(u.size());
  for (std::size_t i = 0; i < u.size();) {
    const std::optional<UInt32> cp = char_at(u, i, u.size());
    if (!cp) return std::nullopt;
    unsigned char bytes[4];
    out.append(reinterpret_cast<const char*>(bytes), utf8_of(*cp, bytes));
    // Only a combined pair yields a value of 0x10000 or more, so this advances exactly the units
    // char_at consumed.
    i += *cp >= 0x10000 ? 2 : 1;
  }
  return out;
}

bool is_ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

CFStringRef make_string(const unsigned char* bytes, std::size_t n, CFStringEncoding enc) {
  if (enc != kCFStringEncodingUTF8 && enc != kCFStringEncodingASCII) return nullptr;
  if (bytes == nullptr && n != 0) return nullptr;
  // An ASCII request is still decoded as UTF-8 first; the byte check below then narrows it.
  auto u = decode_utf8(bytes, n);
  if (!u) return nullptr;
  auto* s = new StringObj();
  // Storing the input bytes as the UTF-8 form is sound because strict decoding accepted exactly
  // this encoding.
  s->utf8.assign(reinterpret_cast<const char*>(bytes), n);
  if (enc == kCFStringEncodingASCII && !is_ascii(s->utf8)) {
    delete s;
    return nullptr;
  }
  s->utf16 = std::move(*u);
  // Counted only once every check has passed; the refused object above was never counted.
  g_live.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<CFStringRef>(static_cast<Object*>(s));
}

}  // namespace

CFTypeRef CFRetain(CFTypeRef obj) {
  if (obj == nullptr) return nullptr;
  Object* o = obj_of(obj);
  // A retain needs an existing reference, so a relaxed increment cannot race with deletion.
  if (!o->constant) o->refs.fetch_add(1, std::memory_order_relaxed);
  return obj;
}

void CFRelease(CFTypeRef obj) {
  if (obj == nullptr) return;
  Object* o = obj_of(obj);
  if (o->constant) return;
  // Acquire-release makes other threads' releases visible before the thread that drops the count
  // to zero deletes the object.
  if (o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    g_live.fetch_sub(1, std::memory_order_relaxed);
    delete o;
  }
}

CFIndex CFGetRetainCount(CFTypeRef obj) {
  if (obj == nullptr) return 0;
  const Object* o = obj_of(obj);
  return o->constant ? 0x7FFFFFFF : o->refs.load(std::memory_order_relaxed);
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  // Identical non-null references are equal; null never equals anything, itself included.
  if (a == b) return a != nullptr;
  if (a == nullptr || b == nullptr) return false;
  const Object* oa = obj_of(a);
  const Object* ob = obj_of(b);
  if (oa->kind != ob->kind) return false;
  if (oa->kind == Kind::string)
    return static_cast<const StringObj*>(oa)->utf16 == static_cast<const StringObj*>(ob)->utf16;
  // Any kind other than string is compared as a UUID.
  return static_cast<const UuidObj*>(oa)->bytes == static_cast<const UuidObj*>(ob)->bytes;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cstr, CFStringEncoding enc) {
  if (cstr == nullptr) return nullptr;
  // The length comes from strlen, so the text ends at its first NUL byte.
  return make_string(reinterpret_cast<const unsigned char*>(cstr), std::strlen(cstr), enc);
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex length, CFStringEncoding enc,
                                    Boolean) {
  // The external-representation flag is ignored.
  if (length < 0) return nullptr;
  return make_string(bytes, static_cast<std::size_t>(length), enc);
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UInt16* chars, CFIndex count) {
  if (count < 0 || (chars == nullptr && count != 0)) return nullptr;
  auto* s = new StringObj();
  // Units are copied verbatim; UTF-8 is derived afterwards and may be absent.
  s->utf16.assign(chars, chars + count);
  auto u8 = encode_utf8(s->utf16);
  s->has_utf8 = u8.has_value();
  if (u8) s->utf8 = std::move(*u8);
  g_live.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<CFStringRef>(static_cast<Object*>(s));
}

CFIndex CFStringGetLength(CFStringRef str) {
  const StringObj* s = str_of(str);
  return s ? static_cast<CFIndex>(s->utf16.size()) : 0;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding enc) {
  if (length < 0) return 0;
  // ASCII needs one byte per unit.
  if (enc == kCFStringEncodingASCII) return length;
  // One UTF-16 unit never needs more than three UTF-8 bytes (a surrogate
  // pair needs four for two units).
  return length * 3;
}

Boolean CFStringGetCString(CFStringRef str, char* buffer, CFIndex buffer_size, CFStringEncoding enc) {
  const StringObj* s = str_of(str);
  if (s == nullptr || buffer == nullptr || buffer_size <= 0 || !s->has_utf8) return false;
  if (enc != kCFStringEncodingUTF8 && enc != kCFStringEncodingASCII) return false;
  if (enc == kCFStringEncodingASCII && !is_ascii(s->utf8)) return false;
  // buffer_size counts the terminator: "héllo" has 6 UTF-8 bytes and needs 7.
  if (static_cast<std::size_t>(buffer_size) < s->utf8.size() + 1) return false;
  std::memcpy(buffer, s->utf8.data(), s->utf8.size());
  buffer[s->utf8.size()] = '\0';
  return true;
}

const char* CFStringGetCStringPtr(CFStringRef str, CFStringEncoding enc) {
  const StringObj* s = str_of(str);
  if (s == nullptr || !s->has_utf8) return nullptr;
  if (enc == kCFStringEncodingUTF8) return s->utf8.c_str();
  // Points into the string's own storage, so it lasts only as long as the string.
  if (enc == kCFStringEncodingASCII && is_ascii(s->utf8)) return s->utf8.c_str();
  return nullptr;
}

CFIndex CFStringGetBytes(CFStringRef str, CFRange range, CFStringEncoding enc, UInt8 loss_byte, Boolean,
                         UInt8* buffer, CFIndex max_len, CFIndex* used_len) {
  // Cleared first so every early return reports zero bytes.
  if (used_len != nullptr) *used_len = 0;
  const StringObj* s = str_of(str);
  if (s == nullptr || (enc != kCFStringEncodingUTF8 && enc != kCFStringEncodingASCII)) return 0;
  const auto size = static_cast<CFIndex>(s->utf16.size());
  // Written as length > size - location so that location + length cannot overflow.
  if (range.location < 0 || range.length < 0 || range.location > size || range.length > size - range.location)
    return 0;
  const std::size_t end = static_cast<std::size_t>(range.location + range.length);
  std::size_t i = static_cast<std::size_t>(range.location);
  CFIndex used = 0;
  while (i < end) {
    const std::optional<UInt32> cp = char_at(s->utf16, i, end);
    // A replaced non-BMP character in ASCII consumes two units but writes a single loss byte.
    const std::size_t units = cp && *cp >= 0x10000 ? 2 : 1;
    unsigned char bytes[4];
    std::size_t n = 0;
    // Example: "é" as ASCII with loss_byte '?' writes one '?'; with loss_byte 0 the loop stops
    // there.
    if (cp && (enc == kCFStringEncodingUTF8 || *cp < 0x80)) {
      n = utf8_of(*cp, bytes);
    } else if (loss_byte != 0) {
      bytes[0] = loss_byte;
      n = 1;
    } else {
      break;
    }
    if (buffer != nullptr) {
      // The size check applies only when writing; measuring never stops for size.
      if (used + static_cast<CFIndex>(n) > max_len) break;
      std::memcpy(buffer + used, bytes, n);
    }
    used += static_cast<CFIndex>(n);
    i += units;
  }
  if (used_len != nullptr) *used_len = used;
  // Units consumed, not bytes: "aé" as UTF-8 answers 2 with used_len 3.
  return static_cast<CFIndex>(i) - range.location;
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
  auto* u = new UuidObj();
  // Copies the struct's sixteen bytes in field order, which the header asserts has size 16.
  std::memcpy(u->bytes.data(), &bytes, 16);
  g_live.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<CFUUIDRef>(static_cast<Object*>(u));
}

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4,
                                         UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10,
                                         UInt8 b11, UInt8 b12, UInt8 b13, UInt8 b14, UInt8 b15) {
  static std::mutex mu;
  // Never freed (the table included): constants live for the whole process.
  static auto* table = new std::map<std::array<UInt8, 16>, UuidObj*>();
  std::array<UInt8, 16> key{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
  std::lock_guard lk(mu);
  // operator[] inserts a null slot on first use, so each byte pattern gets exactly one object.
  auto& slot = (*table)[key];
  if (slot == nullptr) {
    slot = new UuidObj();
    slot->bytes = key;
    // Marked constant and left out of g_live, so it never counts as a leak.
    slot->constant = true;
  }
  return reinterpret_cast<CFUUIDRef>(static_cast<Object*>(slot));
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
  CFUUIDBytes out{};
  // A null or non-UUID reference yields all-zero bytes.
  if (const UuidObj* u = uuid_of(uuid)) std::memcpy(&out, u->bytes.data(), 16);
  return out;
}

CFStringRef CFUUIDCreateString(CFAllocatorRef alloc, CFUUIDRef uuid) {
  const UuidObj* u = uuid_of(uuid);
  if (u == nullptr) return nullptr;
  // Thirty-six characters plus the terminator.
  char text[37];
  const auto& b = u->bytes;
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  // Returns a new counted string that the caller must release.
  return CFStringCreateWithCString(alloc, text, kCFStringEncodingUTF8);
}

namespace mirel::platform::cf {

CFStringRef constant_string(const char* utf8) {
  static std::mutex mu;
  // Never freed (the table included): constants live for the whole process.
  static auto* table = new std::map<std::string, StringObj*>();
  // A null pointer interns the same object as the empty string.
  std::string key = utf8 ? utf8 : "";
  std::lock_guard lk(mu);
  auto& slot = (*table)[key];
  if (slot == nullptr) {
    auto u = decode_utf8(reinterpret_cast<const unsigned char*>(key.data()), key.size());
    slot = new StringObj();
    slot->constant = true;
    slot->utf8 = key;
    // Invalid UTF-8 leaves no units, so its length is 0 and its conversions fail.
    if (u) slot->utf16 = std::move(*u);
    else slot->has_utf8 = false;
  }
  return reinterpret_cast<CFStringRef>(static_cast<Object*>(slot));
}

// A relaxed snapshot; it is exact only once other threads have stopped creating and releasing.
std::size_t live_objects() { return g_live.load(std::memory_order_relaxed); }

}  // namespace mirel::platform::cf
