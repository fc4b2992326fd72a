// Allocation detector for real-time tests: while an AllocScope is alive on a
// thread, every global operator new and every operator delete of a non-null
// pointer on that thread is counted.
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

 private:
  std::size_t start_;
  std::size_t free_start_;
  bool was_active_;
};

// Allocations counted on this thread so far (only while a scope is active).
std::size_t thread_alloc_count();

}  // namespace mirel::test
