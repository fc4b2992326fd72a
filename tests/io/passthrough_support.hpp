// Fixtures for the passthrough's tests: simulated devices, a config that
// plays between them, graphs of gain nodes and an exit-clock segment made
// as the driver makes it.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hal/testing/sim_fixture.hpp"
#include "io/passthrough.hpp"
#include "io/passthrough_session.hpp"
#include "rt/prim/gain.hpp"

namespace mirel::io::test {

using platform::hal::DeviceBuilder;
using platform::hal::DeviceSpec;
using platform::hal::MemorySink;
using platform::hal::Sink;
using platform::hal::Source;
namespace sim = platform::hal::sim;

// Tests look the simulated devices up by these names through sim::find, and config() hands the
// same names to the passthrough, so both sides must agree on them.
inline constexpr const char* kIn = "Test In";
inline constexpr const char* kOut = "Test Out";

// A stereo input whose accepted rates stop at 96000, with 1024-frame buffers and, unless a source
// is given, a 1000 Hz sine at 0.25. A test can move it among these rates with sim::change_rate.
inline DeviceBuilder input_device(double rate = 48000, Source src = Source::sine(1000.0, 0.25)) {
  return DeviceBuilder(kIn)
      .inputs({2})
      .rates({32000, 44100, 48000, 88200, 96000})
      .rate(rate)
      .buffer(1024)
      .source(std::move(src))
      .default_input();
}

// The output accepts rates up to 192000, including 88200, so a passthrough that has to move its
// exit into the 44.1 kHz family can still open it.
inline DeviceBuilder output_device(double rate = 48000) {
  return DeviceBuilder(kOut)
      .outputs({2})
      .rates({44100, 48000, 88200, 96000, 176400, 192000})
      .rate(rate)
      .buffer(1024)
      .default_output();
}

// Only the two device names and a 48000 Hz rate are set. Every other field keeps the default of
// PassthroughConfig.
inline PassthroughConfig config() {
  PassthroughConfig c;
  c.input_device = kIn;
  c.output_device = kOut;
  c.rate_hz = 48000;
  return c;
}

// A graph of one gain node with a live "gain_db" parameter (id 0).
inline GraphBuild gain_graph(double db = 0.0) {
  GraphBuild g;
  g.nodes.push_back(std::make_unique<rt::prim::Gain>(db, true, 0));
  rt::ParamDecl d;
  d.name = "gain_db";
  d.default_value = db;
  d.min = -60.0;
  d.max = 24.0;
  d.id = 0;
  g.params.push_back(d);
  return g;
}

// The factory ignores the sample rate it is given, so every rebuild, including those after a
// reopen at another rate, yields the same one-node graph.
inline ChainFactory gain_factory(double db = 0.0) {
  return [db](policy::SampleRate) { return gain_graph(db); };
}

// A gain section for a context.
inline SectionPtr gain_section(const rt::SectionCtx& ctx, double db) {
  // Returns nullptr when NodeSection::build_with fails for this context, so callers must check the
  // result before use.
  rt::NodeList nodes;
  nodes.push_back(std::make_unique<rt::prim::Gain>(db, false, 0));
  auto s = rt::NodeSection::build_with(ctx, std::move(nodes), true);
  if (!s) return nullptr;
  return std::make_unique<rt::NodeSection>(std::move(*s));
}

// An exit-clock segment under a name of this test alone, named in
// ORVEK_MIREL_CLOCK_NAME while it lives.
class ClockSegment {
 public:
  // The pid and the per-process counter keep names apart across test processes and across
  // successive segments in one process. O_EXCL makes shm_open refuse a name that already exists.
  ClockSegment() : name_("/mirel-pt-clock-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++)) {
    const int fd = ::shm_open(name_.c_str(), O_CREAT | O_EXCL | O_RDWR, 0666);
    (void)::ftruncate(fd, static_cast<off_t>(kExitClockSegmentBytes));
    void* p = ::mmap(nullptr, kExitClockSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    // The memset leaves sequence, exit_frames, epoch and every other field zero until a writer
    // stores into them.
    std::memset(p, 0, kExitClockSegmentBytes);
    hdr_ = static_cast<ExitClockHeader*>(p);
    hdr_->version = kExitClockVersion;
    hdr_->header_size = kExitClockHeaderBytes;
    hdr_->timebase_numer = 1;
    hdr_->timebase_denom = 1;
    hdr_->magic = kExitClockMagic;
    ::setenv("ORVEK_MIREL_CLOCK_NAME", name_.c_str(), 1);
  }
  ~ClockSegment() {
    ::unsetenv("ORVEK_MIREL_CLOCK_NAME");
    ::munmap(hdr_, kExitClockSegmentBytes);
    ::shm_unlink(name_.c_str());
  }
  const ExitClockHeader& header() const { return *hdr_; }
  // These reads go through atomic_ref because another thread may write the shared header while
  // they run. header() returns a plain reference and has no such guarantee.
  std::uint64_t sequence() const { return std::atomic_ref<std::uint64_t>(hdr_->sequence).load(); }
  std::uint64_t frames() const { return std::atomic_ref<std::uint64_t>(hdr_->exit_frames).load(); }
  std::uint32_t epoch() const { return std::atomic_ref<std::uint32_t>(hdr_->epoch).load(); }

 private:
  // The function-local static starts at 0, and each construction post-increments it, so the first
  // segment's name ends in "-0".
  static int& counter() {
    static int c = 0;
    return c;
  }
  std::string name_;
  ExitClockHeader* hdr_ = nullptr;
};

}  // namespace mirel::io::test
