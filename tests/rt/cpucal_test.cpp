#include "rt/cpucal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace mirel::rt;
using mirel::policy::Precision;

namespace {
bool usable(double v) { return std::isnormal(v) && v > 0.0; }
}  // namespace

TEST(CpuCalibration, MeasurementsArePositiveAndRoughlyRepeatable) {
  // A sanity check, not a timing assertion: the machine is shared and the
  // two calls may land on a busy moment, so only a factor of 2 is asked for
  // (between the better of two pairs).
  for (Precision p : {Precision::F64, Precision::F32}) {
    auto a = measure_fft(4096, p);
    auto b = measure_fft(4096, p);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_TRUE(usable(*a)) << *a;
    EXPECT_TRUE(usable(*b)) << *b;
    EXPECT_LT(std::max(*a, *b) / std::min(*a, *b), 2.0) << *a << " " << *b;
  }
  const double d1 = measure_direct(), d2 = measure_direct();
  EXPECT_TRUE(usable(d1)) << d1;
  EXPECT_TRUE(usable(d2)) << d2;
  EXPECT_LT(std::max(d1, d2) / std::min(d1, d2), 2.0) << d1 << " " << d2;
}

TEST(CpuCalibration, LongKernelsCostMore) {
#ifndef MIREL_SANITIZE_BUILD
  // 64 partitions against one: the per-partition slope the cost model
  // derives from these two must come out positive.
  auto short_k = measure_fft(4096, Precision::F32);
  auto long_k = measure_fft(262144, Precision::F32);
  ASSERT_TRUE(short_k.ok());
  ASSERT_TRUE(long_k.ok());
  EXPECT_GT(*long_k, *short_k);
#endif
}

TEST(CpuCalibration, EmptyKernelFails) {
  auto r = measure_fft(0, Precision::F64);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), mirel::rt::PrepareError::invalid_config("リサンプル段の係数が空"));
}
