// Small UTF-8 helpers of the control server: stepping through text that may
// hold invalid bytes, and the lossy form that shows such bytes as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirel::daemon::server {

struct Utf8Step {
  bool valid;            // a whole, well-formed character
  char32_t code_point;   // when valid
  std::size_t length;    // bytes taken: the character, or the longest ill-formed prefix (at least 1)
};

// The character (or ill-formed sequence) that starts at byte `at` (< size).
Utf8Step utf8_step(std::string_view text, std::size_t at);

bool is_utf8(std::string_view text);

// Each maximal ill-formed sequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view text);

// The system's description of an errno value: "Address already in use (os error 98)".
std::string os_error_text(int err);

}  // namespace mirel::daemon::server
