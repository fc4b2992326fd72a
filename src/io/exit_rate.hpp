// The exit rate a session asks for, carried into the entry's rate family.
#pragma once

#include <cstdint>
#include <optional>

#include "io/error.hpp"
#include "policy/result.hpp"

namespace mirel::io {

// Without a requested rate, the entry rate. A requested rate outside the
// eighteen rates is UnknownRateFamily (that rate). Otherwise the request
// keeps its power-of-two distance from its own family's internal rate and is
// moved to the same distance from the entry family's internal rate (1411200
// asked by a 48 kHz entry becomes 1536000); that candidate counts when it is
// one of the eighteen rates and above the entry rate, else the entry rate
// stays. Expects an entry rate of the eighteen.
Result<std::uint32_t, IoError> resolve_exit_rate(std::uint32_t entry_rate, std::optional<std::uint32_t> requested);

}  // namespace mirel::io
