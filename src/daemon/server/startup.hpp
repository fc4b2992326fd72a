// The daemon's life on its main thread: command line, access token, the one
// engine, CPU calibration, workspace, the loop-back listener, the URL line,
// serving until the shutdown flag is set, and the orderly end.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "daemon/server/error.hpp"
#include "io/resample.hpp"
#include "policy/result.hpp"

namespace mirel::daemon::server {

// Requests are served on many connection threads, each allocating from an
// arena of its own. Left to itself, the allocator raises its thresholds the
// first time a large block is freed, and from then on every arena keeps up
// to tens of MiB of what it freed at its top, where malloc_trim does not
// reach: sixteen LAN requests served in turn would leave the daemon holding
// sixteen times what one needed. Fixed thresholds keep large blocks in the
// arenas as the raised ones would, while each arena gives back what it
// frees beyond 1 MiB at its top. Set once at start-up.
void keep_arenas_trimmed();

// Whether a client can present `token` as the "token" query parameter as it
// is: letters, digits and - . _ ~ ! $ ' ( ) * + , ; = : @ / ? only.
bool presentable_token(std::string_view token);

// The access token from the raw value of ORVEK_MIREL_TOKEN (null when unset).
// A value that is not UTF-8 is ignored and a token is generated, as when the
// variable is unset; an empty value, or one a client could not present, ends
// the start with `Entropy` (the message never repeats the value).
Result<std::string, DaemonError> choose_token(const char* env_value);

// The timings the calibration takes; tests replace them.
struct CalibrationProbes {
  // Nanoseconds of one upsampling block per channel, or none when it failed.
  std::function<std::optional<double>(std::uint64_t taps, bool f32)> fft;
  // Nanoseconds of one direct multiply-add.
  std::function<double()> direct;
};
CalibrationProbes runtime_probes();

// Measures in order (the first failure stops the measuring) and sets the
// six coefficients and the calibrated flag of `gate`, falling back to the
// built-in coefficients when a measurement or a derived figure is unusable.
void calibrate(io::CpuGate& gate, const CalibrationProbes& probes);

// The report line of a calibration, read back from the engine's model.
std::string calibration_line(const io::CpuGate& gate);

// The start-up status lines after the URL line (without line breaks).
std::string listening_lines(std::uint16_t port);

// Runs the daemon with the arguments after the program name; answers the
// exit status. Lines go to standard output and standard error.
int run_daemon(std::span<const std::string> args);

}  // namespace mirel::daemon::server
