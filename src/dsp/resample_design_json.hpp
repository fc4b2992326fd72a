// JSON form of the resample design: the "design" member of the workspace's
// resample-design files, inline designs in requests, and the designs that
// replies describe. Part of the JSON layer (only its .cpp sees the JSON
// library in full).
#pragma once

#include <string>
#include <string_view>

#include "dsp/resample_design.hpp"
#include "policy/jsonio.hpp"
#include "policy/result.hpp"

namespace mirel::dsp {

// Failure text of a frequency that is neither a number nor a valid
// {"of_nyquist", "plus_hz"} object.
inline constexpr std::string_view kFreqSpecMismatch = "value matches none of the accepted forms of FreqSpec";

// From a parsed value: an object (every member optional, members outside the
// format refused) or an array of at most seven elements in declaration order.
// With `doc`, a member the text gave twice is refused.
Result<ResampleDesign, policy::ReadError> read_resample_design(const policy::Json& v,
                                                                const policy::Document* doc = nullptr);

// From JSON text (a workspace file): a repeated member anywhere is refused;
// failure texts end with their place in the text.
Result<ResampleDesign, std::string> parse_resample_design(std::string_view text);

// Value form for replies: all seven members, object members sorted by key,
// non-finite numbers as null.
policy::Json resample_design_to_json(const ResampleDesign& d);

// Text form for files: members in declaration order ("type" first inside
// shape and taps), two-space indentation, non-finite numbers as null.
policy::OrderedJson resample_design_to_ordered_json(const ResampleDesign& d);
Result<std::string, std::string> write_resample_design(const ResampleDesign& d);

}  // namespace mirel::dsp
