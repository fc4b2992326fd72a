// The FFT adapter every module uses: real-input forward and inverse
// transforms of any length, in double and single precision, unnormalised
// (an inverse after a forward scales by n; the caller divides).
//
// Plans are made off the audio thread and kept in a process-wide cache that
// lives until exit, so a RealFft is a small copyable handle: dropping one
// frees nothing and may happen on any thread, and executing it takes no lock.
// Planning is serialised behind one mutex, since the library's planner is not
// thread-safe.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace mirel::rt {

// Memory aligned for the transform library's SIMD paths. Buffers handed to
// RealFft's in-place execution must come from here (same alignment as the
// planning arrays).
void* fft_alloc(std::size_t bytes);
void fft_free(void* p) noexcept;

template <class T>
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  explicit AlignedBuffer(std::size_t n) { resize(n); }
  ~AlignedBuffer() { fft_free(p_); }
  AlignedBuffer(AlignedBuffer&& o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr; o.n_ = 0; }
  AlignedBuffer& operator=(AlignedBuffer&& o) noexcept {
    if (this != &o) { fft_free(p_); p_ = o.p_; n_ = o.n_; o.p_ = nullptr; o.n_ = 0; }
    return *this;
  }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;

  // Discards the contents; the new buffer is zero-filled.
  void resize(std::size_t n) {
    fft_free(p_);
    p_ = nullptr;
    n_ = 0;
    if (n == 0) return;
    p_ = static_cast<T*>(fft_alloc(n * sizeof(T)));
    n_ = n;
    for (std::size_t i = 0; i < n; ++i) new (p_ + i) T();
  }
  void zero() noexcept { for (std::size_t i = 0; i < n_; ++i) p_[i] = T(); }

  T* data() noexcept { return p_; }
  const T* data() const noexcept { return p_; }
  std::size_t size() const noexcept { return n_; }
  T& operator[](std::size_t i) noexcept { return p_[i]; }
  const T& operator[](std::size_t i) const noexcept { return p_[i]; }
  T* begin() noexcept { return p_; }
  T* end() noexcept { return p_ + n_; }
  const T* begin() const noexcept { return p_; }
  const T* end() const noexcept { return p_ + n_; }
  std::span<T> span() noexcept { return {p_, n_}; }
  std::span<const T> span() const noexcept { return {p_, n_}; }

 private:
  T* p_ = nullptr;
  std::size_t n_ = 0;
};

// T is double or float.
template <class T>
class RealFft {
 public:
  using Complex = std::complex<T>;

  RealFft() = default;
  // Plans (or finds cached plans) for length n >= 1. Off the audio thread.
  explicit RealFft(std::size_t n);

  std::size_t size() const noexcept { return n_; }
  // Number of complex bins of a real transform of this length: n/2 + 1.
  std::size_t bins() const noexcept { return n_ / 2 + 1; }
  bool valid() const noexcept { return n_ != 0; }

  // Real-time execution on AlignedBuffer memory (any AlignedBuffer, not an
  // offset into one). forward reads n reals and writes n/2+1 bins and leaves
  // its input intact; inverse reads n/2+1 bins, writes n reals and
  // OVERWRITES its input (copy first when the spectrum is needed again).
  void forward(const T* in, Complex* out) const noexcept;
  void inverse(Complex* in, T* out) const noexcept;

  // Convenience forms for design code: allocate, copy and keep inputs intact.
  std::vector<Complex> forward(std::span<const T> in) const;
  std::vector<T> inverse(std::span<const Complex> in) const;

 private:
  std::size_t n_ = 0;
  void* fwd_ = nullptr;  // cached plans, owned by the cache
  void* inv_ = nullptr;
};

extern template class RealFft<double>;
extern template class RealFft<float>;

// Complex transforms of length n, out of place, unnormalised. A pair of
// real signals run as the real and imaginary parts of one complex signal
// costs markedly less than two real transforms of the same length, since
// the library's vectorised kernels cover complex data. Same plan cache and
// threading rules as RealFft; buffers must be AlignedBuffer memory (or
// slices of it at multiples of 64 bytes) and must not overlap.
template <class T>
class ComplexFft {
 public:
  using Complex = std::complex<T>;

  ComplexFft() = default;
  explicit ComplexFft(std::size_t n);

  std::size_t size() const noexcept { return n_; }
  bool valid() const noexcept { return n_ != 0; }

  // Real-time execution: n bins in, n bins out; the input is left intact.
  void forward(const Complex* in, Complex* out) const noexcept;
  void inverse(const Complex* in, Complex* out) const noexcept;

 private:
  std::size_t n_ = 0;
  void* fwd_ = nullptr;
  void* inv_ = nullptr;
};

extern template class ComplexFft<double>;
extern template class ComplexFft<float>;

}  // namespace mirel::rt
