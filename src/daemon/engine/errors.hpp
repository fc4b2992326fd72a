// How the engine answers failures: the JSON-RPC errors of a stopped engine,
// of broken locks, and of the audio I/O layer's failures.
#pragma once

#include <string_view>

#include "daemon/proto/rpc.hpp"
#include "io/error.hpp"

namespace mirel::daemon::engine {

using proto::ErrorCode;
using proto::RpcError;

// Details of the internal errors that broken locks answer with.
inline constexpr std::string_view kRunningLockBroken = "エンジンのロックが壊れている";
inline constexpr std::string_view kClosingForExit = "daemon が停止するところなので鳴らし始めない";
inline constexpr std::string_view kSlotsLockBroken = "スロットの内部状態が壊れた";

// 1002 with the kind's message and no data: the operation needs a session.
RpcError not_running();
// -32603 with a detail.
RpcError internal(std::string_view detail);

// The JSON-RPC error of an audio I/O failure: the device, format, prepare
// and backend failures are 1003, a rate outside the families 1006, an
// unreadable entry rate 1018, all with the failure's display text; a
// resample design refusal 1020 and a sigma-delta design refusal 1022, both
// with {"reject_code", "detail"} naming the check code and its English text.
RpcError io_error(const io::IoError& e);

}  // namespace mirel::daemon::engine
