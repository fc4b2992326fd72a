// A guard for shared mappings that another process may shrink under us.
//
// Touching a page of a MAP_SHARED mapping beyond the end of its object raises
// SIGBUS, and the exit-clock segment is world-writable: any local user can
// truncate it. The guard installs one SIGBUS handler (chained to whatever
// handler was there before). A fault inside a watched mapping is repaired
// where it happens: the handler maps private zero pages over the whole
// mapping, notes the fault and returns, so the faulting access completes on
// memory nobody else sees. The owner then finds the mapping faulted and
// treats the segment as lost. A fault anywhere else goes to the previous
// handler, or takes the default action (the process ends).
//
// Not a stand-in for a platform service: the daemon (its exit-clock writer)
// and the driver (its reader) both carry it. Its symbols stay inside the
// binary that links it, so a plug-in loaded into a process that has a guard
// of its own keeps its own slots and handler, chained to the process's.
//
// Registration is lock-free for the handler: a fixed array of slots whose
// state, base and length are atomics. Watching and forgetting run off the
// audio threads; checking `faulted` is one atomic load.
#pragma once

#include <cstddef>

namespace mirel::platform::shm_guard {

// Number of mappings the process can watch at once.
inline constexpr int kSlots = 16;

// Starts watching [base, base + bytes) (base page-aligned, as mmap returns
// it). Installs the handler on first use. Returns the slot, or -1 when the
// handler could not be installed or every slot is taken.
int watch(void* base, std::size_t bytes) noexcept;

// The watched mapping has faulted since watch(): it now holds private zero
// pages and is no longer the shared object.
bool faulted(int slot) noexcept;

// Stops watching; call before unmapping. A slot of -1 is ignored.
void forget(int slot) noexcept;

}  // namespace mirel::platform::shm_guard
