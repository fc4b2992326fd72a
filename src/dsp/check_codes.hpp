// One family of check codes ("biquad.", "resample.", ...): a refusal is a
// one-byte index into three parallel tables of dotted names, English and
// Japanese messages, which the daemon publishes in its error catalogue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace mirel::dsp {

struct CheckCodeFamily {
  std::string_view prefix;  // "biquad." / "onepole." / "resample."
  std::span<const std::string_view> names;
  std::span<const std::string_view> english;
  std::span<const std::string_view> japanese;

  std::size_t size() const noexcept { return names.size(); }
  // Empty for a code outside the family.
  std::string_view name(std::uint8_t code) const noexcept { return code < names.size() ? names[code] : std::string_view{}; }
  std::string_view en(std::uint8_t code) const noexcept { return code < english.size() ? english[code] : std::string_view{}; }
  std::string_view ja(std::uint8_t code) const noexcept { return code < japanese.size() ? japanese[code] : std::string_view{}; }
};

}  // namespace mirel::dsp
