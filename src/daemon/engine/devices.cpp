// Devices, the CPU cost model and the default output: services that need no
// session of their own.
#include <string>

#include "daemon/engine/engine.hpp"
#include "io/coreaudio/coreaudio.hpp"
#include "io/device.hpp"

namespace mirel::daemon::engine {

Result<std::vector<proto::Device>, RpcError> devices(bool output) {
  std::vector<proto::Device> out;
  for (const io::DeviceInfo& d : io::list(output)) {
    proto::Device dev;
    dev.name = d.name;
    dev.is_default = d.is_default;
    dev.channels = d.channels;
    dev.min_hz = d.min_hz;
    dev.max_hz = d.max_hz;
    // The rate it runs at now; absent when the device vanished meanwhile or
    // its rate cannot be read.
    dev.current_hz = io::coreaudio::nominal_rate(d.name, output);
    out.push_back(std::move(dev));
  }
  return out;
}

Result<void, RpcError> Engine::restore_default_output(std::string_view name) {
  // Giving the default back to the loop-back device would route the system
  // into the daemon's own entry again.
  if (name == kLoopbackDevice) {
    return Err(RpcError(ErrorCode::invalid_params)
                   .with_detail(std::string(name) + " へは戻さない（戻す先は実デバイス）"));
  }
  if (!io::coreaudio::set_default_output(name)) {
    return Err(RpcError(ErrorCode::device_unavailable).with_detail("既定の出力を " + std::string(name) + " にできない"));
  }
  return {};
}

}  // namespace mirel::daemon::engine
