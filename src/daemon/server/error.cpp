/*
 * Builds the start-up error texts. debug_string quotes text, escaping backslash, the double quote
 * and control characters, and copies invalid UTF-8 bytes raw. DaemonError::debug and debug_form
 * wrap each kind's fields in it, and error_line prefixes the result.
 */
#include "daemon/server/error.hpp"

#include <cstdint>
#include <cstdio>

#include "daemon/server/text.hpp"

namespace mirel::daemon::server {

std::string debug_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  // Each step advances by utf8_step's length, so a multi-byte character is copied or escaped
  // whole.
  while (i < text.size()) {
    Utf8Step step = utf8_step(text, i);
    if (!step.valid) {
      // Not text: keep the bytes as they are rather than invent characters.
      out.append(text.substr(i, step.length));
      i += step.length;
      continue;
    }
    const char32_t c = step.code_point;
    switch (c) {
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(text.substr(i, step.length));
        }
    }
    i += step.length;
  }
  out.push_back('"');
  return out;
}

std::string DaemonError::display() const {
  if (const auto* b = std::get_if<Bind>(&kind)) return b->addr + " を開けない: " + b->reason;
  // Entropy is the only other alternative of kind, so std::get cannot throw here.
  return "起動トークンを作れないので待ち受けない: " + std::get<Entropy>(kind).text;
}

std::string DaemonError::debug() const {
  if (const auto* b = std::get_if<Bind>(&kind))
    return "Bind { addr: " + debug_string(b->addr) + ", reason: " + debug_string(b->reason) + " }";
  return "Entropy(" + debug_string(std::get<Entropy>(kind).text) + ")";
}

std::string debug_form(const StartError& e) {
  if (const auto* d = std::get_if<DaemonError>(&e)) return d->debug();
  if (const auto* p = std::get_if<PlainError>(&e)) return debug_string(p->text);
  // After DaemonError and PlainError, IoFailure is the one alternative left.
  return "Os { message: " + debug_string(std::get<IoFailure>(e).text) + " }";
}

std::string error_line(const StartError& e) { return "Error: " + debug_form(e) + "\n"; }

}  // namespace mirel::daemon::server
