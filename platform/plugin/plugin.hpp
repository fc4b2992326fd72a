// The audio-server plug-in interface as our driver and our simulated audio
// server use it: the driver's function table (slot order matters: the
// server calls through it by position), the host's table, the records the
// calls pass, and the selectors and codes of the objects a plug-in
// publishes. Our own declarations; the shared HAL records (property
// addresses, stream formats, time stamps, status codes) come from hal.hpp.
#pragma once

#include <cstddef>

#include "cf/base.hpp"
#include "cf/cf.hpp"
#include "hal/hal.hpp"

// ---- the component-object conventions of the interface ----------------

using HRESULT = SInt32;
using ULONG = UInt32;
using LPVOID = void*;
using REFIID = CFUUIDBytes;
using CFDictionaryRef = const struct OpaqueCFDictionary*;

// Zero is success, and E_NOINTERFACE is the result QueryInterface gives for an identifier it does
// not serve.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80000004u);

// Interface and type identifiers of this system (fixed values of our own).
inline constexpr CFUUIDBytes kOrvekIUnknownUUIDBytes = {0x5A, 0x0E, 0x21, 0x7C, 0x3B, 0x44, 0x4D, 0x18,
                                                        0x9E, 0x61, 0x0C, 0x2F, 0x77, 0xA5, 0x10, 0x01};
// The type a factory is asked for. Only this one yields a driver reference.
inline constexpr CFUUIDBytes kOrvekPlugInTypeUUIDBytes = {0x5A, 0x0E, 0x21, 0x7C, 0x3B, 0x44, 0x4D, 0x18,
                                                          0x9E, 0x61, 0x0C, 0x2F, 0x77, 0xA5, 0x10, 0x02};
// The identifier a caller passes to QueryInterface to obtain the driver table.
inline constexpr CFUUIDBytes kOrvekDriverInterfaceUUIDBytes = {0x5A, 0x0E, 0x21, 0x7C, 0x3B, 0x44, 0x4D, 0x18,
                                                               0x9E, 0x61, 0x0C, 0x2F, 0x77, 0xA5, 0x10, 0x03};

// The three macros build constant CFUUIDs from exactly the bytes of the three constants above, so
// comparing bytes and comparing CFUUIDs agree. A change to one byte list must be made in both
// places.
#define IUnknownUUID                                                                                         \
  CFUUIDGetConstantUUIDWithBytes(nullptr, 0x5A, 0x0E, 0x21, 0x7C, 0x3B, 0x44, 0x4D, 0x18, 0x9E, 0x61, 0x0C, \
                                 0x2F, 0x77, 0xA5, 0x10, 0x01)
#define kAudioServerPlugInTypeUUID                                                                           \
  CFUUIDGetConstantUUIDWithBytes(nullptr, 0x5A, 0x0E, 0x21, 0x7C, 0x3B, 0x44, 0x4D, 0x18, 0x9E, 0x61, 0x0C, \
                                 0x2F, 0x77, 0xA5, 0x10, 0x02)
#define kAudioServerPlugInDriverInterfaceUUID                                                                \
  CFUUIDGetConstantUUIDWithBytes(nullptr, 0x5A, 0x0E, 0x21, 0x7C, 0x3B, 0x44, 0x4D, 0x18, 0x9E, 0x61, 0x0C, \
                                 0x2F, 0x77, 0xA5, 0x10, 0x03)

// Treats byte0 as the first of sixteen consecutive byte fields and walks them. It returns false at
// the first difference.
inline bool uuid_bytes_equal(const CFUUIDBytes& a, const CFUUIDBytes& b) {
  const UInt8* x = &a.byte0;
  const UInt8* y = &b.byte0;
  for (int i = 0; i < 16; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// ---- records passed through the tables ----------------------------------

struct AudioServerPlugInClientInfo {
  UInt32 mClientID;
  pid_t mProcessID;
  Boolean mIsNativeEndian;
  CFStringRef mBundleID;  // may be null
};

// What one IO cycle of a device is about: its counter, its nominal size and
// the three time stamps (now, where input is read, where output is written).
struct AudioServerPlugInIOCycleInfo {
  UInt64 mIOCycleCounter;
  UInt32 mNominalIOBufferFrameSize;
  AudioTimeStamp mCurrentTime;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  // Host clock ticks per sample frame, given both for the main clock and for the device's own
  // clock.
  Float64 mMainHostTicksPerFrame;
  Float64 mDeviceHostTicksPerFrame;
};

// The forward declaration lets the typedef and the host's function pointers name the table before
// it is defined.
struct AudioServerPlugInHostInterface;
using AudioServerPlugInHostRef = const AudioServerPlugInHostInterface*;

// A driver reference points to an object whose first member points to its table, so calls go
// through (*driver)->Slot(driver, ...).
struct AudioServerPlugInDriverInterface;
using AudioServerPlugInDriverRef = AudioServerPlugInDriverInterface**;

// What the host offers a plug-in.
struct AudioServerPlugInHostInterface {
  // addresses holds count entries, each one property of object that changed.
  OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                const AudioObjectPropertyAddress* addresses);
  OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFTypeRef* out_data);
  OSStatus (*WriteToStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFTypeRef data);
  OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef host, CFStringRef key);
  // Asks the host to stop IO, call PerformDeviceConfigurationChange with
  // this action and info, and resume. The change happens later, elsewhere.
  OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef host, AudioObjectID device,
                                               UInt64 action, void* info);
};

// The driver's table, in the order the host expects.
struct AudioServerPlugInDriverInterface {
  // The reserved slot and the three IUnknown slots come first, in that order. Because the host
  // calls by position, inserting, removing or reordering any slot shifts every later call.
  void* _reserved;
  // The IUnknown slots take a plain void* rather than a driver reference, following the
  // component-object convention.
  HRESULT (*QueryInterface)(void* driver, REFIID iid, LPVOID* out);
  ULONG (*AddRef)(void* driver);
  ULONG (*Release)(void* driver);
  // Receives the host table the driver later calls back through, for example PropertiesChanged or
  // RequestDeviceConfigurationChange.
  OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                           const AudioServerPlugInClientInfo* client, AudioObjectID* out_device);
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID device);
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                              const AudioServerPlugInClientInfo* client);
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                 const AudioServerPlugInClientInfo* client);
  // Receives the action and info earlier given to RequestDeviceConfigurationChange; the host calls
  // it while IO is stopped.
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                               UInt64 action, void* info);
  // Takes the same action and info as the perform slot.
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                             UInt64 action, void* info);
  // The only property slot that answers with a Boolean instead of a status code.
  Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                         const AudioObjectPropertyAddress* address);
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                                 const AudioObjectPropertyAddress* address, Boolean* out_settable);
  // The size slot and the data slot take the same object, client, address and qualifier. An
  // optional qualifier is qualifier_size bytes.
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                                  const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                                  const void* qualifier, UInt32* out_size);
  // in_size is the size of out_data, and out_size receives the number of bytes produced.
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                              const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                              const void* qualifier, UInt32 in_size, UInt32* out_size, void* out_data);
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                              const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                              const void* qualifier, UInt32 in_size, const void* in_data);
  // Start and stop are counted per client id on one device.
  OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client);
  OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client);
  // Reports a sample time, the matching host time and a seed.
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client,
                               Float64* out_sample_time, UInt64* out_host_time, UInt64* out_seed);
  // Asked per operation code, such as the read and write codes below. It says whether the driver
  // takes part and whether it works in place.
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client,
                                UInt32 operation, Boolean* out_will_do, Boolean* out_in_place);
  // Begin, then one Do per stream, then End bracket each operation of a cycle. All of them receive
  // the same frame count and cycle record.
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client,
                               UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle);
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
                            UInt32 client, UInt32 operation, UInt32 frames,
                            const AudioServerPlugInIOCycleInfo* cycle, void* main_buffer,
                            void* secondary_buffer);
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client,
                             UInt32 operation, UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle);
};

// The factory every plug-in exports: the driver reference for the plug-in
// type, null for any other type.
using AudioServerPlugInFactory = void* (*)(CFAllocatorRef allocator, CFUUIDRef requested_type);

// ---- objects, selectors, values -----------------------------------------

namespace mirel::platform::plugin {
using hal::four_cc;
}

// The plug-in object has the fixed id 1, so no device or stream may use it.
inline constexpr AudioObjectID kAudioObjectPlugInObject = 1;

// Classes.
inline constexpr UInt32 kAudioObjectClassID = mirel::platform::hal::four_cc("aobj");
// Class codes are four-character codes packed by four_cc, answered for the class and base-class
// selectors.
inline constexpr UInt32 kAudioPlugInClassID = mirel::platform::hal::four_cc("aplg");
inline constexpr UInt32 kAudioDeviceClassID = mirel::platform::hal::four_cc("adev");
inline constexpr UInt32 kAudioStreamClassID = mirel::platform::hal::four_cc("astr");

// Any object.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyBaseClass = mirel::platform::hal::four_cc("bcls");
// Selectors any object may be asked for, whatever its class.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = mirel::platform::hal::four_cc("clas");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwner = mirel::platform::hal::four_cc("ownr");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyManufacturer = mirel::platform::hal::four_cc("lmak");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwnedObjects = mirel::platform::hal::four_cc("ownd");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyControlList = mirel::platform::hal::four_cc("ctrl");

// The plug-in object.
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyDeviceList = mirel::platform::hal::four_cc("dev#");
// Answers the device whose unique id is passed in, through the property call's qualifier.
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToDevice = mirel::platform::hal::four_cc("uidd");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyResourceBundle = mirel::platform::hal::four_cc("rsrc");

// Devices (the name, streams and rates are in hal.hpp).
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyModelUID = mirel::platform::hal::four_cc("muid");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = mirel::platform::hal::four_cc("tran");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyRelatedDevices = mirel::platform::hal::four_cc("akin");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyClockDomain = mirel::platform::hal::four_cc("clkd");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyIsHidden = mirel::platform::hal::four_cc("hidn");
// Shares its code with the stream latency selector below; which one is meant follows from the
// class of the object the address is sent to.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = mirel::platform::hal::four_cc("ltnc");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = mirel::platform::hal::four_cc("saft");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultDevice = mirel::platform::hal::four_cc("dflt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = mirel::platform::hal::four_cc("sflt");
// Reports whether IO is running on the device.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunning = mirel::platform::hal::four_cc("goin");
// The number of frames between two zero time stamps.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyZeroTimeStampPeriod = mirel::platform::hal::four_cc("ring");
// Two channel numbers the device prefers for left and right.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelsForStereo = mirel::platform::hal::four_cc("dch2");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelLayout = mirel::platform::hal::four_cc("srnd");

// Streams (the formats and direction are in hal.hpp).
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyIsActive = mirel::platform::hal::four_cc("sact");
// Stream selectors, sent to stream objects rather than to their device.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyTerminalType = mirel::platform::hal::four_cc("term");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyStartingChannel = mirel::platform::hal::four_cc("schn");
// Same code as the device latency selector; here it is read from a stream object.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyLatency = mirel::platform::hal::four_cc("ltnc");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailableVirtualFormats = mirel::platform::hal::four_cc("sfma");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailablePhysicalFormats = mirel::platform::hal::four_cc("pfta");

// Values.
inline constexpr UInt32 kAudioDeviceTransportTypeVirtual = mirel::platform::hal::four_cc("virt");
inline constexpr UInt32 kAudioStreamTerminalTypeMicrophone = mirel::platform::hal::four_cc("micr");
inline constexpr UInt32 kAudioStreamTerminalTypeSpeaker = mirel::platform::hal::four_cc("spkr");
// Bit 3, value 8, in the format flags of a stream description.
inline constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1u << 3;

// IO operations.
inline constexpr UInt32 kAudioServerPlugInIOOperationReadInput = mirel::platform::hal::four_cc("read");
inline constexpr UInt32 kAudioServerPlugInIOOperationWriteMix = mirel::platform::hal::four_cc("rite");

// One format together with the rates it is offered at.
struct AudioStreamRangedDescription {
  // 56 bytes: a 40-byte stream description and a 16-byte range of two Float64 rates.
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
};

struct AudioChannelDescription {
  UInt32 mChannelLabel;
  UInt32 mChannelFlags;
  Float32 mCoordinates[3];
};

// Variable length: mNumberChannelDescriptions entries follow (12 + 20 n bytes).
struct AudioChannelLayout {
  UInt32 mChannelLayoutTag;
  UInt32 mChannelBitmap;
  UInt32 mNumberChannelDescriptions;
  // Declared with one entry, yet mNumberChannelDescriptions entries follow in memory. Buffers must
  // be sized with audio_channel_layout_size, not sizeof.
  AudioChannelDescription mChannelDescriptions[1];
};

// Tag 0 means the layout is given entirely by the channel descriptions that follow.
inline constexpr UInt32 kAudioChannelLayoutTag_UseChannelDescriptions = 0;
inline constexpr UInt32 kAudioChannelLabel_Left = 1;
inline constexpr UInt32 kAudioChannelLabel_Right = 2;

// These asserts pin the byte layout that callers copy across the property calls. A change in
// padding or field types would fail to build rather than corrupt the data.
static_assert(sizeof(AudioStreamRangedDescription) == 56);
// Two UInt32 fields and three Float32 coordinates: 4 + 4 + 12 = 20 bytes.
static_assert(sizeof(AudioChannelDescription) == 20);
static_assert(offsetof(AudioChannelLayout, mChannelDescriptions) == 12);
// For n = 2 (left and right) this gives 12 + 40 = 52 bytes, and n = 0 gives only the 12-byte head.
constexpr UInt32 audio_channel_layout_size(UInt32 n) { return 12 + 20 * n; }
