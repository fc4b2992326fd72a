/*
 * Turns a device into a running IOProc in two steps. prepare checks the side's channel count and
 * that every stream is 32-bit float PCM, then writes or checks the nominal rate and sets the
 * buffer size. Prepared::output/input build an IoState, and register_stream creates the IOProc
 * with that state as client data, switches off the opposite side's streams for it, and attaches
 * the alive and rate listeners. Each cycle, io_proc either hands the device buffer straight to the
 * callable or repacks it through scratch in chunks. The shared stop flag ties these together:
 * listeners raise it, io_proc then goes silent, and Stream::release raises it before stopping the
 * IOProc.
 */
#include "io/coreaudio/ioproc.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace mirel::io::coreaudio {
namespace {

// Addresses the main element; the scope defaults to global, which the format, buffer-size and
// alive queries use.
AudioObjectPropertyAddress addr(AudioObjectPropertySelector sel,
                                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {sel, scope, kAudioObjectPropertyElementMain};
}

// Any read failure or short read counts as not float32.
bool stream_is_f32(AudioObjectID stream) {
  const auto a = addr(kAudioStreamPropertyVirtualFormat);
  AudioStreamBasicDescription f{};
  UInt32 size = sizeof f;
  if (AudioObjectGetPropertyData(stream, &a, 0, nullptr, &size, &f) != kAudioHardwareNoError) return false;
  return size == sizeof f && f.mFormatID == kAudioFormatLinearPCM && (f.mFormatFlags & kAudioFormatFlagIsFloat) != 0 &&
         f.mBitsPerChannel == 32;
}

// 0 on a failed or short read; prepare stores that 0 as "unreadable".
std::uint32_t read_buffer_frames(AudioObjectID device) {
  const auto a = addr(kAudioDevicePropertyBufferFrameSize);
  UInt32 frames = 0, size = sizeof frames;
  if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &frames) != kAudioHardwareNoError ||
      size != sizeof frames)
    return 0;
  return frames;
}

// The range is trusted only when fully read, with a positive maximum not below its minimum.
// Example: 14.5..4096.7 gives lo 15, hi 4096, so 8192 is written as 4096 and 10 as 15. The write's
// status is dropped; prepare reads the real size back afterwards.
void set_buffer_frames(AudioObjectID device, std::uint32_t wanted) {
  const auto ra = addr(kAudioDevicePropertyBufferFrameSizeRange);
  AudioValueRange range{};
  UInt32 size = sizeof range;
  if (AudioObjectGetPropertyData(device, &ra, 0, nullptr, &size, &range) == kAudioHardwareNoError &&
      size == sizeof range && range.mMaximum > 0.0 && range.mMaximum >= range.mMinimum) {
    const double lo = std::ceil(range.mMinimum), hi = std::floor(range.mMaximum);
    // A range holding no whole number cannot be clamped into: the request
    // then goes out as asked and the device decides.
    if (lo <= hi) wanted = static_cast<std::uint32_t>(std::clamp(static_cast<double>(wanted), lo, hi));
  }
  const auto a = addr(kAudioDevicePropertyBufferFrameSize);
  const UInt32 v = wanted;
  (void)AudioObjectSetPropertyData(device, &a, 0, nullptr, sizeof v, &v);
}

// Only whole 4-byte samples are cleared: a 10-byte buffer gets 8 bytes zeroed.
void zero_buffers(AudioBufferList* list) noexcept {
  if (list == nullptr) return;
  for (UInt32 b = 0; b < list->mNumberBuffers; ++b) {
    AudioBuffer& buf = list->mBuffers[b];
    if (buf.mData != nullptr && buf.mDataByteSize >= 4) std::memset(buf.mData, 0, buf.mDataByteSize / 4 * 4);
  }
}

// A null buffer counts as empty, so every bound check against `have` then skips its writes.
std::size_t samples_of(const AudioBuffer& b) noexcept { return b.mData == nullptr ? 0 : b.mDataByteSize / 4; }

void capture_cycle(IoState& st, const AudioBufferList* in) noexcept {
  if (in == nullptr || in->mNumberBuffers == 0) return;
  const std::size_t ch = std::max<std::size_t>(1, st.channels);
  const AudioBuffer& first = in->mBuffers[0];
  if (in->mNumberBuffers == 1 && first.mNumberChannels == ch) {
    // Under 4 bytes the callable gets an empty span with null data.
    const std::size_t n = first.mDataByteSize >= 4 ? samples_of(first) : 0;
    st.capture(std::span<const float>(n ? static_cast<const float*>(first.mData) : nullptr, n));
    return;
  }
  // Frames come from the first buffer alone, with 0 channels treated as 1: 2048 bytes at 2
  // channels gives 256 frames.
  const std::size_t frames = (first.mDataByteSize / 4) / std::max<UInt32>(1, first.mNumberChannels);
  // Frames per pass that fit in scratch, at least 1 so the loop advances: 8192 floats at 2
  // channels gives 4096.
  const std::size_t chunk_cap = std::max<std::size_t>(1, st.scratch.size() / ch);
  float* scratch = st.scratch.data();
  for (std::size_t start = 0; start < frames;) {
    const std::size_t chunk = std::min(chunk_cap, frames - start);
    // Zeroed first so channels that no buffer supplies reach the callable as silence.
    std::fill_n(scratch, chunk * ch, 0.0f);
    std::size_t offset = 0;
    // Buffers are laid side by side: buffer b fills channels starting at the sum of the earlier
    // buffers' counts, and `use` drops channels beyond the stream's.
    for (UInt32 b = 0; b < in->mNumberBuffers && offset < ch; ++b) {
      const AudioBuffer& buf = in->mBuffers[b];
      const std::size_t bch = buf.mNumberChannels, have = samples_of(buf);
      const auto* src = static_cast<const float*>(buf.mData);
      // A null buffer still takes its channel slots, so later buffers keep their positions.
      if (src == nullptr) {
        offset += bch;
        continue;
      }
      const std::size_t use = std::min(bch, ch - offset);
      // Whole frames of this buffer inside the chunk need no bound check;
      // only a trailing partial frame does.
      const std::size_t whole = bch == 0 ? 0 : have / bch;
      // Example: 1000 samples at 2 channels gives 500 whole frames; with start 480 and chunk 64,
      // 20 frames copy here and 44 go through the checked loop.
      const std::size_t clean = whole > start ? std::min(chunk, whole - start) : 0;
      const float* from = src + start * bch;
      float* to = scratch + offset;
      // Unrolled two-channel copy; same result as the general loop.
      if (use == 2) {
        for (std::size_t f = 0; f < clean; ++f) to[f * ch] = from[f * bch], to[f * ch + 1] = from[f * bch + 1];
      } else {
        for (std::size_t f = 0; f < clean; ++f)
          for (std::size_t k = 0; k < use; ++k) to[f * ch + k] = from[f * bch + k];
      }
      // Copies only while inside the buffer, so a buffer shorter than the first leaves zeros.
      for (std::size_t f = clean; f < chunk; ++f) {
        const std::size_t base = (start + f) * bch;
        for (std::size_t k = 0; k < use && base + k < have; ++k) scratch[f * ch + offset + k] = src[base + k];
      }
      offset += bch;
    }
    // The callable may be called several times per cycle, each time with chunk × ch interleaved
    // samples.
    st.capture(std::span<const float>(scratch, chunk * ch));
    start += chunk;
  }
}

void render_cycle(IoState& st, AudioBufferList* out) noexcept {
  if (out == nullptr || out->mNumberBuffers == 0) return;
  const std::size_t ch = std::max<std::size_t>(1, st.channels);
  AudioBuffer& first = out->mBuffers[0];
  if (out->mNumberBuffers == 1 && first.mNumberChannels == ch) {
    const std::size_t n = first.mDataByteSize >= 4 ? samples_of(first) : 0;
    st.render(std::span<float>(n ? static_cast<float*>(first.mData) : nullptr, n));
    return;
  }
  const std::size_t frames = (first.mDataByteSize / 4) / std::max<UInt32>(1, first.mNumberChannels);
  const std::size_t chunk_cap = std::max<std::size_t>(1, st.scratch.size() / ch);
  float* scratch = st.scratch.data();
  for (std::size_t start = 0; start < frames;) {
    const std::size_t chunk = std::min(chunk_cap, frames - start);
    // Zeroed before rendering, so a callable that writes nothing plays silence.
    std::fill_n(scratch, chunk * ch, 0.0f);
    st.render(std::span<float>(scratch, chunk * ch));
    std::size_t offset = 0;
    // Every buffer is visited, not just the first ch channels: extra device channels get 0 so no
    // stale samples play; a null buffer has `have` 0 and receives nothing.
    for (UInt32 b = 0; b < out->mNumberBuffers; ++b) {
      AudioBuffer& buf = out->mBuffers[b];
      const std::size_t bch = buf.mNumberChannels, have = samples_of(buf);
      auto* dst = static_cast<float*>(buf.mData);
      for (std::size_t f = 0; f < chunk; ++f) {
        const std::size_t base = (start + f) * bch;
        for (std::size_t k = 0; k < bch && base + k < have; ++k)
          dst[base + k] = offset + k < ch ? scratch[f * ch + offset + k] : 0.0f;
      }
      offset += bch;
    }
    start += chunk;
  }
}

// Registers the alive and rate listeners; each raises the stop flag and
// calls the fault callable only when it was the first to raise it.
Result<std::vector<ListenerGuard>, IoError> watch(const Prepared& p, const std::shared_ptr<std::atomic<bool>>& stop,
                                                  const FaultFn& fault) {
  // exchange reports the previous value, so only the first trip from either listener calls the
  // fault callable, and only when it is set and non-empty; the stop flag is the IoState's, so
  // io_proc silences at once.
  auto trip = [stop, fault] {
    if (!stop->exchange(true, std::memory_order_seq_cst) && fault && *fault) (*fault)();
  };
  const AudioObjectID dev = p.device;
  const std::uint32_t rate = p.rate;
  std::vector<ListenerGuard> guards;
  // Trips when the alive read fails, is short, or is anything but 1.
  auto alive = ListenerGuard::add(dev, addr(kAudioDevicePropertyDeviceIsAlive), [dev, trip] {
    const auto a = addr(kAudioDevicePropertyDeviceIsAlive);
    UInt32 v = 0, size = sizeof v;
    const bool ok = AudioObjectGetPropertyData(dev, &a, 0, nullptr, &size, &v) == kAudioHardwareNoError &&
                    size == sizeof v && v == 1;
    if (!ok) trip();
  });
  // Returning drops `guards`, which removes any listener already added.
  if (!alive) return Err(IoError::backend(p.name + ": 切断とレート変更の通知を登録できない"));
  guards.push_back(std::move(alive.value()));
  // The rate is compared after rounding: 44100.4 passes for 44100; an unreadable rate trips.
  auto nominal = ListenerGuard::add(dev, addr(kAudioDevicePropertyNominalSampleRate), [dev, rate, trip] {
    const auto hz = read_nominal_hz(dev);
    if (!(hz && std::round(*hz) == static_cast<double>(rate))) trip();
  });
  if (!nominal) return Err(IoError::backend(p.name + ": 切断とレート変更の通知を登録できない"));
  guards.push_back(std::move(nominal.value()));
  return guards;
}

}  // namespace

// Bytes are taken most significant first; any byte outside 32..126 gives the signed decimal
// instead, so 0 gives "0" and -1 gives "-1".
std::string fourcc(OSStatus status) {
  const auto u = static_cast<std::uint32_t>(status);
  char c[4];
  for (int i = 0; i < 4; ++i) {
    c[i] = static_cast<char>((u >> (24 - 8 * i)) & 0xFF);
    if (static_cast<unsigned char>(c[i]) < 32 || static_cast<unsigned char>(c[i]) > 126)
      return std::to_string(static_cast<std::int32_t>(status));
  }
  return "'" + std::string(c, 4) + "'";
}

// Only mIOProc and mNumberStreams are written into zeroed storage, so every per-stream on flag
// stays 0. Nothing happens when the stream list is unreadable or empty, and the write's status is
// dropped.
void disable_streams(AudioObjectID device, AudioDeviceIOProcID proc, bool output_side) {
  const auto list = get_array(device, kAudioDevicePropertyStreams, scope_of(output_side));
  if (!list || list->empty()) return;
  const auto n = static_cast<UInt32>(list->size());
  // uint64 words give 8-byte aligned, zeroed memory; the byte size is rounded up, e.g. 20 bytes to
  // 3 words.
  std::vector<std::uint64_t> storage((stream_usage_size(n) + 7) / 8, 0);
  auto* usage = reinterpret_cast<AudioHardwareIOProcStreamUsage*>(storage.data());
  usage->mIOProc = proc;
  usage->mNumberStreams = n;
  const auto a = addr(kAudioDevicePropertyIOProcStreamUsage, scope_of(output_side));
  (void)AudioObjectSetPropertyData(device, &a, 0, nullptr, stream_usage_size(n), usage);
}

Result<Prepared, IoError> prepare(AudioObjectID device, const std::string& name, bool output,
                                  const StreamRequest& request) {
  const char* side = output ? "出力" : "入力";
  const std::uint32_t have = channel_count(device, output);
  if (have < request.channels)
    return Err(IoError::cannot_open(name, std::to_string(request.channels) + " ch 要るが、" + side + "は " +
                                              std::to_string(have) + " ch しかない"));

  const auto streams = get_array(device, kAudioDevicePropertyStreams, scope_of(output));
  // An unreadable or empty stream list also fails; once one stream is not float32 the result stays
  // false.
  bool f32 = streams && !streams->empty();
  if (f32)
    for (std::uint32_t s : *streams) f32 = f32 && stream_is_f32(s);
  if (!f32) return Err(IoError::cannot_open(name, "IOProc が float32 のリニア PCM で受け渡さない"));

  const auto current = read_nominal_hz(device);
  Prepared p;
  p.name = name;
  p.channels = request.channels;
  p.device = device;
  p.rate = request.rate;
  p.is_output = output;
  p.requested_frames = request.buffer_frames;

  // changed_from is set only when the rate was actually written: the earlier whole rate, or 0 if
  // it was unreadable.
  if (!request.keep_rate) {
    auto changed = ensure_nominal_rate(device, request.rate);
    if (!changed) return Err(IoError::cannot_open(name, changed.error()));
    if (changed.value()) p.changed_from = current ? whole_hz(*current) : 0;
  } else if (!current || std::round(*current) != static_cast<double>(request.rate)) {
    std::string declared;
    const auto ranges = rate_ranges(device);
    if (!ranges.empty()) {
      double lo = ranges.front().mMinimum, hi = ranges.front().mMaximum;
      for (const auto& r : ranges) {
        lo = std::min(lo, r.mMinimum);
        hi = std::max(hi, r.mMaximum);
      }
      declared = "。宣言は " + std::to_string(whole_hz(lo)) + "–" + std::to_string(whole_hz(hi)) + " Hz";
    }
    const std::string now = current ? std::to_string(whole_hz(*current)) + " Hz" : "読めない";
    return Err(IoError::cannot_open(name, "公称レートが " + now + " で、" + std::to_string(request.rate) +
                                              " Hz ではない（追従中なので書き換えない）" + declared));
  }

  // The size is written only when asked for but always read back, so buffer_frames is the device's
  // actual size.
  if (request.buffer_frames != 0) set_buffer_frames(device, request.buffer_frames);
  p.buffer_frames = read_buffer_frames(device);
  return p;
}

Result<Stream, IoError> register_stream(const Prepared& p, std::unique_ptr<IoState> st, const FaultFn& fault) {
  st->output = p.is_output;
  st->channels = p.channels;
  st->stop = std::make_shared<std::atomic<bool>>(false);
  // A device left at its own buffer size gets a fixed scratch; longer device
  // buffers are then handled in several chunks per cycle.
  const std::size_t frames = p.requested_frames == 0
                                 ? kDefaultScratchFrames
                                 : std::max<std::size_t>(p.requested_frames, p.buffer_frames);
  // Sized once here, so the IO thread never allocates.
  st->scratch.assign(std::max<std::size_t>(1, p.channels) * frames, 0.0f);

  Stream s;
  s.device_ = p.device;
  AudioDeviceIOProcID id = nullptr;
  // The client data is the raw IoState pointer; moving the unique_ptr into the stream keeps the
  // object in place, and release frees it only after destroying the IOProc.
  const OSStatus status = AudioDeviceCreateIOProcID(p.device, &io_proc, st.get(), &id);
  if (status != kAudioHardwareNoError || id == nullptr)
    return Err(IoError::backend(p.name + ": IOProc を登録できない（" + fourcc(status) + "）"));
  s.proc_ = id;
  s.state_ = std::move(st);
  // The opposite side is switched off: an output stream turns off the device's input streams for
  // this IOProc, and vice versa.
  disable_streams(p.device, id, !p.is_output);

  auto guards = watch(p, s.state_->stop, fault);
  if (!guards) return Err(std::move(guards).error());  // `s` drops: listener removed, IOProc destroyed
  s.listeners_ = std::move(guards.value());
  return s;
}

// The direction is checked before any state is built or registered.
Result<Stream, IoError> Prepared::output(RenderFn render, FaultFn fault) const {
  if (!is_output) return Err(IoError::backend(name + ": 入力として揃えた"));
  auto st = std::make_unique<IoState>();
  st->render = std::move(render);
  return register_stream(*this, std::move(st), fault);
}

Result<Stream, IoError> Prepared::input(CaptureFn capture, FaultFn fault) const {
  if (is_output) return Err(IoError::backend(name + ": 出力として揃えた"));
  auto st = std::make_unique<IoState>();
  st->capture = std::move(capture);
  return register_stream(*this, std::move(st), fault);
}

// Once stop is raised the callable is not entered: output buffers are zeroed and input is ignored.
// The answer is always 0.
OSStatus io_proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                 AudioBufferList* output, const AudioTimeStamp*, void* client) {
  if (client == nullptr) return 0;
  auto& st = *static_cast<IoState*>(client);
  if (st.stop->load(std::memory_order_seq_cst)) {
    zero_buffers(output);
    return 0;
  }
  if (st.output)
    render_cycle(st, output);
  else
    capture_cycle(st, input);
  return 0;
}

// proc_ and started_ are swapped out so the source's release neither stops nor destroys the moved
// IOProc.
Stream::Stream(Stream&& o) noexcept
    : listeners_(std::move(o.listeners_)),
      state_(std::move(o.state_)),
      device_(o.device_),
      proc_(std::exchange(o.proc_, nullptr)),
      started_(std::exchange(o.started_, false)) {}

Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    // The current stream is torn down completely before the other's is taken over.
    release();
    listeners_ = std::move(o.listeners_);
    state_ = std::move(o.state_);
    device_ = o.device_;
    proc_ = std::exchange(o.proc_, nullptr);
    started_ = std::exchange(o.started_, false);
  }
  return *this;
}

Stream::~Stream() { release(); }

// Listeners go first so no notification arrives after this; stop is raised so a cycle still
// running goes silent; the state is freed last, once no IOProc refers to it. A moved-from stream
// passes through doing nothing.
void Stream::release() noexcept {
  listeners_.clear();
  if (state_) state_->stop->store(true, std::memory_order_seq_cst);
  if (proc_ != nullptr) {
    if (started_) (void)AudioDeviceStop(device_, proc_);
    (void)AudioDeviceDestroyIOProcID(device_, proc_);
  }
  proc_ = nullptr;
  started_ = false;
  state_.reset();
}

// Does nothing when already running or without an IOProc; started_ is set only on success, so
// release stops only a device that really started.
Result<void, IoError> Stream::play() {
  if (started_ || proc_ == nullptr) return {};
  const OSStatus status = AudioDeviceStart(device_, proc_);
  if (status != kAudioHardwareNoError)
    return Err(IoError::backend("AudioDeviceStart が失敗した（" + fourcc(status) + "）"));
  started_ = true;
  return {};
}

}  // namespace mirel::io::coreaudio
