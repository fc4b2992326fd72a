// The plug-in object model: the factory, the component-object calls,
// initialisation with the exit-clock segment, and every property the
// plug-in, the device and its two streams answer.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "clock/mach_time.hpp"
#include "driver_internal.hpp"
#include "log/log.hpp"
#include "shm_guard/shm_guard.hpp"

namespace orvek_driver {

// The one table that is_declared_rate, the available-rate lists and the format lists all read, so
// a rate added here is at once settable and listed.
const Float64 kOrvek_SampleRates[kRateCount] = {44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0};

// Starts at 1 for the reference the factory hands out. QueryInterface and AddRef raise it and
// Release lowers it, all under gStateMutex, stopping at UINT32_MAX and at zero; nothing is freed
// at zero.
UInt32 gRefCount = 1;
// The nominal rate, guarded by gStateMutex and changed only by PerformDeviceConfigurationChange.
Float64 gSampleRate = 48000.0;
// gStateMutex guards the rate and the client and reference counts; gIOMutex guards the stamp state
// and the ring clearing.
std::mutex gStateMutex;
std::mutex gIOMutex;
AudioServerPlugInHostRef gHost = nullptr;
pid_t gPid = 0;
// Both are set in Initialize from the timebase; gHostTicksPerFrame is recomputed on every rate
// change.
Float64 gHostTicksPerSecond = 0.0;
Float64 gHostTicksPerFrame = 0.0;
// The mapped header, or null while the device runs on its own clock. Readers reach it through
// ClockUse, and only retire_clock clears it.
std::atomic<ClockHeader*> gClock{nullptr};

namespace {

// Values of our own choosing; the daemon finds the device by its name.
constexpr const char* kDeviceUID = "com.orvek.mirel.loopback";
constexpr const char* kModelUID = "com.orvek.mirel.loopback.model";
constexpr AudioObjectPropertySelector kPropertyStandardVersion = mirel::platform::hal::four_cc("stdv");
// The byte limit for a client's bundle id in the connect log line.
constexpr CFIndex kBundleLogBytes = 256;

const mirel::platform::log::Logger& logger() {
  // A function-local static, so the logger is built on first use.
  static const mirel::platform::log::Logger log("hal");
  return log;
}

void log_v(mirel::platform::log::Level level, const char* fmt, va_list ap) {
  // vsnprintf cuts a longer line at 511 characters plus the terminator.
  char line[512];
  std::vsnprintf(line, sizeof line, fmt, ap);
  logger().write(level, line);
}

// The segment's name: tests give each run its own.
const char* clock_segment_name() {
  // Only a name that begins with a slash, as shm_open expects, replaces the default; an empty or
  // relative value is ignored.
  const char* n = std::getenv("ORVEK_MIREL_CLOCK_NAME");
  return (n != nullptr && *n == '/') ? n : kClockSegmentName;
}

}  // namespace

void log_info(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_v(mirel::platform::log::Level::info, fmt, ap);
  va_end(ap);
}

void log_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_v(mirel::platform::log::Level::error, fmt, ap);
  va_end(ap);
}

// An exact comparison of doubles: 44100.0 matches, 44100.5 does not.
bool is_declared_rate(Float64 hz) {
  for (Float64 r : kOrvek_SampleRates)
    if (r == hz) return true;
  return false;
}

// Packed float frames, one frame per packet. The fixed 8 bytes per frame hold two 4-byte samples,
// so they match kChannels only while it is two.
AudioStreamBasicDescription stream_format(Float64 rate) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  f.mBytesPerPacket = 8;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = 8;
  f.mChannelsPerFrame = kChannels;
  f.mBitsPerChannel = 32;
  return f;
}

namespace {

// ---- the exit-clock segment ---------------------------------------------

namespace shm_guard = mirel::platform::shm_guard;

// The guard slot of the mapping in gClock, and how many ClockUse hold it.
std::atomic<int> gClockGuard{-1};
// Live ClockUse objects; retire_clock waits for this to reach zero before unmapping.
std::atomic<UInt32> gClockUsers{0};
// The mapping was lost to a cut: the segment is opened again off the IO
// thread, at once when the loss is found and then at every StartIO, until
// it has a valid header again.
std::atomic<bool> gClockLost{false};
// Set while one caller opens the segment; another finding it set leaves the
// opening to that caller.
std::atomic<bool> gClockOpening{false};

// Holds gClockOpening for one scope and releases it only if it took it.
class OpeningTurn {
 public:
  // `wait`: until the turn is ours; otherwise take it only when free.
  explicit OpeningTurn(bool wait) {
    // exchange returns the old value, so the loop ends only once this caller flipped it from false
    // to true.
    while (gClockOpening.exchange(true, std::memory_order_acquire)) {
      // A caller that does not wait gives up at once with held_ false, leaving the opening to the
      // holder.
      if (!wait) return;
      std::this_thread::yield();
    }
    held_ = true;
  }
  ~OpeningTurn() {
    if (held_) gClockOpening.store(false, std::memory_order_release);
  }
  OpeningTurn(const OpeningTurn&) = delete;
  OpeningTurn& operator=(const OpeningTurn&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// Takes `expected` out of gClock (when it is still there), waits until no
// ClockUse holds it and unmaps it. False when another caller took it first.
bool retire_clock(ClockHeader* expected) {
  // The exchange succeeds only while gClock still holds expected, so two callers retiring the same
  // mapping unmap it once.
  if (expected == nullptr || !gClock.compare_exchange_strong(expected, nullptr)) return false;
  // A ClockUse counts itself before it reads gClock, so once the count is
  // seen at zero after the exchange, none can still hold the old mapping.
  while (gClockUsers.load() != 0) std::this_thread::yield();
  // The guard slot is released before munmap, and -1 is left for the next mapping.
  shm_guard::forget(gClockGuard.exchange(-1));
  munmap(expected, kClockSegmentBytes);
  return true;
}

// Retires whatever mapping is current; with none, nothing happens.
void unmap_clock() { (void)retire_clock(gClock.load()); }

void log_cut() { log_error("帰り道が外から切り詰められた（SIGBUS を受けた）。自走で続行"); }

// Creates the segment fresh, or maps an existing valid one; the caller holds
// the opening turn. Any failure leaves gClock null: the device then runs on
// its own clock.
void open_clock_segment() {
  // Any previous mapping is retired first, so a reopen never leaves two mappings.
  unmap_clock();
  const char* name = clock_segment_name();
  bool created = true;
  // O_EXCL tells a fresh segment apart from one that already exists; only a fresh one is sized and
  // initialised.
  int fd = shm_open(name, O_CREAT | O_EXCL | O_RDWR, 0666);
  if (fd < 0) {
    if (errno != EEXIST) {
      log_error("出口クロックの帰り道を開けない: %d（自走で続行）", errno);
      return;
    }
    created = false;
    fd = shm_open(name, O_RDWR, 0666);
    if (fd < 0) {
      log_error("出口クロックの帰り道を開けない: %d（自走で続行）", errno);
      return;
    }
  }
  // shm_open reduces its mode by the umask, so fchmod sets 0666 again before the new object is
  // sized to the full segment.
  if (created) {
    (void)fchmod(fd, 0666);  // the daemon runs as another user
    if (ftruncate(fd, static_cast<off_t>(kClockSegmentBytes)) != 0) {
      const int e = errno;
      close(fd);
      // An empty object left behind would refuse every later load until
      // the machine restarts; it is ours, so it goes.
      shm_unlink(name);
      log_error("作ったのに ftruncate が失敗した: %d", e);
      return;
    }
  } else {
    // Mapping more than the object holds would fault on first touch.
    struct stat st {};
    // A failed fstat leaves st zeroed, so that case is logged as size 0.
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kClockSegmentBytes)) {
      const long long size = st.st_size;
      close(fd);
      log_error("帰り道の大きさが違う（%lld バイト）。自走で続行", size);
      return;
    }
  }
  void* mem = mmap(nullptr, kClockSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // errno is saved before close, which may change it; the mapping stays valid after the descriptor
  // closes.
  const int map_errno = errno;
  close(fd);
  if (mem == MAP_FAILED) {
    log_error("帰り道の mmap が失敗した: %d（自走で続行）", map_errno);
    return;
  }
  // Watched before the first touch: another process may cut the segment
  // short at any moment, even between the size check and the header.
  const int guard = shm_guard::watch(mem, kClockSegmentBytes);
  if (guard < 0) {
    munmap(mem, kClockSegmentBytes);
    log_error("帰り道の見張りを置けない（自走で続行）");
    return;
  }
  // The cleanup for a cut found while touching the mapping: the mapping goes, and gClockLost makes
  // later calls try to open it again.
  auto drop_cut = [&] {
    shm_guard::forget(guard);
    munmap(mem, kClockSegmentBytes);
    gClockLost.store(true);
    log_cut();
  };
  auto* h = static_cast<ClockHeader*>(mem);
  if (created) {
    // A fresh segment starts zeroed, so sequence 0 reads as nothing published and the daemon's
    // fields read as zero.
    std::memset(mem, 0, kClockSegmentBytes);
    mach_timebase_info_data_t tb{};
    mach_timebase_info(&tb);
    h->version = kClockVersion;
    h->header_size = kClockHeaderBytes;
    h->timebase_numer = tb.numer;
    h->timebase_denom = tb.denom;
    // The fence and the release store put magic last, so a reader that sees a valid magic also
    // sees the version, header size and timebase.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::atomic_ref<std::uint32_t>(h->magic).store(kClockMagic, std::memory_order_release);
  } else {
    // Values read from an existing segment are used only after faulted reports no cut during the
    // reads.
    const std::uint32_t magic = std::atomic_ref<std::uint32_t>(h->magic).load(std::memory_order_acquire);
    const std::uint32_t version = load_field(h->version), header = load_field(h->header_size);
    if (shm_guard::faulted(guard)) return drop_cut();
    // A segment with another layout is left as it is and not used.
    if (magic != kClockMagic || version != kClockVersion || header != kClockHeaderBytes) {
      shm_guard::forget(guard);
      munmap(mem, kClockSegmentBytes);
      log_error("帰り道の版図が違う（magic=%u version=%u header=%u）。自走で続行", magic, version, header);
      return;
    }
  }
  // The daemon may already be reading these.
  store_field(h->driver_pid, static_cast<std::uint32_t>(gPid < 0 ? 0 : gPid));
  store_field(h->follow_status, kFollowNone);
  if (shm_guard::faulted(guard)) return drop_cut();
  // The guard slot is stored before the header pointer that readers check it against.
  gClockGuard.store(guard);
  gClock.store(h);
  // Cleared only once the new mapping is in place, which stops reopen_lost_clock from retrying.
  gClockLost.store(false);
  // Whatever the IO thread anchored on belongs to the mapping before.
  gClockResetRequest.store(true, std::memory_order_release);
  log_info("出口クロックの帰り道を用意した: %s（%s）", name, created ? "新規" : "再利用");
}

}  // namespace

// Counts itself before it loads gClock. A mapping whose guard reports a cut is handed out as null,
// and drop_lost_clock retires it later, off the IO thread.
ClockUse::ClockUse() {
  gClockUsers.fetch_add(1);
  clock_ = gClock.load();
  if (clock_ != nullptr && shm_guard::faulted(gClockGuard.load(std::memory_order_relaxed))) clock_ = nullptr;
}

// The count drops on every path, including when clock_ was null.
ClockUse::~ClockUse() { gClockUsers.fetch_sub(1, std::memory_order_release); }

// Cheap when nothing is lost. Otherwise it takes the turn without waiting and opens again only if
// the segment is still lost and no mapping came back meanwhile.
void reopen_lost_clock() {
  if (!gClockLost.load()) return;
  const OpeningTurn turn(false);
  if (turn.held() && gClockLost.load() && gClock.load() == nullptr) open_clock_segment();
}

// Reached through flush_follow_log, off the IO thread. The loss is marked and logged only by the
// caller that wins retire_clock.
void drop_lost_clock() {
  ClockHeader* c = gClock.load();
  if (c == nullptr || !shm_guard::faulted(gClockGuard.load())) return;
  if (!retire_clock(c)) return;
  gClockLost.store(true);
  log_cut();
  // The segment may already be whole again.
  reopen_lost_clock();
}

namespace {

// ---- property values ----------------------------------------------------

// One property value: its bytes and, for arrays, the size of one entry
// (a short buffer then gets the whole entries that fit instead of '!siz').
struct Value {
  // Large enough for the longest answer, six ranged stream descriptions.
  alignas(8) unsigned char bytes[336];
  // The bytes written so far; the property's answer is the first size bytes.
  UInt32 size = 0;
  UInt32 entry = 0;  // 0: a scalar

  // Appends at the end. The assert checks only that one value fits, so a property's whole answer
  // must also fit in bytes.
  template <class T>
  void add(const T& v) {
    static_assert(sizeof(T) <= sizeof(bytes));
    std::memcpy(bytes + size, &v, sizeof(T));
    size += sizeof(T);
  }
  void u32(UInt32 v) { add(v); }
  // Appends a CFStringRef, not the characters themselves.
  void str(const char* s) { add(mirel::platform::cf::constant_string(s)); }
};

Float64 current_rate() {
  std::lock_guard lk(gStateMutex);
  return gSampleRate;
}

OSStatus plugin_value(const AudioObjectPropertyAddress& a, Value& v) {
  switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass: v.u32(kAudioObjectClassID); return 0;
    case kAudioObjectPropertyClass: v.u32(kAudioPlugInClassID); return 0;
    case kAudioObjectPropertyManufacturer: v.str("Orvek"); return 0;
    case kAudioPlugInPropertyDeviceList:
    case kAudioObjectPropertyOwnedObjects:
      // The entry size is one object id, so a short buffer gets as many ids as fit.
      v.entry = 4;
      v.u32(kObjectDevice);
      return 0;
    case kAudioPlugInPropertyResourceBundle: v.str(""); return 0;
    case kPropertyStandardVersion: v.u32(0); return 0;
    case kAudioPlugInPropertyTranslateUIDToDevice: v.u32(0); return 0;  // filled by the caller
    default: return kStatusUnknownProperty;
  }
}

OSStatus device_value(const AudioObjectPropertyAddress& a, Value& v) {
  switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass: v.u32(kAudioObjectClassID); return 0;
    case kAudioObjectPropertyClass: v.u32(kAudioDeviceClassID); return 0;
    case kAudioObjectPropertyName: v.str("Orvek Mirel"); return 0;
    case kAudioObjectPropertyManufacturer: v.str("Orvek"); return 0;
    case kAudioDevicePropertyDeviceUID: v.str(kDeviceUID); return 0;
    case kAudioDevicePropertyModelUID: v.str(kModelUID); return 0;
    case kAudioDevicePropertyTransportType: v.u32(kAudioDeviceTransportTypeVirtual); return 0;
    case kAudioDevicePropertyRelatedDevices:
      v.entry = 4;
      v.u32(kObjectDevice);
      return 0;
    case kAudioDevicePropertyClockDomain:
    case kAudioDevicePropertyIsHidden:
    case kAudioDevicePropertyLatency:
    case kAudioDevicePropertySafetyOffset:
      v.u32(0);
      return 0;
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceIsAlive:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
      v.u32(1);
      return 0;
    case kPropertyStandardVersion: v.u32(1); return 0;
    // The device counts as running while any StartIO is unmatched.
    case kAudioDevicePropertyDeviceIsRunning: {
      std::lock_guard lk(gStateMutex);
      v.u32(gIORunningClients > 0 ? 1 : 0);
      return 0;
    }
    case kAudioDevicePropertyNominalSampleRate: v.add(current_rate()); return 0;
    case kAudioDevicePropertyAvailableNominalSampleRates:
      v.entry = sizeof(AudioValueRange);
      for (Float64 r : kOrvek_SampleRates) v.add(AudioValueRange{r, r});
      return 0;
    case kAudioDevicePropertyZeroTimeStampPeriod: v.u32(kRingFrames); return 0;
    case kAudioDevicePropertyPreferredChannelsForStereo:
      v.u32(1);
      v.u32(2);
      return 0;
    case kAudioDevicePropertyPreferredChannelLayout: {
      // An AudioChannelLayout laid out by hand: the tag, a bitmap of 0, a count of 2, then the
      // left and right descriptions.
      v.u32(kAudioChannelLayoutTag_UseChannelDescriptions);
      v.u32(0);
      v.u32(2);
      v.add(AudioChannelDescription{kAudioChannelLabel_Left, 0, {0.0f, 0.0f, 0.0f}});
      v.add(AudioChannelDescription{kAudioChannelLabel_Right, 0, {0.0f, 0.0f, 0.0f}});
      return 0;
    }
    // An empty list has size 0, which GetPropertyData answers without touching out_data.
    case kAudioObjectPropertyControlList: return 0;
    case kAudioDevicePropertyStreams:
    case kAudioObjectPropertyOwnedObjects:
      v.entry = 4;
      // Input scope names only the input stream, output scope only the output stream, and any
      // other scope names both.
      if (a.mScope == kAudioObjectPropertyScopeInput) {
        v.u32(kObjectInputStream);
      } else if (a.mScope == kAudioObjectPropertyScopeOutput) {
        v.u32(kObjectOutputStream);
      } else {
        v.u32(kObjectInputStream);
        v.u32(kObjectOutputStream);
      }
      return 0;
    default: return kStatusUnknownProperty;
  }
}

OSStatus stream_value(AudioObjectID object, const AudioObjectPropertyAddress& a, Value& v) {
  // Any object other than the input stream is treated as output here; value_of passes in only the
  // two stream ids.
  const bool input = object == kObjectInputStream;
  switch (a.mSelector) {
    case kAudioObjectPropertyBaseClass: v.u32(kAudioObjectClassID); return 0;
    case kAudioObjectPropertyClass: v.u32(kAudioStreamClassID); return 0;
    case kAudioStreamPropertyIsActive:
    case kAudioStreamPropertyStartingChannel:
      v.u32(1);
      return 0;
    case kAudioStreamPropertyDirection: v.u32(input ? 1 : 0); return 0;
    case kAudioStreamPropertyTerminalType:
      v.u32(input ? kAudioStreamTerminalTypeMicrophone : kAudioStreamTerminalTypeSpeaker);
      return 0;
    case kPropertyStandardVersion: v.u32(2); return 0;
    case kAudioStreamPropertyLatency: v.u32(0); return 0;
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat: v.add(stream_format(current_rate())); return 0;
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats:
      v.entry = sizeof(AudioStreamRangedDescription);
      for (Float64 r : kOrvek_SampleRates) v.add(AudioStreamRangedDescription{stream_format(r), {r, r}});
      return 0;
    default: return kStatusUnknownProperty;
  }
}

// Routes by object id; any other id is refused before its selector is looked at.
OSStatus value_of(AudioObjectID object, const AudioObjectPropertyAddress& a, Value& v) {
  switch (object) {
    case kObjectPlugIn: return plugin_value(a, v);
    case kObjectDevice: return device_value(a, v);
    case kObjectInputStream:
    case kObjectOutputStream: return stream_value(object, a, v);
    default: return kStatusBadObject;
  }
}

}  // namespace

// The host calls back with the address of gInterfacePtr, the same pointer the factory returned.
bool is_our_driver(const void* driver) { return driver != nullptr && driver == &gInterfacePtr; }

}  // namespace orvek_driver

using namespace orvek_driver;

extern "C" {

static HRESULT OrvekHal_QueryInterface(void* driver, REFIID iid, LPVOID* out) {
  if (!is_our_driver(driver) || out == nullptr) return kStatusBadObject;
  // Both interface ids give out the same object and raise the count.
  if (uuid_bytes_equal(iid, kOrvekIUnknownUUIDBytes) || uuid_bytes_equal(iid, kOrvekDriverInterfaceUUIDBytes)) {
    {
      std::lock_guard lk(gStateMutex);
      if (gRefCount != UINT32_MAX) ++gRefCount;
    }
    *out = &gInterfacePtr;
    return S_OK;
  }
  return E_NOINTERFACE;
}

static ULONG OrvekHal_AddRef(void* driver) {
  if (!is_our_driver(driver)) return 0;
  std::lock_guard lk(gStateMutex);
  if (gRefCount != UINT32_MAX) ++gRefCount;
  return gRefCount;
}

static ULONG OrvekHal_Release(void* driver) {
  if (!is_our_driver(driver)) return 0;
  std::lock_guard lk(gStateMutex);
  if (gRefCount > 0) --gRefCount;
  return gRefCount;
}

// The host, pid and tick rate are set before the segment opens, since open_clock_segment writes
// gPid and the follower divides by gHostTicksPerSecond.
static OSStatus OrvekHal_Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host) {
  if (!is_our_driver(driver)) return kStatusBadObject;
  flush_follow_log();
  gHost = host;
  gPid = getpid();
  mach_timebase_info_data_t tb{};
  mach_timebase_info(&tb);
  // A timebase of 1 over 1 gives 1e9 ticks per second; 125 over 3 gives 24 million.
  gHostTicksPerSecond = static_cast<Float64>(tb.denom) / static_cast<Float64>(tb.numer) * 1e9;
  {
    std::lock_guard lk(gStateMutex);
    gHostTicksPerFrame = gHostTicksPerSecond / gSampleRate;
  }
  {
    // Waits for the turn, so no reopen from another thread runs alongside the first open.
    const OpeningTurn turn(true);
    open_clock_segment();
  }
  log_info("Initialize 完了（公称 %.0f Hz / 出口クロックの帰り道 %s）", current_rate(),
           gClock.load() != nullptr ? "あり" : "なし");
  return 0;
}

static OSStatus OrvekHal_CreateDevice(AudioServerPlugInDriverRef driver, CFDictionaryRef,
                                      const AudioServerPlugInClientInfo*, AudioObjectID*) {
  if (!is_our_driver(driver)) return kStatusBadObject;
  // The device is fixed: the host can neither create nor destroy one.
  return kStatusUnsupported;
}

static OSStatus OrvekHal_DestroyDevice(AudioServerPlugInDriverRef driver, AudioObjectID device) {
  if (!is_our_driver(driver) || device != kObjectDevice) return kStatusBadObject;
  return kStatusUnsupported;
}

static OSStatus OrvekHal_AddDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                         const AudioServerPlugInClientInfo* client) {
  if (!is_our_driver(driver) || device != kObjectDevice) return kStatusBadObject;
  flush_follow_log();
  // The bundle id as UTF-8, cut to the whole characters that fit in 256
  // bytes: a longer id is still named by its start.
  char bundle[kBundleLogBytes + 1] = "";
  // A missing client or bundle id leaves the empty string in the log line.
  if (client != nullptr && client->mBundleID != nullptr) {
    CFIndex used = 0;
    CFStringGetBytes(client->mBundleID, CFRangeMake(0, CFStringGetLength(client->mBundleID)), kCFStringEncodingUTF8,
                     0, false, reinterpret_cast<UInt8*>(bundle), kBundleLogBytes, &used);
    // used counts only the bytes written, at most kBundleLogBytes, so the terminator fits in the
    // extra byte.
    bundle[used] = '\0';
  }
  log_info("クライアント接続: pid=%d bundle=%s", client != nullptr ? static_cast<int>(client->mProcessID) : -1, bundle);
  return 0;
}

static OSStatus OrvekHal_RemoveDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                            const AudioServerPlugInClientInfo* client) {
  if (!is_our_driver(driver) || device != kObjectDevice) return kStatusBadObject;
  flush_follow_log();
  log_info("クライアント切断: pid=%d", client != nullptr ? static_cast<int>(client->mProcessID) : -1);
  return 0;
}

static OSStatus OrvekHal_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                                        UInt64, void*) {
  if (!is_our_driver(driver) || device != kObjectDevice) return kStatusBadObject;
  flush_follow_log();
  return 0;
}

static OSStatus OrvekHal_GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                                             const AudioObjectPropertyAddress* address, UInt32, const void*,
                                             UInt32* out_size) {
  if (!is_our_driver(driver) || address == nullptr || out_size == nullptr) return kStatusBadObject;
  flush_follow_log();
  Value v;
  // The size is the full answer, whatever buffer the caller later offers.
  if (OSStatus st = value_of(object, *address, v)) return st;
  *out_size = v.size;
  return 0;
}

static Boolean OrvekHal_HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                                    const AudioObjectPropertyAddress* address) {
  if (!is_our_driver(driver) || address == nullptr) return false;
  UInt32 size = 0;
  // A property exists exactly when its size can be computed.
  return OrvekHal_GetPropertyDataSize(driver, object, client, address, 0, nullptr, &size) == 0;
}

static OSStatus OrvekHal_IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                                            const AudioObjectPropertyAddress* address, Boolean* out_settable) {
  if (!is_our_driver(driver) || address == nullptr || out_settable == nullptr) return kStatusBadObject;
  flush_follow_log();
  const AudioObjectPropertySelector sel = address->mSelector;
  bool settable = false;
  if (object == kObjectDevice) {
    // These match what SetPropertyData accepts: the nominal rate on the device and the two formats
    // on the streams.
    settable = sel == kAudioDevicePropertyNominalSampleRate;
  } else if (object == kObjectInputStream || object == kObjectOutputStream) {
    settable = sel == kAudioStreamPropertyVirtualFormat || sel == kAudioStreamPropertyPhysicalFormat;
  }
  *out_settable = settable;
  return 0;
}

static OSStatus OrvekHal_GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                                         const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                                         const void* qualifier, UInt32 in_size, UInt32* out_size, void* out_data) {
  if (!is_our_driver(driver) || address == nullptr || out_size == nullptr) return kStatusBadObject;
  flush_follow_log();
  Value v;
  if (OSStatus st = value_of(object, *address, v)) return st;
  // value_of left a placeholder of the right size. It is overwritten with the device id when the
  // qualifier's CFString equals the device UID, and with kAudioObjectUnknown otherwise.
  if (object == kObjectPlugIn && address->mSelector == kAudioPlugInPropertyTranslateUIDToDevice) {
    // The qualifier must be exactly one CFStringRef.
    if (qualifier == nullptr || qualifier_size != sizeof(CFStringRef)) return kStatusBadSize;
    CFStringRef uid;
    std::memcpy(&uid, qualifier, sizeof uid);
    const UInt32 found = (uid != nullptr && CFEqual(uid, mirel::platform::cf::constant_string(kDeviceUID)))
                             ? kObjectDevice
                             : kAudioObjectUnknown;
    std::memcpy(v.bytes, &found, sizeof found);
  }
  UInt32 n = v.size;
  if (in_size < v.size) {
    if (v.entry == 0) return kStatusBadSize;
    // With a 20-byte buffer and 16-byte rate ranges, the caller gets one range and an out_size of
    // 16.
    n = in_size / v.entry * v.entry;  // whole entries only
  }
  // An empty answer needs no buffer (a host may size an empty list to none).
  if (n > 0) {
    if (out_data == nullptr) return kStatusBadObject;
    std::memcpy(out_data, v.bytes, n);
  }
  *out_size = n;
  return 0;
}

}  // extern "C"

namespace orvek_driver {

// The host calls through this table in its fixed order; the first slot is left null.
AudioServerPlugInDriverInterface gInterface = {
    nullptr,
    OrvekHal_QueryInterface,
    OrvekHal_AddRef,
    OrvekHal_Release,
    OrvekHal_Initialize,
    OrvekHal_CreateDevice,
    OrvekHal_DestroyDevice,
    OrvekHal_AddDeviceClient,
    OrvekHal_RemoveDeviceClient,
    OrvekHal_PerformDeviceConfigurationChange,
    OrvekHal_AbortDeviceConfigurationChange,
    OrvekHal_HasProperty,
    OrvekHal_IsPropertySettable,
    OrvekHal_GetPropertyDataSize,
    OrvekHal_GetPropertyData,
    OrvekHal_SetPropertyData,
    OrvekHal_StartIO,
    OrvekHal_StopIO,
    OrvekHal_GetZeroTimeStamp,
    OrvekHal_WillDoIOOperation,
    OrvekHal_BeginIOOperation,
    OrvekHal_DoIOOperation,
    OrvekHal_EndIOOperation,
};
// The host's driver reference is the address of this pointer, which is what is_our_driver compares
// against.
AudioServerPlugInDriverInterface* gInterfacePtr = &gInterface;

}  // namespace orvek_driver

// Only the plug-in type id gets the interface; a null or other type gets null. Every call returns
// the same static object.
extern "C" __attribute__((visibility("default"))) void* OrvekMirelDriver_Create(CFAllocatorRef, CFUUIDRef requested_type) {
  if (requested_type == nullptr) return nullptr;
  if (!uuid_bytes_equal(CFUUIDGetUUIDBytes(requested_type), kOrvekPlugInTypeUUIDBytes)) return nullptr;
  return &gInterfacePtr;
}
