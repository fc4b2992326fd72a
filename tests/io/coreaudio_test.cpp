// The device layer against the simulated audio system: name matching,
// rate handling, default output, the device list and the guards.
#include <gtest/gtest.h>

#include <chrono>

#include "clock/clock.hpp"
#include "hal/testing/sim_fixture.hpp"
#include "io/coreaudio/coreaudio.hpp"
#include "io/device.hpp"
#include "io/error.hpp"

namespace mirel::io::coreaudio {
namespace {

using namespace std::chrono_literals;
using platform::hal::DeviceBuilder;
using platform::hal::DeviceSpec;
using platform::hal::RateWrite;
namespace sim = platform::hal::sim;
namespace clk = platform::clock;

// A fixture of four simulated devices: two outputs whose names differ only in ASCII case plus a
// suffix, an input-only device with two one-channel streams, and a four-channel-per-stream output
// with a non-ASCII name. The second is the default output and the third the default input.
class Devices : public platform::hal::testing::SimHalTest {
 protected:
  // Order matters here: lookups that fall back to containment take the first candidate in this
  // order, and list() reports devices in it too, as the "Audio" and list cases rely on.
  std::vector<DeviceSpec> devices() override {
    return {
        DeviceBuilder("USB Audio").outputs({2}).rates({44100, 48000}).rate(48000),
        DeviceBuilder("usb audio 2").outputs({2}).rates({48000}).rate(48000).default_output(),
        DeviceBuilder("Mic Only").inputs({1, 1}).rates({48000}).rate(48000).default_input(),
        DeviceBuilder("ÉCOUTE Box").outputs({4, 4}).rates({96000}).rate(96000),
    };
  }
};

// Each case gives a query, the scope (true for output) and the name expected back. An exact match
// under case folding is taken before any containment match, and devices without channels in the
// asked scope are never candidates.
TEST_F(Devices, FindDevicePrefersCaseInsensitiveExactThenUnicodeContainment) {
  struct Case {
    const char* query;
    bool output;
    const char* expect;  // nullptr: no match
  };
  const Case cases[] = {
      {"USB AUDIO", true, "USB Audio"},     // exact under ASCII folding wins at once
      {"audio 2", true, "usb audio 2"},     // containment
      {"Audio", true, "USB Audio"},         // first containing device
      {"écoute", true, "ÉCOUTE Box"},       // Unicode lower-casing, not ASCII folding
      {"", true, "USB Audio"},              // empty query: first candidate
      {"Mic Only", true, nullptr},          // input-only device never answers an output query
      {"mic only", false, "Mic Only"},
      {"nothing like it", true, nullptr},
  };
  for (const auto& c : cases) {
    // The result pairs the device's object id with its name; both are checked so a name is never
    // returned with another device's id.
    const auto found = find_device(c.query, c.output);
    if (c.expect == nullptr) {
      EXPECT_FALSE(found) << c.query;
    } else {
      ASSERT_TRUE(found) << c.query;
      EXPECT_EQ(found->second, c.expect) << c.query;
      EXPECT_EQ(found->first, sim::find(c.expect));
    }
  }
}

TEST_F(Devices, EnumerationNamesAndChannels) {
  EXPECT_EQ(all_devices().size(), 4u);
  // Channel counts sum every stream in the scope: 4 + 4 = 8 outputs here, and 1 + 1 = 2 inputs for
  // the microphone, which has no outputs.
  EXPECT_EQ(channel_count(sim::find("ÉCOUTE Box"), true), 8u);
  EXPECT_EQ(channel_count(sim::find("Mic Only"), false), 2u);
  EXPECT_EQ(channel_count(sim::find("Mic Only"), true), 0u);
  // Only devices with input channels are listed for the input scope, so the microphone alone.
  EXPECT_EQ(coreaudio::devices(false).size(), 1u);
  EXPECT_EQ(default_device_name(), "usb audio 2");
  // The rate lookup takes a name query matched like find_device, with Unicode lower-casing, and
  // yields nothing when no output device matches.
  EXPECT_EQ(nominal_rate("écoute box", true), 96000u);
  EXPECT_FALSE(nominal_rate("Mic Only", true));
  // The stream list read in output scope has one entry per declared output stream, two for
  // outputs({4, 4}).
  const auto streams = get_array(sim::find("ÉCOUTE Box"), kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput);
  ASSERT_TRUE(streams);
  EXPECT_EQ(streams->size(), 2u);

  // A dead device drops out of every answer.
  const AudioObjectID usb = sim::find("USB Audio");
  // Once killed, the device answers every query as absent, so the exact query now falls through to
  // containment and finds the next output.
  sim::kill(usb);
  EXPECT_FALSE(device_name(usb));
  EXPECT_EQ(channel_count(usb, true), 0u);
  EXPECT_TRUE(rate_ranges(usb).empty());
  EXPECT_EQ(find_device("USB AUDIO", true)->second, "usb audio 2");
}

// Each entry holds the name, the lowest and highest declared rate, the channel count, the scope
// and whether the device is that scope's default.
TEST_F(Devices, ListLeavesOutDevicesWithoutRatesAndMarksTheDefault) {
  const auto out = list(true);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (DeviceInfo{"USB Audio", 44100, 48000, 2, true, false}));
  EXPECT_EQ(out[1], (DeviceInfo{"usb audio 2", 48000, 48000, 2, true, true}));
  EXPECT_EQ(out[2], (DeviceInfo{"ÉCOUTE Box", 96000, 96000, 8, true, false}));
  // A device whose rates cannot be read is left out.
  sim::fail_next(sim::Call::get_size, kAudioHardwareUnknownPropertyError, kAudioDevicePropertyAvailableNominalSampleRates);
  const auto partial = list(true);
  ASSERT_EQ(partial.size(), 2u);
  EXPECT_EQ(partial[0].name, "usb audio 2");

  // The microphone is marked default because it is the default input device.
  const auto in = list(false);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0], (DeviceInfo{"Mic Only", 48000, 48000, 2, false, true}));
}

// Ranges are printed in the given order. Only equal neighbours merge, as with the two 48000
// entries, while a repeat further on stays. A range whose ends round to the same whole hertz
// prints as one value: 44099.6 and 44100.4 both round to 44100. A real span uses an en dash, and
// an empty list gives a fixed text.
TEST(DescribeRanges, MergesNeighboursAndRoundsToWholeHertz) {
  struct Case {
    std::vector<AudioValueRange> ranges;
    const char* text;
  };
  const Case cases[] = {
      {{{44100, 44100}, {48000, 48000}, {48000, 48000}}, "44100Hz / 48000Hz"},
      {{{8000, 192000}}, "8000–192000Hz"},
      {{{44099.6, 44100.4}}, "44100Hz"},
      {{{48000, 48000}, {44100, 44100}, {48000, 48000}}, "48000Hz / 44100Hz / 48000Hz"},
      {{}, "読めない"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_ranges(c.ranges), c.text);
}

// The name must match byte for byte, and the device must have output channels. Success also needs
// the default to read back as the new device afterwards.
TEST_F(Devices, DefaultOutputIsSetByExactNameAndMustStick) {
  EXPECT_FALSE(set_default_output("usb audio"));   // case-sensitive, no containment
  EXPECT_FALSE(set_default_output("Mic Only"));    // no output channels
  EXPECT_TRUE(set_default_output("USB Audio"));
  EXPECT_EQ(default_device_name(), "USB Audio");
  // In not_sticking mode the write is accepted but the default does not change. In refuse mode the
  // write itself is rejected. Both report failure and leave the earlier default in place, as
  // checked below.
  sim::default_output_writes(sim::DefaultWrite::not_sticking);
  EXPECT_FALSE(set_default_output("usb audio 2"));
  sim::default_output_writes(sim::DefaultWrite::refuse);
  EXPECT_FALSE(set_default_output("usb audio 2"));
  EXPECT_EQ(default_device_name(), "USB Audio");
}

// Rate polls sleep on the clock seam; freewheel lets a simulated second pass
// at once.
class Rates : public platform::hal::testing::SimHalTest {
 protected:
  // The test reads the same clock through now_ns, so the waits measured below are simulated time.
  clk::Mode clock_mode() override { return clk::Mode::freewheel; }
  // The four rate-write behaviours are: settle on the written rate after 40 ms, never move, always
  // settle on 44100 Hz, and reject the write.
  std::vector<DeviceSpec> devices() override {
    return {
        DeviceBuilder("Slow").outputs({2}).rates({44100, 48000, 96000}).rate(48000)
            .rate_write({RateWrite::Kind::accept, 40ms}),
        DeviceBuilder("Stuck").outputs({2}).rates({44100, 48000}).rate(48000)
            .rate_write({RateWrite::Kind::never_settle}),
        DeviceBuilder("Elsewhere").outputs({2}).rates({44100, 48000}).rate(48000)
            .rate_write({RateWrite::Kind::settle_elsewhere, 10ms, 44100.0}),
        DeviceBuilder("Refuses").outputs({2}).rates({44100, 48000}).rate(48000)
            .rate_write({RateWrite::Kind::refuse}),
    };
  }
};

// A success value of false means the device was already at the rate and nothing was written. True
// means a write was made and the rate then read back as requested.
TEST_F(Rates, EnsureNominalRate) {
  // Already there: nothing is written (a refusing device would fail a write).
  auto same = ensure_nominal_rate(sim::find("Refuses"), 48000);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same.value());

  // Undeclared: refused before any write, with the declared rates.
  auto undeclared = ensure_nominal_rate(sim::find("Slow"), 192000);
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(undeclared.error(), "192000 Hz を受けない（宣言: 44100Hz / 48000Hz / 96000Hz）");
  EXPECT_EQ(nominal_rate("Slow", true), 48000u);

  auto refused = ensure_nominal_rate(sim::find("Refuses"), 44100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "公称レートを 44100 Hz に書けない");

  // The device settles after 40 ms of clock time. Requiring the whole call to take under 100 ms
  // shows the poll returns soon after the rate changes, not at the one-second deadline.
  const std::int64_t t0 = clk::now_ns();
  auto slow = ensure_nominal_rate(sim::find("Slow"), 96000);
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_TRUE(slow.value());
  EXPECT_EQ(nominal_rate("Slow", true), 96000u);
  EXPECT_LT(clk::now_ns() - t0, 100'000'000);
}

// Writing 44100 to "Elsewhere" succeeds, because it lands where that device always settles.
TEST_F(Rates, ARateThatNeverSettlesFailsAfterOneSecondWithTheLastReadRate) {
  // "Elsewhere" settles on 44100 Hz whatever is written: move it there first.
  ASSERT_TRUE(ensure_nominal_rate(sim::find("Elsewhere"), 44100).value_or(false));
  struct Case {
    const char* device;
    std::uint32_t rate;
    const char* text;
  };
  const Case cases[] = {
      {"Stuck", 44100, "公称レートを 44100 Hz に書いたが、1秒待っても 48000 Hz のまま"},
      {"Elsewhere", 48000, "公称レートを 48000 Hz に書いたが、1秒待っても 44100 Hz のまま"},
  };
  for (const auto& c : cases) {
    const std::int64_t t0 = clk::now_ns();
    auto r = ensure_nominal_rate(sim::find(c.device), c.rate);
    ASSERT_FALSE(r) << c.device;
    EXPECT_EQ(r.error(), c.text);
    // The bounds require the full one-second deadline and allow at most 100 ms beyond it for the
    // last poll step.
    const std::int64_t waited = clk::now_ns() - t0;
    EXPECT_GE(waited, 1'000'000'000);
    EXPECT_LT(waited, 1'100'000'000);
  }
}

// Both guards release what they hold when they are destroyed. The leftovers count shows the hog is
// held exactly once after the move, so the moved-from guard neither releases nor counts it again.
TEST_F(Devices, GuardsReleaseWhatTheyHold) {
  const AudioObjectID dev = sim::find("USB Audio");
  int calls = 0;
  {
    auto hog = HogGuard::take(dev);
    ASSERT_TRUE(hog);
    auto moved = std::move(hog.value());
    EXPECT_EQ(sim::leftovers().hogs, 1u);

    auto guard = ListenerGuard::add(
        dev, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
        [&] { ++calls; });
    ASSERT_TRUE(guard);
    // Notifications are queued until flush delivers them. One rate change gives exactly one
    // callback.
    sim::change_rate(dev, 44100);
    ASSERT_TRUE(sim::flush());
    EXPECT_EQ(calls, 1);
  }
  // Both released: no further call, nothing left (the fixture checks too).
  sim::change_rate(dev, 48000);
  ASSERT_TRUE(sim::flush());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sim::leftovers().empty());

  // A refused registration leaves nothing registered.
  sim::fail_next(sim::Call::add_listener, kAudioHardwareIllegalOperationError);
  auto refused = ListenerGuard::add(
      dev, {kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}, [] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kAudioHardwareIllegalOperationError);

  // Hog mode held by another process is refused.
  sim::hold_hog(dev, 4242);
  EXPECT_FALSE(HogGuard::take(dev));
  sim::hold_hog(dev, -1);
}

// Each error kind formats its own message. prepare_failed embeds the nested error's display text.
// resample_rejected and sdm_rejected take a code index and print that code's name and English
// message. The SDM family here is built from a prefix, the name list and the same message list
// twice. backend is checked through to_string.
TEST(IoErrorText, EveryKindHasItsJapaneseLine) {
  EXPECT_EQ(IoError::device_not_found("X", true).display(), "入力デバイスが見つからない: X");
  EXPECT_EQ(IoError::device_not_found("X", false).display(), "出力デバイスが見つからない: X");
  EXPECT_EQ(IoError::cannot_open("X", "why").display(), "X をそのフォーマットで開けない: why");
  EXPECT_EQ(IoError::unknown_rate_family(22050).display(), "レートファミリーが不明: 22050 Hz");
  EXPECT_EQ(IoError::entry_rate_unreadable("X").display(), "入口 X の現在レートを読めない（追従が有効なので推測はしない）");
  EXPECT_EQ(IoError::prepare_failed(rt::PrepareError::unsupported_rate(22050)).display(),
            "ノードの prepare に失敗: " + rt::PrepareError::unsupported_rate(22050).display());
  EXPECT_EQ(IoError::resample_rejected(0).display(),
            "リサンプル段の設計が通らない（resample.no_transition_band）: Passband is too wide for the entry rate. "
            "Lower the passband edge to prevent aliasing");
  static constexpr std::string_view names[] = {"sdm.example"};
  static constexpr std::string_view en[] = {"Example message"};
  static const policy::CheckCodeFamily family{"sdm.", names, en, en};
  EXPECT_EQ(IoError::sdm_rejected(0, family).display(), "SDM 段の設計が通らない（sdm.example）: Example message");
  EXPECT_EQ(IoError::backend("boom").to_string(), "オーディオバックエンドの失敗: boom");
}

}  // namespace
}  // namespace mirel::io::coreaudio
