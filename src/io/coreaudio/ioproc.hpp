// Device streams: `prepare` checks that a device carries the channels as
// 32-bit float linear PCM and brings its nominal rate and buffer size to
// what the session wants; `Prepared::output` / `Prepared::input` register an
// IOProc with a real-time callable and two listeners (device alive, nominal
// rate). The callable always sees one interleaved block of `channels`
// samples per frame, whatever buffer layout the device uses.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hal/hal.hpp"
#include "io/coreaudio/coreaudio.hpp"
#include "io/error.hpp"
#include "policy/result.hpp"

namespace mirel::io::coreaudio {

struct StreamRequest {
  std::size_t channels = 2;        // interleaved channels the callable works in
  std::uint32_t rate = 0;          // Hz
  std::uint32_t buffer_frames = 0; // wanted IO buffer size; 0 leaves the device's
  bool keep_rate = false;          // the device must already run at `rate`; never written
};

// Real-time callables: run only on the device's IO thread; they must not
// allocate, lock or throw.
using RenderFn = std::function<void(std::span<float>)>;
using CaptureFn = std::function<void(std::span<const float>)>;
// Called at most once per stream, from a notification thread, when the
// device dies or changes its rate.
using FaultFn = std::shared_ptr<const std::function<void()>>;

// Frames of scratch when the device's buffer size is unknown.
inline constexpr std::size_t kDefaultScratchFrames = 4096;

class Stream;
struct IoState;
struct Prepared;
Result<Stream, IoError> register_stream(const Prepared& p, std::unique_ptr<IoState> state, const FaultFn& fault);

struct Prepared {
  std::string name;                          // as the caller passed it
  std::optional<std::uint32_t> changed_from; // set when this preparation wrote the rate (0: was unreadable)
  std::size_t channels = 2;
  AudioObjectID device = kAudioObjectUnknown;
  std::uint32_t rate = 0;
  std::uint32_t buffer_frames = 0;           // read back after the setting; 0 when unreadable
  bool is_output = false;                    // the direction prepared
  std::uint32_t requested_frames = 0;        // the request's buffer size (0: left to the device)

  // Registers the stream; refused for a preparation of the other direction.
  Result<Stream, IoError> output(RenderFn render, FaultFn fault) const;
  Result<Stream, IoError> input(CaptureFn capture, FaultFn fault) const;
};

Result<Prepared, IoError> prepare(AudioObjectID device, const std::string& name, bool output,
                                  const StreamRequest& request);

// What the IOProc works with; owned by the stream, reached through the
// IOProc's client data.
struct IoState {
  bool output = false;
  RenderFn render;
  CaptureFn capture;
  std::vector<float> scratch;  // made once, never resized
  std::shared_ptr<std::atomic<bool>> stop;
  std::size_t channels = 2;
};

// The IOProc every stream is registered with.
OSStatus io_proc(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* input,
                 const AudioTimeStamp* input_time, AudioBufferList* output, const AudioTimeStamp* output_time,
                 void* client);

// A registered IOProc: idle after registration, running after play(),
// silent once a listener fired. Dropping it removes the listeners, raises
// the stop flag, stops the device for this IOProc and destroys the IOProc,
// in that order, so no listener fires and the callable is not entered
// after the drop.
class Stream {
 public:
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  Result<void, IoError> play();
  bool started() const noexcept { return started_; }
  bool stopped() const noexcept { return state_ && state_->stop->load(std::memory_order_acquire); }
  AudioObjectID device() const noexcept { return device_; }
  AudioDeviceIOProcID proc_id() const noexcept { return proc_; }

 private:
  friend Result<Stream, IoError> register_stream(const Prepared&, std::unique_ptr<IoState>, const FaultFn&);
  Stream() = default;
  void release() noexcept;

  std::vector<ListenerGuard> listeners_;
  std::unique_ptr<IoState> state_;
  AudioObjectID device_ = kAudioObjectUnknown;
  AudioDeviceIOProcID proc_ = nullptr;
  bool started_ = false;
};

// "'who?'" when all four bytes are printable ASCII, else the signed number.
std::string fourcc(OSStatus status);

// Switches off, for this IOProc, every stream of the device on one side.
void disable_streams(AudioObjectID device, AudioDeviceIOProcID proc, bool output_side);

}  // namespace mirel::io::coreaudio
