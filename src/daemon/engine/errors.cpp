/*
 * Turns engine failures into JSON-RPC errors. not_running and internal build fixed answers.
 * io_error visits the I/O error's variant and picks a code by the alternative it holds. Resample
 * and sigma-delta design refusals carry the check code's name and English text from a code table.
 * Every other failure carries the error's display text.
 */
#include "daemon/engine/errors.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include "dsp/resample.hpp"
#include "dsp/sdm.hpp"

namespace mirel::daemon::engine {

RpcError not_running() { return RpcError(ErrorCode::not_running); }

RpcError internal(std::string_view detail) {
  return RpcError(ErrorCode::internal_error).with_detail(std::string(detail));
}

RpcError io_error(const io::IoError& e) {
  return std::visit(
      [&](const auto& k) -> RpcError {
        using K = std::decay_t<decltype(k)>;
        // Each branch is compiled only for its own alternative. The final else covers every
        // alternative not named above, so a new kind of I/O error lands on device_unavailable.
        if constexpr (std::is_same_v<K, io::IoError::UnknownRateFamily>) {
          return RpcError(ErrorCode::unknown_rate_family).with_detail(e.display());
        } else if constexpr (std::is_same_v<K, io::IoError::EntryRateUnreadable>) {
          return RpcError(ErrorCode::entry_rate_unreadable).with_detail(e.display());
        } else if constexpr (std::is_same_v<K, io::IoError::ResampleRejected>) {
          const auto& codes = dsp::resample_codes();
          return RpcError(ErrorCode::resample_design_rejected)
              .with_reject(codes.name(k.code), std::string(codes.en(k.code)));
        } else if constexpr (std::is_same_v<K, io::IoError::SdmRejected>) {
          // A refusal that carries its own code family is named from that table; otherwise the
          // default sigma-delta table is used.
          const auto& codes = k.family ? *k.family : dsp::sdm_codes();
          return RpcError(ErrorCode::sdm_design_rejected)
              .with_reject(codes.name(k.code), std::string(codes.en(k.code)));
        } else {
          // Device not found, cannot open, prepare failed, backend failure.
          return RpcError(ErrorCode::device_unavailable).with_detail(e.display());
        }
      },
      e.v);
}

}  // namespace mirel::daemon::engine
