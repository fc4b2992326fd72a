/*
 * Builds FFTW plans for real-to-complex, complex-to-real and complex-to-complex transforms in
 * double and float, and runs them on caller buffers through FFTW's new-array execute calls. Each
 * constructor checks the length, then locks one process-wide mutex and looks up or creates the
 * plan pair for that length in a map kept per element type and per kind; the handle copies only
 * the two plan pointers. Planning uses scratch arrays that are freed at once, so execution relies
 * on caller buffers having the alignment those arrays had. The span forms of RealFft copy into
 * fresh aligned buffers so the caller's data is never touched.
 */
#include "rt/fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

namespace mirel::rt {

// Through the global allocator (not the transform library's own), so that
// what a node's buffers cost is seen wherever allocations are counted; 64
// bytes is at least the alignment the library's SIMD paths plan for.
constexpr std::align_val_t kFftAlign{64};

// A zero-byte request is rounded up to one byte, so every successful call returns a real pointer
// that fft_free can release with the same alignment.
void* fft_alloc(std::size_t bytes) { return ::operator new(bytes == 0 ? 1 : bytes, kFftAlign); }

void fft_free(void* p) noexcept {
  // The release must carry the same alignment tag as fft_alloc; the null check lets empty or
  // moved-from AlignedBuffers call this without care.
  if (p != nullptr) ::operator delete(p, kFftAlign);
}

namespace {

// Plans live for the whole process: they are few (one pair per length and
// precision) and keeping them means no object ever destroys a plan, so
// nothing holding a RealFft needs care about the thread it is dropped on.
struct PlanPair {
  // Type-erased plan handles, fftw_plan or fftwf_plan depending on which cache holds them, cast
  // back only at execution.
  void* fwd = nullptr;
  void* inv = nullptr;
};

std::mutex& planner_mutex() {
  // A function-local static exists before the first constructor locks it, whatever the static
  // initialisation order.
  static std::mutex m;
  return m;
}

// One cache per element type and transform kind (real or complex).
template <class T, bool Complex>
std::map<std::size_t, PlanPair>& plan_cache() {
  // Each instantiation has its own map. It is allocated and never deleted, so it is not torn down
  // during static destruction and handles still in use at exit keep valid plan pointers.
  static auto* cache = new std::map<std::size_t, PlanPair>();  // never destroyed
  return *cache;
}

template <class T>
PlanPair make_plans(std::size_t n);

template <>
PlanPair make_plans<double>(std::size_t n) {
  // The caller already rejected lengths above 2^30, so this narrowing to int cannot overflow.
  const int ni = static_cast<int>(n);
  double* r = fftw_alloc_real(n);
  // A real transform of n points yields n/2 + 1 complex bins, e.g. n = 8 gives 5.
  fftw_complex* c = fftw_alloc_complex(n / 2 + 1);
  if (r == nullptr || c == nullptr) {
    fftw_free(r);
    fftw_free(c);
    throw std::bad_alloc();
  }
  PlanPair p;
  // FFTW_ESTIMATE plans without trial runs, so the scratch arrays' contents are never read and
  // planning stays quick.
  p.fwd = fftw_plan_dft_r2c_1d(ni, r, c, FFTW_ESTIMATE);
  // A c2r plan may overwrite its input, which is why RealFft::inverse clobbers the spectrum it is
  // given.
  p.inv = fftw_plan_dft_c2r_1d(ni, c, r, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
  // Freeing the scratch arrays leaves the plans usable, because every execution passes its own
  // arrays through the new-array interface.
  fftw_free(r);
  fftw_free(c);
  if (p.fwd == nullptr || p.inv == nullptr) throw std::runtime_error("FFT planning failed");
  return p;
}

template <>
PlanPair make_plans<float>(std::size_t n) {
  const int ni = static_cast<int>(n);
  // Same steps as the double version, using FFTW's single-precision fftwf_ API.
  float* r = fftwf_alloc_real(n);
  fftwf_complex* c = fftwf_alloc_complex(n / 2 + 1);
  if (r == nullptr || c == nullptr) {
    fftwf_free(r);
    fftwf_free(c);
    throw std::bad_alloc();
  }
  PlanPair p;
  p.fwd = fftwf_plan_dft_r2c_1d(ni, r, c, FFTW_ESTIMATE);
  p.inv = fftwf_plan_dft_c2r_1d(ni, c, r, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
  fftwf_free(r);
  fftwf_free(c);
  if (p.fwd == nullptr || p.inv == nullptr) throw std::runtime_error("FFT planning failed");
  return p;
}

template <class T>
PlanPair make_complex_plans(std::size_t n);

// Out-of-place plans never touch their input, so one plan pair serves both
// directions' "input intact" promise.
template <>
PlanPair make_complex_plans<double>(std::size_t n) {
  const int ni = static_cast<int>(n);
  // Two distinct arrays make these plans out of place, which is why ComplexFft's buffers must not
  // overlap.
  fftw_complex* a = fftw_alloc_complex(n);
  fftw_complex* b = fftw_alloc_complex(n);
  if (a == nullptr || b == nullptr) {
    fftw_free(a);
    fftw_free(b);
    throw std::bad_alloc();
  }
  PlanPair p;
  p.fwd = fftw_plan_dft_1d(ni, a, b, FFTW_FORWARD, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
  // Both directions are unnormalised: a forward transform followed by a backward one returns the
  // signal scaled by n.
  p.inv = fftw_plan_dft_1d(ni, a, b, FFTW_BACKWARD, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
  fftw_free(a);
  fftw_free(b);
  if (p.fwd == nullptr || p.inv == nullptr) throw std::runtime_error("FFT planning failed");
  return p;
}

template <>
PlanPair make_complex_plans<float>(std::size_t n) {
  const int ni = static_cast<int>(n);
  // Single-precision counterpart of the double version, step for step.
  fftwf_complex* a = fftwf_alloc_complex(n);
  fftwf_complex* b = fftwf_alloc_complex(n);
  if (a == nullptr || b == nullptr) {
    fftwf_free(a);
    fftwf_free(b);
    throw std::bad_alloc();
  }
  PlanPair p;
  p.fwd = fftwf_plan_dft_1d(ni, a, b, FFTW_FORWARD, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
  p.inv = fftwf_plan_dft_1d(ni, a, b, FFTW_BACKWARD, FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
  fftwf_free(a);
  fftwf_free(b);
  if (p.fwd == nullptr || p.inv == nullptr) throw std::runtime_error("FFT planning failed");
  return p;
}

}  // namespace

template <class T>
RealFft<T>::RealFft(std::size_t n) : n_(n) {
  // Zero-length and over-2^30 requests throw before any lock is taken, so a bad length never
  // touches the planner.
  if (n == 0 || n > static_cast<std::size_t>(1) << 30) throw std::invalid_argument("FFT length out of range");
  std::lock_guard<std::mutex> lk(planner_mutex());
  auto& cache = plan_cache<T, false>();
  auto it = cache.find(n);
  // make_plans runs before emplace inserts anything, so a throw leaves no entry for n and a later
  // constructor plans again.
  if (it == cache.end()) it = cache.emplace(n, make_plans<T>(n)).first;
  fwd_ = it->second.fwd;
  inv_ = it->second.inv;
}

namespace {
void exec_fwd(void* plan, const double* in, std::complex<double>* out) noexcept {
  // FFTW's execute signature takes non-const input, hence the const_cast; std::complex<T> has the
  // layout of T[2], so the cast to fftw_complex is layout-compatible.
  fftw_execute_dft_r2c(static_cast<fftw_plan>(plan), const_cast<double*>(in),
                       reinterpret_cast<fftw_complex*>(out));
}
void exec_fwd(void* plan, const float* in, std::complex<float>* out) noexcept {
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan), const_cast<float*>(in),
                        reinterpret_cast<fftwf_complex*>(out));
}
void exec_inv(void* plan, std::complex<double>* in, double* out) noexcept {
  fftw_execute_dft_c2r(static_cast<fftw_plan>(plan), reinterpret_cast<fftw_complex*>(in), out);
}
void exec_inv(void* plan, std::complex<float>* in, float* out) noexcept {
  fftwf_execute_dft_c2r(static_cast<fftwf_plan>(plan), reinterpret_cast<fftwf_complex*>(in), out);
}
}  // namespace

template <class T>
void RealFft<T>::forward(const T* in, Complex* out) const noexcept {
  // No lock is taken here, because FFTW's execute calls may run concurrently on distinct arrays.
  exec_fwd(fwd_, in, out);
}
template <class T>
void RealFft<T>::inverse(Complex* in, T* out) const noexcept {
  exec_inv(inv_, in, out);
}

template <class T>
std::vector<typename RealFft<T>::Complex> RealFft<T>::forward(std::span<const T> in) const {
  // Fresh buffers start zeroed, so a short input is zero-padded and a long one truncated, e.g. 3
  // samples with n = 8 leaves 5 zeros.
  AlignedBuffer<T> a(n_);
  AlignedBuffer<Complex> b(bins());
  std::copy_n(in.begin(), std::min(in.size(), n_), a.data());
  forward(a.data(), b.data());
  return std::vector<Complex>(b.begin(), b.end());
}

template <class T>
std::vector<T> RealFft<T>::inverse(std::span<const Complex> in) const {
  // The copy shields the caller's span from the destructive c2r plan; any missing bins stay zero.
  AlignedBuffer<Complex> a(bins());
  AlignedBuffer<T> b(n_);
  std::copy_n(in.begin(), std::min(in.size(), bins()), a.data());
  inverse(a.data(), b.data());
  return std::vector<T>(b.begin(), b.end());
}

// Explicit instantiations matching the header's extern template declarations.
template class RealFft<double>;
template class RealFft<float>;

template <class T>
ComplexFft<T>::ComplexFft(std::size_t n) : n_(n) {
  if (n == 0 || n > static_cast<std::size_t>(1) << 30) throw std::invalid_argument("FFT length out of range");
  std::lock_guard<std::mutex> lk(planner_mutex());
  auto& cache = plan_cache<T, true>();
  auto it = cache.find(n);
  // Complex plans live in their own map, so a real and a complex transform of the same length
  // never share an entry.
  if (it == cache.end()) it = cache.emplace(n, make_complex_plans<T>(n)).first;
  fwd_ = it->second.fwd;
  inv_ = it->second.inv;
}

namespace {
void exec_c2c(void* plan, const std::complex<double>* in, std::complex<double>* out) noexcept {
  // The const_cast is harmless because these plans were made with FFTW_PRESERVE_INPUT.
  fftw_execute_dft(static_cast<fftw_plan>(plan), reinterpret_cast<fftw_complex*>(const_cast<std::complex<double>*>(in)),
                   reinterpret_cast<fftw_complex*>(out));
}
void exec_c2c(void* plan, const std::complex<float>* in, std::complex<float>* out) noexcept {
  fftwf_execute_dft(static_cast<fftwf_plan>(plan), reinterpret_cast<fftwf_complex*>(const_cast<std::complex<float>*>(in)),
                    reinterpret_cast<fftwf_complex*>(out));
}
}  // namespace

template <class T>
void ComplexFft<T>::forward(const Complex* in, Complex* out) const noexcept {
  exec_c2c(fwd_, in, out);
}
template <class T>
void ComplexFft<T>::inverse(const Complex* in, Complex* out) const noexcept {
  // Same call as forward; only the cached plan's sign differs.
  exec_c2c(inv_, in, out);
}

template class ComplexFft<double>;
template class ComplexFft<float>;

}  // namespace mirel::rt
