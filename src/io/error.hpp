// IoError: the error value of the whole audio I/O layer. Its display text is
// one Japanese line; the control server also shows it as plain text (the
// resample dry run), so `display()` is the one conversion to text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "policy/codes.hpp"
#include "rt/node.hpp"

namespace mirel::io {

struct IoError {
  struct DeviceNotFound {
    std::string name;
    bool input = false;
  };
  struct CannotOpen {
    std::string name;
    std::string reason;
  };
  struct UnknownRateFamily {
    std::uint32_t rate = 0;
  };
  struct EntryRateUnreadable {
    std::string name;
  };
  struct PrepareFailed {
    rt::PrepareError error;
  };
  // A "resample." code.
  struct ResampleRejected {
    std::uint8_t code = 0;
  };
  // A "sdm." code with the family it indexes (a static table owned by the
  // modulator's designer, handed in by whoever ran the design).
  struct SdmRejected {
    std::uint8_t code = 0;
    const policy::CheckCodeFamily* family = nullptr;
  };
  struct Backend {
    std::string text;
  };

  using Variant = std::variant<DeviceNotFound, CannotOpen, UnknownRateFamily, EntryRateUnreadable, PrepareFailed,
                               ResampleRejected, SdmRejected, Backend>;
  Variant v;

  template <class K, class = std::enable_if_t<!std::is_same_v<std::decay_t<K>, IoError>>>
  IoError(K&& k) : v(std::forward<K>(k)) {}

  static IoError device_not_found(std::string name, bool input) { return {DeviceNotFound{std::move(name), input}}; }
  static IoError cannot_open(std::string name, std::string reason) {
    return {CannotOpen{std::move(name), std::move(reason)}};
  }
  static IoError unknown_rate_family(std::uint32_t rate) { return {UnknownRateFamily{rate}}; }
  static IoError entry_rate_unreadable(std::string name) { return {EntryRateUnreadable{std::move(name)}}; }
  static IoError prepare_failed(rt::PrepareError e) { return {PrepareFailed{std::move(e)}}; }
  static IoError resample_rejected(std::uint8_t code) { return {ResampleRejected{code}}; }
  static IoError sdm_rejected(std::uint8_t code, const policy::CheckCodeFamily& family) {
    return {SdmRejected{code, &family}};
  }
  static IoError backend(std::string text) { return {Backend{std::move(text)}}; }

  template <class K>
  bool is() const noexcept { return std::holds_alternative<K>(v); }
  template <class K>
  const K* get_if() const noexcept { return std::get_if<K>(&v); }

  // "出力デバイスが見つからない: Foo" and so on.
  std::string display() const;
  std::string to_string() const { return display(); }
};

}  // namespace mirel::io
