// The frame watch under a connection: headers of every length form, split
// anywhere in the byte stream, with fragmented messages and control frames
// between their fragments.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/server/frame_limit.hpp"

namespace mirel::daemon::server {
namespace {

// One client frame: header (masked with a zero key) and payload.
std::string frame(unsigned opcode, bool fin, std::uint64_t len) {
  std::string f(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (len < 126) {
    f += static_cast<char>(0x80 | len);
  } else if (len <= 0xFFFF) {
    f += static_cast<char>(0x80 | 126);
    for (int i = 1; i >= 0; --i) f += static_cast<char>((len >> (8 * i)) & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((len >> (8 * i)) & 0xFF);
  }
  f += std::string(4, '\0');
  return f + std::string(len, 'x');
}

// Whether the watch accepts the stream, fed in pieces of `step` bytes.
bool accepts(std::uint64_t frame_limit, std::uint64_t message_limit, const std::string& stream, std::size_t step) {
  FrameWatch w(frame_limit, message_limit);
  for (std::size_t at = 0; at < stream.size(); at += step) {
    const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + at);
    const std::size_t n = std::min(step, stream.size() - at);
    if (w.take(p, n) != n) return false;
  }
  return true;
}

TEST(FrameWatch, RefusesTheFirstHeaderAboveALimit) {
  struct Case {
    std::string name;
    std::uint64_t frame_limit, message_limit;
    std::string stream;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"short frames", 125, 1000, frame(1, true, 125) + frame(1, true, 0), true},
      {"frame one above", 125, 1000, frame(1, true, 126), false},
      {"16-bit length at the limit", 70000, 70000, frame(1, true, 65535), true},
      {"64-bit length at the limit", 70000, 70000, frame(2, true, 70000), true},
      {"64-bit length above", 70000, 70000, frame(2, true, 70001), false},
      {"fragments add up to the limit", 300, 600,
       frame(1, false, 300) + frame(9, true, 100) + frame(0, false, 200) + frame(0, true, 100), true},
      {"fragments add up beyond it", 300, 600,
       frame(1, false, 300) + frame(10, true, 125) + frame(0, false, 200) + frame(0, true, 101), false},
      {"a final fragment ends the message", 300, 600,
       frame(1, false, 300) + frame(0, true, 300) + frame(1, true, 300) + frame(1, true, 300), true},
      {"control frames do not count", 200, 100, frame(1, true, 100) + frame(8, true, 125) + frame(9, true, 125),
       true},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      EXPECT_EQ(accepts(c.frame_limit, c.message_limit, c.stream, step), c.accepted) << c.name << ", step " << step;
    }
  }
  // The header alone is enough: no payload byte has to come.
  const std::string head = frame(1, true, std::uint64_t{17} << 20).substr(0, 14);
  FrameWatch w(kFrameMax, std::uint64_t{64} << 20);
  EXPECT_EQ(w.take(reinterpret_cast<const unsigned char*>(head.data()), head.size()), 0u);
  EXPECT_TRUE(w.failed());
  EXPECT_TRUE(is_too_big(w.error()));
  EXPECT_EQ(w.error().message(), "フレームが上限（16 MiB）を超えている");
  EXPECT_EQ(too_big(std::uint64_t{1} << 20, false).message(), "メッセージが上限（1 MiB）を超えている");
}

// The frames before a refused header are passed on whole, wherever the reads
// cut the bytes; nothing after it is taken.
TEST(FrameWatch, PassesTheBytesBeforeARefusedHeader) {
  const std::string before = frame(1, true, 20) + frame(9, true, 3) + frame(1, false, 10) + frame(0, true, 5);
  const std::string stream = before + frame(1, true, 126).substr(0, 8) + std::string(40, 'x');
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    FrameWatch w(125, 1000);
    std::size_t passed = 0, at = 0;
    for (; at < stream.size() && !w.failed(); at += step) {
      const auto* p = reinterpret_cast<const unsigned char*>(stream.data() + at);
      passed += w.take(p, std::min(step, stream.size() - at));
    }
    // A header cut by the reads may have had its first bytes passed on.
    EXPECT_GE(passed, before.size()) << "step " << step;
    EXPECT_LT(passed, before.size() + 8) << "step " << step;
    if (step == 4096) {
      EXPECT_EQ(passed, before.size());
    }
    EXPECT_EQ(w.take(reinterpret_cast<const unsigned char*>(stream.data()), 4), 0u);
  }
}

}  // namespace
}  // namespace mirel::daemon::server
