// The simulated audio server: loads a plug-in the way the system's audio
// server does (dlopen, the factory, the driver interface, Initialize with a
// host table), reads its device's properties and publishes the device in the
// simulated HAL, where IOProcs run against it:
//  - AddDeviceClient / RemoveDeviceClient when an IOProc is created / destroyed;
//  - StartIO / StopIO with the first / last running IOProc;
//  - per cycle: the zero time stamp (which paces the device), ReadInput, the
//    client IOProcs, then WriteMix, each inside Begin/End operation calls;
//  - a configuration change the driver requests is queued; a worker pauses
//    IO at a cycle boundary, calls Perform (or Abort when a test asks for
//    it), re-reads the rate, resumes, and the HAL notifies 'nsrt' and the
//    stream formats.
// A plug-in stays loaded for the life of the process, as in the real server.
//
// The plug-in uses the platform services of this process (strings, host
// time, log); executables that link this layer export them for it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "hal/sim.hpp"
#include "plugin/plugin.hpp"

namespace mirel::platform::plugin {

inline constexpr char kFactoryName[] = "OrvekMirelDriver_Create";
inline constexpr char kPlugInFile[] = "OrvekMirelDriver.so";

struct Loaded;

// A loaded plug-in: its driver reference and the host table it was given.
class PlugIn {
 public:
  AudioServerPlugInDriverRef driver() const;
  const AudioServerPlugInDriverInterface& table() const { return **driver(); }
  AudioServerPlugInHostRef host() const;
  const std::string& path() const;

  // The first device of the plug-in as a HAL device description whose IO
  // goes through the driver; empty with `error` set when its properties
  // cannot be read.
  std::optional<hal::DeviceSpec> device_spec(std::string* error = nullptr);

  // The next configuration change is aborted instead of performed.
  void abort_next_change();
  // Waits (real time) until every requested configuration change was handled.
  bool settle_changes(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Configuration changes performed / aborted so far.
  unsigned changes_performed() const;
  unsigned changes_aborted() const;

  explicit PlugIn(Loaded* l) : l_(l) {}

 private:
  Loaded* l_;
};

// Loads the plug-in at `path` (or returns the one already loaded from it).
// Empty with `error` set when the file, the factory or the interface is
// missing or Initialize fails.
std::optional<PlugIn> load(const std::string& path, std::string* error = nullptr);

// Where the HAL's built-in set looks for the plug-in: MIREL_SIM_PLUGIN when
// set (an empty value means none), else OrvekMirelDriver.so beside the
// running executable when it exists; empty when there is none.
std::string plugin_path();

// The plug-in's device for the HAL's built-in set: empty when no plug-in is
// found or it cannot be loaded (the reason goes to standard error).
std::optional<hal::DeviceSpec> builtin_device();

}  // namespace mirel::platform::plugin
