#include "daemon/server/frame_limit.hpp"

#include <string>

namespace mirel::daemon::server {

namespace {

class FrameCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "mirel.frame"; }
  std::string message(int) const override { return "フレームが上限（16 MiB）を超えている"; }
};

}  // namespace

const boost::system::error_code& frame_too_big() {
  static const FrameCategory category;
  static const boost::system::error_code ec(1, category);
  return ec;
}

bool FrameWatch::take(const unsigned char* p, std::size_t n) {
  while (n > 0 && !failed_) {
    if (skip_ > 0) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n));
      skip_ -= k;
      p += k;
      n -= k;
      continue;
    }
    head_[have_++] = *p++;
    --n;
    if (have_ < 2) continue;
    // Second byte: mask bit, then 7 bits of length, where 126 and 127 say
    // that 2 or 8 bytes of length follow (network order).
    const unsigned code = head_[1] & 0x7Fu;
    const std::size_t extra = code == 126 ? 2 : code == 127 ? 8 : 0;
    const std::size_t whole = 2 + extra + ((head_[1] & 0x80u) ? 4 : 0);
    if (have_ < whole) continue;
    std::uint64_t len = code;
    if (extra > 0) {
      len = 0;
      for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | head_[2 + i];
    }
    have_ = 0;
    if (len > limit_) failed_ = true;
    skip_ = len;
  }
  return !failed_;
}

}  // namespace mirel::daemon::server
