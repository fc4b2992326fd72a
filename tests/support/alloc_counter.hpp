// Allocation detector for real-time tests: while an AllocScope is alive on a
// thread, every global operator new and every operator delete of a non-null
// pointer on that thread is counted. Bytes are counted too (the usable size
// of each block), so a scope also tells how many bytes it held at most.
#pragma once

#include <cstddef>

namespace mirel::test {

class AllocScope {
 public:
  AllocScope();
  ~AllocScope();
  AllocScope(const AllocScope&) = delete;
  AllocScope& operator=(const AllocScope&) = delete;
  // Allocations on this thread since the scope began.
  std::size_t count() const;
  // Frees on this thread since the scope began.
  std::size_t frees() const;
  // The most bytes allocated on this thread and not yet freed at any moment
  // since the scope began, over what was held when it began. A block freed
  // in the scope that was allocated before it lowers what is held, so a
  // scope that frees older blocks can report less than it allocated.
  std::size_t peak_bytes() const;

 private:
  std::size_t start_;
  std::size_t free_start_;
  long long held_start_;
  long long peak_start_;
  bool was_active_;
};

// Allocations counted on this thread so far (only while a scope is active).
std::size_t thread_alloc_count();

}  // namespace mirel::test
