// Clock following: the zero time stamps advance one period of 16384 frames
// at a time, and the period is slewed toward the drift that the daemon's
// exit device shows in the exit-clock segment.
#include <algorithm>
#include <cmath>

#include "clock/mach_time.hpp"
#include "driver_internal.hpp"

namespace orvek_driver {

bool gClockAnchored = false;
UInt32 gClockAnchorEpoch = 0;
UInt32 gClockAnchorRateHz = 0;
UInt64 gClockAnchorFrames = 0;
UInt64 gClockAnchorHost = 0;
UInt64 gClockCheckFrames = 0;
UInt64 gClockCheckHost = 0;
bool gClockHaveMid = false;
UInt64 gClockMidFrames = 0;
UInt64 gClockMidHost = 0;

namespace {

// A log line the clock follower owes. GetZeroTimeStamp runs on the host's
// IO thread, where nothing may be formatted, locked or written; it only
// notes the event here (how many since the last print and the latest
// value, in one lock-free word) and a later call off the IO thread prints
// it. Several events noted before the print become one line.
class PendingLine {
 public:
  void note(std::int32_t value) noexcept {
    std::uint64_t w = word_.load(std::memory_order_relaxed);
    std::uint64_t next;
    do {
      const std::uint32_t n = static_cast<std::uint32_t>(w >> 32);
      next = (static_cast<std::uint64_t>(n == UINT32_MAX ? n : n + 1) << 32) | static_cast<std::uint32_t>(value);
    } while (!word_.compare_exchange_weak(w, next, std::memory_order_relaxed));
  }
  // The events noted since the last take (0: none) and the latest value.
  std::uint32_t take(std::int32_t& value) noexcept {
    const std::uint64_t w = word_.exchange(0, std::memory_order_relaxed);
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(w));
    return static_cast<std::uint32_t>(w >> 32);
  }

 private:
  std::atomic<std::uint64_t> word_{0};
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
};

PendingLine gGapLine;
PendingLine gDriftLine;

constexpr double kMinSpanSeconds = 30.0;
constexpr double kMidSeconds = 300.0;
constexpr double kWindowSeconds = 600.0;
constexpr double kMaxPpm = 1000.0;

struct Sample {
  UInt64 frames;
  UInt64 host;
  UInt32 epoch;
  UInt32 rate;
};

// The seqlock read: false when a publication was under way or none exists.
bool read_sample(ClockHeader* c, Sample& s) {
  std::atomic_ref<std::uint64_t> seq(c->sequence);
  const std::uint64_t before = seq.load(std::memory_order_acquire);
  if (before == 0 || (before & 1u) != 0) return false;
  s.frames = std::atomic_ref<std::uint64_t>(c->exit_frames).load(std::memory_order_relaxed);
  s.host = std::atomic_ref<std::uint64_t>(c->host_time).load(std::memory_order_relaxed);
  s.epoch = std::atomic_ref<std::uint32_t>(c->epoch).load(std::memory_order_relaxed);
  s.rate = std::atomic_ref<std::uint32_t>(c->exit_rate).load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return seq.load(std::memory_order_relaxed) == before;
}

// What the measurement asks of the stamps: a drift to slew toward, or the
// correction in force kept as it is.
struct Target {
  bool keep;
  double ppm;
};

void anchor_at(const Sample& s) {
  gClockAnchored = true;
  gClockAnchorFrames = s.frames;
  gClockAnchorHost = s.host;
  gClockAnchorEpoch = s.epoch;
  gClockAnchorRateHz = s.rate;
  gClockHaveMid = false;
  gClockCheckFrames = s.frames;
  gClockCheckHost = s.host;
}

// Reads the segment and decides the target; writes the driver's fields.
Target measure(ClockHeader* c, UInt64 now) {
  Target t{false, 0.0};
  std::uint32_t status = kFollowNone;
  Sample s{};
  if (!read_sample(c, s)) {
    status = kFollowNone;
  } else if (s.host == 0 || s.host > now || static_cast<double>(now - s.host) >= gHostTicksPerSecond) {
    // Stale: the daemon stopped publishing (or the sample is nonsense).
    gClockAnchored = false;
    store_field(c->span_seconds, 0);
    status = kFollowNone;
  } else {
    std::atomic_ref<std::uint64_t>(c->driver_read_count).fetch_add(1, std::memory_order_relaxed);
    store_field(c->driver_last_read_time, now);
    bool reanchor = true;
    if (gClockAnchored && s.epoch == gClockAnchorEpoch && s.rate == gClockAnchorRateHz &&
        s.frames >= gClockAnchorFrames && s.host > gClockAnchorHost) {
      const int span = OrvekFollow_CheckSpan(gClockCheckFrames, gClockCheckHost, s.frames, s.host, s.rate,
                                             gHostTicksPerSecond);
      if (span == 0) {
        gClockCheckFrames = s.frames;
        gClockCheckHost = s.host;
        reanchor = false;
      } else if (span == 1) {
        reanchor = false;
      } else {
        gGapLine.note(0);
      }
    }
    if (reanchor) {
      anchor_at(s);
      store_field(c->span_seconds, 0);
      store_field(c->measured_ppm, 0);
      status = kFollowMeasuring;
      t = {true, 0.0};
    } else if (s.rate == 0 || !(gHostTicksPerSecond > 0.0)) {
      status = kFollowMeasuring;
      t = {false, 0.0};
    } else {
      status = kFollowMeasuring;
      t = {true, 0.0};
      double elapsed = static_cast<double>(s.host - gClockAnchorHost) / gHostTicksPerSecond;
      if (!gClockHaveMid && elapsed >= kMidSeconds) {
        gClockHaveMid = true;
        gClockMidFrames = s.frames;
        gClockMidHost = s.host;
      } else if (gClockHaveMid && elapsed >= kWindowSeconds) {
        gClockAnchorFrames = gClockMidFrames;
        gClockAnchorHost = gClockMidHost;
        gClockHaveMid = false;
        elapsed = static_cast<double>(s.host - gClockAnchorHost) / gHostTicksPerSecond;
      }
      if (elapsed >= kMinSpanSeconds) {
        const double ppm =
            (static_cast<double>(s.frames - gClockAnchorFrames) / (elapsed * static_cast<double>(s.rate)) - 1.0) * 1e6;
        if (std::fabs(ppm) <= kMaxPpm) {
          store_field(c->measured_ppm, static_cast<std::int32_t>(ppm));
          store_field(c->span_seconds, static_cast<std::uint32_t>(elapsed));
          status = kFollowLocked;
          t = {false, ppm};
        } else {
          gClockAnchored = false;
          store_field(c->span_seconds, 0);
          store_field(c->measured_ppm, 0);
          // Any frame count can be written into the segment: keep the shown
          // whole number within its type.
          gDriftLine.note(static_cast<std::int32_t>(std::clamp(ppm, -2147483648.0, 2147483647.0)));
          status = kFollowMeasuring;
        }
      }
    }
  }
  store_field(c->driver_pid, static_cast<std::uint32_t>(gPid < 0 ? 0 : gPid));
  store_field(c->follow_status, status);
  return t;
}

}  // namespace

void flush_follow_log() {
  drop_lost_clock();
  std::int32_t value = 0;
  if (const std::uint32_t n = gGapLine.take(value); n == 1) {
    log_info("出口の2つ組に空白: 錨を捨てて測り直す");
  } else if (n > 1) {
    log_info("出口の2つ組に空白: 錨を捨てて測り直す（%u 回分）", n);
  }
  if (const std::uint32_t n = gDriftLine.take(value); n == 1) {
    log_info("DAC のずれ %d ppm は上限の外: 捨てて測り直す", static_cast<int>(value));
  } else if (n > 1) {
    log_info("DAC のずれ %d ppm は上限の外: 捨てて測り直す（%u 回分、値は最後の回）", static_cast<int>(value), n);
  }
}

}  // namespace orvek_driver

using namespace orvek_driver;

extern "C" {

int OrvekFollow_CheckSpan(UInt64 check_frames, UInt64 check_host, UInt64 frames, UInt64 host, UInt32 rate,
                          Float64 ticks_per_second) {
  if (frames < check_frames || check_host >= host || rate == 0 || !(ticks_per_second > 0.0)) return 1;
  const double elapsed = static_cast<double>(host - check_host) / ticks_per_second;
  if (elapsed < 1.0) return 1;
  const double r = static_cast<double>(frames - check_frames) / (elapsed * static_cast<double>(rate));
  return (r > 1.005 || r < 0.995) ? -1 : 0;
}

OSStatus OrvekHal_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32,
                                   Float64* out_sample_time, UInt64* out_host_time, UInt64* out_seed) {
  if (!is_our_driver(driver) || device != kObjectDevice) return kStatusBadObject;
  const UInt64 now = mach_absolute_time();
  if (gClockResetRequest.exchange(false, std::memory_order_acq_rel)) gClockAnchored = false;

  const ClockUse use;
  ClockHeader* clock = use.get();
  Target target{false, 0.0};
  if (clock != nullptr) target = measure(clock, now);

  Float64 applied;
  {
    std::lock_guard lk(gIOMutex);
    const double period_ticks = gHostTicksPerFrame * kRingFrames;
    if (gNextStampHostTime == 0) {
      gStampHostTime = now;
      gNextStampHostTime = now + static_cast<UInt64>(period_ticks);
    } else if (now >= gNextStampHostTime) {
      ++gTimeStampCount;
      gStampHostTime = gNextStampHostTime;
      // The slew starts from our own correction, never from the segment
      // (any local process can write there), and aims within the bound.
      const double goal = target.keep ? gAppliedPpm : std::clamp(target.ppm, -kMaxPpm, kMaxPpm);
      const double step = std::clamp(goal - gAppliedPpm, -1.0, 1.0);
      gAppliedPpm += step;
      gNextStampHostTime =
          gStampHostTime + static_cast<UInt64>(std::floor(period_ticks / (1.0 + gAppliedPpm * 1e-6) + 0.5));
    }
    if (out_sample_time != nullptr) *out_sample_time = static_cast<Float64>(gTimeStampCount) * kRingFrames;
    if (out_host_time != nullptr) *out_host_time = gStampHostTime;
    if (out_seed != nullptr) *out_seed = 1;
    applied = gAppliedPpm;
  }
  if (clock != nullptr) store_field(clock->applied_ppm, static_cast<std::int32_t>(applied));
  return 0;
}

}  // extern "C"
