/*
 * Replaces the global operator new and delete so that, per thread, allocations and frees made
 * while an AllocScope is active raise thread-local counters and a running byte total with its
 * peak. Every shown new goes through counted_alloc and every shown delete through counted_free. A
 * scope snapshots the counters when built and reports differences from them; its destructor
 * restores the previous active flag, so scopes nest.
 */
#include "alloc_counter.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {
thread_local bool g_active = false;
thread_local std::size_t g_count = 0;
thread_local std::size_t g_frees = 0;
// Bytes held by blocks counted on this thread, and the most ever held.
thread_local long long g_held = 0;
thread_local long long g_peak = 0;

void counted_free(void* p) noexcept {
  if (p != nullptr && g_active) {
    ++g_frees;
    // Subtracts the same usable size counted_alloc added, so a block allocated and freed inside a
    // scope returns g_held to its earlier value.
    g_held -= static_cast<long long>(malloc_usable_size(p));
  }
  std::free(p);
}

void* counted_alloc(std::size_t n, std::size_t align) {
  // A zero-byte request becomes one byte, so malloc is asked for a real block instead of possibly
  // returning null and triggering bad_alloc below.
  if (n == 0) n = 1;
  void* p = nullptr;
  // The plain operators pass align 0, which also takes this branch.
  if (align <= alignof(std::max_align_t)) {
    p = std::malloc(n);
  } else {
    // aligned_alloc needs a size that is a multiple of the alignment, e.g. n 100 and align 64
    // gives 128.
    std::size_t rounded = (n + align - 1) / align * align;
    p = std::aligned_alloc(align, rounded);
  }
  if (p == nullptr) throw std::bad_alloc();
  if (g_active) {
    ++g_count;
    g_held += static_cast<long long>(malloc_usable_size(p));
    g_peak = std::max(g_peak, g_held);
  }
  return p;
}
}  // namespace

namespace mirel::test {
AllocScope::AllocScope()
    : start_(g_count), free_start_(g_frees), held_start_(g_held), peak_start_(g_peak), was_active_(g_active) {
  g_active = true;
  // Peak restarts at what is held now: with 1000 bytes held at start and a rise to 1500,
  // peak_bytes reports 500.
  g_peak = g_held;
}
AllocScope::~AllocScope() {
  g_active = was_active_;
  // Keeps an enclosing scope's earlier high-water mark, which this scope's constructor overwrote.
  g_peak = std::max(g_peak, peak_start_);
}
std::size_t AllocScope::count() const { return g_count - start_; }
std::size_t AllocScope::frees() const { return g_frees - free_start_; }
std::size_t AllocScope::peak_bytes() const {
  return g_peak > held_start_ ? static_cast<std::size_t>(g_peak - held_start_) : 0;
}
std::size_t thread_alloc_count() { return g_count; }
}  // namespace mirel::test

void* operator new(std::size_t n) { return counted_alloc(n, 0); }
void* operator new[](std::size_t n) { return counted_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  // The nothrow forms turn bad_alloc into a null return.
  try { return counted_alloc(n, 0); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try { return counted_alloc(n, 0); } catch (...) { return nullptr; }
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
