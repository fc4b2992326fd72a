/*
 * Tests a spatial tap: spatial_tap(n) returns a producer p and a consumer q that share one buffer
 * of interleaved stereo floats. push and push_f64 store only whole two-sample frames and return
 * how many samples they took. drain_into appends everything buffered to a vector and returns the
 * count.
 */
#include "rt/spatial.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"

using namespace mirel::rt;

TEST(SpatialTap, CapacityIsWholeFramesBelowTheLimit) {
  // Capacity is the request rounded down to even, then capped: 65537 gives 65536, 5 gives 4, 1
  // gives 0, and both 524288 and 1<<24 give 524286.
  const struct { std::size_t asked, held; } cases[] = {
      {65537, 65536}, {65536, 65536}, {262144, 262144}, {5, 4}, {1, 0}, {0, 0},
      {524287, 524286}, {524288, 524286}, {1u << 24, 524286}};
  for (const auto& c : cases) {
    auto [p, q] = spatial_tap(c.asked);
    EXPECT_EQ(p.capacity(), c.held) << c.asked;
    EXPECT_EQ(q.capacity(), c.held) << c.asked;
  }
}

TEST(SpatialTap, PushKeepsWholeFramesAndDropsTheRest) {
  auto [p, q] = spatial_tap(9);  // holds 8
  const std::vector<float> three{1, 2, 3};
  const std::vector<float> seven{10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(p.push(three), 2u) << "one frame; the odd sample is dropped";
  EXPECT_EQ(p.push(seven), 6u) << "6 free: three frames, the seventh sample dropped";
  EXPECT_EQ(p.push(three), 0u) << "full: not even one frame fits";

  std::vector<float> out{-1};
  EXPECT_EQ(q.drain_into(out), 8u);
  EXPECT_EQ(out, (std::vector<float>{-1, 1, 2, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(q.drain_into(out), 0u) << "empty tap";
  EXPECT_EQ(out.size(), 9u);

  // Space freed by the consumer is used again, still in whole frames.
  EXPECT_EQ(p.push(std::span<const float>(seven).first(5)), 4u);
  EXPECT_EQ(q.drain_into(out), 4u);
  EXPECT_EQ(out.back(), 13.0f);

  const std::vector<double> wide{0.25, -0.5, 1e-3, 7.0};
  auto [p3, q3] = spatial_tap(6);
  EXPECT_EQ(p3.push_f64(std::span<const double>(wide).first(3)), 2u);
  std::vector<float> got;
  EXPECT_EQ(q3.drain_into(got), 2u);
  EXPECT_EQ(got, (std::vector<float>{0.25f, -0.5f}));
}

TEST(SpatialTap, CrossesThreadsInOrderWithoutAllocating) {
  auto [p, q] = spatial_tap(1024);
  constexpr std::size_t kFrames = 200000;
  std::size_t allocs = 0;
  // The allocation counter is scoped to the producer thread alone, so only its pushes are checked;
  // the main thread meanwhile spins on drain_into until all 400000 samples have arrived.
  std::thread producer([&p = p, &allocs] {
    mirel::test::AllocScope scope;
    std::size_t sent = 0;
    float buf[64];
    while (sent < kFrames) {
      const std::size_t frames = std::min<std::size_t>(32, kFrames - sent);
      for (std::size_t i = 0; i < frames; ++i) buf[2 * i] = buf[2 * i + 1] = static_cast<float>(sent + i);
      // push returns samples, kept in whole frames, so halving gives frames; after a short accept
      // the next pass refills buf from the new sent and resends the rest.
      sent += p.push(std::span<const float>(buf, frames * 2)) / 2;
    }
    allocs = scope.count();
  });
  std::vector<float> got;
  while (got.size() < kFrames * 2) q.drain_into(got);
  producer.join();
  EXPECT_EQ(allocs, 0u);
  for (std::size_t i = 0; i < kFrames; ++i) {
    ASSERT_EQ(got[2 * i], static_cast<float>(i));
    ASSERT_EQ(got[2 * i + 1], static_cast<float>(i));
  }
}
