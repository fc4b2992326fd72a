// The audio hardware client calls as the daemon uses them: objects with
// properties addressed by (selector, scope, element), property listeners,
// and IOProcs that a device calls once per IO cycle. Our own declarations
// with the platform's call names and data shapes; what answers them is the
// simulated system in hal/sim.hpp.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "cf/base.hpp"
#include "cf/cf.hpp"

namespace mirel::platform::hal {
// Four characters packed most significant first.
constexpr UInt32 four_cc(const char (&s)[5]) {
  return (static_cast<UInt32>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<UInt32>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<UInt32>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<UInt32>(static_cast<unsigned char>(s[3]));
}
}  // namespace mirel::platform::hal

using AudioObjectID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;
using AudioFormatID = UInt32;
using AudioFormatFlags = UInt32;

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
};

struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};

struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
};

// Variable length: mNumberBuffers entries follow (8 + 16 n bytes).
struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];
};

inline constexpr UInt32 kAudioTimeStampSampleTimeValid = 1u << 0;
inline constexpr UInt32 kAudioTimeStampHostTimeValid = 1u << 1;
inline constexpr UInt32 kAudioTimeStampRateScalarValid = 1u << 2;

// What an IO cycle is stamped with: the device's sample time and the host
// time (mach_absolute_time ticks) it belongs to.
struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt32 mFlags;
  UInt32 mReserved;
};

using AudioDeviceIOProcID = struct OpaqueAudioDeviceIOProcID*;

using AudioDeviceIOProc = OSStatus (*)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                       const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                       AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                       void* inClientData);

using AudioObjectPropertyListenerProc = OSStatus (*)(AudioObjectID inObjectID, UInt32 inNumberAddresses,
                                                     const AudioObjectPropertyAddress* inAddresses,
                                                     void* inClientData);

// Variable length: mNumberStreams flags follow (12 + 4 n bytes).
struct AudioHardwareIOProcStreamUsage {
  AudioDeviceIOProcID mIOProc;
  UInt32 mNumberStreams;
  UInt32 mStreamIsOn[1];
};

static_assert(sizeof(AudioObjectPropertyAddress) == 12);
static_assert(sizeof(AudioValueRange) == 16);
static_assert(sizeof(AudioStreamBasicDescription) == 40);
static_assert(sizeof(AudioBuffer) == 16);
static_assert(offsetof(AudioBufferList, mBuffers) == 8);
static_assert(offsetof(AudioHardwareIOProcStreamUsage, mStreamIsOn) == 12);

// Size of a buffer list with n buffers / a stream usage with n streams.
constexpr UInt32 audio_buffer_list_size(UInt32 n) { return 8 + 16 * n; }
constexpr UInt32 stream_usage_size(UInt32 n) { return 12 + 4 * n; }

// Status codes.
inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudio_ParamError = -50;
inline constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(mirel::platform::hal::four_cc("!obj"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(mirel::platform::hal::four_cc("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(mirel::platform::hal::four_cc("!siz"));
inline constexpr OSStatus kAudioDeviceUnsupportedFormatError = static_cast<OSStatus>(mirel::platform::hal::four_cc("!dat"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(mirel::platform::hal::four_cc("nope"));
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = static_cast<OSStatus>(mirel::platform::hal::four_cc("unop"));

// Objects, scopes, elements.
inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = mirel::platform::hal::four_cc("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = mirel::platform::hal::four_cc("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = mirel::platform::hal::four_cc("outp");
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

// System object.
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = mirel::platform::hal::four_cc("dev#");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = mirel::platform::hal::four_cc("dOut");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = mirel::platform::hal::four_cc("dIn ");
// Any object with a name.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = mirel::platform::hal::four_cc("lnam");
// Devices.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = mirel::platform::hal::four_cc("uid ");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = mirel::platform::hal::four_cc("slay");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = mirel::platform::hal::four_cc("stm#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates = mirel::platform::hal::four_cc("nsr#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = mirel::platform::hal::four_cc("nsrt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSizeRange = mirel::platform::hal::four_cc("fsz#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = mirel::platform::hal::four_cc("fsiz");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = mirel::platform::hal::four_cc("livn");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyHogMode = mirel::platform::hal::four_cc("oink");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyIOProcStreamUsage = mirel::platform::hal::four_cc("suse");
// Streams.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = mirel::platform::hal::four_cc("sfmt");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyPhysicalFormat = mirel::platform::hal::four_cc("pft ");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyDirection = mirel::platform::hal::four_cc("sdir");

// Formats.
inline constexpr AudioFormatID kAudioFormatLinearPCM = mirel::platform::hal::four_cc("lpcm");
inline constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1u << 0;

// Property calls. A short buffer for an array property is cut to whole
// entries; any other property refuses it with '!siz'. Null pointers where
// data is required answer -50.
Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress);
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData,
                                        UInt32* outDataSize);
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData);

// Listeners run on one notification thread. Once remove returns, the
// listener is never called again (remove waits for a call in progress,
// unless it is made from the notification thread itself).
OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData);
OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData);

// IOProcs. Once stop (or destroy) returns, the proc is not entered again;
// either may be called from inside the proc itself.
OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
