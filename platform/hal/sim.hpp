// The simulated audio system behind hal/hal.hpp: devices described by a
// DeviceSpec (built in code by tests, or read from the JSON file named in
// MIREL_SIM_DEVICES by a running daemon), their input sources and output
// sinks, fault injection, and the controls tests use to drive IO cycles.
//
// The first HAL call made without an installed system installs one: from
// MIREL_SIM_DEVICES when it is set, otherwise the built-in set.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hal/hal.hpp"

namespace mirel::platform::hal {

// The sample format the device's streams announce. Buffers handed to IOProcs
// are always 32-bit float; integer formats exist to exercise refusals.
// A device's physical format (what its converter is fed, 'pft ') can differ
// from its virtual format ('sfmt'), as on hardware that mixes in float and
// plays 24-bit integers.
enum class SampleFormat { f32, i16, i24, i32 };

// Fills `frames` interleaved frames of `channels` samples (all of the scope's
// channels, streams in order); sample_time is the first frame's position.
using FillFn = std::function<void(float* interleaved, UInt32 frames, UInt32 channels, Float64 sample_time)>;
using DrainFn = std::function<void(const float* interleaved, UInt32 frames, UInt32 channels, Float64 sample_time)>;

// What an input device captures.
struct Source {
  enum class Kind { silence, sine, noise, wav, ramp, memory, callback };
  Kind kind = Kind::silence;
  double hz = 1000.0;        // sine
  double amplitude = 0.1;    // sine, noise
  UInt64 seed = 1;           // noise
  std::string path;          // wav (float32 WAV file)
  bool loop = false;         // wav, memory: start again at the end (else silence)
  std::shared_ptr<const std::vector<float>> samples;  // memory, interleaved
  FillFn fill;               // callback

  static Source silence() { return {}; }
  static Source sine(double hz, double amplitude);
  static Source noise(UInt64 seed, double amplitude);
  static Source wav(std::string path, bool loop = false);
  // Frame counter: channel c of frame n reads (n mod 2^20) + c / 8, exact in float.
  static Source ramp();
  static Source memory(std::vector<float> interleaved, bool loop = false);
  static Source callback(FillFn fn);
};

// Collects what an output device plays, up to a fixed number of frames
// (room is made before IO starts; writing never allocates).
class MemorySink {
 public:
  explicit MemorySink(std::size_t max_frames) : max_frames_(max_frames) {}
  std::size_t frames() const;
  UInt32 channels() const { return channels_; }
  std::vector<float> samples() const;  // interleaved, frames() * channels()
  void clear();

  // Used by the simulator.
  void prepare(UInt32 channels);
  void write(const float* interleaved, UInt32 frames);

 private:
  std::size_t max_frames_;
  UInt32 channels_ = 0;
  std::vector<float> data_;
  std::atomic<std::size_t> frames_{0};
};

// Where an output device's mix goes.
struct Sink {
  enum class Kind { discard, memory, wav, callback };
  Kind kind = Kind::discard;
  std::shared_ptr<MemorySink> memory_sink;
  std::string path;  // wav: float32 WAV, rewritten from the first IO start
  DrainFn drain;

  static Sink discard() { return {}; }
  static Sink memory(std::shared_ptr<MemorySink> s);
  static Sink wav(std::string path);
  static Sink callback(DrainFn fn);
};

// How a device answers a write of its nominal rate.
struct RateWrite {
  enum class Kind {
    accept,            // the rate becomes the written one after `delay`
    refuse,            // the write fails with `status`
    settle_elsewhere,  // the write succeeds; after `delay` the rate becomes `settle_hz`
    never_settle,      // the write succeeds; the rate stays
  };
  Kind kind = Kind::accept;
  std::chrono::nanoseconds delay{0};
  double settle_hz = 0.0;
  OSStatus status = kAudioHardwareIllegalOperationError;
};

// A device whose IO and rate belong to someone else: the simulated audio
// server's plug-in device. The simulator keeps the device's objects, IOProcs
// and listeners and asks the driver for the rest. Cycle calls come from the
// device's IO thread with its IO lock held; the others from the caller's
// thread.
class DeviceDriver {
 public:
  virtual ~DeviceDriver() = default;
  // An IOProc was created / destroyed on the device.
  virtual void client_added() {}
  virtual void client_removed() {}
  // The first IOProc starts running / the last running one stops.
  virtual void io_started() = 0;
  virtual void io_stopped() = 0;
  // Seam time (ns) at which the device reaches `sample_time`; the device's
  // sample time restarts at 0 with every IO start and every rate change.
  virtual std::int64_t time_of(double sample_time) = 0;
  // One cycle: input is read before the IOProcs run, their mix written after.
  virtual void read_input(float* interleaved, UInt32 frames, UInt32 channels, Float64 input_time,
                          Float64 output_time) = 0;
  virtual void write_mix(const float* interleaved, UInt32 frames, UInt32 channels, Float64 input_time,
                         Float64 output_time) = 0;
  // A client's write of the nominal rate; the rate itself changes only when
  // the driver calls sim::change_rate.
  virtual OSStatus set_rate(double hz) = 0;
};

struct DeviceSpec {
  std::string name;
  std::string uid;                     // empty: derived from the name
  std::vector<UInt32> input_streams;   // channels per input stream, e.g. {2} or {1, 1}
  std::vector<UInt32> output_streams;  // channels per output stream
  std::vector<AudioValueRange> rates;  // declared nominal rates (ranges; equal ends for one rate)
  double rate = 48000.0;               // current nominal rate
  UInt32 buffer_frames = 512;
  AudioValueRange buffer_range{16.0, 8192.0};
  std::vector<UInt32> frame_pattern;   // frames per cycle, repeated; empty = buffer_frames
  SampleFormat format = SampleFormat::f32;          // virtual format ('sfmt')
  std::optional<SampleFormat> physical_format;      // 'pft '; unset: the virtual format
  double drift_ppm = 0.0;              // the device clock against host time
  RateWrite rate_write;
  Source source;
  Sink sink;
  bool default_output = false;
  bool default_input = false;
  std::shared_ptr<DeviceDriver> driver;  // set: a plug-in device (see DeviceDriver)
};

// Ranges of single rates.
std::vector<AudioValueRange> discrete_rates(const std::vector<double>& hz);

// Fluent construction of a DeviceSpec for tests.
class DeviceBuilder {
 public:
  explicit DeviceBuilder(std::string name) { spec_.name = std::move(name); }
  DeviceBuilder& uid(std::string u) { spec_.uid = std::move(u); return *this; }
  DeviceBuilder& inputs(std::vector<UInt32> ch) { spec_.input_streams = std::move(ch); return *this; }
  DeviceBuilder& outputs(std::vector<UInt32> ch) { spec_.output_streams = std::move(ch); return *this; }
  DeviceBuilder& rates(std::vector<double> hz) { spec_.rates = discrete_rates(hz); return *this; }
  DeviceBuilder& rate_range(double lo, double hi) { spec_.rates.push_back({lo, hi}); return *this; }
  DeviceBuilder& rate(double hz) { spec_.rate = hz; return *this; }
  DeviceBuilder& buffer(UInt32 frames) { spec_.buffer_frames = frames; return *this; }
  DeviceBuilder& buffer_range(double lo, double hi) { spec_.buffer_range = {lo, hi}; return *this; }
  DeviceBuilder& frame_pattern(std::vector<UInt32> p) { spec_.frame_pattern = std::move(p); return *this; }
  DeviceBuilder& format(SampleFormat f) { spec_.format = f; return *this; }
  DeviceBuilder& physical_format(SampleFormat f) { spec_.physical_format = f; return *this; }
  DeviceBuilder& drift_ppm(double ppm) { spec_.drift_ppm = ppm; return *this; }
  DeviceBuilder& rate_write(RateWrite w) { spec_.rate_write = w; return *this; }
  DeviceBuilder& source(Source s) { spec_.source = std::move(s); return *this; }
  DeviceBuilder& sink(Sink s) { spec_.sink = std::move(s); return *this; }
  DeviceBuilder& default_output() { spec_.default_output = true; return *this; }
  DeviceBuilder& default_input() { spec_.default_input = true; return *this; }
  DeviceSpec build() const { return spec_; }
  operator DeviceSpec() const { return spec_; }

 private:
  DeviceSpec spec_;
};

// Float32 WAV files (format 3, or extensible with the float sub-format).
namespace wav {
struct Data {
  UInt32 channels = 0;
  UInt32 rate = 0;
  std::vector<float> samples;  // interleaved
};
// Empty string on success, else a one-line reason.
std::string write_f32(const std::string& path, UInt32 channels, UInt32 rate, const std::vector<float>& samples);
std::optional<Data> read_f32(const std::string& path, std::string* error = nullptr);
}  // namespace wav

namespace sim {

// The set used when MIREL_SIM_DEVICES is not set: the plug-in's device
// "Orvek Mirel" when the simulated audio server finds the plug-in (see
// plugin/server.hpp), "Sim Output" (stereo, 44.1 to 384 kHz and the DoP
// rates 705.6/768 kHz, default output) and "Sim Input" (stereo, default
// input).
std::vector<DeviceSpec> builtin_devices();

// Reads a device file (its form is described at the top of hal/sim_json.cpp).
struct LoadResult {
  std::vector<DeviceSpec> devices;
  std::string error;  // empty on success
};
LoadResult parse_devices_json(const std::string& text);
LoadResult load_devices_file(const std::string& path);

// Replaces the simulated system with a fresh one holding `devices` (object
// numbers start again above every number ever given out). Returns an empty
// string on success, else why a device was refused (nothing installed).
std::string install(const std::vector<DeviceSpec>& devices);
// Stops every device's IO and the notification thread; drops the system.
void uninstall();
bool installed();

// Adds a device while running (the device list's listeners fire); 0 when
// the description is refused (see last_error()).
AudioObjectID add_device(const DeviceSpec& spec);
std::string last_error();
// The live device with this exact name; 0 when none.
AudioObjectID find(const std::string& name);
std::vector<AudioObjectID> streams(AudioObjectID device, bool input);

// Faults.
// 'livn' goes to 0 (its listeners fire), IO stops, the device leaves the
// device list and a default that pointed at it moves to the first live
// device of that direction (or none).
void kill(AudioObjectID device);
// Kills the device (when alive) and plugs in a fresh one from the same
// description under a new number, which is returned.
AudioObjectID replug(AudioObjectID device);
// A stalled device keeps its clock but stops calling its IOProcs.
void stall(AudioObjectID device, bool stalled);
// The rate changes without anyone writing it ('nsrt' listeners fire).
void change_rate(AudioObjectID device, double hz);
void set_drift(AudioObjectID device, double ppm);
void set_rate_write(AudioObjectID device, RateWrite w);
// Hog mode taken by another process (-1 frees it).
void hold_hog(AudioObjectID device, pid_t pid);
// Another process takes hog mode right after this process's next
// successful write of its own id (the write itself succeeds).
void hog_taken_after_next_write(AudioObjectID device, pid_t pid);
// Hog-mode writes this process made to the device, refused ones included.
UInt64 hog_writes(AudioObjectID device);

enum class Call { get_size, get, set, add_listener, remove_listener, create_ioproc, destroy_ioproc, start, stop };
// The next call of that kind (for property calls: with that selector, 0 =
// any) fails with `status` and does nothing.
void fail_next(Call call, OSStatus status, AudioObjectPropertySelector selector = 0);
enum class DefaultWrite { accept, refuse, not_sticking };
void default_output_writes(DefaultWrite how);

// Driving IO.
// Manual clock: runs the device's next k cycles, moving the clock to each
// cycle's time and waiting until every device and notification thread is
// idle again. False when the device is not running or something did not
// settle within `timeout`.
bool run_cycles(AudioObjectID device, unsigned k, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Runs one cycle on the calling thread without touching the clock (for
// benchmarks; the device's own thread must be parked meanwhile).
void run_cycle_here(AudioObjectID device);
// Waits until every queued notification was delivered.
bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Inspection.
UInt64 cycles(AudioObjectID device);  // cycles run since install (stalled ones included)
bool io_running(AudioObjectID device);

// What a test left registered: listeners, IOProcs not destroyed, hog modes
// held by this process.
struct Leftovers {
  std::size_t listeners = 0;
  std::size_t ioprocs = 0;
  std::size_t hogs = 0;
  std::vector<std::string> details;
  bool empty() const { return listeners == 0 && ioprocs == 0 && hogs == 0; }
  std::string describe() const;
};
Leftovers leftovers();

}  // namespace sim
}  // namespace mirel::platform::hal
