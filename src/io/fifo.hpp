// The entry FIFO: interleaved 32-bit samples from the entry callback to the
// exit callback of the same upstream. One writer thread, one reader thread;
// the write index is published with release and read with acquire ordering,
// and the same for the read index the other way. Nothing here allocates
// after construction.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mirel::io {

class SampleFifo {
 public:
  explicit SampleFifo(std::size_t capacity) : buf_(std::max<std::size_t>(capacity, 1), 0.0f), cap_(capacity) {}

  std::size_t capacity() const noexcept { return cap_; }

  // Producer: samples that fit now.
  std::size_t free_space() const noexcept {
    const std::uint64_t w = w_.load(std::memory_order_relaxed);
    const std::uint64_t r = r_.load(std::memory_order_acquire);
    return cap_ - static_cast<std::size_t>(w - r);
  }
  // Producer: writes as much of `in` as fits (two slices at most).
  std::size_t write(std::span<const float> in) noexcept {
    if (cap_ == 0) return 0;
    const std::uint64_t w = w_.load(std::memory_order_relaxed);
    const std::size_t n = std::min(in.size(), free_space());
    const std::size_t at = static_cast<std::size_t>(w % cap_);
    const std::size_t first = std::min(n, cap_ - at);
    std::copy_n(in.data(), first, buf_.data() + at);
    std::copy_n(in.data() + first, n - first, buf_.data());
    w_.store(w + n, std::memory_order_release);
    return n;
  }

  // Consumer: samples waiting.
  std::size_t available() const noexcept {
    const std::uint64_t w = w_.load(std::memory_order_acquire);
    const std::uint64_t r = r_.load(std::memory_order_relaxed);
    return static_cast<std::size_t>(w - r);
  }
  // Consumer: reads up to n samples into `out` as 64-bit floats; answers the
  // count read.
  std::size_t read(double* out, std::size_t n) noexcept {
    if (cap_ == 0) return 0;
    const std::uint64_t r = r_.load(std::memory_order_relaxed);
    n = std::min(n, available());
    const std::size_t at = static_cast<std::size_t>(r % cap_);
    const std::size_t first = std::min(n, cap_ - at);
    const float* src = buf_.data() + at;
    for (std::size_t i = 0; i < first; ++i) out[i] = static_cast<double>(src[i]);
    for (std::size_t i = first; i < n; ++i) out[i] = static_cast<double>(buf_[i - first]);
    r_.store(r + n, std::memory_order_release);
    return n;
  }

 private:
  std::vector<float> buf_;
  std::size_t cap_;
  alignas(64) std::atomic<std::uint64_t> w_{0};
  alignas(64) std::atomic<std::uint64_t> r_{0};
};

}  // namespace mirel::io
