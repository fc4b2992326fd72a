/*
 * Converts between Precision and its two text names: parsing accepts only the exact names, and
 * naming and listing both give f64 before f32.
 */
#include "policy/precision.hpp"

namespace mirel::policy {

std::optional<Precision> parse_precision(std::string_view text) noexcept {
  if (text == "f64") return Precision::F64;
  if (text == "f32") return Precision::F32;
  return std::nullopt;
}

std::string_view precision_name(Precision p) noexcept {
  return p == Precision::F64 ? "f64" : "f32";
}

std::vector<std::string> precision_names() { return {"f64", "f32"}; }

}  // namespace mirel::policy
