/*
 * Formats each PrepareError kind as one display line and copies a block's auxiliary bus.
 */
#include "rt/node.hpp"

#include <cstring>
#include <string>

#include "policy/overload.hpp"

namespace mirel::rt {

using policy::Overload;

std::string PrepareError::display() const {
  // Every lambda yields std::string, giving the visit a single result type.
  return std::visit(
      Overload{
          [](const UnsupportedRate& e) { return "対応していないレート: " + std::to_string(e.rate) + " Hz"; },
          [](const UnsupportedChannels& e) {
            return "対応していないチャンネル数: " + std::to_string(e.channels);
          },
          [](const BlockTooLong& e) {
            return "ブロック長が上限を超えている（上限 " + std::to_string(e.limit) + " frames）";
          },
          [](const OutOfMemory&) { return std::string("メモリ確保に失敗"); },
          [](const InvalidConfig& e) { return "設定が不正: " + e.text; },
          [](const Refused& e) { return "検証層の3段目が断った: " + e.code; },
      },
      v);
}

void copy_aux(BlockIo& io) noexcept {
  const double* in = io.inputs[kAuxBus];
  double* out = io.outputs[kAuxBus];
  // Skips a missing bus, and aliased buffers, for which memcpy is undefined.
  if (in == nullptr || out == nullptr || in == out) return;
  std::memcpy(out, in, io.samples() * sizeof(double));
}

}  // namespace mirel::rt
