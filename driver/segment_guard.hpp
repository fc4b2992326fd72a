// The driver's own guard for the exit-clock mapping, which another local
// process may truncate while it is mapped (the segment is world-writable).
// A SIGBUS inside a watched mapping is repaired by mapping private zero
// pages over it and noted; a SIGBUS anywhere else goes to the handler that
// was there before, or ends the process as it would have. The handler reads
// only a fixed array of atomic slots.
#pragma once

#include <cstddef>

namespace orvek_driver::segment_guard {

inline constexpr int kSlots = 4;

// Starts watching a page-aligned mapping; installs the process handler on
// first use. The slot, or -1 (no handler or no free slot).
int watch(void* base, std::size_t bytes);
// The mapping faulted since watch(): it now holds private zero pages.
bool faulted(int slot);
// Stops watching; before unmapping. -1 is ignored.
void forget(int slot);

}  // namespace orvek_driver::segment_guard
