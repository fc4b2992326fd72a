// Single-producer single-consumer rings between the supervisor, the engine
// and the two audio callbacks. Both ends share the ring; the producer end
// lives on one thread and the consumer end on one other. Pushing and popping
// never allocate, lock or block.
//
// OwnedTx / OwnedRx carry heap objects by owning pointer: a push that finds
// the ring full leaves the object with the caller. Objects still in a ring
// when its last end goes are freed with it.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/lockfree/spsc_queue.hpp>

namespace mirel::io {

template <class T>
class OwnedRing {
 public:
  explicit OwnedRing(std::size_t capacity) : q_(capacity), capacity_(capacity) {}
  ~OwnedRing() {
    T* p = nullptr;
    while (q_.pop(p)) delete p;
  }
  OwnedRing(const OwnedRing&) = delete;
  OwnedRing& operator=(const OwnedRing&) = delete;

  // Consumes `p` on success; a full ring leaves it with the caller.
  bool push(std::unique_ptr<T>& p) noexcept {
    if (!p) return false;
    if (!q_.push(p.get())) return false;
    (void)p.release();
    return true;
  }
  std::unique_ptr<T> pop() noexcept {
    T* p = nullptr;
    if (q_.pop(p)) return std::unique_ptr<T>(p);
    return nullptr;
  }
  std::size_t write_available() const noexcept { return q_.write_available(); }
  std::size_t read_available() const noexcept { return q_.read_available(); }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  boost::lockfree::spsc_queue<T*> q_;
  std::size_t capacity_;
};

template <class T>
class OwnedTx {
 public:
  OwnedTx() = default;
  explicit OwnedTx(std::shared_ptr<OwnedRing<T>> r) noexcept : ring_(std::move(r)) {}
  bool push(std::unique_ptr<T>& p) noexcept { return ring_ && ring_->push(p); }
  bool has_room() const noexcept { return ring_ && ring_->write_available() > 0; }
  explicit operator bool() const noexcept { return ring_ != nullptr; }

 private:
  std::shared_ptr<OwnedRing<T>> ring_;
};

template <class T>
class OwnedRx {
 public:
  OwnedRx() = default;
  explicit OwnedRx(std::shared_ptr<OwnedRing<T>> r) noexcept : ring_(std::move(r)) {}
  std::unique_ptr<T> pop() noexcept { return ring_ ? ring_->pop() : nullptr; }
  std::size_t waiting() const noexcept { return ring_ ? ring_->read_available() : 0; }
  explicit operator bool() const noexcept { return ring_ != nullptr; }

 private:
  std::shared_ptr<OwnedRing<T>> ring_;
};

template <class T>
std::pair<OwnedTx<T>, OwnedRx<T>> owned_ring(std::size_t capacity) {
  auto r = std::make_shared<OwnedRing<T>>(capacity);
  return {OwnedTx<T>(r), OwnedRx<T>(r)};
}

// A ring of small values copied in and out (spectrum frames).
template <class T>
class ValueRing {
 public:
  explicit ValueRing(std::size_t capacity) : q_(capacity) {}
  bool push(const T& v) noexcept { return q_.push(v); }
  bool pop(T& out) noexcept { return q_.pop(out); }
  std::size_t read_available() const noexcept { return q_.read_available(); }

 private:
  boost::lockfree::spsc_queue<T> q_;
};

template <class T>
class ValueTx {
 public:
  ValueTx() = default;
  explicit ValueTx(std::shared_ptr<ValueRing<T>> r) noexcept : ring_(std::move(r)) {}
  bool push(const T& v) noexcept { return ring_ && ring_->push(v); }

 private:
  std::shared_ptr<ValueRing<T>> ring_;
};

template <class T>
class ValueRx {
 public:
  ValueRx() = default;
  explicit ValueRx(std::shared_ptr<ValueRing<T>> r) noexcept : ring_(std::move(r)) {}
  bool pop(T& out) noexcept { return ring_ && ring_->pop(out); }
  std::size_t waiting() const noexcept { return ring_ ? ring_->read_available() : 0; }

 private:
  std::shared_ptr<ValueRing<T>> ring_;
};

template <class T>
std::pair<ValueTx<T>, ValueRx<T>> value_ring(std::size_t capacity) {
  auto r = std::make_shared<ValueRing<T>>(capacity);
  return {ValueTx<T>(r), ValueRx<T>(r)};
}

}  // namespace mirel::io
