// The simulated audio system: object table, properties, listeners with their
// notification thread, IOProcs and the per-device IO threads.
//
// Locks: a device's ctl_mu (start/stop/destroy from outside its IO thread)
// comes before its io_mu (IOProcs and cycle state), which comes before the
// system mutex `mu` (objects, properties, listeners). The IO thread holds
// io_mu for a whole cycle, and IOProcs may make property calls, so nothing
// ever waits for io_mu while holding mu. The clock seam's lock is a leaf.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "clock/clock.hpp"
#include "hal/sim.hpp"
#include "hal/sim_internal.hpp"

namespace mirel::platform::hal {

namespace clk = mirel::platform::clock;

// Each factory sets kind and the fields that kind uses. Every other field keeps its default.
Source Source::sine(double hz, double amplitude) {
  Source s;
  s.kind = Kind::sine;
  s.hz = hz;
  s.amplitude = amplitude;
  return s;
}
Source Source::noise(UInt64 seed, double amplitude) {
  Source s;
  s.kind = Kind::noise;
  s.seed = seed;
  s.amplitude = amplitude;
  return s;
}
Source Source::wav(std::string path, bool loop) {
  Source s;
  s.kind = Kind::wav;
  s.path = std::move(path);
  s.loop = loop;
  return s;
}
Source Source::ramp() {
  Source s;
  s.kind = Kind::ramp;
  return s;
}
// The samples are moved into a shared const vector. Copies of the Source, such as a device's own
// DeviceSpec, therefore share one buffer rather than copying the samples.
Source Source::memory(std::vector<float> interleaved, bool loop) {
  Source s;
  s.kind = Kind::memory;
  s.samples = std::make_shared<const std::vector<float>>(std::move(interleaved));
  s.loop = loop;
  return s;
}
Source Source::callback(FillFn fn) {
  Source s;
  s.kind = Kind::callback;
  s.fill = std::move(fn);
  return s;
}
// The MemorySink is shared with the caller, who reads back through it what the device's IO cycles
// wrote.
Sink Sink::memory(std::shared_ptr<MemorySink> m) {
  Sink s;
  s.kind = Kind::memory;
  s.memory_sink = std::move(m);
  return s;
}
Sink Sink::wav(std::string path) {
  Sink s;
  s.kind = Kind::wav;
  s.path = std::move(path);
  return s;
}
Sink Sink::callback(DrainFn fn) {
  Sink s;
  s.kind = Kind::callback;
  s.drain = std::move(fn);
  return s;
}

// The acquire load pairs with the release store in write(), so a reader that sees N frames also
// sees the samples behind them.
std::size_t MemorySink::frames() const { return frames_.load(std::memory_order_acquire); }
// Copies the first frames() * channels floats, as a snapshot of what has been written so far.
std::vector<float> MemorySink::samples() const {
  const std::size_t n = frames();
  return std::vector<float>(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n * channels_));
}
// Resets only the frame count. Later writes overwrite the old samples from the start.
void MemorySink::clear() { frames_.store(0, std::memory_order_release); }
// Sizes the buffer for max_frames_ frames of `channels` each and zeroes it. System::create calls
// this with the device's total output channel count.
void MemorySink::prepare(UInt32 channels) {
  channels_ = channels;
  data_.assign(max_frames_ * channels, 0.0f);
  frames_.store(0, std::memory_order_release);
}
// Called from the single writing cycle, so a relaxed load of its own count is enough. Frames
// beyond max_frames_ are dropped: with room for 1000 frames, 900 held and 256 offered, 100 are
// copied and later writes copy none.
void MemorySink::write(const float* interleaved, UInt32 frames) {
  const std::size_t have = frames_.load(std::memory_order_relaxed);
  const std::size_t n = std::min<std::size_t>(frames, max_frames_ - have);
  if (n == 0) return;
  std::memcpy(data_.data() + have * channels_, interleaved, n * channels_ * sizeof(float));
  frames_.store(have + n, std::memory_order_release);
}

// Every listed rate becomes a range whose minimum and maximum are equal.
std::vector<AudioValueRange> discrete_rates(const std::vector<double>& hz) {
  std::vector<AudioValueRange> r;
  for (double h : hz) r.push_back({h, h});
  return r;
}

namespace {

using sim::Call;

// Short names for the three scopes used throughout the property code.
constexpr AudioObjectPropertyScope kGlob = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope kIn = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kOut = kAudioObjectPropertyScopeOutput;

// Object numbers and IOProc ids are never given out twice in a process.
std::atomic<AudioObjectID> g_next_object{2};
// IOProc ids are counter values cast to pointers. Each make_proc takes the current value and moves
// the counter on by 0x10.
std::atomic<std::uintptr_t> g_next_proc{0x1000};

// Prints the four bytes of v, highest first, in single quotes. leftovers() uses it to name
// listener selectors.
std::string fourcc_text(UInt32 v) {
  std::string s;
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return "'" + s + "'";
}

// One stream of a device. id is the stream's own object number, taken from the block reserved in
// create().
struct StreamInfo {
  AudioObjectID id;
  UInt32 channels;
  UInt32 first;  // first channel of the stream within its scope
};

// One registered IOProc: its callback and client data, whether it runs, per-stream enable flags
// and its private output buffer.
struct Proc {
  AudioDeviceIOProcID id{};
  AudioDeviceIOProc fn{};
  void* client{};
  bool running = false;
  bool destroyed = false;  // destroyed from inside a cycle; erased after it
  // One entry per stream of the scope, with 1 meaning enabled. 'suse' writes change them, and a
  // disabled stream is handed a buffer with size 0 and null data.
  std::vector<UInt32> in_on, out_on;
  std::vector<float> out;  // capacity * output channels; stream s at capacity * first(s)
  std::unique_ptr<std::uint64_t[]> in_mem, out_mem;  // the two buffer lists
  // The uint64_t storage keeps the buffer list 8-byte aligned for the pointer fields inside it.
  AudioBufferList* in_list() { return reinterpret_cast<AudioBufferList*>(in_mem.get()); }
  AudioBufferList* out_list() { return reinterpret_cast<AudioBufferList*>(out_mem.get()); }
};

class Device;
// Calls made from inside an IOProc check this pointer and skip locking io_mu, which their own
// cycle already holds.
thread_local Device* t_io_device = nullptr;  // the device whose cycle this thread runs

// One simulated device. The system mutex guards its published properties. The IO thread reads
// atomic mirrors of them, and cycle state is guarded by io_mu. Setters change the mirrors and bump
// reanchor so the IO thread rebuilds its time line.
class Device {
 public:
  AudioObjectID id = 0;
  DeviceSpec spec;
  std::vector<StreamInfo> ins, outs;
  // in_ch and out_ch are the channel sums over each scope's streams. capacity is the most frames
  // any cycle may run, and every cycle buffer is sized from it.
  UInt32 in_ch = 0, out_ch = 0, capacity = 0;

  // Guarded by System::mu.
  bool alive = true;
  // rate and fsiz are what property reads report. Each change to them is also stored into a_rate
  // or a_fsiz.
  double rate = 0.0;
  UInt32 fsiz = 0;
  // -1 means no process holds hog mode.
  pid_t hog = -1;
  pid_t hog_thief = -1;    // takes hog mode right after this process's next write
  UInt64 hog_writes = 0;   // hog-mode writes by this process, refused ones too

  // Read by the IO thread without System::mu.
  std::atomic<double> a_rate{0.0};
  std::atomic<double> a_drift{0.0};
  std::atomic<UInt32> a_fsiz{0};
  std::atomic<bool> a_alive{true};
  // While this is set, cycles still advance sample time and count, but no IOProc is called and
  // nothing is captured or drained.
  std::atomic<bool> a_stalled{false};
  // Bumped whenever the rate or the drift changes. The IO thread compares it with seen_reanchor
  // and restarts its anchor at the current time.
  std::atomic<UInt64> reanchor{0};
  // Counts every cycle that ran, including stalled cycles and cycles with no running IOProc.
  std::atomic<UInt64> n_cycles{0};
  // Host time in ns of the cycle the IO thread waits for, or kForever when no thread is waiting.
  // run_cycles advances the manual clock to it.
  std::atomic<std::int64_t> next_deadline{clk::kForever};

  std::mutex ctl_mu;
  std::mutex io_mu;
  std::vector<std::unique_ptr<Proc>> procs;  // io_mu
  bool io_active = false;                    // io_mu: a thread is meant to run
  // The IO loop runs while this is true. It is cleared to stop the loop, either from outside or
  // from inside a cycle.
  std::atomic<bool> io_run{false};
  std::atomic<bool> driver_io{false};  // a plug-in device's IO was started
  std::thread thread;  // ctl_mu
  // The IO thread sleeps on this until its next deadline. unpark() wakes it early for a stop or a
  // new anchor.
  clk::Parker parker;

  // Cycle state (io_mu).
  double sample_time = 0.0;
  // The time line: time_of maps sample s to anchor_ns plus (s - anchor_sample) / rate seconds.
  std::int64_t anchor_ns = 0;
  double anchor_sample = 0.0;
  UInt64 seen_reanchor = 0;
  // Position in frame_pattern. cycle_locked advances it once per cycle.
  std::size_t pattern_pos = 0;
  // in_dev holds the interleaved capture of all input channels. in_split holds per-stream copies
  // when there are several input streams, and mix holds the summed output of all IOProcs.
  std::vector<float> in_dev, in_split, mix;
  // The interleaved samples of a WAV or memory source, with src_channels channels per frame.
  std::shared_ptr<const std::vector<float>> src_samples;
  UInt32 src_channels = 0;
  // Frames produced by the source so far. Stopping and starting IO leaves it as it is, so sources
  // continue where they left off.
  UInt64 src_pos = 0;
  // Noise generator state, seeded in create() and advanced once per noise sample.
  UInt64 rng = 0;
  std::FILE* wav_out = nullptr;  // ctl_mu to open/patch, io_mu to write
  // Bytes of sample data written to the WAV sink. finish_sink puts this number into the header.
  UInt64 wav_bytes = 0;

  // Closes the WAV file without rewriting its header. The header is patched by finish_sink when IO
  // stops.
  ~Device() {
    if (wav_out != nullptr) std::fclose(wav_out);
  }

  std::vector<StreamInfo>& scope_streams(bool input) { return input ? ins : outs; }

  // A plug-in device takes its times from its driver. Otherwise the rate is scaled by the drift:
  // at 48000 Hz with +100 ppm, hz is 48004.8, and sample anchor_sample + 480 lands about 9999000
  // ns after anchor_ns.
  std::int64_t time_of(double s) const {
    if (spec.driver) return spec.driver->time_of(s);
    const double hz = a_rate.load(std::memory_order_relaxed) * (1.0 + a_drift.load(std::memory_order_relaxed) * 1e-6);
    return anchor_ns + std::llround((s - anchor_sample) * 1e9 / hz);
  }

  // A frame pattern overrides the buffer size, so [512, 480] gives cycles of 512, 480, 512 and so
  // on. The position is only read here; cycle_locked advances it.
  UInt32 peek_frames() const {
    if (!spec.frame_pattern.empty()) return spec.frame_pattern[pattern_pos % spec.frame_pattern.size()];
    return a_fsiz.load(std::memory_order_relaxed);
  }

  // Skips IOProcs flagged destroyed, so a destroyed id looks gone at once even before the end of
  // the cycle erases it.
  Proc* find_proc(AudioDeviceIOProcID pid) {
    for (auto& p : procs)
      if (p->id == pid && !p->destroyed) return p.get();
    return nullptr;
  }

  bool any_running() const {
    for (const auto& p : procs)
      if (p->running) return true;
    return false;
  }

  // The new IOProc is stopped, with every stream enabled and its output buffer zeroed. Each buffer
  // list is sized for at least one buffer, and words() rounds the byte size up to whole 8-byte
  // words.
  std::unique_ptr<Proc> make_proc(AudioDeviceIOProc fn, void* client) {
    auto p = std::make_unique<Proc>();
    p->id = reinterpret_cast<AudioDeviceIOProcID>(g_next_proc.fetch_add(0x10));
    p->fn = fn;
    p->client = client;
    p->in_on.assign(ins.size(), 1);
    p->out_on.assign(outs.size(), 1);
    p->out.assign(static_cast<std::size_t>(capacity) * out_ch, 0.0f);
    auto words = [](std::size_t n) { return (audio_buffer_list_size(static_cast<UInt32>(std::max<std::size_t>(n, 1))) + 7) / 8; };
    p->in_mem = std::make_unique<std::uint64_t[]>(words(ins.size()));
    p->out_mem = std::make_unique<std::uint64_t[]>(words(outs.size()));
    return p;
  }

  // Writes frames * in_ch interleaved floats. st is only passed on to a callback source. src_pos
  // moves on by `frames` for every kind.
  void fill_source(float* out, UInt32 frames, double st) {
    const std::size_t n = static_cast<std::size_t>(frames) * in_ch;
    const Source& s = spec.source;
    switch (s.kind) {
      case Source::Kind::silence:
        std::fill(out, out + n, 0.0f);
        break;
      case Source::Kind::sine: {
        // The phase comes from the absolute frame index, so the sine stays continuous across
        // cycles. At 1000 Hz and 48000 Hz the step is 1/48 of a period per frame, and every
        // channel gets the same value.
        const double step = s.hz / a_rate.load(std::memory_order_relaxed);
        for (UInt32 i = 0; i < frames; ++i) {
          const double ph = std::fmod(static_cast<double>(src_pos + i) * step, 1.0);
          const float v = static_cast<float>(s.amplitude * std::sin(2.0 * M_PI * ph));
          for (UInt32 c = 0; c < in_ch; ++c) out[static_cast<std::size_t>(i) * in_ch + c] = v;
        }
        break;
      }
      case Source::Kind::noise:
        // Draws once per sample, so each channel gets its own values. The sequence depends only on
        // the seed and on how many samples came before.
        for (std::size_t k = 0; k < n; ++k) {
          rng ^= rng >> 12;
          rng ^= rng << 25;
          rng ^= rng >> 27;
          const UInt64 r = rng * 2685821657736338717ull;
          // r >> 11 keeps the top 53 bits, and dividing by 2^53 gives u in [0, 1). The sample then
          // lies in [-amplitude, amplitude).
          const double u = static_cast<double>(r >> 11) * (1.0 / 9007199254740992.0);  // [0, 1)
          out[k] = static_cast<float>(s.amplitude * (2.0 * u - 1.0));
        }
        break;
      case Source::Kind::ramp:
        // Each sample encodes its frame and channel: frame 3 on channel 2 is 3.25. The frame part
        // wraps every 1048576 frames.
        for (UInt32 i = 0; i < frames; ++i)
          for (UInt32 c = 0; c < in_ch; ++c)
            out[static_cast<std::size_t>(i) * in_ch + c] =
                static_cast<float>((src_pos + i) % 1048576u) + 0.125f * static_cast<float>(c);
        break;
      case Source::Kind::wav:
      // Frames past the end are silent unless loop is set, in which case the index wraps. Device
      // channels beyond the source's channel count are silent, and an empty source is silence
      // throughout.
      case Source::Kind::memory: {
        const std::vector<float>& v = *src_samples;
        const std::size_t total = src_channels ? v.size() / src_channels : 0;
        for (UInt32 i = 0; i < frames; ++i) {
          UInt64 f = src_pos + i;
          const bool have = total > 0 && (s.loop || f < total);
          if (have) f %= total;
          for (UInt32 c = 0; c < in_ch; ++c)
            out[static_cast<std::size_t>(i) * in_ch + c] = (have && c < src_channels) ? v[f * src_channels + c] : 0.0f;
        }
        break;
      }
      // The buffer is zeroed first, so a fill function that writes only some samples leaves
      // silence in the rest.
      case Source::Kind::callback:
        std::fill(out, out + n, 0.0f);
        s.fill(out, frames, in_ch, st);
        break;
    }
    src_pos += frames;
  }

  // Hands the mixed output of one cycle to the device's sink.
  void drain_sink(const float* mixed, UInt32 frames, double st) {
    const Sink& k = spec.sink;
    switch (k.kind) {
      case Sink::Kind::discard:
        break;
      case Sink::Kind::memory:
        k.memory_sink->write(mixed, frames);
        break;
      case Sink::Kind::wav:
        if (wav_out != nullptr) {
          const std::size_t n = static_cast<std::size_t>(frames) * out_ch;
          // Only the floats that fwrite actually wrote are counted, so the header matches the file
          // even after a short write.
          wav_bytes += 4ull * std::fwrite(mixed, 4, n, wav_out);
        }
        break;
      case Sink::Kind::callback:
        k.drain(mixed, frames, out_ch, st);
        break;
    }
  }

  // One IO cycle; io_mu must be held.
  void cycle_locked() {
    // Frames are clamped to capacity, and the pattern moves on even when the cycle is stalled or
    // idle.
    const UInt32 frames = std::min(peek_frames(), capacity);
    if (!spec.frame_pattern.empty()) ++pattern_pos;
    const double st = sample_time;
    // A dead or stalled device, or one with no running IOProc, skips all audio work. Sample time
    // still advances below and the cycle is still counted.
    if (a_alive.load(std::memory_order_acquire) && !a_stalled.load(std::memory_order_acquire) && any_running()) {
      const double scalar = 1.0 + a_drift.load(std::memory_order_relaxed) * 1e-6;
      const UInt32 flags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;
      // now carries the sample time at the end of this cycle and the current host ticks. The input
      // stamp is at st and the output stamp at st + frames, both timed by time_of. With st = 0 and
      // 512 frames these are sample times 0 and 512.
      const AudioTimeStamp now{st + frames, clk::host_ticks(), scalar, flags, 0};
      const AudioTimeStamp in_t{st, clk::ns_to_ticks(time_of(st)), scalar, flags, 0};
      const AudioTimeStamp out_t{st + frames, clk::ns_to_ticks(time_of(st + frames)), scalar, flags, 0};

      // Capture once for every IOProc; one stream uses the device frame as is.
      float* in_base = in_dev.data();
      if (spec.driver) {
        spec.driver->read_input(in_dev.data(), frames, in_ch, st, st + frames);
      } else if (in_ch > 0) {
        fill_source(in_dev.data(), frames, st);
        // With several input streams, each stream gets its own block at capacity * first. For
        // streams of [2, 1] channels, in_dev has 3 floats per frame, and stream 1 is copied to one
        // float per frame at in_split + capacity * 2.
        if (ins.size() > 1) {
          for (const StreamInfo& s : ins) {
            float* dst = in_split.data() + static_cast<std::size_t>(capacity) * s.first;
            for (UInt32 i = 0; i < frames; ++i)
              for (UInt32 c = 0; c < s.channels; ++c)
                dst[static_cast<std::size_t>(i) * s.channels + c] = in_dev[static_cast<std::size_t>(i) * in_ch + s.first + c];
          }
          in_base = in_split.data();
        }
      }
      const std::size_t out_n = static_cast<std::size_t>(frames) * out_ch;
      // Only this cycle's part of mix is zeroed, since only that part is summed and drained.
      if (out_ch > 0) std::fill(mix.begin(), mix.begin() + static_cast<std::ptrdiff_t>(out_n), 0.0f);

      for (std::size_t k = 0; k < procs.size(); ++k) {
        Proc* p = procs[k].get();
        if (!p->running) continue;
        AudioBufferList* il = p->in_list();
        il->mNumberBuffers = static_cast<UInt32>(ins.size());
        for (std::size_t s = 0; s < ins.size(); ++s) {
          const StreamInfo& si = ins[s];
          const bool on = p->in_on[s] != 0;
          // A single stream uses in_dev, or the driver's capture, directly, starting at offset 0.
          float* data = in_base + (ins.size() > 1 ? static_cast<std::size_t>(capacity) * si.first : 0);
          // A disabled stream gets a buffer of size 0 with null data. Every IOProc sees the same
          // captured data.
          il->mBuffers[s] = AudioBuffer{si.channels, on ? frames * si.channels * 4 : 0, on ? data : nullptr};
        }
        AudioBufferList* ol = p->out_list();
        ol->mNumberBuffers = static_cast<UInt32>(outs.size());
        for (std::size_t s = 0; s < outs.size(); ++s) {
          const StreamInfo& so = outs[s];
          const bool on = p->out_on[s] != 0;
          float* data = p->out.data() + static_cast<std::size_t>(capacity) * so.first;
          // Enabled output buffers are zeroed before each call, so an IOProc that writes nothing
          // adds silence to the mix.
          if (on) std::fill(data, data + static_cast<std::size_t>(frames) * so.channels, 0.0f);
          ol->mBuffers[s] = AudioBuffer{so.channels, on ? frames * so.channels * 4 : 0, on ? data : nullptr};
        }
        // The IOProc runs with io_mu held. If it calls back into this API, those calls see
        // t_io_device and do not lock io_mu again.
        p->fn(id, &now, il, &in_t, ol, &out_t, p->client);
        // Sum what this IOProc played into the device mix.
        if (outs.size() == 1) {
          if (p->out_on[0] != 0)
            for (std::size_t i = 0; i < out_n; ++i) mix[i] += p->out[i];
        } else {
          // With several output streams, each enabled stream's block is interleaved into mix at
          // its channel offset `first`.
          for (std::size_t s = 0; s < outs.size(); ++s) {
            if (p->out_on[s] == 0) continue;
            const StreamInfo& so = outs[s];
            const float* src = p->out.data() + static_cast<std::size_t>(capacity) * so.first;
            for (UInt32 i = 0; i < frames; ++i)
              for (UInt32 c = 0; c < so.channels; ++c)
                mix[static_cast<std::size_t>(i) * out_ch + so.first + c] += src[static_cast<std::size_t>(i) * so.channels + c];
          }
        }
      }
      // A plug-in device always gets the mix; otherwise it goes to the sink only when there are
      // output channels.
      if (spec.driver) spec.driver->write_mix(mix.data(), frames, out_ch, st, st + frames);
      else if (out_ch > 0) drain_sink(mix.data(), frames, st);
    }
    // Sample time advances by the frames of this cycle whether or not any IOProc ran, which keeps
    // deadlines evenly spaced.
    sample_time = st + frames;
    n_cycles.fetch_add(1, std::memory_order_release);
    // IOProcs destroyed from inside this cycle go now.
    std::erase_if(procs, [](const std::unique_ptr<Proc>& p) { return p->destroyed; });
  }

  // Body of the IO thread. It owns the Participant made in spawn_locked and calls attach() on this
  // thread before anything else. It then repeats: compute the deadline, park, re-check, and run
  // one cycle under io_mu.
  void io_loop(clk::Participant* part) {
    std::unique_ptr<clk::Participant> owned(part);
    owned->attach();
    t_io_device = this;
    {
      // Each start begins a new time line: sample 0 at the current time, with the current reanchor
      // count treated as already seen.
      std::lock_guard lk(io_mu);
      sample_time = 0.0;
      anchor_sample = 0.0;
      anchor_ns = clk::now_ns();
      seen_reanchor = reanchor.load();
    }
    while (io_run.load(std::memory_order_acquire)) {
      std::int64_t deadline;
      {
        std::lock_guard lk(io_mu);
        // A rate or drift change restarts the anchor at the current time and sample, so the
        // following deadlines use the new rate.
        const UInt64 r = reanchor.load(std::memory_order_acquire);
        if (r != seen_reanchor) {
          seen_reanchor = r;
          anchor_ns = clk::now_ns();
          if (spec.driver) sample_time = 0.0;  // a plug-in device restarts its time line
          anchor_sample = sample_time;
        }
        // The deadline is the end of the cycle about to run. At 48000 Hz with 512 frames, the
        // first one is 512/48000 s, about 10.67 ms, after the anchor.
        deadline = time_of(sample_time + peek_frames());
        next_deadline.store(deadline, std::memory_order_release);
      }
      if (parker.park_until_ns(deadline)) continue;  // woken: stop, or a new anchor
      // A wait that ended before the deadline without a wake loops and parks again.
      if (clk::now_ns() < deadline) continue;
      std::lock_guard lk(io_mu);
      // Checked again under io_mu: a change made after parking makes the deadline stale, so the
      // loop recomputes it rather than running a cycle on the old time line.
      if (reanchor.load(std::memory_order_acquire) != seen_reanchor) continue;
      // Covers a stop requested while this thread waited for io_mu.
      if (!io_run.load(std::memory_order_acquire)) break;
      cycle_locked();
    }
    // Tells run_cycles that no thread is waiting for a deadline any more.
    next_deadline.store(clk::kForever, std::memory_order_release);
    t_io_device = nullptr;
  }

  // After IO stopped: make the WAV file whole (ctl_mu held).
  void finish_sink() {
    std::lock_guard lk(io_mu);
    if (wav_out == nullptr) return;
    auto h = wav::header_f32(out_ch, static_cast<UInt32>(std::llround(a_rate.load())), wav_bytes);
    std::fflush(wav_out);
    std::fseek(wav_out, 0, SEEK_SET);
    std::fwrite(h.data(), 1, h.size(), wav_out);
    std::fseek(wav_out, 0, SEEK_END);
    std::fflush(wav_out);
  }

  // ctl_mu held: begin the thread when it is not running.
  void spawn_locked() {
    // Joins a thread that ended by itself, after stopping from inside its own cycle, before
    // starting a new one.
    if (thread.joinable()) thread.join();
    if (spec.sink.kind == Sink::Kind::wav && wav_out == nullptr) {
      // The file is opened only once per device, and "w+b" truncates any existing file. A header
      // with a data size of 0 is written first and is patched when IO stops.
      wav_out = std::fopen(spec.sink.path.c_str(), "w+b");
      if (wav_out == nullptr) {
        std::fprintf(stderr, "sim device %s: cannot write %s\n", spec.name.c_str(), spec.sink.path.c_str());
      } else {
        auto h = wav::header_f32(out_ch, static_cast<UInt32>(std::llround(a_rate.load())), 0);
        std::fwrite(h.data(), 1, h.size(), wav_out);
      }
    }
    // The exchange makes io_started run once per start, matching one io_stopped.
    if (spec.driver && !driver_io.exchange(true)) spec.driver->io_started();
    io_run.store(true, std::memory_order_release);
    // Ownership of the Participant passes to io_loop.
    auto* part = new clk::Participant();  // counted before the thread runs
    thread = std::thread([this, part] { io_loop(part); });
  }

  // Stops the IO thread (not from the thread itself). ctl_mu held.
  void halt_locked() {
    {
      std::lock_guard lk(io_mu);
      io_active = false;
      io_run.store(false, std::memory_order_release);
    }
    parker.unpark();
    // The join needs io_mu to be free, which is why the IO thread itself must never call this.
    if (thread.joinable()) thread.join();
    driver_io_stopped();
    // The header is patched after the join, so no cycle writes to the file while the header is
    // rewritten.
    finish_sink();
  }

  // The plug-in device's IO ended (once per start).
  void driver_io_stopped() {
    // The exchange makes io_stopped run at most once for each io_started.
    if (spec.driver && driver_io.exchange(false)) spec.driver->io_stopped();
  }
};

// serial is unique per registration. Queued events refer to listeners by serial, so a removed
// listener is never called.
struct Listener {
  UInt64 serial;
  AudioObjectID obj;
  AudioObjectPropertyAddress addr;
  AudioObjectPropertyListenerProc proc;
  void* data;
};

// serials lists the listeners that matched when the event was emitted.
struct Event {
  AudioObjectID obj;
  AudioObjectPropertyAddress addr;
  std::vector<UInt64> serials;
};

// seq breaks ties, so timers with equal deadlines run in the order they were scheduled.
struct Timer {
  std::int64_t deadline;
  UInt64 seq;
  std::function<void()> fn;  // runs on the notification thread with mu held
};

// A sel of 0 matches any selector. The first call that matches uses the rule up.
struct FailRule {
  Call call;
  OSStatus status;
  AudioObjectPropertySelector sel;
};

// index points into the device's ins or outs, depending on input.
struct StreamRef {
  std::weak_ptr<Device> dev;
  bool input;
  std::size_t index;
};

// Compares selector, scope and element.
bool same_addr(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
  return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

// Both bounds are inclusive: 44100 lies in [8000, 192000] and in {44100, 44100}.
bool in_ranges(const std::vector<AudioValueRange>& r, double hz) {
  for (const auto& x : r)
    if (x.mMinimum <= hz && hz <= x.mMaximum) return true;
  return false;
}

// i24 is packed into 3 bytes. The trailing return only covers values outside the enum.
UInt32 bytes_per_sample(SampleFormat f) {
  switch (f) {
    case SampleFormat::f32: return 4;
    case SampleFormat::i16: return 2;
    case SampleFormat::i24: return 3;
    case SampleFormat::i32: return 4;
  }
  return 4;
}

// A property value before it is copied out: bytes, and for arrays the entry
// size (0 = a scalar that refuses short buffers). Strings are made only
// when the copy succeeds, so a refused read leaks nothing.
struct Payload {
  std::vector<unsigned char> bytes;
  UInt32 entry = 0;
  bool is_string = false;
  std::string text;
  template <class T>
  void add(const T& v) {
    const auto* p = reinterpret_cast<const unsigned char*>(&v);
    bytes.insert(bytes.end(), p, p + sizeof(T));
  }
  // Holds a zeroed slot the size of a CFStringRef, so size queries report the pointer size. The
  // CFString itself is created only when a read copies the value out.
  void string(std::string t) {
    is_string = true;
    text = std::move(t);
    bytes.assign(sizeof(CFStringRef), 0);
  }
};

class System {
 public:
  // Guards every member below except the thread handle.
  std::mutex mu;
  std::map<AudioObjectID, std::shared_ptr<Device>> devices;  // dead ones stay (numbers are not reused)
  // Maps each stream's object number to its device and to its index in that scope.
  std::map<AudioObjectID, StreamRef> streams;
  AudioObjectID default_out = kAudioObjectUnknown;
  AudioObjectID default_in = kAudioObjectUnknown;
  // Decides how writes of the default output device behave.
  sim::DefaultWrite default_write = sim::DefaultWrite::accept;
  std::vector<Listener> listeners;
  // Serials start at 1, so an in_call of 0 means no listener is running.
  UInt64 next_serial = 1;
  std::deque<Event> queue;
  std::vector<Timer> timers;
  UInt64 timer_seq = 0;
  // Injected failures, checked in insertion order by take_fail.
  std::vector<FailRule> fails;
  // Why the last create() was refused.
  std::string last_error;

  std::thread notifier;
  clk::Parker notif_parker;
  bool notif_stop = false;
  // True only while the notifier parks with no event queued and no timer due. flush() waits for
  // it.
  bool notif_idle = false;
  std::thread::id notif_tid;
  // Serial of the listener currently running on the notifier thread, or 0 when none is.
  UInt64 in_call = 0;
  std::condition_variable notif_cv;

  // ---- helpers, mu held ----

  OSStatus take_fail(Call c, AudioObjectPropertySelector sel) {
    for (auto it = fails.begin(); it != fails.end(); ++it) {
      if (it->call == c && (it->sel == 0 || it->sel == sel)) {
        const OSStatus st = it->status;
        fails.erase(it);
        return st;
      }
    }
    return kAudioHardwareNoError;
  }

  // Dead devices are returned too; callers check alive.
  std::shared_ptr<Device> device(AudioObjectID id) {
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : it->second;
  }

  // Numbers of dead devices and their streams still count as existing.
  bool object_exists(AudioObjectID id) {
    return id == kAudioObjectSystemObject || devices.count(id) != 0 || streams.count(id) != 0;
  }

  // Queues one event carrying the serials of the matching listeners: same object and selector,
  // main element. A global emit reaches listeners of every scope, and a scoped emit reaches that
  // scope and global listeners. The notifier delivers the event later, so emit never calls a
  // listener itself.
  void emit(AudioObjectID obj, AudioObjectPropertySelector sel, AudioObjectPropertyScope scope = kGlob) {
    Event ev{obj, {sel, scope, kAudioObjectPropertyElementMain}, {}};
    for (const Listener& l : listeners) {
      if (l.obj != obj || l.addr.mSelector != sel || l.addr.mElement != kAudioObjectPropertyElementMain) continue;
      if (scope != kGlob && l.addr.mScope != scope && l.addr.mScope != kGlob) continue;
      ev.serials.push_back(l.serial);
    }
    // With no matching listener, nothing is queued.
    if (ev.serials.empty()) return;
    queue.push_back(std::move(ev));
    notif_idle = false;
    notif_parker.unpark();
  }

  // fn runs on the notifier thread at the deadline, with mu held.
  void schedule(std::int64_t deadline, std::function<void()> fn) {
    timers.push_back(Timer{deadline, timer_seq++, std::move(fn)});
    notif_idle = false;
    notif_parker.unpark();
  }

  // Devices are ordered by number, so this is the lowest-numbered live device with channels in the
  // scope, other than except. Without one, it returns kAudioObjectUnknown.
  AudioObjectID first_live(bool output, AudioObjectID except) {
    for (auto& [id, d] : devices)
      if (d->alive && id != except && (output ? d->out_ch : d->in_ch) > 0) return id;
    return kAudioObjectUnknown;
  }

  // Does nothing for a dead device or an unchanged rate, so no notification is sent then.
  // Otherwise it updates both copies of the rate, bumps reanchor and wakes the IO thread so the
  // next deadline uses the new rate. It also notifies the device rate and every stream's virtual
  // format, which carries the rate.
  void apply_rate(Device& d, double hz) {
    if (!d.alive || d.rate == hz) return;
    d.rate = hz;
    d.a_rate.store(hz, std::memory_order_release);
    d.reanchor.fetch_add(1, std::memory_order_acq_rel);
    d.parker.unpark();
    emit(d.id, kAudioDevicePropertyNominalSampleRate);
    for (const auto& s : d.ins) emit(s.id, kAudioStreamPropertyVirtualFormat);
    for (const auto& s : d.outs) emit(s.id, kAudioStreamPropertyVirtualFormat);
  }

  // The physical format falls back to format. Two channels of i24 give 6 bytes per frame, 24 bits
  // and no float flag; f32 sets the float flag with 32 bits.
  AudioStreamBasicDescription format_of(const Device& d, const StreamInfo& s, bool physical) {
    const SampleFormat fmt = physical ? d.spec.physical_format.value_or(d.spec.format) : d.spec.format;
    AudioStreamBasicDescription f{};
    const UInt32 b = bytes_per_sample(fmt);
    f.mSampleRate = d.rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = fmt == SampleFormat::f32 ? kAudioFormatFlagIsFloat : 0;
    f.mBytesPerFrame = b * s.channels;
    f.mBytesPerPacket = f.mBytesPerFrame;
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = s.channels;
    f.mBitsPerChannel = fmt == SampleFormat::i16 ? 16 : fmt == SampleFormat::i24 ? 24 : 32;
    return f;
  }

  // Everything but 'suse'.
  OSStatus payload(AudioObjectID obj, const AudioObjectPropertyAddress& a, Payload& p) {
    if (a.mElement != kAudioObjectPropertyElementMain) {
      return object_exists(obj) ? kAudioHardwareUnknownPropertyError : kAudioHardwareBadObjectError;
    }
    if (obj == kAudioObjectSystemObject) {
      switch (a.mSelector) {
        case kAudioHardwarePropertyDevices:
          p.entry = sizeof(AudioObjectID);
          for (auto& [id, d] : devices)
            if (d->alive) p.add(id);
          return kAudioHardwareNoError;
        case kAudioHardwarePropertyDefaultOutputDevice:
          p.add(default_out);
          return kAudioHardwareNoError;
        case kAudioHardwarePropertyDefaultInputDevice:
          p.add(default_in);
          return kAudioHardwareNoError;
        default:
          return kAudioHardwareUnknownPropertyError;
      }
    }
    if (auto d = device(obj)) {
      // A dead device answers only IsAlive, with 0. Every other read gives bad object.
      if (!d->alive) {
        if (a.mSelector == kAudioDevicePropertyDeviceIsAlive) {
          p.add(UInt32{0});
          return kAudioHardwareNoError;
        }
        return kAudioHardwareBadObjectError;
      }
      const bool scoped = a.mScope == kIn || a.mScope == kOut;
      switch (a.mSelector) {
        case kAudioObjectPropertyName:
          p.string(d->spec.name);
          return kAudioHardwareNoError;
        case kAudioDevicePropertyDeviceUID:
          // Without a uid, the UID is the name followed by ":sim".
          p.string(d->spec.uid.empty() ? d->spec.name + ":sim" : d->spec.uid);
          return kAudioHardwareNoError;
        // Shaped as an AudioBufferList: a buffer count, then one AudioBuffer per stream with its
        // channel count and no data. It is only answered for the input or output scope.
        case kAudioDevicePropertyStreamConfiguration: {
          if (!scoped) return kAudioHardwareUnknownPropertyError;
          const auto& ss = d->scope_streams(a.mScope == kIn);
          p.add(static_cast<UInt32>(ss.size()));
          p.add(UInt32{0});  // padding before the buffers
          for (const auto& s : ss) p.add(AudioBuffer{s.channels, 0, nullptr});
          return kAudioHardwareNoError;
        }
        // Any scope other than input or output returns the input streams followed by the output
        // streams.
        case kAudioDevicePropertyStreams:
          p.entry = sizeof(AudioObjectID);
          if (a.mScope != kOut)
            for (const auto& s : d->ins) p.add(s.id);
          if (a.mScope != kIn)
            for (const auto& s : d->outs) p.add(s.id);
          return kAudioHardwareNoError;
        case kAudioDevicePropertyAvailableNominalSampleRates:
          p.entry = sizeof(AudioValueRange);
          for (const auto& r : d->spec.rates) p.add(r);
          return kAudioHardwareNoError;
        case kAudioDevicePropertyNominalSampleRate:
          p.add(Float64{d->rate});
          return kAudioHardwareNoError;
        case kAudioDevicePropertyBufferFrameSizeRange:
          p.add(d->spec.buffer_range);
          return kAudioHardwareNoError;
        case kAudioDevicePropertyBufferFrameSize:
          p.add(d->fsiz);
          return kAudioHardwareNoError;
        case kAudioDevicePropertyDeviceIsAlive:
          p.add(UInt32{1});
          return kAudioHardwareNoError;
        // Reports the pid holding the device, or -1.
        case kAudioDevicePropertyHogMode:
          p.add(static_cast<SInt32>(d->hog));
          return kAudioHardwareNoError;
        default:
          return kAudioHardwareUnknownPropertyError;
      }
    }
    // Any other number is looked up as a stream. A stream of a dead device gives bad object.
    auto sit = streams.find(obj);
    if (sit == streams.end()) return kAudioHardwareBadObjectError;
    auto d = sit->second.dev.lock();
    if (!d || !d->alive) return kAudioHardwareBadObjectError;
    const StreamInfo& s = d->scope_streams(sit->second.input)[sit->second.index];
    switch (a.mSelector) {
      case kAudioStreamPropertyVirtualFormat:
      case kAudioStreamPropertyPhysicalFormat:
        p.add(format_of(*d, s, a.mSelector == kAudioStreamPropertyPhysicalFormat));
        return kAudioHardwareNoError;
      case kAudioStreamPropertyDirection:
        p.add(UInt32{sit->second.input ? 1u : 0u});
        return kAudioHardwareNoError;
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }

  // Matches 'suse' on any device number, dead or alive. usage_target then refuses dead devices.
  bool is_usage(AudioObjectID obj, const AudioObjectPropertyAddress& a) {
    return a.mSelector == kAudioDevicePropertyIOProcStreamUsage && devices.count(obj) != 0;
  }

  // 'suse' preamble: the live device and the scope's stream count.
  OSStatus usage_target(AudioObjectID obj, const AudioObjectPropertyAddress& a, std::shared_ptr<Device>& d,
                        UInt32& n) {
    // Fills d and n for the caller. The stream count n sets the size of the usage record.
    d = device(obj);
    if (!d || !d->alive) return kAudioHardwareBadObjectError;
    if (a.mElement != kAudioObjectPropertyElementMain || (a.mScope != kIn && a.mScope != kOut))
      return kAudioHardwareUnknownPropertyError;
    n = static_cast<UInt32>(d->scope_streams(a.mScope == kIn).size());
    return kAudioHardwareNoError;
  }

  // The size must be exact, and the target must be live with channels in that scope. refuse and
  // not_sticking apply to output only: not_sticking reports success but leaves the default
  // unchanged. A notification is sent only when the default really changes.
  OSStatus set_default(bool output, const void* data, UInt32 size) {
    if (size != sizeof(AudioObjectID)) return kAudioHardwareBadPropertySizeError;
    AudioObjectID id;
    std::memcpy(&id, data, sizeof id);
    auto d = device(id);
    if (!d || !d->alive) return kAudioHardwareBadObjectError;
    if ((output ? d->out_ch : d->in_ch) == 0) return kAudioHardwareIllegalOperationError;
    if (output && default_write == sim::DefaultWrite::refuse) return kAudioHardwareIllegalOperationError;
    if (output && default_write == sim::DefaultWrite::not_sticking) return kAudioHardwareNoError;
    AudioObjectID& slot = output ? default_out : default_in;
    if (slot != id) {
      slot = id;
      emit(kAudioObjectSystemObject,
           output ? kAudioHardwarePropertyDefaultOutputDevice : kAudioHardwarePropertyDefaultInputDevice);
    }
    return kAudioHardwareNoError;
  }

  // Handles writes to a live device's properties; mu is held by the caller.
  OSStatus set_device(Device& d, const AudioObjectPropertyAddress& a, const void* data, UInt32 size) {
    switch (a.mSelector) {
      case kAudioDevicePropertyNominalSampleRate: {
        if (size != sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
        Float64 hz;
        std::memcpy(&hz, data, sizeof hz);
        // Non-finite and non-positive rates are refused before a plug-in driver sees them.
        if (!std::isfinite(hz) || hz <= 0.0) return kAudio_ParamError;
        if (d.spec.driver) return d.spec.driver->set_rate(hz);
        if (!in_ranges(d.spec.rates, hz)) return kAudioDeviceUnsupportedFormatError;
        const RateWrite& w = d.spec.rate_write;
        double target = hz;
        switch (w.kind) {
          // refuse returns the status configured in the RateWrite.
          case RateWrite::Kind::refuse: return w.status;
          // never_settle reports success, but the rate never changes.
          case RateWrite::Kind::never_settle: return kAudioHardwareNoError;
          // settle_elsewhere reports success, but the device ends up at settle_hz rather than the
          // requested rate.
          case RateWrite::Kind::settle_elsewhere: target = w.settle_hz; break;
          case RateWrite::Kind::accept: break;
        }
        // With a delay, the rate is applied later on the notifier thread. The timer holds only a
        // weak pointer, and apply_rate leaves a device untouched if it died in the meantime.
        if (w.delay.count() <= 0) {
          apply_rate(d, target);
        } else {
          std::weak_ptr<Device> weak = devices[d.id];
          schedule(clk::now_ns() + w.delay.count(), [this, weak, target] {
            if (auto dd = weak.lock()) apply_rate(*dd, target);
          });
        }
        return kAudioHardwareNoError;
      }
      case kAudioDevicePropertyBufferFrameSize: {
        if (size != sizeof(UInt32)) return kAudioHardwareBadPropertySizeError;
        UInt32 f;
        std::memcpy(&f, data, sizeof f);
        // The range bounds are rounded inward: [15.5, 8192.7] accepts 16 to 8192. A size of 0 is
        // always refused.
        const double lo = std::ceil(d.spec.buffer_range.mMinimum), hi = std::floor(d.spec.buffer_range.mMaximum);
        if (f == 0 || f < lo || f > hi) return kAudioHardwareIllegalOperationError;
        if (f != d.fsiz) {
          d.fsiz = f;
          d.a_fsiz.store(f, std::memory_order_release);
          emit(d.id, kAudioDevicePropertyBufferFrameSize);
        }
        return kAudioHardwareNoError;
      }
      case kAudioDevicePropertyHogMode: {
        if (size != sizeof(SInt32)) return kAudioHardwareBadPropertySizeError;
        SInt32 v;
        std::memcpy(&v, data, sizeof v);
        // Counted before any check, so refused writes count too.
        ++d.hog_writes;
        // -1 releases hog mode, and any value of 0 or more claims it for that pid.
        if (v < -1) return kAudio_ParamError;
        const pid_t me = getpid();
        if (v == -1) {
          // A release is refused only when another pid holds hog mode. Releasing when nobody holds
          // it succeeds.
          if (d.hog != -1 && d.hog != me) return kAudioHardwareIllegalOperationError;
        } else if (d.hog != -1 && d.hog != v) {
          return kAudioHardwareIllegalOperationError;  // held by another process
        }
        if (d.hog != v) {
          d.hog = v;
          emit(d.id, kAudioDevicePropertyHogMode);
        }
        // When this process claims hog mode for itself and a thief is set, the thief takes it at
        // once, with a second notification. The thief is cleared, so this happens only once.
        if (v == me && d.hog_thief != -1) {
          d.hog = std::exchange(d.hog_thief, -1);
          emit(d.id, kAudioDevicePropertyHogMode);
        }
        return kAudioHardwareNoError;
      }
      // Properties that can be read but not written.
      case kAudioObjectPropertyName:
      case kAudioDevicePropertyDeviceUID:
      case kAudioDevicePropertyStreamConfiguration:
      case kAudioDevicePropertyStreams:
      case kAudioDevicePropertyAvailableNominalSampleRates:
      case kAudioDevicePropertyBufferFrameSizeRange:
      case kAudioDevicePropertyDeviceIsAlive:
        return kAudioHardwareUnsupportedOperationError;
      default:
        return kAudioHardwareUnknownPropertyError;
    }
  }

  // Any number that is neither the system object nor a device is treated as a stream, so callers
  // must check that the object exists first.
  bool known_selector(AudioObjectID obj, AudioObjectPropertySelector sel) {
    if (obj == kAudioObjectSystemObject)
      return sel == kAudioHardwarePropertyDevices || sel == kAudioHardwarePropertyDefaultOutputDevice ||
             sel == kAudioHardwarePropertyDefaultInputDevice;
    if (devices.count(obj))
      return sel == kAudioObjectPropertyName || sel == kAudioDevicePropertyDeviceUID ||
             sel == kAudioDevicePropertyStreamConfiguration || sel == kAudioDevicePropertyStreams ||
             sel == kAudioDevicePropertyAvailableNominalSampleRates || sel == kAudioDevicePropertyNominalSampleRate ||
             sel == kAudioDevicePropertyBufferFrameSizeRange || sel == kAudioDevicePropertyBufferFrameSize ||
             sel == kAudioDevicePropertyDeviceIsAlive || sel == kAudioDevicePropertyHogMode ||
             sel == kAudioDevicePropertyIOProcStreamUsage;
    return sel == kAudioStreamPropertyVirtualFormat || sel == kAudioStreamPropertyPhysicalFormat ||
           sel == kAudioStreamPropertyDirection;
  }

  // ---- device set-up ----

  std::string check(const DeviceSpec& s) {
    // Returns "" when the spec can be installed, otherwise the first problem found.
    const std::string who = "device \"" + s.name + "\": ";
    if (s.name.empty()) return "device without a name";
    if (s.input_streams.empty() && s.output_streams.empty()) return who + "no streams";
    for (UInt32 c : s.input_streams)
      if (c == 0) return who + "a stream with 0 channels";
    for (UInt32 c : s.output_streams)
      if (c == 0) return who + "a stream with 0 channels";
    if (s.rates.empty()) return who + "no declared rates";
    for (const auto& r : s.rates)
      if (!(r.mMinimum > 0.0) || !(r.mMinimum <= r.mMaximum) || !std::isfinite(r.mMaximum))
        return who + "a rate range that is empty or not positive";
    if (!in_ranges(s.rates, s.rate)) return who + "current rate outside the declared rates";
    // Example: a range of [0.5, 0.9] gives lo 1 and hi 0, which is refused. The upper limit of
    // 1048576 bounds the buffers made in create().
    const double lo = std::ceil(s.buffer_range.mMinimum), hi = std::floor(s.buffer_range.mMaximum);
    if (!(lo >= 1.0) || !(lo <= hi) || hi > 1048576.0) return who + "buffer size range holds no usable size";
    if (s.buffer_frames < lo || s.buffer_frames > hi) return who + "buffer size outside its range";
    for (UInt32 f : s.frame_pattern)
      if (f == 0 || f > 1048576u) return who + "frame pattern entry out of range";
    // The drift must be finite and below 100000 ppm in magnitude.
    if (!std::isfinite(s.drift_ppm) || std::fabs(s.drift_ppm) >= 1e5) return who + "drift out of range";
    if (s.rate_write.kind == RateWrite::Kind::settle_elsewhere && !(s.rate_write.settle_hz > 0.0))
      return who + "settle rate not positive";
    if (s.source.kind == Source::Kind::memory && !s.source.samples) return who + "memory source without samples";
    if (s.source.kind == Source::Kind::callback && !s.source.fill) return who + "callback source without a function";
    if (s.sink.kind == Sink::Kind::memory && !s.sink.memory_sink) return who + "memory sink without a buffer";
    if (s.sink.kind == Sink::Kind::callback && !s.sink.drain) return who + "callback sink without a function";
    if (s.sink.kind == Sink::Kind::wav && s.sink.path.empty()) return who + "WAV sink without a path";
    return "";
  }

  // mu held (or not yet shared). Fails with last_error set.
  std::shared_ptr<Device> create(const DeviceSpec& s) {
    // Checks the spec, reads any WAV source, reserves object numbers and sizes every cycle buffer
    // up front. Failure leaves last_error set and takes no object numbers.
    if (auto e = check(s); !e.empty()) {
      last_error = e;
      return nullptr;
    }
    auto d = std::make_shared<Device>();
    d->spec = s;
    if (s.source.kind == Source::Kind::wav) {
      std::string err;
      // The WAV source is read once, at creation, and a read failure names the device.
      auto w = wav::read_f32(s.source.path, &err);
      if (!w) {
        last_error = "device \"" + s.name + "\": " + err;
        return nullptr;
      }
      d->src_channels = w->channels;
      d->src_samples = std::make_shared<const std::vector<float>>(std::move(w->samples));
    }
    // Reserves a block of numbers: the device, then one per stream. With the counter at 2, a
    // device with input [2] and output [1, 1] gets 2, its streams get 3, 4 and 5, and the next
    // device starts at 6.
    d->id = g_next_object.fetch_add(1 + static_cast<AudioObjectID>(s.input_streams.size() + s.output_streams.size()));
    AudioObjectID sid = d->id + 1;
    for (UInt32 c : s.input_streams) {
      // first is the running channel offset: inputs [2, 1] give firsts 0 and 2, and in_ch 3.
      d->ins.push_back({sid++, c, d->in_ch});
      d->in_ch += c;
    }
    for (UInt32 c : s.output_streams) {
      d->outs.push_back({sid++, c, d->out_ch});
      d->out_ch += c;
    }
    // A memory source is read with as many channels per frame as the device has input channels.
    if (s.source.kind == Source::Kind::memory) {
      d->src_samples = s.source.samples;
      d->src_channels = d->in_ch;
    }
    // A zero seed is replaced by a fixed nonzero value, because the shift-and-xor update would
    // keep a zero state at zero forever.
    d->rng = s.source.seed ? s.source.seed : 0x9E3779B97F4A7C15ull;
    // Room for the largest cycle the device can run, made once.
    UInt32 cap = static_cast<UInt32>(std::floor(s.buffer_range.mMaximum));
    // Capacity is the largest of floor(range maximum), buffer_frames and every pattern entry: a
    // maximum of 8192 with pattern [512, 9000] gives 9000. The IO thread therefore never has to
    // grow a buffer.
    cap = std::max(cap, s.buffer_frames);
    for (UInt32 f : s.frame_pattern) cap = std::max(cap, f);
    d->capacity = cap;
    d->in_dev.assign(static_cast<std::size_t>(cap) * d->in_ch, 0.0f);
    if (d->ins.size() > 1) d->in_split.assign(static_cast<std::size_t>(cap) * d->in_ch, 0.0f);
    d->mix.assign(static_cast<std::size_t>(cap) * d->out_ch, 0.0f);
    // Prepares the shared memory sink for this device's output channels, discarding what it held.
    if (s.sink.kind == Sink::Kind::memory) s.sink.memory_sink->prepare(d->out_ch);
    d->rate = s.rate;
    d->fsiz = s.buffer_frames;
    d->a_rate.store(s.rate);
    d->a_fsiz.store(s.buffer_frames);
    d->a_drift.store(s.drift_ppm);
    return d;
  }

  // mu held.
  void publish(const std::shared_ptr<Device>& d) {
    // Makes the device and its streams findable by number. Callers add it only after create()
    // succeeded.
    devices[d->id] = d;
    for (std::size_t i = 0; i < d->ins.size(); ++i) streams[d->ins[i].id] = StreamRef{d, true, i};
    for (std::size_t i = 0; i < d->outs.size(); ++i) streams[d->outs[i].id] = StreamRef{d, false, i};
  }

  // ---- notification thread ----

  void notify_loop(clk::Participant* part) {
    // Body of the notifier thread. It holds mu except while a listener runs or while it parks.
    // Each pass runs one due timer, else delivers one queued event, else parks until the next
    // timer or a wake.
    std::unique_ptr<clk::Participant> owned(part);
    owned->attach();
    std::unique_lock lk(mu);
    notif_tid = std::this_thread::get_id();
    while (!notif_stop) {
      // Timers that fell due run first, in order of their deadlines.
      const std::int64_t now = clk::now_ns();
      // Finds the earliest timer, with seq breaking ties. Only one timer runs per pass, so a timer
      // that schedules another is ordered correctly.
      auto due = std::min_element(timers.begin(), timers.end(), [](const Timer& a, const Timer& b) {
        return a.deadline != b.deadline ? a.deadline < b.deadline : a.seq < b.seq;
      });
      if (due != timers.end() && due->deadline <= now) {
        auto fn = std::move(due->fn);
        timers.erase(due);
        fn();
        continue;
      }
      if (!queue.empty()) {
        Event ev = std::move(queue.front());
        queue.pop_front();
        // Listeners of one event are called in registration order, one at a time.
        for (UInt64 serial : ev.serials) {
          // A listener removed after the change was queued is skipped.
          auto it = std::find_if(listeners.begin(), listeners.end(), [&](const Listener& l) { return l.serial == serial; });
          if (it == listeners.end()) continue;
          // The listener is copied, since the list may change while mu is released for the call.
          const Listener l = *it;
          // in_call lets a removal on another thread wait until this call has returned.
          in_call = serial;
          lk.unlock();
          l.proc(ev.obj, 1, &ev.addr, l.data);
          lk.lock();
          in_call = 0;
          notif_cv.notify_all();
        }
        continue;
      }
      // Parks until the earliest timer, or without limit if there is none. emit and schedule clear
      // notif_idle and unpark.
      std::int64_t next = clk::kForever;
      for (const Timer& t : timers) next = std::min(next, t.deadline);
      notif_idle = true;
      notif_cv.notify_all();
      lk.unlock();
      notif_parker.park_until_ns(next);
      lk.lock();
    }
    notif_idle = true;
    notif_cv.notify_all();
  }

  void start_notifier() {
    auto* part = new clk::Participant();
    notifier = std::thread([this, part] { notify_loop(part); });
  }

  // Halts every device's IO first, each under its ctl_mu and outside mu, then stops the notifier.
  // Events still queued are not delivered.
  void shutdown() {
    std::vector<std::shared_ptr<Device>> all;
    {
      std::lock_guard lk(mu);
      for (auto& [id, d] : devices) all.push_back(d);
    }
    for (auto& d : all) {
      std::lock_guard c(d->ctl_mu);
      d->halt_locked();
    }
    {
      std::lock_guard lk(mu);
      notif_stop = true;
    }
    notif_parker.unpark();
    if (notifier.joinable()) notifier.join();
  }
};

// ---- the installed system ----

std::mutex g_install_mu;
System* g_system = nullptr;  // owned; replaced only by install/uninstall
// Lock-free copy of g_system that sys() reads before falling back to the install lock.
std::atomic<System*> g_fast{nullptr};

// Creates every device before publishing any, so one refused spec returns its error and the whole
// new system is dropped. Each default goes to the first flagged device with channels in that
// scope, else to the lowest-numbered live device with such channels.
std::string install_locked(const std::vector<DeviceSpec>& specs) {
  auto sys = std::make_unique<System>();
  std::vector<std::shared_ptr<Device>> made;
  for (const auto& s : specs) {
    auto d = sys->create(s);
    if (!d) return sys->last_error;
    made.push_back(d);
  }
  for (auto& d : made) sys->publish(d);
  for (auto& d : made)
    if (d->spec.default_output && d->out_ch > 0 && sys->default_out == kAudioObjectUnknown) sys->default_out = d->id;
  for (auto& d : made)
    if (d->spec.default_input && d->in_ch > 0 && sys->default_in == kAudioObjectUnknown) sys->default_in = d->id;
  if (sys->default_out == kAudioObjectUnknown) sys->default_out = sys->first_live(true, 0);
  if (sys->default_in == kAudioObjectUnknown) sys->default_in = sys->first_live(false, 0);
  sys->start_notifier();
  g_system = sys.release();
  g_fast.store(g_system, std::memory_order_release);
  return "";
}

// Shuts the old system down, joining all of its threads, before clearing the pointers and deleting
// it.
void uninstall_locked() {
  System* s = g_system;
  if (s == nullptr) return;
  s->shutdown();
  g_fast.store(nullptr, std::memory_order_release);
  g_system = nullptr;
  delete s;
}

// Installs on first use: devices come from the file named by MIREL_SIM_DEVICES, or the built-in
// set when the variable is unset or empty. If the file or a spec is refused, an empty system is
// installed, so callers always get a System.
System& sys() {
  if (System* s = g_fast.load(std::memory_order_acquire)) return *s;
  std::lock_guard lk(g_install_mu);
  if (g_system == nullptr) {
    std::vector<DeviceSpec> specs;
    const char* path = std::getenv("MIREL_SIM_DEVICES");
    if (path != nullptr && *path != '\0') {
      auto r = sim::load_devices_file(path);
      if (r.error.empty()) specs = std::move(r.devices);
      else std::fprintf(stderr, "MIREL_SIM_DEVICES: %s (no simulated devices)\n", r.error.c_str());
    } else {
      specs = sim::builtin_devices();
    }
    if (auto e = install_locked(specs); !e.empty()) {
      std::fprintf(stderr, "simulated devices refused: %s (no simulated devices)\n", e.c_str());
      (void)install_locked({});
    }
  }
  return *g_system;
}

// Waits for a listener call in progress to end; a listener that never
// returns is a deadlock, reported instead of hanging forever.
void wait_call_done(System& s, std::unique_lock<std::mutex>& lk, UInt64 serial) {
  // The wait releases mu so the running listener can take it. After 30 s the process aborts.
  if (!s.notif_cv.wait_for(lk, std::chrono::seconds(30), [&] { return s.in_call != serial; })) {
    std::fprintf(stderr, "simulated HAL: a property listener has been running for 30 s while being removed\n");
    std::abort();
  }
}

}  // namespace
}  // namespace mirel::platform::hal

// ---------------------------------------------------------------------------
// The platform-shaped calls.

using namespace mirel::platform::hal;

// True when a read of the property would succeed. Unlike the other calls, it uses up no fail rule.
Boolean AudioObjectHasProperty(AudioObjectID obj, const AudioObjectPropertyAddress* a) {
  if (a == nullptr) return false;
  System& s = sys();
  std::lock_guard lk(s.mu);
  if (s.is_usage(obj, *a)) {
    std::shared_ptr<Device> d;
    UInt32 n;
    return s.usage_target(obj, *a, d, n) == kAudioHardwareNoError;
  }
  Payload p;
  return s.payload(obj, *a, p) == kAudioHardwareNoError;
}

// Injected failures are checked first. A 'suse' size depends on the scope's stream count, and any
// other size is that of the full payload.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID obj, const AudioObjectPropertyAddress* a, UInt32,
                                        const void*, UInt32* out_size) {
  if (a == nullptr || out_size == nullptr) return kAudio_ParamError;
  System& s = sys();
  std::lock_guard lk(s.mu);
  if (OSStatus f = s.take_fail(Call::get_size, a->mSelector)) return f;
  if (s.is_usage(obj, *a)) {
    std::shared_ptr<Device> d;
    UInt32 n = 0;
    if (OSStatus st = s.usage_target(obj, *a, d, n)) return st;
    *out_size = stream_usage_size(n);
    return kAudioHardwareNoError;
  }
  Payload p;
  if (OSStatus st = s.payload(obj, *a, p)) return st;
  *out_size = static_cast<UInt32>(p.bytes.size());
  return kAudioHardwareNoError;
}

namespace {
// 'suse' read and write: they touch IOProc state, so they run without the
// system mutex (which the IO thread may need while it holds io_mu).
OSStatus usage_io(AudioObjectID obj, const AudioObjectPropertyAddress& a, UInt32* io_size, void* out,
                  const void* in, UInt32 in_size) {
  // The system mutex is held only to use up a fail rule and find the device. It is released before
  // io_mu is taken, keeping the lock order.
  System& s = sys();
  std::shared_ptr<Device> d;
  UInt32 n = 0;
  {
    std::lock_guard lk(s.mu);
    // A null out means this is a write.
    if (OSStatus f = s.take_fail(out ? Call::get : Call::set, a.mSelector)) return f;
    if (OSStatus st = s.usage_target(obj, a, d, n)) return st;
  }
  const bool input = a.mScope == kAudioObjectPropertyScopeInput;
  const UInt32 have = out ? *io_size : in_size;
  // The header must fit first. The stream count it carries is only trusted after the second size
  // check.
  if (have < stream_usage_size(0)) return kAudioHardwareBadPropertySizeError;
  AudioHardwareIOProcStreamUsage head{};
  std::memcpy(&head, out ? out : in, stream_usage_size(0));
  // A write must name exactly the scope's stream count. A read fills in the count itself.
  if (!out && head.mNumberStreams != n) return kAudio_ParamError;
  if (have < stream_usage_size(n)) return kAudioHardwareBadPropertySizeError;
  std::unique_lock<std::mutex> lk(d->io_mu, std::defer_lock);
  // On the device's own IO thread, the cycle already holds io_mu, and locking the non-recursive
  // mutex again would deadlock.
  if (t_io_device != d.get()) lk.lock();
  Proc* p = d->find_proc(head.mIOProc);
  if (p == nullptr) return kAudio_ParamError;
  std::vector<UInt32>& on = input ? p->in_on : p->out_on;
  if (out) {
    auto* bytes = static_cast<unsigned char*>(out);
    std::memcpy(bytes + offsetof(AudioHardwareIOProcStreamUsage, mNumberStreams), &n, 4);
    // The reply keeps the caller's IOProc id and stores the stream count and, from byte 12 on, one
    // 4-byte flag per stream.
    for (UInt32 i = 0; i < n; ++i) std::memcpy(bytes + 12 + 4 * i, &on[i], 4);
    *io_size = stream_usage_size(n);
  } else {
    const auto* bytes = static_cast<const unsigned char*>(in);
    for (UInt32 i = 0; i < n; ++i) {
      UInt32 v;
      std::memcpy(&v, bytes + 12 + 4 * i, 4);
      // Any nonzero value is stored as 1.
      on[i] = v != 0 ? 1 : 0;
    }
  }
  return kAudioHardwareNoError;
}
}  // namespace

// Reads go through payload() under mu. 'suse' is handed to usage_io after mu is released.
OSStatus AudioObjectGetPropertyData(AudioObjectID obj, const AudioObjectPropertyAddress* a, UInt32, const void*,
                                    UInt32* io_size, void* out) {
  if (a == nullptr || io_size == nullptr || out == nullptr) return kAudio_ParamError;
  System& s = sys();
  {
    std::lock_guard lk(s.mu);
    if (!s.is_usage(obj, *a)) {
      if (OSStatus f = s.take_fail(Call::get, a->mSelector)) return f;
      Payload p;
      if (OSStatus st = s.payload(obj, *a, p)) return st;
      const UInt32 size = static_cast<UInt32>(p.bytes.size());
      if (p.entry != 0) {
        // Array properties copy as many whole entries as fit and never fail on a short buffer.
        // With io_size 10 and 4-byte ids, 2 entries (8 bytes) are copied and io_size becomes 8.
        const UInt32 n = std::min(*io_size / p.entry, size / p.entry) * p.entry;
        std::memcpy(out, p.bytes.data(), n);
        *io_size = n;
        return kAudioHardwareNoError;
      }
      // Scalars and strings need their full size.
      if (*io_size < size) return kAudioHardwareBadPropertySizeError;
      if (p.is_string) {
        // The CFString is created only on success, and under the CFString Create rule the caller
        // owns it.
        CFStringRef str = CFStringCreateWithCString(kCFAllocatorDefault, p.text.c_str(), kCFStringEncodingUTF8);
        std::memcpy(out, &str, sizeof str);
      } else {
        std::memcpy(out, p.bytes.data(), size);
      }
      *io_size = size;
      return kAudioHardwareNoError;
    }
  }
  return usage_io(obj, *a, io_size, out, nullptr, 0);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID obj, const AudioObjectPropertyAddress* a, UInt32, const void*,
                                    UInt32 in_size, const void* in) {
  if (a == nullptr || in == nullptr) return kAudio_ParamError;
  System& s = sys();
  {
    std::lock_guard lk(s.mu);
    if (!s.is_usage(obj, *a)) {
      if (OSStatus f = s.take_fail(Call::set, a->mSelector)) return f;
      if (a->mElement != kAudioObjectPropertyElementMain)
        return s.object_exists(obj) ? kAudioHardwareUnknownPropertyError : kAudioHardwareBadObjectError;
      if (obj == kAudioObjectSystemObject) {
        if (a->mSelector == kAudioHardwarePropertyDefaultOutputDevice) return s.set_default(true, in, in_size);
        if (a->mSelector == kAudioHardwarePropertyDefaultInputDevice) return s.set_default(false, in, in_size);
        if (a->mSelector == kAudioHardwarePropertyDevices) return kAudioHardwareUnsupportedOperationError;
        return kAudioHardwareUnknownPropertyError;
      }
      if (auto d = s.device(obj)) {
        if (!d->alive) return kAudioHardwareBadObjectError;
        return s.set_device(*d, *a, in, in_size);
      }
      auto it = s.streams.find(obj);
      if (it == s.streams.end()) return kAudioHardwareBadObjectError;
      auto d = it->second.dev.lock();
      if (!d || !d->alive) return kAudioHardwareBadObjectError;
      // Stream properties are read-only: known ones report unsupported, and others report unknown.
      return s.known_selector(obj, a->mSelector) ? kAudioHardwareUnsupportedOperationError
                                                 : kAudioHardwareUnknownPropertyError;
    }
  }
  return usage_io(obj, *a, nullptr, nullptr, in, in_size);
}

// Duplicate registrations are accepted, and each gets its own serial. The object must exist and be
// alive, and the selector must be known with the main element.
OSStatus AudioObjectAddPropertyListener(AudioObjectID obj, const AudioObjectPropertyAddress* a,
                                        AudioObjectPropertyListenerProc proc, void* data) {
  if (a == nullptr || proc == nullptr) return kAudio_ParamError;
  System& s = sys();
  std::lock_guard lk(s.mu);
  if (OSStatus f = s.take_fail(Call::add_listener, a->mSelector)) return f;
  if (!s.object_exists(obj)) return kAudioHardwareBadObjectError;
  if (auto d = s.device(obj); d && !d->alive) return kAudioHardwareBadObjectError;
  if (!s.known_selector(obj, a->mSelector) || a->mElement != kAudioObjectPropertyElementMain)
    return kAudioHardwareUnknownPropertyError;
  s.listeners.push_back(Listener{s.next_serial++, obj, *a, proc, data});
  return kAudioHardwareNoError;
}

// Removes the first listener matching object, full address, proc and data. If that listener is
// running on the notifier thread, this waits for it to return, except when called from the
// notifier itself, where waiting would never end.
OSStatus AudioObjectRemovePropertyListener(AudioObjectID obj, const AudioObjectPropertyAddress* a,
                                           AudioObjectPropertyListenerProc proc, void* data) {
  if (a == nullptr || proc == nullptr) return kAudio_ParamError;
  System& s = sys();
  std::unique_lock lk(s.mu);
  if (OSStatus f = s.take_fail(Call::remove_listener, a->mSelector)) return f;
  auto it = std::find_if(s.listeners.begin(), s.listeners.end(), [&](const Listener& l) {
    return l.obj == obj && same_addr(l.addr, *a) && l.proc == proc && l.data == data;
  });
  if (it == s.listeners.end())
    return s.object_exists(obj) ? kAudioHardwareIllegalOperationError : kAudioHardwareBadObjectError;
  const UInt64 serial = it->serial;
  s.listeners.erase(it);
  if (s.in_call == serial && std::this_thread::get_id() != s.notif_tid) wait_call_done(s, lk, serial);
  return kAudioHardwareNoError;
}

namespace {
// Looks a device up for an IOProc call; dead devices are found too.
OSStatus device_for(Call c, AudioObjectID id, std::shared_ptr<Device>& d, bool need_alive) {
  System& s = sys();
  std::lock_guard lk(s.mu);
  // Selector 0 makes every rule for this call match, whatever its selector.
  if (OSStatus f = s.take_fail(c, 0)) return f;
  d = s.device(id);
  if (!d || (need_alive && !d->alive)) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}
}  // namespace

// The IOProc is built before any lock is taken. It is added under io_mu, or without locking when
// called from this device's own cycle. The new IOProc starts stopped.
OSStatus AudioDeviceCreateIOProcID(AudioObjectID dev, AudioDeviceIOProc proc, void* client,
                                   AudioDeviceIOProcID* out_id) {
  if (proc == nullptr || out_id == nullptr) return kAudio_ParamError;
  std::shared_ptr<Device> d;
  if (OSStatus st = device_for(Call::create_ioproc, dev, d, true)) return st;
  auto p = d->make_proc(proc, client);
  const AudioDeviceIOProcID id = p->id;
  std::unique_lock<std::mutex> lk(d->io_mu, std::defer_lock);
  if (t_io_device != d.get()) lk.lock();
  d->procs.push_back(std::move(p));
  *out_id = id;
  if (d->spec.driver) d->spec.driver->client_added();
  return kAudioHardwareNoError;
}

namespace {
// Stops (and with `destroy`, removes) an IOProc. From the device's own IO
// thread the caller already holds io_mu: only flags change and the thread
// ends by itself after the cycle.
OSStatus stop_proc(Device& d, AudioDeviceIOProcID id, bool destroy) {
  // Inside a cycle, only flags change. A destroyed IOProc is erased at the end of the cycle, and
  // if none still runs, the loop exits after it; spawn_locked joins the thread later.
  if (t_io_device == &d) {
    Proc* p = d.find_proc(id);
    if (p == nullptr) return kAudio_ParamError;
    p->running = false;
    if (destroy) p->destroyed = true;
    if (destroy && d.spec.driver) d.spec.driver->client_removed();
    if (!d.any_running()) {
      d.io_active = false;
      d.io_run.store(false, std::memory_order_release);
      d.driver_io_stopped();
    }
    return kAudioHardwareNoError;
  }
  std::lock_guard c(d.ctl_mu);
  bool halt = false;
  {
    std::lock_guard lk(d.io_mu);
    Proc* p = d.find_proc(id);
    if (p == nullptr) return kAudio_ParamError;
    p->running = false;
    // Outside the IO thread, the IOProc is erased at once; io_mu guarantees no cycle is using it.
    if (destroy) std::erase_if(d.procs, [&](const std::unique_ptr<Proc>& q) { return q.get() == p; });
    // Halts only when a thread is meant to run and nothing runs any more. halt_locked runs after
    // io_mu is released, since it joins the thread, which needs io_mu.
    halt = d.io_active && !d.any_running();
  }
  if (destroy && d.spec.driver) d.spec.driver->client_removed();
  if (halt) d.halt_locked();
  return kAudioHardwareNoError;
}
}  // namespace

// Works on dead devices too, so clients can clean up after a kill.
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID dev, AudioDeviceIOProcID id) {
  std::shared_ptr<Device> d;
  if (OSStatus st = device_for(Call::destroy_ioproc, dev, d, false)) return st;
  return stop_proc(*d, id, true);
}

OSStatus AudioDeviceStop(AudioObjectID dev, AudioDeviceIOProcID id) {
  std::shared_ptr<Device> d;
  if (OSStatus st = device_for(Call::stop, dev, d, false)) return st;
  return stop_proc(*d, id, false);
}

// Inside a cycle, this only marks the IOProc running and keeps the loop going. Otherwise a thread
// is spawned only when none is meant to run.
OSStatus AudioDeviceStart(AudioObjectID dev, AudioDeviceIOProcID id) {
  if (id == nullptr) return kAudio_ParamError;
  std::shared_ptr<Device> d;
  if (OSStatus st = device_for(Call::start, dev, d, true)) return st;
  if (t_io_device == d.get()) {
    Proc* p = d->find_proc(id);
    if (p == nullptr) return kAudio_ParamError;
    p->running = true;
    d->io_active = true;
    d->io_run.store(true, std::memory_order_release);
    return kAudioHardwareNoError;
  }
  std::lock_guard c(d->ctl_mu);
  // Checked again under ctl_mu, since the device may have died after device_for.
  if (!d->a_alive.load(std::memory_order_acquire)) return kAudioHardwareBadObjectError;
  bool spawn = false;
  {
    std::lock_guard lk(d->io_mu);
    Proc* p = d->find_proc(id);
    if (p == nullptr) return kAudio_ParamError;
    p->running = true;
    if (!d->io_active) {
      d->io_active = true;
      spawn = true;
    }
  }
  if (spawn) d->spawn_locked();
  return kAudioHardwareNoError;
}

// ---------------------------------------------------------------------------
// Simulator controls.

namespace mirel::platform::hal::sim {

// Replaces any installed system. On refusal nothing stays installed, so the next call that needs
// the system installs the default set.
std::string install(const std::vector<DeviceSpec>& devices) {
  std::lock_guard lk(g_install_mu);
  uninstall_locked();
  return install_locked(devices);
}

void uninstall() {
  std::lock_guard lk(g_install_mu);
  uninstall_locked();
}

bool installed() { return g_fast.load(std::memory_order_acquire) != nullptr; }

namespace {
// Creates and publishes a device; s.mu held.
AudioObjectID add_locked(System& s, const DeviceSpec& spec) {
  // Publishes a new device, notifies the device list, and makes it the default for each scope that
  // has none.
  auto d = s.create(spec);
  if (!d) return kAudioObjectUnknown;
  s.publish(d);
  s.emit(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  if (s.default_out == kAudioObjectUnknown && d->out_ch > 0) {
    s.default_out = d->id;
    s.emit(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  }
  if (s.default_in == kAudioObjectUnknown && d->in_ch > 0) {
    s.default_in = d->id;
    s.emit(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  }
  return d->id;
}

// Marks a live device dead and moves the defaults off it; s.mu held.
// Answers the device (null when it was not alive) for the caller to halt
// once the lock is released.
std::shared_ptr<Device> kill_locked(System& s, AudioObjectID device) {
  // Does nothing for an unknown or already dead device. The defaults move to the lowest-numbered
  // other live device, or to unknown, and each move is notified.
  auto d = s.device(device);
  if (!d || !d->alive) return nullptr;
  d->alive = false;
  d->a_alive.store(false, std::memory_order_release);
  s.emit(device, kAudioDevicePropertyDeviceIsAlive);
  s.emit(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  if (s.default_out == device) {
    s.default_out = s.first_live(true, device);
    s.emit(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
  }
  if (s.default_in == device) {
    s.default_in = s.first_live(false, device);
    s.emit(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  }
  return d;
}

// Stops a dead device's cycle: from its own I/O thread only flags it.
void halt_dead(const std::shared_ptr<Device>& d) {
  // Inside its own cycle, only flags are set and the loop exits after the cycle.
  if (t_io_device == d.get()) {
    d->io_active = false;
    d->io_run.store(false, std::memory_order_release);
    return;
  }
  std::lock_guard c(d->ctl_mu);
  d->halt_locked();
}
}  // namespace

// Returns kAudioObjectUnknown on refusal, with the reason in last_error().
AudioObjectID add_device(const DeviceSpec& spec) {
  System& s = sys();
  std::lock_guard lk(s.mu);
  return add_locked(s, spec);
}

std::string last_error() {
  System& s = sys();
  std::lock_guard lk(s.mu);
  return s.last_error;
}

// Returns the lowest-numbered live device with that name.
AudioObjectID find(const std::string& name) {
  System& s = sys();
  std::lock_guard lk(s.mu);
  for (auto& [id, d] : s.devices)
    if (d->alive && d->spec.name == name) return id;
  return kAudioObjectUnknown;
}

// Answers for dead devices too. An unknown device gives an empty list.
std::vector<AudioObjectID> streams(AudioObjectID device, bool input) {
  System& s = sys();
  std::lock_guard lk(s.mu);
  std::vector<AudioObjectID> out;
  if (auto d = s.device(device))
    for (const auto& st : d->scope_streams(input)) out.push_back(st.id);
  return out;
}

// The halt happens after mu is released, because it joins the IO thread, whose IOProcs may need
// mu.
void kill(AudioObjectID device) {
  System& s = sys();
  std::shared_ptr<Device> d;
  {
    std::lock_guard lk(s.mu);
    d = kill_locked(s, device);
  }
  if (d) halt_dead(d);
}

// The old device dies and its successor appears under one lock, so nobody
// looking for the device by name can catch the moment it is missing.
AudioObjectID replug(AudioObjectID device) {
  // The successor is a copy of the old spec under new object numbers. It returns
  // kAudioObjectUnknown for an unknown device or a refused spec.
  System& s = sys();
  std::shared_ptr<Device> old;
  AudioObjectID id = kAudioObjectUnknown;
  {
    std::lock_guard lk(s.mu);
    auto d = s.device(device);
    if (!d) return kAudioObjectUnknown;
    const DeviceSpec spec = d->spec;
    old = kill_locked(s, device);
    id = add_locked(s, spec);
  }
  if (old) halt_dead(old);
  return id;
}

namespace {
// Calls f with mu held, and only for a live device; otherwise it does nothing.
template <class F>
void with_device(AudioObjectID device, F&& f) {
  System& s = sys();
  std::lock_guard lk(s.mu);
  if (auto d = s.device(device); d && d->alive) f(s, *d);
}
}  // namespace

// A stalled device keeps its timing but calls no IOProc.
void stall(AudioObjectID device, bool stalled) {
  with_device(device, [&](System&, Device& d) { d.a_stalled.store(stalled, std::memory_order_release); });
}

void change_rate(AudioObjectID device, double hz) {
  with_device(device, [&](System& s, Device& d) { s.apply_rate(d, hz); });
}

// The reanchor restarts the time line from the current time with the new rate scalar.
void set_drift(AudioObjectID device, double ppm) {
  with_device(device, [&](System&, Device& d) {
    d.spec.drift_ppm = ppm;
    d.a_drift.store(ppm, std::memory_order_release);
    d.reanchor.fetch_add(1, std::memory_order_acq_rel);
    d.parker.unpark();
  });
}

// Affects later rate writes only. Delayed changes already scheduled still apply.
void set_rate_write(AudioObjectID device, RateWrite w) {
  with_device(device, [&](System&, Device& d) { d.spec.rate_write = w; });
}

// Any negative pid means nobody holds hog mode. Only a change is notified.
void hold_hog(AudioObjectID device, pid_t pid) {
  with_device(device, [&](System& s, Device& d) {
    if (d.hog != pid) {
      d.hog = pid < 0 ? -1 : pid;
      s.emit(d.id, kAudioDevicePropertyHogMode);
    }
  });
}

// A negative pid clears the thief. The swap happens on this process's next successful claim.
void hog_taken_after_next_write(AudioObjectID device, pid_t pid) {
  with_device(device, [&](System&, Device& d) { d.hog_thief = pid < 0 ? -1 : pid; });
}

UInt64 hog_writes(AudioObjectID device) {
  UInt64 n = 0;
  with_device(device, [&](System&, Device& d) { n = d.hog_writes; });
  return n;
}

// Rules queue up and are used one per matching call, in order.
void fail_next(Call call, OSStatus status, AudioObjectPropertySelector selector) {
  System& s = sys();
  std::lock_guard lk(s.mu);
  s.fails.push_back(FailRule{call, status, selector});
}

void default_output_writes(DefaultWrite how) {
  System& s = sys();
  std::lock_guard lk(s.mu);
  s.default_write = how;
}

namespace {
std::shared_ptr<Device> lookup(AudioObjectID device) {
  System& s = sys();
  std::lock_guard lk(s.mu);
  return s.device(device);
}
}  // namespace

// Only works with the manual clock. For each cycle it advances the clock to the IO thread's
// published deadline and checks that the cycle count grew. It returns false on a timeout, stopped
// IO, a missing deadline or a cycle that did not run.
bool run_cycles(AudioObjectID device, unsigned k, std::chrono::milliseconds timeout) {
  if (clk::mode() != clk::Mode::manual) return false;
  auto d = lookup(device);
  if (!d) return false;
  for (unsigned i = 0; i < k; ++i) {
    if (!clk::wait_settled(timeout)) return false;
    if (!d->io_run.load(std::memory_order_acquire)) return false;
    const std::int64_t when = d->next_deadline.load(std::memory_order_acquire);
    if (when == clk::kForever) return false;
    const UInt64 before = d->n_cycles.load(std::memory_order_acquire);
    if (!clk::advance_to(when, timeout)) return false;
    if (d->n_cycles.load(std::memory_order_acquire) == before) return false;
  }
  return true;
}

// Runs one cycle on the calling thread under io_mu. t_io_device is set meanwhile, so IOProc calls
// do not lock io_mu again, and the previous value is restored afterwards.
void run_cycle_here(AudioObjectID device) {
  auto d = lookup(device);
  if (!d) return;
  std::lock_guard lk(d->io_mu);
  Device* prev = t_io_device;
  t_io_device = d.get();
  d->cycle_locked();
  t_io_device = prev;
}

// Waits until no event is queued, no listener runs and the notifier is parked. It returns false at
// once on the notifier thread, which would be waiting for itself.
bool flush(std::chrono::milliseconds timeout) {
  System& s = sys();
  std::unique_lock lk(s.mu);
  if (std::this_thread::get_id() == s.notif_tid) return false;
  return s.notif_cv.wait_for(lk, timeout, [&] { return s.queue.empty() && s.in_call == 0 && s.notif_idle; });
}

UInt64 cycles(AudioObjectID device) {
  auto d = lookup(device);
  return d ? d->n_cycles.load(std::memory_order_acquire) : 0;
}

bool io_running(AudioObjectID device) {
  auto d = lookup(device);
  return d && d->io_run.load(std::memory_order_acquire);
}

std::string Leftovers::describe() const {
  std::ostringstream o;
  o << listeners << " listener(s), " << ioprocs << " IOProc(s), " << hogs << " hog mode(s) left";
  for (const auto& d : details) o << "\n  " << d;
  return o.str();
}

// Does not install a system. Listeners and hog holders are gathered under mu, then IOProcs under
// each device's io_mu after mu is released, keeping the lock order. IOProcs awaiting erasure are
// skipped, and only live devices held by this process count as hogs.
Leftovers leftovers() {
  Leftovers out;
  if (!installed()) return out;
  System& s = sys();
  std::vector<std::shared_ptr<Device>> all;
  {
    std::lock_guard lk(s.mu);
    for (const Listener& l : s.listeners) {
      ++out.listeners;
      out.details.push_back("listener on object " + std::to_string(l.obj) + " for " + fourcc_text(l.addr.mSelector));
    }
    for (auto& [id, d] : s.devices) {
      all.push_back(d);
      if (d->alive && d->hog == getpid()) {
        ++out.hogs;
        out.details.push_back("hog mode held on \"" + d->spec.name + "\"");
      }
    }
  }
  for (auto& d : all) {
    std::lock_guard lk(d->io_mu);
    for (const auto& p : d->procs) {
      if (p->destroyed) continue;
      ++out.ioprocs;
      out.details.push_back(std::string("IOProc on \"") + d->spec.name + "\"" + (p->running ? " (running)" : ""));
    }
  }
  return out;
}

}  // namespace mirel::platform::hal::sim
