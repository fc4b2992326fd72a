// The driver loaded through the simulated audio server, with an exit-clock
// segment name of the test's own, and a view of the segment by the shared
// offset table (as the daemon writes it).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "exitclock_table.hpp"
#include "clock/mach_time.hpp"
#include "plugin/server.hpp"

namespace mirel::driver_test {

namespace plugin = mirel::platform::plugin;

inline AudioObjectPropertyAddress addr(AudioObjectPropertySelector sel,
                                       AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {sel, scope, kAudioObjectPropertyElementMain};
}

// A segment name of this process and test ("/<prefix>-<pid>-<serial>"),
// cleared of leftovers and published for the driver to map at its next load.
inline std::string fresh_clock_segment(const char* prefix) {
  static std::atomic<int> serial{0};
  std::string name = std::string("/") + prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  shm_unlink(name.c_str());
  setenv("ORVEK_MIREL_CLOCK_NAME", name.c_str(), 1);
  return name;
}

// The segment's bytes by name from the shared table.
class SegmentView {
 public:
  explicit SegmentView(const std::string& name) {
    const int fd = shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0) return;
    void* m = mmap(nullptr, test::kExitClockSegmentBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m != MAP_FAILED) base_ = static_cast<unsigned char*>(m);
  }
  ~SegmentView() {
    if (base_ != nullptr) munmap(base_, test::kExitClockSegmentBytes);
  }
  SegmentView(const SegmentView&) = delete;
  SegmentView& operator=(const SegmentView&) = delete;
  bool ok() const { return base_ != nullptr; }
  unsigned char* bytes() const { return base_; }

  template <class T>
  T get(std::string_view field) const {
    T v;
    std::memcpy(&v, base_ + test::exit_clock_offset(field), sizeof v);
    return v;
  }
  template <class T>
  void put(std::string_view field, T v) {
    std::memcpy(base_ + test::exit_clock_offset(field), &v, sizeof v);
  }
  // One publication as the daemon's exit callback makes it.
  void publish(std::uint64_t frames, std::uint64_t host) {
    auto* seq = reinterpret_cast<std::uint64_t*>(base_ + test::exit_clock_offset("sequence"));
    std::atomic_ref<std::uint64_t> s(*seq);
    const std::uint64_t n = s.load() / 2 + 1;
    s.store(2 * n - 1, std::memory_order_release);
    put<std::uint64_t>("exit_frames", frames);
    put<std::uint64_t>("host_time", host);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    s.store(2 * n, std::memory_order_release);
  }
  // A session open: exit rate, then the epoch moves on.
  void stamp_session(std::uint32_t rate) {
    put<std::uint32_t>("exit_rate", rate);
    put<std::uint32_t>("epoch", get<std::uint32_t>("epoch") + 1);
  }

 private:
  unsigned char* base_ = nullptr;
};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shm_ = fresh_clock_segment("orvek-mirel-test");
    std::string err;
    auto p = plugin::load(MIREL_TEST_DRIVER_PATH, &err);
    ASSERT_TRUE(p.has_value()) << err;
    plugin_.emplace(*p);
    drv_ = p->driver();
    t_ = &p->table();
  }

  void TearDown() override {
    // Leave the driver idle and at its starting rate for the next test.
    if (t_ != nullptr) {
      for (int i = 0; i < 16 && running_clients() > 0; ++i) t_->StopIO(drv_, 2, 0);
      Float64 hz = 0;
      UInt32 size = sizeof hz;
      const auto a = addr(kAudioDevicePropertyNominalSampleRate);
      t_->GetPropertyData(drv_, 2, 0, &a, 0, nullptr, size, &size, &hz);
      if (hz != 48000.0) t_->PerformDeviceConfigurationChange(drv_, 2, 48000, nullptr);
    }
    unsetenv("ORVEK_MIREL_CLOCK_NAME");
    shm_unlink(shm_.c_str());
  }

  // Runs Initialize again so the segment is made under this test's name.
  OSStatus initialize() { return t_->Initialize(drv_, plugin_->host()); }

  UInt32 running_clients() {
    UInt32 v = 0, size = 4;
    const auto a = addr(kAudioDevicePropertyDeviceIsRunning);
    t_->GetPropertyData(drv_, 2, 0, &a, 0, nullptr, 4, &size, &v);
    return v;
  }

  std::string shm_;
  std::optional<plugin::PlugIn> plugin_;
  AudioServerPlugInDriverRef drv_ = nullptr;
  const AudioServerPlugInDriverInterface* t_ = nullptr;
};

}  // namespace mirel::driver_test
