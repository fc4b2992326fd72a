// The sample type in which convolution spectra and resampling stages are
// computed.
#pragma once

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace mirel::policy {

enum class Precision : unsigned char { F64, F32 };

// Exactly "f64" or "f32"; any other text (case, blanks, length) fails.
std::optional<Precision> parse_precision(std::string_view text) noexcept;
std::string_view precision_name(Precision p) noexcept;
inline std::string to_string(Precision p) { return std::string(precision_name(p)); }
inline std::ostream& operator<<(std::ostream& os, Precision p) { return os << precision_name(p); }
// ["f64", "f32"], in this order.
std::vector<std::string> precision_names();

}  // namespace mirel::policy
