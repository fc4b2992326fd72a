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
    if (!w.take(p, std::min(step, stream.size() - at))) return false;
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
  EXPECT_FALSE(w.take(reinterpret_cast<const unsigned char*>(head.data()), head.size()));
  EXPECT_TRUE(is_too_big(w.error()));
  EXPECT_EQ(w.error().message(), "フレームが上限（16 MiB）を超えている");
  EXPECT_EQ(too_big(std::uint64_t{1} << 20, false).message(), "メッセージが上限（1 MiB）を超えている");
}

}  // namespace
}  // namespace mirel::daemon::server
