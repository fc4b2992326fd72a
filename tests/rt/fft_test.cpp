/*
 * Checks RealFft against a direct DFT in double and float, at lengths that include 1, primes and
 * non-powers of two. It also checks that inverse of forward returns the input scaled by n, that
 * the pointer-based calls allocate nothing, and that length zero throws.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "alloc_counter.hpp"
#include "rt/fft.hpp"

using namespace mirel::rt;

namespace {
template <class T>
std::vector<std::complex<double>> naive_dft(const std::vector<T>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (std::size_t k = 0; k <= n / 2; ++k) {
    std::complex<double> s = 0;
    for (std::size_t t = 0; t < n; ++t) {
      // Reducing k * t modulo n keeps the angle within one turn, so cos and sin stay accurate for
      // large products; for n = 1000, k = 500, t = 999, 499500 % 1000 = 500 gives an angle of -pi.
      double a = -2.0 * std::numbers::pi * double((k * t) % n) / double(n);
      s += double(x[t]) * std::complex<double>(std::cos(a), std::sin(a));
    }
    out[k] = s;
  }
  return out;
}

template <class T>
void check_size(std::size_t n, double tol) {
  std::mt19937 rng(static_cast<unsigned>(n));
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<T> x(n);
  for (auto& v : x) v = static_cast<T>(u(rng));
  RealFft<T> fft(n);
  ASSERT_EQ(fft.bins(), n / 2 + 1);
  auto spec = fft.forward(std::span<const T>(x));
  auto ref = naive_dft(x);
  for (std::size_t k = 0; k < ref.size(); ++k) {
    // The tolerance grows with sqrt(n), as rounding error does over a sum of n terms; for n = 1024
    // in double it is 1e-12 x 32 = 3.2e-11.
    EXPECT_NEAR(spec[k].real(), ref[k].real(), tol * std::sqrt(double(n))) << "n=" << n << " k=" << k;
    EXPECT_NEAR(spec[k].imag(), ref[k].imag(), tol * std::sqrt(double(n))) << "n=" << n << " k=" << k;
  }
  // Unnormalised: inverse(forward(x)) == n * x.
  auto back = fft.inverse(std::span<const std::complex<T>>(spec));
  for (std::size_t t = 0; t < n; ++t) EXPECT_NEAR(double(back[t]) / double(n), double(x[t]), tol) << "n=" << n;
}
}  // namespace

TEST(RealFft, MatchesDirectDftBothPrecisions) {
  for (std::size_t n : {1u, 2u, 7u, 15u, 64u, 243u, 1000u, 1024u}) {
    check_size<double>(n, 1e-12);
    check_size<float>(n, 2e-5);
  }
}

TEST(RealFft, RawExecutionAllocatesNothingAndHandlesAreCheap) {
  const std::size_t n = 4096;
  RealFft<double> fft(n);
  RealFft<double> again(n);  // same cached plans
  AlignedBuffer<double> in(n), out(n);
  AlignedBuffer<std::complex<double>> spec(fft.bins());
  for (std::size_t i = 0; i < n; ++i) in[i] = std::sin(0.01 * double(i));
  {
    // Only the two raw pointer calls run inside the counting scope, so buffer setup does not count
    // against them.
    mirel::test::AllocScope scope;
    fft.forward(in.data(), spec.data());
    again.inverse(spec.data(), out.data());
    EXPECT_EQ(scope.count(), 0u);
  }
  for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(out[i] / double(n), in[i], 1e-12);
}

TEST(RealFft, RefusesZeroLength) { EXPECT_THROW(RealFft<float>(0), std::invalid_argument); }
