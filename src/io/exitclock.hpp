// The exit-clock segment: a 4096-byte POSIX shared-memory object that the
// driver of the virtual device creates and never removes. The daemon
// publishes in it how many frames its exit device has consumed and when;
// the driver reads that to follow the exit device's clock. This header is
// the daemon's copy of the layout and its writer, `ExitClock`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "policy/result.hpp"

namespace mirel::io {

inline constexpr std::string_view kExitClockName = "/orvek-mirel-clock-v1";
inline constexpr std::size_t kExitClockSegmentBytes = 4096;
inline constexpr std::uint32_t kExitClockMagic = 0x4F4D434C;  // "OMCL"
inline constexpr std::uint32_t kExitClockVersion = 1;
inline constexpr std::uint32_t kExitClockHeaderBytes = 112;

// The header at the start of the segment, little-endian as the machine is.
// Fields 72 and up belong to the driver; the daemon never reads them.
struct ExitClockHeader {
  std::uint32_t magic;             // 0: written last by the driver at creation
  std::uint32_t version;           // 4
  std::uint32_t header_size;       // 8
  std::uint32_t reserved0;         // 12
  std::uint64_t timebase_numer;    // 16
  std::uint64_t timebase_denom;    // 24
  std::uint64_t sequence;          // 32: 0 none yet, odd while writing, even = consistent
  std::uint64_t exit_frames;       // 40
  std::uint64_t host_time;         // 48
  std::uint32_t exit_rate;         // 56
  std::uint32_t epoch;             // 60: +1 at every session open
  std::uint32_t daemon_pid;        // 64
  std::uint32_t daemon_attached;   // 68
  std::uint64_t driver_read_count; // 72
  std::uint64_t driver_last_read;  // 80
  std::uint32_t driver_pid;        // 88
  std::uint32_t follow_status;     // 92
  std::int32_t applied_ppm;        // 96
  std::int32_t measured_ppm;       // 100
  std::uint32_t span_seconds;      // 104
  std::uint32_t reserved1;         // 108
};
static_assert(sizeof(ExitClockHeader) == kExitClockHeaderBytes);

// Status texts the passthrough keeps for the exit clock.
inline constexpr std::string_view kExitClockNotTried = "まだ試していない";
inline constexpr std::string_view kExitClockMissing =
    "ドライバが帰り道を作っていない（未インストール / 古い版 / まだ読み込まれていない）";

// The segment was cut short by another process while mapped: our view of it
// became private zero pages. The next session open tries again.
inline constexpr std::string_view kExitClockTruncated =
    "共有メモリが外から切り詰められた（SIGBUS を受けた）。出口クロックは書かずに再生し、次にセッションを開くときに開き直す";
// Every slot of the process's mapping guard is taken.
inline constexpr std::string_view kExitClockUnguarded =
    "共有メモリの見張りに空きが無い（切り詰められても落ちないようにできないので開かない）";
// Another live daemon holds the segment (one writer per field group).
std::string exit_clock_held_by(std::uint32_t pid);
// The segment no longer names this daemon as its attached holder (it was
// wiped, or another daemon claimed it): `pid` and `attached` as found.
std::string exit_clock_claim_lost(std::uint32_t pid, std::uint32_t attached);

// The virtual device gets no exit clock: it is the clock that follows.
bool exit_gets_clock(std::string_view exit_device_name) noexcept;

// Marks this daemon detached in the segment it holds open, if any: one
// atomic store, and nothing when the segment names another process. Safe on
// any thread at any moment, while the passthrough is being torn down and in a
// signal handler: the stop that runs out of time ends the process with it.
void detach_exit_clock_now() noexcept;

// The daemon's writer. Opened once per passthrough; publish() runs on the
// exit device's IO thread (no system call but the absolute-time read).
//
// One daemon writes at a time: the daemon pid and attached flag (adjacent
// 32-bit fields at an 8-byte boundary) are claimed together with one 64-bit
// compare-and-swap, so of two daemons attaching at once exactly one wins,
// and a daemon releases the segment only while it is still the holder.
// Any local process can rewrite that claim (a segment cut and grown again
// wipes it, and another daemon then claims it): a publication goes out only
// while the segment still names this daemon as its attached holder, and a
// writer found without its claim is withdrawn for good (withdraw(), off the
// audio threads) until the next session open opens the segment again.
//
// The mapping is watched for truncation by another process (shm_guard): a
// fault on it is repaired with private zero pages, and lost() reports it.
class ExitClock {
 public:
  // Opens an existing segment (never creates one), checks its header and
  // claims it unless another live daemon holds it; on failure the status
  // text to keep.
  static Result<ExitClock, std::string> open(std::string_view name = kExitClockName);

  ExitClock(ExitClock&& other) noexcept;
  ExitClock& operator=(ExitClock&& other) noexcept;
  ExitClock(const ExitClock&) = delete;
  ExitClock& operator=(const ExitClock&) = delete;
  // Detaches (when still the holder) and unmaps; the segment stays.
  ~ExitClock();

  // Stores attached = 0 when the segment still names this daemon as its
  // attached holder; another daemon's claim is left alone. Idempotent; the
  // mapping stays (publications after it change nothing for the holder
  // check). Not for the exit callback's thread.
  void detach() noexcept;
  // Another process cut the segment short under the mapping: what this
  // writer sees is no longer the segment. Safe to ask from any thread.
  bool lost() const noexcept;

  // The daemon pid and attached flag the segment holds now (one read).
  struct Holder {
    std::uint32_t pid;
    std::uint32_t attached;
  };
  Holder holder() const noexcept;
  // The segment still names this daemon as its attached holder.
  bool holds_claim() const noexcept;
  // Publishes nothing more, whatever the segment says later. Idempotent;
  // safe while the exit callback publishes.
  void withdraw() noexcept { withdrawn_.store(true, std::memory_order_release); }
  bool withdrawn() const noexcept { return withdrawn_.load(std::memory_order_acquire); }

  // A session opened with this exit rate: rate, then epoch + 1.
  void stamp(std::uint32_t exit_rate) noexcept;
  // One seqlock publication of the exit frame total with the current host
  // time; nothing once withdrawn or while the claim is not this daemon's.
  void publish(std::uint64_t exit_frames) noexcept;
  void publish_at(std::uint64_t exit_frames, std::uint64_t host_time) noexcept;

  std::uint64_t publications() const noexcept { return count_; }
  const ExitClockHeader* header() const noexcept { return hdr_; }

 private:
  ExitClock(ExitClockHeader* hdr, int guard, std::uint32_t pid) noexcept : hdr_(hdr), guard_(guard), pid_(pid) {}
  void close() noexcept;

  ExitClockHeader* hdr_ = nullptr;
  std::uint64_t count_ = 0;
  int guard_ = -1;         // shm_guard slot of the mapping
  std::uint32_t pid_ = 0;  // this process, as claimed (read once: no system call when publishing)
  std::atomic<bool> withdrawn_{false};
};

}  // namespace mirel::io
