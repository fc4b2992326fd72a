// Guarded<T>: a value behind a mutex that remembers whether a thread failed
// while holding it. A lock guard destroyed during stack unwinding (an
// exception escaped the critical section) poisons the lock; later holders
// still get the value, and each caller decides how a poisoned state answers.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace mirel::policy {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    explicit Lock(Guarded& g) : g_(&g), lk_(g.m_), uncaught_(std::uncaught_exceptions()) {}
    ~Lock() {
      if (std::uncaught_exceptions() > uncaught_) g_->poisoned_.store(true, std::memory_order_release);
    }
    Lock(Lock&&) = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // True when an earlier holder failed while holding the lock.
    bool poisoned() const { return g_->poisoned_.load(std::memory_order_acquire); }
    T& operator*() { return g_->value_; }
    T* operator->() { return &g_->value_; }
    T& get() { return g_->value_; }

   private:
    Guarded* g_;
    std::unique_lock<std::mutex> lk_;
    int uncaught_;
  };

  Guarded() = default;
  template <class... A>
  explicit Guarded(std::in_place_t, A&&... a) : value_(std::forward<A>(a)...) {}
  explicit Guarded(T v) : value_(std::move(v)) {}

  Lock lock() { return Lock(*this); }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // For tests and recovery code: mark or clear the poison explicitly.
  void set_poisoned(bool p) { poisoned_.store(p, std::memory_order_release); }

 private:
  std::mutex m_;
  T value_{};
  std::atomic<bool> poisoned_{false};
};

}  // namespace mirel::policy

namespace mirel {
using policy::Guarded;
}  // namespace mirel
