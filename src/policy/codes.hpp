// Check-code families: a refusal is a one-byte index into three parallel
// tables of its family (dotted names, English and Japanese messages). The
// control server publishes every family in its error catalogue, so the
// tables are plain data that any layer can hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mirel::policy {

struct CheckCodeFamily {
  std::string_view prefix;  // "biquad.", "arm.", ...
  std::span<const std::string_view> names;
  std::span<const std::string_view> english;
  std::span<const std::string_view> japanese;

  std::size_t size() const noexcept { return names.size(); }
  // Empty for a code outside the family.
  std::string_view name(std::uint8_t code) const noexcept { return code < names.size() ? names[code] : std::string_view{}; }
  std::string_view en(std::uint8_t code) const noexcept { return code < english.size() ? english[code] : std::string_view{}; }
  std::string_view ja(std::uint8_t code) const noexcept { return code < japanese.size() ? japanese[code] : std::string_view{}; }
};

// Replaces each "{}" of `pattern` in turn with the next argument; surplus
// placeholders stay as written, surplus arguments are ignored.
inline std::string fill_placeholders(std::string_view pattern, std::span<const std::string_view> args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size();) {
    if (next < args.size() && pattern.compare(i, 2, "{}") == 0) {
      out.append(args[next++]);
      i += 2;
    } else {
      out.push_back(pattern[i++]);
    }
  }
  return out;
}

// The same with the arguments listed in place: fill_text("{} Hz", rate_text).
template <class... A>
std::string fill_text(std::string_view pattern, const A&... args) {
  const std::string_view list[] = {std::string_view(args)..., std::string_view{}};
  return fill_placeholders(pattern, std::span<const std::string_view>(list, sizeof...(A)));
}

}  // namespace mirel::policy
