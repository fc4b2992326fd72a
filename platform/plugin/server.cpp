// The simulated audio server (see server.hpp).
#include "plugin/server.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "clock/clock.hpp"
#include "clock/mach_time.hpp"
#include "log/log.hpp"

namespace mirel::platform::plugin {

namespace clk = mirel::platform::clock;

namespace {

// The services a plug-in calls in this process. Naming them here links them
// into every executable that can load a plug-in (which exports them).
[[gnu::used]] const void* const kServicesForPlugIns[] = {
    reinterpret_cast<const void*>(&CFStringGetCString),
    reinterpret_cast<const void*>(&CFEqual),
    reinterpret_cast<const void*>(&CFUUIDGetUUIDBytes),
    reinterpret_cast<const void*>(&CFRetain),
    reinterpret_cast<const void*>(&CFRelease),
    reinterpret_cast<const void*>(&mirel::platform::cf::constant_string),
    reinterpret_cast<const void*>(&mach_absolute_time),
    reinterpret_cast<const void*>(&mach_timebase_info),
    reinterpret_cast<const void*>(&mirel::platform::log::set_threshold),
};

// One configuration change the driver asked for: the device, the driver's action and its info
// pointer, handed back unchanged to Perform or Abort by the worker.
struct Change {
  AudioObjectID device;
  UInt64 action;
  void* info;
};

}  // namespace

// Declared ahead so that Loaded can hold the device by shared pointer.
class DriverDevice;

// One loaded plug-in. The host table comes first so that the host reference
// the driver hands back leads to its Loaded.
struct Loaded {
  // Must stay the first member: the host reference given to the driver is this table's address,
  // and from_host casts that address straight back to the Loaded.
  AudioServerPlugInHostInterface host{};
  std::string path;
  void* handle = nullptr;
  AudioServerPlugInDriverRef driver = nullptr;

  // Guards storage, the plug-in's key-value store keyed by the UTF-8 text of its keys; each stored
  // value holds one retain, taken on write and dropped on overwrite or delete.
  std::mutex storage_mu;
  std::map<std::string, CFTypeRef> storage;

  // Guards changes, busy, abort_next and both counters; change_cv wakes the worker when a change
  // is queued and wakes settle_changes when one is done.
  std::mutex change_mu;
  std::condition_variable change_cv;
  std::deque<Change> changes;
  // True while the worker handles a change it has already popped, so an empty queue alone does not
  // mean every change was handled.
  bool busy = false;
  // Set by abort_next_change and cleared by the worker when it pops the next change.
  bool abort_next = false;
  unsigned performed = 0, aborted = 0;
  // Detached in load; runs work for the life of the process.
  std::thread worker;

  std::shared_ptr<DriverDevice> device;  // made once, reused by every HAL install

  void work();
};

namespace {

// Undoes the address taken in load and PlugIn::host: host sits at the start of Loaded, so the
// table's address is the Loaded's.
Loaded* from_host(AudioServerPlugInHostRef h) {
  return const_cast<Loaded*>(reinterpret_cast<const Loaded*>(h));
}

// Null keys, keys that cannot be converted and keys too long for the buffer all give the empty
// string, so they share one storage slot.
std::string key_of(CFStringRef key) {
  char buf[1024];
  if (key == nullptr || !CFStringGetCString(key, buf, sizeof buf, kCFStringEncodingUTF8)) return {};
  return buf;
}

// Accepts the driver's property notifications and does nothing with them.
OSStatus host_properties_changed(AudioServerPlugInHostRef, AudioObjectID, UInt32, const AudioObjectPropertyAddress*) {
  return 0;
}

// Hands out a new retain on the stored value for the caller to own; a missing key gives null with
// status 0, not an error.
OSStatus host_copy_from_storage(AudioServerPlugInHostRef h, CFStringRef key, CFTypeRef* out) {
  if (out == nullptr) return kAudio_ParamError;
  Loaded* l = from_host(h);
  std::lock_guard lk(l->storage_mu);
  auto it = l->storage.find(key_of(key));
  *out = it == l->storage.end() ? nullptr : CFRetain(it->second);
  return 0;
}

// operator[] creates a null slot for a new key; an existing value is released before the new one
// is retained.
OSStatus host_write_to_storage(AudioServerPlugInHostRef h, CFStringRef key, CFTypeRef data) {
  Loaded* l = from_host(h);
  std::lock_guard lk(l->storage_mu);
  CFTypeRef& slot = l->storage[key_of(key)];
  if (slot != nullptr) CFRelease(slot);
  slot = CFRetain(data);
  return 0;
}

// Deleting a key that is not stored succeeds and changes nothing.
OSStatus host_delete_from_storage(AudioServerPlugInHostRef h, CFStringRef key) {
  Loaded* l = from_host(h);
  std::lock_guard lk(l->storage_mu);
  auto it = l->storage.find(key_of(key));
  if (it != l->storage.end()) {
    if (it->second != nullptr) CFRelease(it->second);
    l->storage.erase(it);
  }
  return 0;
}

// Only queues the change and wakes the worker, so the driver's Perform never runs inside this call
// but later on the worker thread.
OSStatus host_request_change(AudioServerPlugInHostRef h, AudioObjectID device, UInt64 action, void* info) {
  Loaded* l = from_host(h);
  {
    std::lock_guard lk(l->change_mu);
    l->changes.push_back({device, action, info});
  }
  l->change_cv.notify_all();
  return 0;
}

}  // namespace

// The HAL side of the plug-in's device: timing from the zero time stamps,
// the two IO operations, the rate write.
class DriverDevice final : public hal::DeviceDriver {
 public:
  DriverDevice(Loaded* l, AudioObjectID dev, std::string name, double rate)
      : l_(l), dev_(dev), name_(std::move(name)), rate_(rate) {}

  const std::string& name() const { return name_; }
  AudioObjectID object() const { return dev_; }
  std::mutex& gate() { return gate_; }
  // Written by device_spec and the worker and read on the IO thread in time_of, hence the atomic.
  void set_nominal(double hz) { rate_.store(hz, std::memory_order_release); }

  // Each added client gets the next id from next_client_, counting from 1.
  void client_added() override {
    const AudioServerPlugInClientInfo info{next_client_++, getpid(), 1, nullptr};
    (*l_->driver)->AddDeviceClient(l_->driver, dev_, &info);
  }
  void client_removed() override {
    const AudioServerPlugInClientInfo info{0, getpid(), 1, nullptr};
    (*l_->driver)->RemoveDeviceClient(l_->driver, dev_, &info);
  }
  // Clearing the stamp history makes the first time_of after a start use the nominal rate, and the
  // first cycle is numbered 1.
  void io_started() override {
    have_prev_ = false;
    counter_ = 0;
    (*l_->driver)->StartIO(l_->driver, dev_, 0);
  }
  void io_stopped() override { (*l_->driver)->StopIO(l_->driver, dev_, 0); }

  // Maps a sample time to host nanoseconds by extrapolating from the driver's latest zero time
  // stamp (sample st at host ticks ht) with the ticks-per-frame estimate. Stamp st 512 at ht
  // 1,000,000 with 500 ticks per frame puts sample 600 at 1,000,000 + 88 × 500 = 1,044,000 ticks.
  std::int64_t time_of(double sample_time) override {
    Float64 st = 0.0;
    UInt64 ht = 0, seed = 0;
    (*l_->driver)->GetZeroTimeStamp(l_->driver, dev_, 0, &st, &ht, &seed);
    // Ticks per frame from the last two stamps; from the nominal rate until
    // there are two.
    if (have_prev_ && st > prev_st_ && ht > prev_ht_) {
      // Host ticks elapsed over frames elapsed between the two stamps, e.g. 10,666 ticks over 512
      // frames is about 20.8 ticks per frame.
      tpf_ = static_cast<double>(ht - prev_ht_) / (st - prev_st_);
    } else if (!have_prev_ || st < prev_st_) {
      const auto tb = clk::timebase();
      // 1e9 / rate is nanoseconds per frame and denom / numer converts nanoseconds to ticks; with
      // a 1/1 timebase at 48000 Hz that is about 20833 ticks per frame.
      tpf_ = 1e9 * tb.denom / tb.numer / rate_.load(std::memory_order_acquire);
    }
    // The stamp is remembered only when it changes, so the next new stamp is measured against the
    // previous distinct one.
    if (!have_prev_ || st != prev_st_) {
      prev_st_ = st;
      prev_ht_ = ht;
      have_prev_ = true;
    }
    // Samples far enough before the stamp extrapolate below zero and are clamped to tick 0.
    const double ticks = static_cast<double>(ht) + (sample_time - st) * tpf_;
    return clk::ticks_to_ns(ticks <= 0.0 ? 0 : static_cast<UInt64>(std::llround(ticks)));
  }

  void read_input(float* buf, UInt32 frames, UInt32, Float64 in_time, Float64 out_time) override {
    gate_.lock();  // released at the end of the cycle, in write_mix
    // The cycle info is built once here and reused by write_mix for the same cycle.
    cycle_ = make_cycle(frames, in_time, out_time);
    run_op(kAudioServerPlugInIOOperationReadInput, 3, frames, buf);
  }

  // Runs WriteMix on the same cycle info as the read, then releases the gate, so a waiting
  // configuration change runs between two cycles.
  void write_mix(const float* buf, UInt32 frames, UInt32, Float64, Float64) override {
    run_op(kAudioServerPlugInIOOperationWriteMix, 4, frames, const_cast<float*>(buf));
    gate_.unlock();
  }

  // A property write to the driver; any configuration change the driver requests in return is
  // carried out later by the worker.
  OSStatus set_rate(double hz) override {
    const AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    return (*l_->driver)->SetPropertyData(l_->driver, dev_, getpid(), &a, 0, nullptr, sizeof hz, &hz);
  }

 private:
  // Both ticks-per-frame fields carry the estimate from the latest time_of; only the current time
  // carries a host time, taken now.
  AudioServerPlugInIOCycleInfo make_cycle(UInt32 frames, Float64 in_time, Float64 out_time) {
    AudioServerPlugInIOCycleInfo c{};
    c.mIOCycleCounter = ++counter_;
    c.mNominalIOBufferFrameSize = frames;
    const UInt32 flags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
    c.mCurrentTime = AudioTimeStamp{in_time, clk::host_ticks(), 1.0, flags, 0};
    c.mInputTime = AudioTimeStamp{in_time, 0, 1.0, flags, 0};
    c.mOutputTime = AudioTimeStamp{out_time, 0, 1.0, flags, 0};
    c.mDeviceHostTicksPerFrame = tpf_;
    c.mMainHostTicksPerFrame = tpf_;
    return c;
  }

  // Asks WillDoIOOperation first and skips the operation if the driver declines; otherwise Begin,
  // Do and End run in that order on the same cycle info, with the buffer passed as primary and no
  // secondary.
  void run_op(UInt32 op, AudioObjectID stream, UInt32 frames, float* buf) {
    const auto& t = **l_->driver;
    Boolean will = 0, in_place = 1;
    t.WillDoIOOperation(l_->driver, dev_, 0, op, &will, &in_place);
    if (!will) return;
    t.BeginIOOperation(l_->driver, dev_, 0, op, frames, &cycle_);
    t.DoIOOperation(l_->driver, dev_, stream, 0, op, frames, &cycle_, buf, nullptr);
    t.EndIOOperation(l_->driver, dev_, 0, op, frames, &cycle_);
  }

  Loaded* l_;
  AudioObjectID dev_;
  std::string name_;
  std::atomic<double> rate_;
  // Held from read_input to write_mix and by the worker during a change, so a change never lands
  // inside a cycle.
  std::mutex gate_;
  UInt32 next_client_ = 1;
  // IO thread only.
  bool have_prev_ = false;
  Float64 prev_st_ = 0.0;
  UInt64 prev_ht_ = 0;
  double tpf_ = 0.0;
  UInt64 counter_ = 0;
  AudioServerPlugInIOCycleInfo cycle_{};
};

// Waits for a queued change, pops it and marks itself busy; with the device gate held it calls
// Perform or Abort, re-reads the nominal rate and stores it on the device. After releasing the
// gate it passes the rate to the simulated HAL, counts the change and wakes waiters.
void Loaded::work() {
  for (;;) {
    Change c;
    bool abort;
    {
      std::unique_lock lk(change_mu);
      change_cv.wait(lk, [&] { return !changes.empty(); });
      c = changes.front();
      changes.pop_front();
      busy = true;
      // The abort flag covers exactly this one change and is cleared with it.
      abort = abort_next;
      abort_next = false;
    }
    double hz = 0.0;
    // No device yet (device_spec not called) means no gate is taken and no rate is passed on.
    std::shared_ptr<DriverDevice> d = device;
    {
      // Holding the gate keeps the device between two cycles.
      std::unique_lock<std::mutex> gate;
      if (d) gate = std::unique_lock<std::mutex>(d->gate());
      if (abort) {
        (*driver)->AbortDeviceConfigurationChange(driver, c.device, c.action, c.info);
      } else {
        (*driver)->PerformDeviceConfigurationChange(driver, c.device, c.action, c.info);
        const AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
        UInt32 size = sizeof hz;
        // A failed read leaves hz at 0, which skips both rate updates below.
        if ((*driver)->GetPropertyData(driver, c.device, 0, &a, 0, nullptr, size, &size, &hz) != 0) hz = 0.0;
        if (d && hz > 0.0) d->set_nominal(hz);
      }
    }
    if (d && hz > 0.0 && hal::sim::installed()) {
      // find gives 0 when the HAL lists no device of this name, and then nothing changes.
      if (AudioObjectID id = hal::sim::find(d->name())) hal::sim::change_rate(id, hz);
    }
    {
      std::lock_guard lk(change_mu);
      busy = false;
      if (abort) ++aborted;
      else ++performed;
    }
    // Wakes settle_changes, which waits for an empty queue with busy false.
    change_cv.notify_all();
  }
}

AudioServerPlugInDriverRef PlugIn::driver() const { return l_->driver; }
AudioServerPlugInHostRef PlugIn::host() const { return &l_->host; }
const std::string& PlugIn::path() const { return l_->path; }

// Setting it twice before a change still aborts only that one change.
void PlugIn::abort_next_change() {
  std::lock_guard lk(l_->change_mu);
  l_->abort_next = true;
}

// Returns false when the timeout passes first; a change queued after it returns true is not
// covered.
bool PlugIn::settle_changes(std::chrono::milliseconds timeout) {
  std::unique_lock lk(l_->change_mu);
  return l_->change_cv.wait_for(lk, timeout, [&] { return l_->changes.empty() && !l_->busy; });
}

unsigned PlugIn::changes_performed() const {
  std::lock_guard lk(l_->change_mu);
  return l_->performed;
}

unsigned PlugIn::changes_aborted() const {
  std::lock_guard lk(l_->change_mu);
  return l_->aborted;
}

namespace {

// Asks the size, sizes out to whole elements of T, reads, then trims to the bytes the driver
// reports; 24 bytes of Float64 gives three elements. A size of zero gives an empty vector with
// status 0, so callers test emptiness apart from failure.
template <class T>
OSStatus read_prop(Loaded* l, AudioObjectID obj, AudioObjectPropertySelector sel, AudioObjectPropertyScope scope,
                   std::vector<T>& out) {
  const AudioObjectPropertyAddress a{sel, scope, kAudioObjectPropertyElementMain};
  UInt32 size = 0;
  const auto& t = **l->driver;
  if (OSStatus st = t.GetPropertyDataSize(l->driver, obj, 0, &a, 0, nullptr, &size)) return st;
  out.assign(size / sizeof(T), T{});
  if (out.empty()) return 0;
  UInt32 got = size;
  if (OSStatus st = t.GetPropertyData(l->driver, obj, 0, &a, 0, nullptr, size, &got, out.data())) return st;
  out.resize(got / sizeof(T));
  return 0;
}

std::string text_of(CFStringRef s) {
  if (s == nullptr) return {};
  // Sized for the encoding's worst case plus the terminator, so any string fits; a null string or
  // failed conversion gives empty text.
  std::vector<char> buf(static_cast<std::size_t>(CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8)) + 1);
  if (!CFStringGetCString(s, buf.data(), static_cast<CFIndex>(buf.size()), kCFStringEncodingUTF8)) return {};
  return buf.data();
}

}  // namespace

// Only the first device is described: name, optional UID, rate list, nominal rate and one channel
// count per input and output stream. A missing required property ends with an error.
std::optional<hal::DeviceSpec> PlugIn::device_spec(std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<hal::DeviceSpec> {
    if (error) *error = why;
    return std::nullopt;
  };
  Loaded* l = l_;
  const AudioObjectPropertyScope glob = kAudioObjectPropertyScopeGlobal;
  std::vector<AudioObjectID> devs;
  if (read_prop(l, kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList, glob, devs) != 0 || devs.empty())
    return fail("the plug-in publishes no device");
  const AudioObjectID dev = devs.front();
  std::vector<CFStringRef> name;
  if (read_prop(l, dev, kAudioObjectPropertyName, glob, name) != 0 || name.size() != 1)
    return fail("the device has no name");
  hal::DeviceSpec spec;
  spec.name = text_of(name[0]);
  // The string read is released once copied to text.
  CFRelease(name[0]);
  std::vector<CFStringRef> uid;
  if (read_prop(l, dev, kAudioDevicePropertyDeviceUID, glob, uid) == 0 && uid.size() == 1) {
    spec.uid = text_of(uid[0]);
    CFRelease(uid[0]);
  }
  std::vector<AudioValueRange> rates;
  if (read_prop(l, dev, kAudioDevicePropertyAvailableNominalSampleRates, glob, rates) != 0 || rates.empty())
    return fail("the device declares no rate");
  spec.rates = rates;
  std::vector<Float64> rate;
  if (read_prop(l, dev, kAudioDevicePropertyNominalSampleRate, glob, rate) != 0 || rate.size() != 1)
    return fail("the device has no nominal rate");
  spec.rate = rate[0];
  // A failed stream-list read leaves that direction without streams instead of failing.
  for (bool input : {true, false}) {
    std::vector<AudioObjectID> ss;
    read_prop(l, dev, kAudioDevicePropertyStreams,
              input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput, ss);
    for (AudioObjectID s : ss) {
      std::vector<AudioStreamBasicDescription> f;
      if (read_prop(l, s, kAudioStreamPropertyVirtualFormat, glob, f) != 0 || f.size() != 1)
        return fail("a stream has no format");
      (input ? spec.input_streams : spec.output_streams).push_back(f[0].mChannelsPerFrame);
    }
  }
  spec.buffer_frames = 512;
  spec.buffer_range = {16.0, 8192.0};  // two cycles always fit the driver's ring
  // The device object is made on the first call only; later calls keep its device id and name and
  // only refresh its nominal rate.
  if (!l->device) l->device = std::make_shared<DriverDevice>(l, dev, spec.name, spec.rate);
  l->device->set_nominal(spec.rate);
  spec.driver = l->device;
  return spec;
}

// Runs under one process-wide lock and caches by the exact path string, so loading the same path
// again returns the same Loaded without a second Initialize.
std::optional<PlugIn> load(const std::string& path, std::string* error) {
  static std::mutex mu;
  static std::map<std::string, Loaded*> loaded;  // never unloaded
  auto fail = [&](const std::string& why) -> std::optional<PlugIn> {
    if (error) *error = why;
    return std::nullopt;
  };
  std::lock_guard lk(mu);
  if (auto it = loaded.find(path); it != loaded.end()) return PlugIn(it->second);
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* e = dlerror();
    return fail(std::string("cannot load the plug-in: ") + (e ? e : path));
  }
  auto factory = reinterpret_cast<AudioServerPlugInFactory>(dlsym(h, kFactoryName));
  if (factory == nullptr) return fail(std::string("the plug-in has no ") + kFactoryName);
  void* unknown = factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID);
  if (unknown == nullptr) return fail("the plug-in's factory refused the plug-in type");
  // The factory returns an object whose first word points to its interface table.
  auto* iface = *static_cast<AudioServerPlugInDriverInterface**>(unknown);
  void* drv = nullptr;
  if (iface->QueryInterface(unknown, kOrvekDriverInterfaceUUIDBytes, &drv) != S_OK || drv == nullptr)
    return fail("the plug-in has no driver interface");
  iface->Release(unknown);  // the factory's reference; the query holds one
  auto* l = new Loaded();
  l->path = path;
  l->handle = h;
  l->driver = static_cast<AudioServerPlugInDriverRef>(drv);
  l->host.PropertiesChanged = host_properties_changed;
  l->host.CopyFromStorage = host_copy_from_storage;
  l->host.WriteToStorage = host_write_to_storage;
  l->host.DeleteFromStorage = host_delete_from_storage;
  l->host.RequestDeviceConfigurationChange = host_request_change;
  // Initialize gets the host table, whose address is how every callback finds this Loaded; on
  // failure the Loaded is freed before any worker exists.
  if (OSStatus st = (*l->driver)->Initialize(l->driver, &l->host)) {
    delete l;
    return fail("the plug-in's Initialize failed with status " + std::to_string(st));
  }
  // The worker starts only after Initialize succeeded; changes requested during Initialize stay
  // queued and are handled once it runs.
  l->worker = std::thread([l] { l->work(); });
  l->worker.detach();  // lives as long as the process, like the plug-in
  loaded[path] = l;
  return PlugIn(l);
}

std::string plugin_path() {
  // The variable wins even when empty, which returns empty text and so disables the plug-in.
  if (const char* p = std::getenv("MIREL_SIM_PLUGIN")) return p;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const auto candidate = exe.parent_path() / kPlugInFile;
  return std::filesystem::exists(candidate, ec) ? candidate.string() : std::string();
}

// Each failure is reported on standard error and gives no device.
std::optional<hal::DeviceSpec> builtin_device() {
  const std::string path = plugin_path();
  if (path.empty()) return std::nullopt;
  std::string err;
  auto p = load(path, &err);
  if (!p) {
    std::fprintf(stderr, "simulated audio server: %s (no \"Orvek Mirel\")\n", err.c_str());
    return std::nullopt;
  }
  auto spec = p->device_spec(&err);
  if (!spec) std::fprintf(stderr, "simulated audio server: %s (no \"Orvek Mirel\")\n", err.c_str());
  return spec;
}

}  // namespace mirel::platform::plugin
