// The driver's global state, shared by its source files. The driver is
// C-style on purpose: one set of globals, two mutexes, nothing allocated.
#pragma once

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <type_traits>

#include "exitclock_layout.hpp"
#include "plugin/plugin.hpp"

namespace orvek_driver {

inline constexpr AudioObjectID kObjectPlugIn = 1;
inline constexpr AudioObjectID kObjectDevice = 2;
inline constexpr AudioObjectID kObjectInputStream = 3;
inline constexpr AudioObjectID kObjectOutputStream = 4;

inline constexpr UInt32 kRingFrames = 16384;  // also the zero-time-stamp period
inline constexpr UInt32 kRingMask = kRingFrames - 1;
inline constexpr UInt32 kChannels = 2;
inline constexpr int kRateCount = 6;
extern const Float64 kOrvek_SampleRates[kRateCount];

inline constexpr OSStatus kStatusBadObject = kAudioHardwareBadObjectError;
inline constexpr OSStatus kStatusUnknownProperty = kAudioHardwareUnknownPropertyError;
inline constexpr OSStatus kStatusBadSize = kAudioHardwareBadPropertySizeError;
inline constexpr OSStatus kStatusBadData = kAudioDeviceUnsupportedFormatError;
inline constexpr OSStatus kStatusUnsupported = kAudioHardwareUnsupportedOperationError;
inline constexpr OSStatus kStatusIllegal = kAudioHardwareIllegalOperationError;

extern AudioServerPlugInDriverInterface gInterface;
extern AudioServerPlugInDriverInterface* gInterfacePtr;
extern UInt32 gRefCount;
extern Float64 gSampleRate;
extern std::mutex gStateMutex;
extern std::mutex gIOMutex;
extern AudioServerPlugInHostRef gHost;
extern pid_t gPid;
extern Float64 gHostTicksPerSecond;
extern Float64 gHostTicksPerFrame;
// The mapped exit-clock segment, null = run free. Read by the IO thread
// through ClockUse; unmapped only off it, once the IO thread has let go.
extern std::atomic<ClockHeader*> gClock;

// Loop ring and IO state.
extern Float32 gLoopRing[kRingFrames * kChannels];
extern UInt32 gIORunningClients;
extern UInt64 gTimeStampCount;
extern UInt64 gStampHostTime;
extern UInt64 gNextStampHostTime;
extern Float64 gAppliedPpm;
extern std::atomic<bool> gClockResetRequest;

// Clock following.
extern bool gClockAnchored;
extern UInt32 gClockAnchorEpoch;
extern UInt32 gClockAnchorRateHz;
extern UInt64 gClockAnchorFrames;
extern UInt64 gClockAnchorHost;
extern UInt64 gClockCheckFrames;
extern UInt64 gClockCheckHost;
extern bool gClockHaveMid;
extern UInt64 gClockMidFrames;
extern UInt64 gClockMidHost;

// A field of the mapped header, read or written whole. The header is shared
// with the daemon's process and, here, with the host's IO thread and the
// threads that start and stop IO, so no field is touched by a plain access
// once the header is published. Its fields are naturally aligned, so each is
// a lock-free atomic (fit for the IO thread). Relaxed: each of these fields
// means something on its own; the exit sample carries its own ordering (the
// sequence word).
template <class T>
inline void store_field(T& field, std::type_identity_t<T> value) noexcept {
  static_assert(std::atomic_ref<T>::is_always_lock_free);
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
template <class T>
inline T load_field(T& field) noexcept {
  static_assert(std::atomic_ref<T>::is_always_lock_free);
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

// One use of the segment: while it lives the mapping is not unmapped. A
// segment cut short by another process reads as none (run free). Lock-free
// (two atomic additions): fit for the IO thread.
class ClockUse {
 public:
  ClockUse();
  ~ClockUse();
  ClockUse(const ClockUse&) = delete;
  ClockUse& operator=(const ClockUse&) = delete;
  ClockHeader* get() const { return clock_; }

 private:
  ClockHeader* clock_;
};

// Off the IO thread: a segment that was cut short under its mapping is
// dropped (unmapped once no ClockUse holds it), logged, and opened again at
// once; the device runs free until a reopen finds a valid header.
void drop_lost_clock();
// Off the IO thread (StartIO): after such a loss, opens the segment again
// as at initialisation. Nothing when nothing was lost, or while another
// caller is opening it.
void reopen_lost_clock();

bool is_our_driver(const void* driver);
bool is_declared_rate(Float64 hz);
AudioStreamBasicDescription stream_format(Float64 rate);

// Logging with category "hal"; printf-style, one line.
void log_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Prints the clock follower's log lines noted on the IO thread since the
// last call, and drops a segment cut short under its mapping. Called by the
// entry points that never run on the IO thread.
void flush_follow_log();

// Time-stamp state back to sample time 0 now; gIOMutex held.
void reset_time_stamps_locked();
// Zeroes the loop ring; gIOMutex held.
void clear_ring_locked();

}  // namespace orvek_driver

// Entry points of the interface table.
extern "C" {
OSStatus OrvekHal_SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                                  const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                                  const void* qualifier, UInt32 in_size, const void* in_data);
OSStatus OrvekHal_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                                   UInt64 action, void* info);
OSStatus OrvekHal_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client);
OSStatus OrvekHal_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client);
OSStatus OrvekHal_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client,
                                   Float64* out_sample_time, UInt64* out_host_time, UInt64* out_seed);
OSStatus OrvekHal_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client,
                                    UInt32 operation, Boolean* out_will_do, Boolean* out_in_place);
OSStatus OrvekHal_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client,
                                   UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle);
OSStatus OrvekHal_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
                                UInt32 client, UInt32 operation, UInt32 frames,
                                const AudioServerPlugInIOCycleInfo* cycle, void* main_buffer,
                                void* secondary_buffer);
OSStatus OrvekHal_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client,
                                 UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle);
// Exported for tests as well: the gap test of clock following.
__attribute__((visibility("default"))) int OrvekFollow_CheckSpan(UInt64 check_frames, UInt64 check_host,
                                                                 UInt64 frames, UInt64 host, UInt32 rate,
                                                                 Float64 ticks_per_second);
}
