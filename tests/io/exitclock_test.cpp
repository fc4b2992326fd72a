// The exit-clock segment: its layout against the shared offset table, the
// writer's open checks and the seqlock publication, across two processes;
// one daemon holding it at a time; a segment cut short under the writer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <thread>

#include "exitclock_table.hpp"
#include "io/exitclock.hpp"

namespace mirel::io {
namespace {

// The checks compare ExitClockHeader with the shared table field by field, in declaration order:
// name, offset and width, then the header size, segment size and magic. FIELD pairs a member with
// the table's name for it, which need not be the same, as with driver_last_read.
TEST(ExitClockLayout, MatchesTheOffsetTable) {
  struct Field {
    std::string_view name;
    std::size_t offset, width;
  };
#define FIELD(f, table_name) Field{table_name, offsetof(ExitClockHeader, f), sizeof(ExitClockHeader::f)}
  const Field ours[] = {
      FIELD(magic, "magic"),
      FIELD(version, "version"),
      FIELD(header_size, "header_size"),
      FIELD(reserved0, "reserved0"),
      FIELD(timebase_numer, "timebase_numer"),
      FIELD(timebase_denom, "timebase_denom"),
      FIELD(sequence, "sequence"),
      FIELD(exit_frames, "exit_frames"),
      FIELD(host_time, "host_time"),
      FIELD(exit_rate, "exit_rate"),
      FIELD(epoch, "epoch"),
      FIELD(daemon_pid, "daemon_pid"),
      FIELD(daemon_attached, "daemon_attached"),
      FIELD(driver_read_count, "driver_read_count"),
      FIELD(driver_last_read, "driver_last_read_time"),
      FIELD(driver_pid, "driver_pid"),
      FIELD(follow_status, "follow_status"),
      FIELD(applied_ppm, "applied_ppm"),
      FIELD(measured_ppm, "measured_ppm"),
      FIELD(span_seconds, "span_seconds"),
      FIELD(reserved1, "reserved1"),
  };
#undef FIELD
  // Equal counts keep the loop inside both arrays and catch a field added on one side only.
  ASSERT_EQ(std::size(ours), std::size(test::kExitClockTable));
  for (std::size_t i = 0; i < std::size(ours); ++i) {
    const auto& want = test::kExitClockTable[i];
    EXPECT_EQ(ours[i].name, want.name);
    EXPECT_EQ(ours[i].offset, want.offset) << want.name;
    EXPECT_EQ(ours[i].width, want.width) << want.name;
  }
  EXPECT_EQ(sizeof(ExitClockHeader), test::kExitClockHeaderBytes);
  EXPECT_EQ(kExitClockSegmentBytes, test::kExitClockSegmentBytes);
  EXPECT_EQ(kExitClockMagic, test::kExitClockMagic);
  // "OMCL" read most significant byte first.
  EXPECT_EQ(kExitClockMagic >> 24, static_cast<unsigned>('O'));
  EXPECT_EQ(kExitClockMagic & 0xFF, static_cast<unsigned>('L'));
}

// A segment made as the driver makes it, under a name of this test alone.
class Segment {
 public:
  // The name is unique per process and per instance, through the pid and the counter, and O_EXCL
  // makes creation fail rather than reuse an existing object. Only a segment of at least full size
  // is mapped and filled in. A shorter one stays unmapped with hdr_ null, so hdr() must not be
  // called on it.
  explicit Segment(std::size_t bytes = kExitClockSegmentBytes, std::uint32_t version = kExitClockVersion)
      : name_("/mirel-test-clock-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++)) {
    const int fd = ::shm_open(name_.c_str(), O_CREAT | O_EXCL | O_RDWR, 0666);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    if (bytes >= kExitClockSegmentBytes) {
      void* p = ::mmap(nullptr, kExitClockSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      EXPECT_NE(p, MAP_FAILED);
      hdr_ = static_cast<ExitClockHeader*>(p);
      // Everything else is zeroed and written first. The fence and the release store put the magic
      // last, so a reader that sees the magic also sees the version, sizes and timebase.
      std::memset(p, 0, kExitClockSegmentBytes);
      hdr_->version = version;
      hdr_->header_size = kExitClockHeaderBytes;
      hdr_->timebase_numer = 1;
      hdr_->timebase_denom = 1;
      std::atomic_thread_fence(std::memory_order_seq_cst);
      std::atomic_ref<std::uint32_t>(hdr_->magic).store(kExitClockMagic, std::memory_order_release);
    }
    ::close(fd);
  }
  // Unmapping happens only when a mapping was made, while the name is always unlinked.
  ~Segment() {
    if (hdr_) ::munmap(hdr_, kExitClockSegmentBytes);
    ::shm_unlink(name_.c_str());
  }
  const std::string& name() const { return name_; }
  ExitClockHeader& hdr() { return *hdr_; }

 private:
  // The counter is a plain int, and Segments are only made on the test's main thread.
  static inline int counter_ = 0;
  std::string name_;
  ExitClockHeader* hdr_ = nullptr;
};

// An absent name and an object smaller than the segment give the same kExitClockMissing error. A
// wrong version is refused with a text that prints the magic, version and header size as decimal
// numbers.
TEST(ExitClock, RefusesMissingShortAndForeignSegments) {
  const std::string missing = "/mirel-test-clock-none-" + std::to_string(::getpid());
  auto none = ExitClock::open(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kExitClockMissing);

  Segment small(100);  // a driver that died between creating and sizing it
  auto cut = ExitClock::open(small.name());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), kExitClockMissing);

  Segment old(kExitClockSegmentBytes, 2);
  auto foreign = ExitClock::open(old.name());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(),
            "共有メモリの版図が違う（magic=1330463564 version=2 header=112）。古いものが残っている可能性がある（再起動まで消えない）");
  EXPECT_EQ(old.hdr().daemon_attached, 0u);  // refused before writing anything

  // exit_gets_clock is false only when the name contains one exact byte sequence. "Sim Output" and
  // the lower-case spelling do not contain it, so they get the clock.
  EXPECT_TRUE(exit_gets_clock("Sim Output"));
  EXPECT_FALSE(exit_gets_clock("Orvek Mirel"));
  EXPECT_FALSE(exit_gets_clock("Orvek Mirel 2"));
  EXPECT_TRUE(exit_gets_clock("orvek mirel"));  // byte-exact containment
}

// Opening marks the segment attached with this pid. Each stamp raises the epoch by one and sets
// the rate. Each publication raises the sequence by two, odd while it writes and even after.
// publish takes the host time itself, while publish_at is given it. Closing clears the attached
// mark only.
TEST(ExitClock, PublishesAsASeqlockAndDetachesOnClose) {
  Segment seg;
  {
    auto clock = ExitClock::open(seg.name());
    ASSERT_TRUE(clock) << clock.error();
    EXPECT_EQ(seg.hdr().daemon_attached, 1u);
    EXPECT_EQ(seg.hdr().daemon_pid, static_cast<std::uint32_t>(::getpid()));
    clock->stamp(48000);
    clock->stamp(96000);
    EXPECT_EQ(seg.hdr().epoch, 2u);
    EXPECT_EQ(seg.hdr().exit_rate, 96000u);
    clock->publish_at(512, 7);
    EXPECT_EQ(seg.hdr().sequence, 2u);
    for (int i = 2; i <= 10; ++i) clock->publish(512u * i);
    EXPECT_EQ(seg.hdr().sequence, 20u);
    // Ten publications in all: the publish_at call plus publish for 1024 up to 5120 frames, so the
    // sequence is 2 × 10 and the frames are 512 × 10.
    EXPECT_EQ(seg.hdr().exit_frames, 5120u);
    EXPECT_GE(seg.hdr().host_time, 1u);
    EXPECT_EQ(clock->publications(), 10u);
  }
  EXPECT_EQ(seg.hdr().daemon_attached, 0u);
  EXPECT_EQ(seg.hdr().sequence, 20u);  // keeps its last even value
}

// The forced end of a stop that ran out of time marks the segment this
// daemon holds detached, from any thread, also while clocks are being closed.
TEST(ExitClock, DetachNowMarksOnlyTheSegmentThisDaemonHolds) {
  // detach_exit_clock_now clears the attached mark only while a clock is open and the segment's
  // pid is this process.
  Segment seg;
  const auto own = static_cast<std::uint32_t>(::getpid());
  {
    auto clock = ExitClock::open(seg.name());
    ASSERT_TRUE(clock) << clock.error();
    // Another daemon has taken the segment over: not ours to mark.
    seg.hdr().daemon_pid = own + 1;
    detach_exit_clock_now();
    EXPECT_EQ(seg.hdr().daemon_attached, 1u);
    seg.hdr().daemon_pid = own;
    detach_exit_clock_now();
    EXPECT_EQ(seg.hdr().daemon_attached, 0u);
  }
  // Closed: nothing is held any more.
  seg.hdr().daemon_attached = 1;
  detach_exit_clock_now();
  EXPECT_EQ(seg.hdr().daemon_attached, 1u);

  // Clocks opened and closed while another thread keeps marking: no store
  // reaches a mapping that is gone.
  std::atomic<bool> done{false};
  // The marker thread keeps detaching while 300 clocks open and close. The test passes only if
  // none of its stores lands after a mapping is gone, and the last close leaves the segment
  // detached.
  std::thread marker([&] {
    while (!done.load()) detach_exit_clock_now();
  });
  for (int i = 0; i < 300; ++i) {
    auto clock = ExitClock::open(seg.name());
    EXPECT_TRUE(clock);
  }
  done = true;
  marker.join();
  EXPECT_EQ(seg.hdr().daemon_attached, 0u);
}

// The child publishes 1000 times with host time one more than the frame count, then closes. The
// parent reads as a seqlock reader: sequence, then both fields, a fence, and the sequence again.
// It accepts a sample only when the sequence is even and unchanged, and then host must equal
// frames + 1.
TEST(ExitClock, AnotherProcessPublishesWhatThisOneReads) {
  Segment seg;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 1;
    {
      auto clock = ExitClock::open(seg.name());
      if (clock) {
        clock->stamp(44100);
        for (std::uint64_t i = 1; i <= 1000; ++i) clock->publish_at(i * 64, i * 64 + 1);
        code = 0;
      }
    }
    ::_exit(code);
  }
  // Read while the child writes: every accepted sample is consistent.
  int status = 0;
  for (;;) {
    auto seq = std::atomic_ref<std::uint64_t>(seg.hdr().sequence);
    const std::uint64_t s1 = seq.load(std::memory_order_acquire);
    const std::uint64_t frames = std::atomic_ref<std::uint64_t>(seg.hdr().exit_frames).load(std::memory_order_relaxed);
    const std::uint64_t host = std::atomic_ref<std::uint64_t>(seg.hdr().host_time).load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // s1 != 0 skips the zeroed state before the first publication, where host 0 is not frames 0 +
    // 1.
    if (s1 != 0 && s1 % 2 == 0 && seq.load(std::memory_order_relaxed) == s1) {
      ASSERT_EQ(host, frames + 1);
    }
    // WNOHANG lets the read loop keep running until the child has been reaped.
    if (::waitpid(child, &status, WNOHANG) == child) break;
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(seg.hdr().sequence, 2000u);
  EXPECT_EQ(seg.hdr().exit_frames, 64000u);
  EXPECT_EQ(seg.hdr().exit_rate, 44100u);
  EXPECT_EQ(seg.hdr().epoch, 1u);
  EXPECT_EQ(seg.hdr().daemon_pid, static_cast<std::uint32_t>(child));
  EXPECT_EQ(seg.hdr().daemon_attached, 0u);
}

// A process id that no process has any more.
pid_t a_dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(ExitClock, OnlyOneLiveDaemonHoldsTheSegment) {
  const auto me = static_cast<std::uint32_t>(::getpid());
  // The parent of the test process is alive for the whole test and is never this pid.
  const auto other = static_cast<std::uint32_t>(::getppid());  // alive, not us
  const auto dead = static_cast<std::uint32_t>(a_dead_pid());
  struct Case {
    const char* what;
    std::uint32_t pid, attached;
    bool refused;
  };
  const Case cases[] = {
      {"another live daemon holds it", other, 1, true},
      {"its holder has died", dead, 1, false},
      {"released by another daemon", other, 0, false},
      {"never held", 0, 0, false},
      {"held by this process", me, 1, false},
  };
  // Opening is refused only when the segment is marked attached by another live process. A dead
  // holder, a released mark, a never-held segment or this process's own mark are all taken over. A
  // refusal leaves the pid and mark untouched.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Segment seg;
    seg.hdr().daemon_pid = c.pid;
    seg.hdr().daemon_attached = c.attached;
    auto clock = ExitClock::open(seg.name());
    if (c.refused) {
      ASSERT_FALSE(clock);
      EXPECT_EQ(clock.error(), exit_clock_held_by(other));
      EXPECT_EQ(clock.error(), "別のデーモン（pid " + std::to_string(other) +
                                   "）が出口クロックを書いている。出口クロックは書かずに再生し、次にセッションを開くときにもう一度試す");
      EXPECT_EQ(seg.hdr().daemon_pid, c.pid);
      EXPECT_EQ(seg.hdr().daemon_attached, 1u);
      continue;
    }
    ASSERT_TRUE(clock) << clock.error();
    EXPECT_EQ(seg.hdr().daemon_pid, me);
    EXPECT_EQ(seg.hdr().daemon_attached, 1u);
  }

  // A daemon that is no longer the holder leaves the holder's claim alone
  // when it stops.
  Segment seg;
  {
    // After the pid is changed to another process, neither detach nor the destructor clears the
    // mark, because each checks that the claim is still this process's.
    auto clock = ExitClock::open(seg.name());
    ASSERT_TRUE(clock) << clock.error();
    seg.hdr().daemon_pid = other;  // taken over behind its back
    clock->detach();
    EXPECT_EQ(seg.hdr().daemon_attached, 1u);
  }
  EXPECT_EQ(seg.hdr().daemon_pid, other);
  EXPECT_EQ(seg.hdr().daemon_attached, 1u);
}

// Any local process can rewrite the claim: a publication goes out only
// while the segment names this daemon as its attached holder, and never
// again once the writer is withdrawn.
TEST(ExitClock, PublishesOnlyWhileTheClaimIsItsOwn) {
  // holds_claim is true only when the pid is this process and the attached mark is 1. holder()
  // reports both fields as read. A publication, seen as the sequence rising by two, happens
  // exactly when the claim is held. After withdraw, nothing is published, even though the last
  // case left the claim this process's own.
  const auto me = static_cast<std::uint32_t>(::getpid());
  const auto other = static_cast<std::uint32_t>(::getppid());
  Segment seg;
  auto clock = ExitClock::open(seg.name());
  ASSERT_TRUE(clock) << clock.error();
  struct Case {
    const char* what;
    std::uint32_t pid, attached;
    bool publishes;
  };
  const Case cases[] = {
      {"its own claim", me, 1, true},
      {"wiped (cut and grown again)", 0, 0, false},
      {"claimed by another daemon", other, 1, false},
      {"marked released", me, 0, false},
      {"its own again", me, 1, true},
  };
  std::uint64_t frames = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seg.hdr().daemon_pid = c.pid;
    seg.hdr().daemon_attached = c.attached;
    EXPECT_EQ(clock->holds_claim(), c.publishes);
    EXPECT_EQ(clock->holder().pid, c.pid);
    EXPECT_EQ(clock->holder().attached, c.attached);
    const std::uint64_t seq = seg.hdr().sequence;
    clock->publish(frames += 512);
    EXPECT_EQ(seg.hdr().sequence, c.publishes ? seq + 2 : seq);
  }
  EXPECT_FALSE(clock->withdrawn());
  clock->withdraw();
  EXPECT_TRUE(clock->withdrawn());
  const std::uint64_t seq = seg.hdr().sequence;
  clock->publish(frames + 512);
  EXPECT_EQ(seg.hdr().sequence, seq);
  // The claim-lost message prints the pid and attached values it is given.
  EXPECT_EQ(exit_clock_claim_lost(0, 0),
            "共有メモリの持ち主の印（pid 0 / attached 0）がこのデーモンのものでなくなった。"
            "出口クロックは書かずに再生し、次にセッションを開くときにもう一度試す");
}

// Six children spin on the start flag and then open at once. Exit code 0 means the child won and
// held the claim, 1 means it was refused as held by another daemon (matched by the message
// prefix), and 2 means any other failure.
TEST(ExitClock, OfDaemonsAttachingAtOnceExactlyOneWins) {
  Segment seg;
  // Start line and release flag, shared with the children.
  void* m = ::mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  auto* flags = static_cast<std::atomic<int>*>(m);
  new (&flags[0]) std::atomic<int>(0);
  new (&flags[1]) std::atomic<int>(0);
  constexpr int kDaemons = 6;
  std::vector<pid_t> kids;
  for (int i = 0; i < kDaemons; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      while (flags[0].load() == 0) {
      }
      auto clock = ExitClock::open(seg.name());
      if (!clock) ::_exit(clock.error().rfind("別のデーモン（pid ", 0) == 0 ? 1 : 2);
      // Hold it until every other one has tried.
      for (int k = 0; k < 10000 && flags[1].load() == 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ::_exit(0);  // no destructor: the claim stays as a crash would leave it
    }
    kids.push_back(child);
  }
  flags[0].store(1);
  int won = 0, lost = 0, other = 0;
  std::uint32_t holder = 0;
  for (int left = kDaemons; left > 0;) {
    // This is checked before each blocking wait. Once all but one child have exited, the one left
    // is the winner still holding the claim, so its pid is read before the release flag lets it
    // exit.
    if (won + lost + other == kDaemons - 1 && flags[1].load() == 0) {
      holder = seg.hdr().daemon_pid;
      EXPECT_EQ(seg.hdr().daemon_attached, 1u);
      flags[1].store(1);
    }
    int status = 0;
    // Waiting on -1 reaps children in whatever order they end.
    const pid_t done = ::waitpid(-1, &status, 0);
    ASSERT_GT(done, 0);
    --left;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 0) {
      ++won;
      EXPECT_EQ(static_cast<std::uint32_t>(done), holder);
    } else if (code == 1) {
      ++lost;
    } else {
      ++other;
    }
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(lost, kDaemons - 1);
  EXPECT_EQ(other, 0);
  ::munmap(m, 64);
}

// The child truncates the segment to zero under its own open clock. The next publication touches
// the mapping past the object's new end, which raises a fault (SIGBUS on POSIX systems) that the
// clock must survive. After that the clock reports lost(), and stamp, publish and detach must
// return without crashing. Exit codes 10 to 12 name the step that failed.
TEST(ExitClock, ASegmentCutShortUnderTheWriterIsLostNotFatal) {
  Segment seg;
  // The fork sits inside a lambda returning the wait status. The child only exits with codes and
  // never uses gtest assertions, so the parent checks the result afterwards.
  const int status = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      auto clock = ExitClock::open(seg.name());
      if (!clock || clock->lost()) ::_exit(10);
      const int fd = ::shm_open(seg.name().c_str(), O_RDWR, 0);
      if (fd < 0 || ::ftruncate(fd, 0) != 0) ::_exit(11);
      ::close(fd);
      clock->publish_at(512, 7);  // faults, repaired
      clock->stamp(48000);
      if (!clock->lost()) ::_exit(12);
      clock->publish(1024);
      clock->detach();
      ::_exit(0);
    }
    int st = 0;
    ::waitpid(child, &st, 0);
    return st;
  }();
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // What is left of the segment is refused as one not made yet.
  auto again = ExitClock::open(seg.name());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kExitClockMissing);
}

}  // namespace
}  // namespace mirel::io
