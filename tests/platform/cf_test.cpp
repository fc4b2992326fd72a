/*
 * Checks a CF-style string, UUID and retain/release layer against fixed expectations. Strings
 * round-trip UTF-8 while their length is counted in UTF-16 units, malformed input is refused, and
 * CFStringGetBytes makes partial conversions. Tests that create and release objects compare
 * mirel::platform::cf::live_objects() before and after, so an object left alive shows as a count
 * mismatch. The to_text helper converts a string back to std::string for content checks.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cf/cf.hpp"

namespace {

std::string to_text(CFStringRef s) {
  // Sized from the worst-case UTF-8 byte count for the string's length, plus one byte for the
  // terminator, so a convertible string always fits.
  std::vector<char> buf(static_cast<std::size_t>(CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8)) + 1);
  // A string with no UTF-8 form, such as one holding a lone surrogate, yields the marker text
  // instead of a partial result.
  if (!CFStringGetCString(s, buf.data(), static_cast<CFIndex>(buf.size()), kCFStringEncodingUTF8)) return "<fail>";
  return buf.data();
}

TEST(CfString, Utf8RoundTripCountsUtf16Units) {
  const std::size_t base = mirel::platform::cf::live_objects();
  // The expected lengths are UTF-16 units, not bytes or code points. Each of the six characters in
  // the third case is one unit, and the last case is a, a surrogate pair and z, giving 4.
  struct Case {
    const char* text;
    CFIndex units;
  } cases[] = {{"", 0}, {"Sim Output", 10}, {"入口デバイス", 6}, {"a\xF0\x9F\x8E\xB5z", 4}};  // U+1F3B5 is a pair
  for (const auto& c : cases) {
    CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, c.text, kCFStringEncodingUTF8);
    ASSERT_NE(s, nullptr) << c.text;
    EXPECT_EQ(CFStringGetLength(s), c.units) << c.text;
    EXPECT_EQ(to_text(s), c.text);
    // Strings built from UTF-8 are expected to expose a direct UTF-8 pointer; the next check
    // compares that pointer's text with the input.
    ASSERT_NE(CFStringGetCStringPtr(s, kCFStringEncodingUTF8), nullptr);
    EXPECT_STREQ(CFStringGetCStringPtr(s, kCFStringEncodingUTF8), c.text);
    // Exactly enough room (text and terminator) succeeds; one byte less fails.
    const std::size_t need = std::string(c.text).size() + 1;
    std::vector<char> buf(need);
    // need is the byte length plus the terminator, for example 11 for "Sim Output"; a buffer of
    // exactly that size must succeed.
    EXPECT_TRUE(CFStringGetCString(s, buf.data(), static_cast<CFIndex>(need), kCFStringEncodingUTF8));
    // With one byte less the terminator no longer fits, so the call must fail. For the empty
    // string this is a zero-size buffer.
    EXPECT_FALSE(CFStringGetCString(s, buf.data(), static_cast<CFIndex>(need - 1), kCFStringEncodingUTF8));
    CFRelease(s);
  }
  // Each string created in the loop was released once, so the live count must be back where it
  // started.
  EXPECT_EQ(mirel::platform::cf::live_objects(), base);
}

TEST(CfString, InvalidUtf8IsRefused) {
  const char* bad[] = {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "abc\xE3\x81", "\xFF", "\x80"};
  for (const char* b : bad) EXPECT_EQ(CFStringCreateWithCString(nullptr, b, kCFStringEncodingUTF8), nullptr);
  // A non-ASCII character asked for in ASCII has no representation, so creation fails rather than
  // substituting.
  EXPECT_EQ(CFStringCreateWithCString(nullptr, "é", kCFStringEncodingASCII), nullptr);
  // A null source text also yields null rather than an empty string.
  EXPECT_EQ(CFStringCreateWithCString(nullptr, nullptr, kCFStringEncodingUTF8), nullptr);
}

TEST(CfString, LoneSurrogateHasNoUtf8Form) {
  const UInt16 units[] = {'a', 0xD800, 'b'};
  CFStringRef s = CFStringCreateWithCharacters(nullptr, units, 3);
  ASSERT_NE(s, nullptr);
  // The length still counts all three units, because the lone surrogate is kept as a unit even
  // though it has no UTF-8 form.
  EXPECT_EQ(CFStringGetLength(s), 3);
  char buf[32];
  // UTF-8 conversion fails as a whole, and the direct pointer below is null for the same reason.
  EXPECT_FALSE(CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8));
  EXPECT_EQ(CFStringGetCStringPtr(s, kCFStringEncodingUTF8), nullptr);
  CFRelease(s);
}

TEST(CfString, GetBytesConvertsTheWholeCharactersThatFit) {
  // a, U+65E5 (3 bytes), U+1F3B5 (a pair, 4 bytes), z, a lone surrogate, b
  const UInt16 units[] = {'a', 0x65E5, 0xD83C, 0xDFB5, 'z', 0xD800, 'b'};
  // The seven units form six characters: a, U+65E5, the pair D83C/DFB5, z, the lone D800 and b.
  CFStringRef s = CFStringCreateWithCharacters(nullptr, units, 7);
  ASSERT_NE(s, nullptr);
  struct Case {
    const char* what;
    CFRange range;
    CFStringEncoding enc;
    UInt8 loss;
    CFIndex max;
    CFIndex converted;
    std::string bytes;
  };
  // Each case gives the range, encoding, loss byte and buffer size, then the expected unit count
  // and bytes. For "a pair that does not fit", a (1 byte) plus U+65E5 (3 bytes) uses 4 of 7 bytes
  // and the pair needs 4 more, so conversion stops after 2 units. In "ASCII with a loss byte",
  // U+65E5 and the whole pair each become one '?', so 5 units give 4 bytes.
  const Case cases[] = {
      {"up to the lone surrogate", {0, 7}, kCFStringEncodingUTF8, 0, 64, 5, "a\xE6\x97\xA5\xF0\x9F\x8E\xB5z"},
      {"a pair that does not fit", {0, 5}, kCFStringEncodingUTF8, 0, 7, 2, "a\xE6\x97\xA5"},
      {"a character straddling the end", {0, 2}, kCFStringEncodingUTF8, 0, 3, 1, "a"},
      {"a range ending inside a pair", {0, 3}, kCFStringEncodingUTF8, 0, 64, 2, "a\xE6\x97\xA5"},
      {"a loss byte", {4, 3}, kCFStringEncodingUTF8, '?', 64, 3, "z?b"},
      {"ASCII stops", {0, 5}, kCFStringEncodingASCII, 0, 64, 1, "a"},
      {"ASCII with a loss byte", {0, 5}, kCFStringEncodingASCII, '?', 64, 5, "a??z"},
      {"outside the string", {5, 3}, kCFStringEncodingUTF8, 0, 64, 0, ""},
  };
  for (const Case& c : cases) {
    UInt8 buf[64] = {};
    // Every call here is expected to report its byte count through used, which is then used as the
    // length of the compared string.
    CFIndex used = -1;
    EXPECT_EQ(CFStringGetBytes(s, c.range, c.enc, c.loss, false, buf, c.max, &used), c.converted) << c.what;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(used)), c.bytes) << c.what;
  }
  // A null buffer measures.
  CFIndex need = 0;
  // With no buffer the call still reports units and bytes: a, U+65E5, the pair and z give 5 units
  // and 1 + 3 + 4 + 1 = 9 bytes.
  EXPECT_EQ(CFStringGetBytes(s, CFRangeMake(0, 5), kCFStringEncodingUTF8, 0, false, nullptr, 0, &need), 5);
  EXPECT_EQ(need, 9);
  CFRelease(s);
}

TEST(CfString, RetainReleaseAndEquality) {
  const std::size_t base = mirel::platform::cf::live_objects();
  CFStringRef a = CFStringCreateWithCString(nullptr, "Orvek Mirel", kCFStringEncodingUTF8);
  CFStringRef b = CFStringCreateWithCString(nullptr, "Orvek Mirel", kCFStringEncodingUTF8);
  EXPECT_TRUE(CFEqual(a, b));
  // Equality compares contents across created strings and CFSTR constants, and the comparison is
  // case-sensitive.
  EXPECT_TRUE(CFEqual(a, CFSTR("Orvek Mirel")));
  EXPECT_FALSE(CFEqual(a, CFSTR("orvek mirel")));
  EXPECT_EQ(CFRetain(a), a);
  // One create plus one retain gives a count of 2.
  EXPECT_EQ(CFGetRetainCount(a), 2);
  CFRelease(a);
  // After one release a still holds one reference, and b is untouched, so both remain counted as
  // live.
  EXPECT_EQ(mirel::platform::cf::live_objects(), base + 2);
  CFRelease(a);
  CFRelease(b);
  // Releasing null is expected to be a no-op rather than a failure.
  CFRelease(nullptr);
  EXPECT_EQ(mirel::platform::cf::live_objects(), base);
  // Constants survive any number of releases.
  CFStringRef k = CFSTR("constant");
  // CFSTR constants ignore releases, so the two releases below leave k readable, and the same
  // literal yields the same pointer.
  CFRelease(k);
  CFRelease(k);
  EXPECT_EQ(to_text(k), "constant");
  EXPECT_EQ(CFSTR("constant"), k);
}

TEST(CfUuid, BytesStringAndConstants) {
  const CFUUIDBytes bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xFF};
  CFUUIDRef u = CFUUIDCreateFromUUIDBytes(nullptr, bytes);
  // Bytes must come back unchanged from the created UUID.
  const CFUUIDBytes back = CFUUIDGetUUIDBytes(u);
  EXPECT_EQ(0, std::memcmp(&back, &bytes, 16));
  CFStringRef s = CFUUIDCreateString(nullptr, u);
  // The string form is uppercase hex in groups of 8-4-4-4-12 characters, in byte order.
  EXPECT_EQ(to_text(s), "01234567-89AB-CDEF-0011-2233445566FF");
  CFUUIDRef k1 = CFUUIDGetConstantUUIDWithBytes(nullptr, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x00, 0x11,
                                                0x22, 0x33, 0x44, 0x55, 0x66, 0xFF);
  CFUUIDRef k2 = CFUUIDGetConstantUUIDWithBytes(nullptr, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x00, 0x11,
                                                0x22, 0x33, 0x44, 0x55, 0x66, 0xFF);
  // Constant UUIDs with equal bytes are shared, so the two calls return the same object. They are
  // never released here.
  EXPECT_EQ(k1, k2);
  // A created UUID and a constant with the same bytes compare equal by value even though they are
  // different objects.
  EXPECT_TRUE(CFEqual(u, k1));
  EXPECT_FALSE(CFEqual(u, s));  // different kinds never compare equal
  CFRelease(s);
  CFRelease(u);
}

}  // namespace
