#include "daemon/server/frame_limit.hpp"

#include <string>

namespace mirel::daemon::server {

namespace {

// Codes: 1 a frame, 2 a message; the limit in MiB above them.
class TooBigCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "mirel.too_big"; }
  std::string message(int code) const override {
    const bool frame = (code & 1) != 0;
    return std::string(frame ? "フレーム" : "メッセージ") + "が上限（" + std::to_string(code >> 1) +
           " MiB）を超えている";
  }
};

const TooBigCategory& category() {
  static const TooBigCategory c;
  return c;
}

}  // namespace

boost::system::error_code too_big(std::uint64_t limit, bool frame) {
  return {static_cast<int>(((limit >> 20) << 1) | (frame ? 1 : 0)), category()};
}

bool is_too_big(const boost::system::error_code& ec) { return &ec.category() == &category(); }

std::size_t FrameWatch::take(const unsigned char* p, std::size_t n) {
  if (failed_) return 0;
  std::size_t at = 0;          // bytes of this call looked at
  std::size_t head_start = 0;  // where the header being read began in them
  while (at < n && !failed_) {
    if (skip_ > 0) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n - at));
      skip_ -= k;
      at += k;
      continue;
    }
    if (have_ == 0) head_start = at;
    head_[have_++] = p[at++];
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
    const bool fin = (head_[0] & 0x80u) != 0;
    const unsigned opcode = head_[0] & 0x0Fu;
    have_ = 0;
    skip_ = len;
    if (len > frame_limit_) {
      failed_ = frame_over_ = true;
      break;
    }
    if (opcode >= 8) continue;  // control frames stand apart
    // A new data frame starts a message; a continuation adds to it.
    if (opcode != 0 || message_done_) message_ = 0;
    message_ += len;
    message_done_ = fin;
    if (message_ > message_limit_) failed_ = true;
  }
  return failed_ ? head_start : n;
}

}  // namespace mirel::daemon::server
