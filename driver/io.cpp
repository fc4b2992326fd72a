// The loop ring, the IO operations, IO client counting and the two-phase
// rate change (a client's request goes to the host, which calls back).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "clock/mach_time.hpp"
#include "driver_internal.hpp"

namespace orvek_driver {

// The loop ring holds kRingFrames interleaved frames of kChannels floats. The output mix is
// written in and the input is read back from the same positions, keyed by sample time modulo the
// ring.
Float32 gLoopRing[kRingFrames * kChannels] = {};
// StartIO calls not yet matched by StopIO, guarded by gStateMutex. The first start and the last
// stop reset the clock state.
UInt32 gIORunningClients = 0;
// The count of zero time stamps since the last reset. GetZeroTimeStamp reports this count times
// kRingFrames as the sample time, with gStampHostTime as the host time, and issues the next stamp
// at gNextStampHostTime (0 there means none is scheduled yet). All guarded by gIOMutex.
UInt64 gTimeStampCount = 0;
UInt64 gStampHostTime = 0;
UInt64 gNextStampHostTime = 0;
// The ppm correction applied to the stamp period, moved at most 1 ppm per stamp.
Float64 gAppliedPpm = 0.0;
// GetZeroTimeStamp swaps this back to false and drops its anchor, so the measurement restarts from
// fresh samples.
std::atomic<bool> gClockResetRequest{false};

// Caller holds gIOMutex. Stamps restart at the current host time with no correction, and the first
// period ends one ring later; for example, 1000 ticks per frame and 16384 ring frames put it
// 16,384,000 ticks ahead.
void reset_time_stamps_locked() {
  const UInt64 now = mach_absolute_time();
  gTimeStampCount = 0;
  gStampHostTime = now;
  gNextStampHostTime = now + static_cast<UInt64>(gHostTicksPerFrame * kRingFrames);
  gAppliedPpm = 0.0;
}

void clear_ring_locked() { std::memset(gLoopRing, 0, sizeof gLoopRing); }

namespace {

// A cycle's sample time as a ring position. Negative, NaN and fractional
// parts never reach the unsigned conversion (that would be undefined).
inline UInt64 sample_index(Float64 t) {
  // NaN fails this comparison too, so it maps to frame 0 along with zero and negative times.
  if (!(t > 0.0)) return 0;
  // The largest double below 2^64; converting anything at or above it would overflow, so it
  // saturates instead.
  if (t >= 18446744073709549568.0) return UINT64_MAX;
  // The conversion truncates, so 1023.75 becomes frame 1023.
  return static_cast<UInt64>(t);
}

// Copies n frames between the ring (starting at frame s) and a buffer,
// wrapping with a mask; two contiguous runs at most.
inline void ring_read(Float32* dst, UInt64 s, UInt32 n) {
  // Masking keeps the low bits of the 64-bit frame number, which needs kRingFrames to be a power
  // of two with kRingMask one less than it.
  UInt32 pos = static_cast<UInt32>(s & kRingMask);
  while (n > 0) {
    // With pos at kRingFrames minus 10 and n of 32, the first run copies the 10 frames up to the
    // end and the second copies 22 from frame 0.
    const UInt32 run = std::min(n, kRingFrames - pos);
    std::memcpy(dst, gLoopRing + static_cast<std::size_t>(pos) * kChannels, sizeof(Float32) * kChannels * run);
    dst += static_cast<std::size_t>(run) * kChannels;
    n -= run;
    pos = 0;
  }
}

// The same wrap as ring_read with the copy direction reversed.
inline void ring_write(const Float32* src, UInt64 s, UInt32 n) {
  UInt32 pos = static_cast<UInt32>(s & kRingMask);
  while (n > 0) {
    const UInt32 run = std::min(n, kRingFrames - pos);
    std::memcpy(gLoopRing + static_cast<std::size_t>(pos) * kChannels, src, sizeof(Float32) * kChannels * run);
    src += static_cast<std::size_t>(run) * kChannels;
    n -= run;
    pos = 0;
  }
}

}  // namespace
}  // namespace orvek_driver

using namespace orvek_driver;

extern "C" {

OSStatus OrvekHal_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32,
                                    UInt32 operation, Boolean* out_will_do, Boolean* out_in_place) {
  if (!is_our_driver(driver) || device != kObjectDevice) return kStatusBadObject;
  // Only input reads and mix writes are accepted, so DoIOOperation sees just these two operations.
  const bool will = operation == kAudioServerPlugInIOOperationReadInput ||
                    operation == kAudioServerPlugInIOOperationWriteMix;
  if (out_will_do != nullptr) *out_will_do = will;
  if (out_in_place != nullptr) *out_in_place = true;
  return 0;
}

OSStatus OrvekHal_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32, UInt32, UInt32,
                                   const AudioServerPlugInIOCycleInfo*) {
  if (!is_our_driver(driver) || device != kObjectDevice) return kStatusBadObject;
  return 0;
}

OSStatus OrvekHal_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32, UInt32, UInt32,
                                 const AudioServerPlugInIOCycleInfo*) {
  if (!is_our_driver(driver) || device != kObjectDevice) return kStatusBadObject;
  return 0;
}

// Runs on the host's IO thread: no lock, no allocation. The ring is
// zeroed only while the host runs no IO for the device.
OSStatus OrvekHal_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID, UInt32,
                                UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle,
                                void* main_buffer, void*) {
  if (!is_our_driver(driver) || device != kObjectDevice || cycle == nullptr || main_buffer == nullptr)
    return kStatusBadObject;
  if (frames == 0) return 0;
  if (operation == kAudioServerPlugInIOOperationReadInput) {
    // Input returns what the mix wrote at the same sample positions, so output loops back to input
    // once the input time reaches it.
    ring_read(static_cast<Float32*>(main_buffer), sample_index(cycle->mInputTime.mSampleTime), frames);
  } else if (operation == kAudioServerPlugInIOOperationWriteMix) {
    ring_write(static_cast<const Float32*>(main_buffer), sample_index(cycle->mOutputTime.mSampleTime), frames);
  }
  return 0;
}

OSStatus OrvekHal_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32) {
  if (!is_our_driver(driver) || device != kObjectDevice) return kStatusBadObject;
  // StartIO runs off the IO thread, so owed clock log lines are printed here and a cut mapping is
  // dropped.
  flush_follow_log();
  // A segment lost to a cut is opened again here at the latest, so that
  // the clock is followed again once the daemon publishes in it.
  reopen_lost_clock();
  UInt32 count;
  bool first;
  {
    std::lock_guard lk(gStateMutex);
    first = gIORunningClients == 0;
    // The counter stops at UINT32_MAX rather than wrapping to zero.
    if (gIORunningClients != UINT32_MAX) ++gIORunningClients;
    count = gIORunningClients;
  }
  // Only the first start clears the ring and restarts stamps; the two mutexes are taken one after
  // the other, never nested.
  if (first) {
    {
      std::lock_guard lk(gIOMutex);
      clear_ring_locked();
      reset_time_stamps_locked();
    }
    gClockResetRequest.store(true, std::memory_order_release);
  }
  log_info("StartIO（同時 %u）", count);
  return 0;
}

OSStatus OrvekHal_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32) {
  if (!is_our_driver(driver) || device != kObjectDevice) return kStatusBadObject;
  flush_follow_log();
  UInt32 count;
  bool last;
  {
    std::lock_guard lk(gStateMutex);
    // Zero also counts as last, and an unmatched stop never takes the counter below zero.
    last = gIORunningClients <= 1;
    if (gIORunningClients > 0) --gIORunningClients;
    count = gIORunningClients;
  }
  if (last) {
    // ClockUse keeps the mapping from being unmapped while these fields are written; a null result
    // means no mapping or a cut one.
    const ClockUse use;
    if (ClockHeader* c = use.get()) {
      // The IO thread may still be in its last GetZeroTimeStamp, writing
      // the same fields.
      store_field(c->follow_status, kFollowNone);
      store_field(c->applied_ppm, 0);
      store_field(c->measured_ppm, 0);
      store_field(c->span_seconds, 0);
      gClockResetRequest.store(true, std::memory_order_release);
    }
  }
  log_info("StopIO（残り %u）", count);
  return 0;
}

OSStatus OrvekHal_SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                                  const AudioObjectPropertyAddress* address, UInt32, const void*, UInt32 in_size,
                                  const void* in_data) {
  if (!is_our_driver(driver) || address == nullptr) return kStatusBadObject;
  flush_follow_log();
  Float64 rate = 0.0;
  const AudioObjectPropertySelector sel = address->mSelector;
  // A rate arrives either directly or inside a stream format; both paths end in the same rate
  // check.
  if (object == kObjectDevice && sel == kAudioDevicePropertyNominalSampleRate) {
    if (in_size != sizeof(Float64)) return kStatusBadSize;
    if (in_data == nullptr) return kStatusBadObject;
    std::memcpy(&rate, in_data, sizeof rate);
  } else if ((object == kObjectInputStream || object == kObjectOutputStream) &&
             (sel == kAudioStreamPropertyVirtualFormat || sel == kAudioStreamPropertyPhysicalFormat)) {
    if (in_size != sizeof(AudioStreamBasicDescription)) return kStatusBadSize;
    if (in_data == nullptr) return kStatusBadObject;
    AudioStreamBasicDescription f;
    std::memcpy(&f, in_data, sizeof f);
    if (f.mFormatID != kAudioFormatLinearPCM || f.mChannelsPerFrame != kChannels || f.mBitsPerChannel != 32 ||
        (f.mFormatFlags & kAudioFormatFlagIsFloat) == 0)
      return kStatusBadData;
    rate = f.mSampleRate;
  } else {
    return kStatusUnknownProperty;
  }
  // An exact match against the declared table is needed, so 47999.0 Hz is refused and logged with
  // the asking pid.
  if (!is_declared_rate(rate)) {
    log_info("宣言していないレートを要求された: %.0f Hz（pid=%d）", rate, static_cast<int>(client));
    return kStatusBadData;
  }
  Float64 current;
  {
    std::lock_guard lk(gStateMutex);
    current = gSampleRate;
  }
  // An unchanged rate, or no host yet, succeeds at once. Otherwise the host is asked, and it later
  // calls PerformDeviceConfigurationChange with the rate as the action, for example 96000.
  if (rate == current || gHost == nullptr) return 0;
  log_info("レート変更を要求された: %.0f Hz（pid=%d）", rate, static_cast<int>(client));
  gHost->RequestDeviceConfigurationChange(gHost, kObjectDevice, static_cast<UInt64>(rate), nullptr);
  return 0;
}

OSStatus OrvekHal_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                                   UInt64 action, void*) {
  if (!is_our_driver(driver) || device != kObjectDevice) return kStatusBadObject;
  flush_follow_log();
  const Float64 rate = static_cast<Float64>(action);
  // A rate above 192000 or outside the table is refused before any state changes.
  if (action > 192000 || !is_declared_rate(rate)) return kStatusIllegal;
  {
    std::lock_guard lk(gStateMutex);
    gSampleRate = rate;
  }
  mach_timebase_info_data_t tb{};
  mach_timebase_info(&tb);
  {
    std::lock_guard lk(gIOMutex);
    // With numer and denom both 1, 48000 Hz gives about 20833.3 ticks per frame.
    gHostTicksPerFrame = 1e9 * static_cast<Float64>(tb.denom) / static_cast<Float64>(tb.numer) / rate;
    // Stamps restart and the ring clears under one lock, so no stamp mixes the old and the new
    // period.
    reset_time_stamps_locked();
    clear_ring_locked();
  }
  log_info("レート変更を適用: %.0f Hz", rate);
  return 0;
}

}  // extern "C"
