// Biquad stacking: runs of two or more adjacent biquad nodes become one
// biquad cascade holding their coefficient sets in run order, so a filter
// bank runs as one node. Off the audio thread only.
#pragma once

#include <cstdint>

#include "rt/node.hpp"

namespace mirel::rt {

struct StackReport {
  std::uint64_t nodes_before = 0;
  std::uint64_t nodes_after = 0;
  std::uint64_t stacked_runs = 0;      // biquad runs replaced by a cascade
  std::uint64_t stacked_sections = 0;  // biquads (second-order sections) so replaced
};

// Replaces each run of two or more biquads (recognised through as_any) with
// one unprepared cascade; a lone biquad stays as it is. Other nodes keep
// their order.
StackReport stack_biquads(NodeList& nodes);

}  // namespace mirel::rt
