/*
 * Decodes UTF-8 one sequence at a time, checking the lead byte and the second byte's range so that
 * overlong forms, surrogates and code points above U+10FFFF fail; is_utf8 and utf8_lossy walk text
 * by those steps.
 */
#include "daemon/server/text.hpp"

#include <cstring>

namespace mirel::daemon::server {

Utf8Step utf8_step(std::string_view text, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) return {true, b0, 1};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  char32_t cp;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    cp = b0 & 0x0f;
    // E0 80 80 (an overlong NUL) fails here: its second byte is below A0, giving an ill-formed
    // step of length 1.
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    // C0, C1, F5 to FF and stray continuation bytes fail alone, one byte each.
    return {false, 0, 1};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // A sequence cut off by the end of text counts only the bytes present: E2 82 at the end gives
    // length 2.
    if (at + i >= text.size()) return {false, 0, i};
    const auto b = static_cast<unsigned char>(text[at + i]);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xbf;
    if (b < l || b > h) return {false, 0, i};
    cp = (cp << 6) | (b & 0x3f);
  }
  return {true, cp, need + 1};
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step s = utf8_step(text, i);
    if (!s.valid) return false;
    i += s.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step s = utf8_step(text, i);
    if (s.valid)
      out.append(text.substr(i, s.length));
    else
      out += "\xEF\xBF\xBD";
    i += s.length;
  }
  return out;
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace mirel::daemon::server
