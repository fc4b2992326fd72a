// Device streams: preparation checks, the IOProc's buffer mapping, faults
// and the order in which a stream lets go of the device.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "alloc_counter.hpp"
#include "hal/testing/sim_fixture.hpp"
#include "io/coreaudio/ioproc.hpp"

namespace mirel::io::coreaudio {
namespace {

using platform::hal::DeviceBuilder;
using platform::hal::DeviceSpec;
using platform::hal::MemorySink;
using platform::hal::SampleFormat;
using platform::hal::Sink;
using platform::hal::Source;
namespace sim = platform::hal::sim;

// A buffer list laid out as a device hands it over: one buffer per stream.
struct Buffers {
  // Samples for each buffer, channels interleaved within it; each list entry's data pointer points
  // into these vectors.
  std::vector<std::vector<float>> data;
  // Backing words for the AudioBufferList, so the header and its entries sit at 8-byte alignment.
  std::vector<std::uint64_t> storage;
  AudioBufferList* list = nullptr;

  // `short_frames[b]` overrides `frames` for the first buffers, which gives a device buffer
  // shorter than the rest; `fill` presets every sample so that untouched samples stand out.
  Buffers(const std::vector<UInt32>& channels, std::size_t frames, float fill = 0.0f,
          const std::vector<std::size_t>& short_frames = {}) {
    const auto n = static_cast<UInt32>(channels.size());
    // The byte size for n entries is rounded up to whole 8-byte words, plus one spare word, so the
    // variable-length mBuffers array fits inside `storage`.
    storage.assign((::audio_buffer_list_size(n) + 7) / 8 + 1, 0);
    list = reinterpret_cast<AudioBufferList*>(storage.data());
    list->mNumberBuffers = n;
    for (UInt32 b = 0; b < n; ++b) {
      const std::size_t f = b < short_frames.size() ? short_frames[b] : frames;
      data.emplace_back(f * channels[b], fill);
      // Byte size is samples × 4 for 32-bit floats; for example, 3 frames of a stereo buffer give
      // 6 samples and 24 bytes.
      list->mBuffers[b] = {channels[b], static_cast<UInt32>(data[b].size() * 4), data[b].data()};
    }
  }
};

// Builds the state io_proc receives as client data when it is called directly. Scratch holds
// channels × scratch_frames floats, and the shared stop flag starts false so the callable is
// entered.
std::unique_ptr<IoState> make_state(bool output, std::size_t channels, std::size_t scratch_frames) {
  auto st = std::make_unique<IoState>();
  st->output = output;
  st->channels = channels;
  st->scratch.assign(channels * scratch_frames, 0.0f);
  st->stop = std::make_shared<std::atomic<bool>>(false);
  return st;
}

TEST(IoProc, InputLayoutsReachTheCallableInterleaved) {
  struct Case {
    const char* what;
    std::vector<UInt32> layout;
    std::vector<std::size_t> short_frames;
    std::vector<float> expect;  // 3 frames, 2 channels
  };
  // Sample value = 100 * buffer + 10 * channel-in-buffer + frame.
  const Case cases[] = {
      {"two mono streams", {1, 1}, {}, {0, 100, 1, 101, 2, 102}},
      {"four stereo streams: first two channels only", {2, 2, 2, 2}, {}, {0, 10, 1, 11, 2, 12}},
      {"one mono stream: missing channel stays zero", {1}, {}, {0, 0, 1, 0, 2, 0}},
      {"a short second buffer is not read past its end", {1, 1}, {3, 1}, {0, 100, 1, 0, 2, 0}},
  };
  for (const auto& c : cases) {
    Buffers in(c.layout, 3, 0.0f, c.short_frames);
    for (std::size_t b = 0; b < in.data.size(); ++b)
      for (std::size_t i = 0; i < in.data[b].size(); ++i)
        in.data[b][i] = static_cast<float>(100 * b + 10 * (i % c.layout[b]) + i / c.layout[b]);
    // Two channels with 16 scratch frames is more than the 3 frames needed, so every case fits in
    // a single call of the callable.
    auto st = make_state(false, 2, 16);
    std::vector<float> got;
    st->capture = [&](std::span<const float> s) { got.assign(s.begin(), s.end()); };
    // The input list goes in the third argument and the output list stays null, so only the
    // capture side runs.
    io_proc(1, nullptr, in.list, nullptr, nullptr, nullptr, st.get());
    EXPECT_EQ(got, c.expect) << c.what;
  }
}

TEST(IoProc, OutputLayoutsAreFilledFromTheInterleavedBlock) {
  struct Case {
    const char* what;
    std::vector<UInt32> layout;
    std::vector<std::vector<float>> expect;  // per buffer
  };
  // The callable writes 1, 2 to the channels of frame 0 and 3, 4 to frame 1.
  const Case cases[] = {
      {"two mono streams", {1, 1}, {{1, 3}, {2, 4}}},
      {"four stereo streams: the other six channels are silent",
       {2, 2, 2, 2},
       {{1, 2, 3, 4}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
      {"one stream of three channels", {3}, {{1, 2, 0, 3, 4, 0}}},
  };
  for (const auto& c : cases) {
    // Fill 9 would survive in any channel io_proc left untouched; the zeros in the expected rows
    // show that channels beyond the state's two are cleared.
    Buffers out(c.layout, 2, 9.0f);
    auto st = make_state(true, 2, 16);
    // Two frames of two channels hand over 4 samples, set to 1, 2, 3, 4 in interleaved order.
    st->render = [](std::span<float> s) {
      for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i + 1);
    };
    io_proc(1, nullptr, nullptr, nullptr, out.list, nullptr, st.get());
    EXPECT_EQ(out.data, c.expect) << c.what;
  }
}

// One buffer whose channel count equals the state's gets no copy: the callable sees the device
// memory itself, even though scratch is only 4 frames.
TEST(IoProc, MatchingSingleBufferIsHandedOverDirectly) {
  Buffers buf({2}, 8);
  auto st = make_state(true, 2, 4);
  const float* seen = nullptr;
  std::size_t len = 0;
  st->render = [&](std::span<float> s) { seen = s.data(), len = s.size(); };
  io_proc(1, nullptr, nullptr, nullptr, buf.list, nullptr, st.get());
  EXPECT_EQ(seen, buf.data[0].data());
  // 8 frames × 2 channels = 16 samples, four times what scratch could hold.
  EXPECT_EQ(len, 16u);

  st = make_state(false, 2, 4);
  st->capture = [&](std::span<const float> s) { seen = s.data(), len = s.size(); };
  io_proc(1, nullptr, buf.list, nullptr, nullptr, nullptr, st.get());
  EXPECT_EQ(seen, buf.data[0].data());
  EXPECT_EQ(len, 16u);
}

// Two mono streams of 8192 frames are more than one scratch block, so the block is split into
// chunks. The expected sizes show chunks of 4096 frames, which is 8192 interleaved samples each.
TEST(IoProc, LongBuffersRunInChunksWithoutAllocatingAndAStoppedStreamIsSilent) {
  Buffers in({1, 1}, 8192);
  Buffers out({1, 1}, 8192, 9.0f);
  auto cap = make_state(false, 2, kDefaultScratchFrames);
  auto ren = make_state(true, 2, kDefaultScratchFrames);
  std::vector<std::size_t> sizes;
  // Reserved here, outside the counted scope, so the push_back calls inside it do not allocate.
  sizes.reserve(8);
  cap->capture = [&](std::span<const float> s) { sizes.push_back(s.size()); };
  ren->render = [](std::span<float> s) { std::fill(s.begin(), s.end(), 0.5f); };
  {
    // Counts heap allocations made while the scope lives; io_proc must make none on either path.
    test::AllocScope scope;
    io_proc(1, nullptr, in.list, nullptr, nullptr, nullptr, cap.get());
    io_proc(1, nullptr, nullptr, nullptr, out.list, nullptr, ren.get());
    EXPECT_EQ(scope.count(), 0u);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8192, 8192}));
  // The last frame of the second buffer carries the rendered value, so the second chunk reached
  // the end.
  EXPECT_EQ(out.data[1][8191], 0.5f);

  // Stopped: every output buffer is zeroed and the callable is not entered.
  bool called = false;
  ren->render = [&](std::span<float>) { called = true; };
  // The same shared flag io_proc reads; setting it makes the next call zero the output and skip
  // `render`.
  ren->stop->store(true);
  io_proc(1, nullptr, nullptr, nullptr, out.list, nullptr, ren.get());
  EXPECT_FALSE(called);
  EXPECT_EQ(out.data[0], std::vector<float>(8192, 0.0f));
  // Null client data does nothing.
  EXPECT_EQ(io_proc(1, nullptr, nullptr, nullptr, out.list, nullptr, nullptr), 0);
}

// Statuses made of four printable bytes come back quoted; other values come back in decimal,
// including negatives, zero and codes that have a non-printable byte.
TEST(FourCc, PrintableStatusesAreQuoted) {
  EXPECT_EQ(fourcc(kAudioHardwareUnknownPropertyError), "'who?'");
  EXPECT_EQ(fourcc(-50), "-50");
  EXPECT_EQ(fourcc(0), "0");
  EXPECT_EQ(fourcc(static_cast<OSStatus>(0x41424309)), "1094861577");
}

// Runs prepare and stream registration against a simulated HAL with the devices below; the memory
// sinks show what the Stereo and Octo outputs played.
class Streams : public platform::hal::testing::SimHalTest {
 protected:
  std::shared_ptr<MemorySink> stereo_sink = std::make_shared<MemorySink>(1 << 15);
  std::shared_ptr<MemorySink> octo_sink = std::make_shared<MemorySink>(1 << 14);
  // Stereo has 2 channels each way at a nominal 44100 with buffers of 16–4096 frames. Duo has two
  // mono streams each way and an 8192-frame buffer. Octo has four stereo streams. Int24 delivers
  // 24-bit integer samples.
  std::vector<DeviceSpec> devices() override {
    return {
        DeviceBuilder("Stereo").inputs({2}).outputs({2}).rates({44100, 48000}).rate(44100).buffer(512)
            .buffer_range(16, 4096).sink(Sink::memory(stereo_sink)),
        DeviceBuilder("Duo").inputs({1, 1}).outputs({1, 1}).rates({48000}).rate(48000).buffer(8192)
            .buffer_range(16, 8192).source(Source::ramp()),
        DeviceBuilder("Octo").inputs({2, 2, 2, 2}).outputs({2, 2, 2, 2}).rates({48000}).rate(48000).buffer(64)
            .source(Source::ramp()).sink(Sink::memory(octo_sink)),
        DeviceBuilder("Int24").outputs({2}).rates({48000}).rate(48000).format(SampleFormat::i24),
    };
  }

  // Prepares a stream and marks the test failed, printing the error's text, when preparation is
  // refused.
  static Prepared ready(const char* name, bool output, StreamRequest req) {
    auto p = prepare(sim::find(name), name, output, req);
    EXPECT_TRUE(p) << (p ? "" : p.error().display());
    return p.value();
  }
};

TEST_F(Streams, PrepareSetsRateAndClampsTheBufferSize) {
  // The request has 2 channels at 48000 Hz with 100000 frames and the rate flag off. The nominal
  // rate is rewritten, so `changed_from` records the old 44100.
  const Prepared p = ready("Stereo", true, {2, 48000, 100000, false});
  EXPECT_EQ(p.changed_from, 44100u);
  EXPECT_EQ(p.buffer_frames, 4096u);  // clamped to the device's range
  EXPECT_EQ(p.rate, 48000u);
  EXPECT_TRUE(p.is_output);

  // The device already runs at 48000 from the call above, so nothing is recorded as changed; 256
  // lies within 16–4096 and is set as asked.
  const Prepared again = ready("Stereo", false, {2, 48000, 256, false});
  EXPECT_FALSE(again.changed_from);
  EXPECT_EQ(again.buffer_frames, 256u);

  // A buffer of 0 with the flag on leaves the 256 frames that the previous call set, since the
  // simulated device keeps its state between prepare calls.
  const Prepared kept = ready("Stereo", true, {2, 48000, 0, true});
  EXPECT_FALSE(kept.changed_from);
  EXPECT_EQ(kept.buffer_frames, 256u);  // left as it was
}

TEST_F(Streams, PrepareRefusals) {
  struct Case {
    const char* device;
    bool output;
    StreamRequest req;
    const char* text;
  };
  // Each refusal is of kind CannotOpen: too many channels, a sample format other than float32, an
  // undeclared rate, and a rate mismatch that the flag forbids rewriting.
  const Case cases[] = {
      {"Stereo", true, {4, 44100, 0, false}, "Stereo をそのフォーマットで開けない: 4 ch 要るが、出力は 2 ch しかない"},
      {"Int24", true, {2, 48000, 0, false}, "Int24 をそのフォーマットで開けない: IOProc が float32 のリニア PCM で受け渡さない"},
      {"Stereo", true, {2, 96000, 0, false},
       "Stereo をそのフォーマットで開けない: 96000 Hz を受けない（宣言: 44100Hz / 48000Hz）"},
      {"Stereo", false, {2, 48000, 0, true},
       "Stereo をそのフォーマットで開けない: 公称レートが 44100 Hz で、48000 Hz ではない（追従中なので書き換えない）。"
       "宣言は 44100–48000 Hz"},
  };
  for (const auto& c : cases) {
    auto r = prepare(sim::find(c.device), c.device, c.output, c.req);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().is<IoError::CannotOpen>());
    EXPECT_EQ(r.error().display(), c.text);
  }
  // Reading the nominal rate back shows that the refused keep-rate request left the device at
  // 44100.
  EXPECT_EQ(nominal_rate("Stereo", true), 44100u);  // the keep-rate refusal wrote nothing

  // A killed device reports no input channels, so the channel check refuses it.
  const AudioObjectID dead = sim::find("Duo");
  sim::kill(dead);
  auto r = prepare(dead, "Duo", false, {2, 48000, 0, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Duo をそのフォーマットで開けない: 2 ch 要るが、入力は 0 ch しかない");
}

TEST_F(Streams, TwoMonoStreamsAtAnUnrequestedLargeBufferAreCapturedInChunks) {
  const Prepared p = ready("Duo", false, {2, 48000, 0, false});
  EXPECT_EQ(p.buffer_frames, 8192u);
  // The capture callable runs on the simulated device's thread, so `blocks` is guarded.
  std::mutex mu;
  std::vector<std::vector<float>> blocks;
  auto s = p.input(
      [&](std::span<const float> b) {
        std::lock_guard lk(mu);
        blocks.emplace_back(b.begin(), b.end());
      },
      nullptr);
  ASSERT_TRUE(s) << s.error().display();
  ASSERT_TRUE(s->play());
  ASSERT_TRUE(sim::run_cycles(p.device, 1));
  std::lock_guard lk(mu);
  // One 8192-frame cycle on two channels exceeds scratch and arrives as two blocks of 4096 frames.
  ASSERT_EQ(blocks.size(), 2u);  // 4096 frames each
  for (std::size_t k = 0; k < 2; ++k) {
    ASSERT_EQ(blocks[k].size(), 8192u);
    // Frame f of the ramp holds f on channel 0 and f + 0.125 on channel 1; block k starts at frame
    // 4096k, so its frame 5 holds 4096k + 5.
    const float n = static_cast<float>(4096 * k + 5);
    EXPECT_EQ(blocks[k][10], n);           // frame 5, channel 0
    EXPECT_EQ(blocks[k][11], n + 0.125f);  // frame 5, channel 1
  }
}

TEST_F(Streams, FourStereoStreamsInBothDirectionsCarryOnlyTheFirstPair) {
  const Prepared out = ready("Octo", true, {2, 48000, 64, false});
  const Prepared in = ready("Octo", false, {2, 48000, 64, false});
  // Written on the capture thread and read here, hence atomic.
  std::atomic<float> first_ch1{-1.0f};
  auto render = out.output(
      [](std::span<float> b) {
        for (std::size_t i = 0; i < b.size(); i += 2) b[i] = 0.25f, b[i + 1] = 0.5f;
      },
      nullptr);
  auto capture = in.input([&](std::span<const float> b) { first_ch1.store(b[1]); }, nullptr);
  ASSERT_TRUE(render && capture);
  ASSERT_TRUE(render->play());
  ASSERT_TRUE(capture->play());
  ASSERT_TRUE(sim::run_cycles(out.device, 2));
  const auto played = octo_sink->samples();
  // The sink records all 8 device channels; channels 2–7 must be zero because only the first pair
  // is fed.
  ASSERT_EQ(octo_sink->channels(), 8u);
  ASSERT_GE(played.size(), 64u * 8);
  for (std::size_t c = 0; c < 8; ++c)
    EXPECT_EQ(played[8 * 10 + c], c == 0 ? 0.25f : c == 1 ? 0.5f : 0.0f) << "channel " << c;
  // With 64-frame buffers, the second cycle begins at ramp frame 64.
  EXPECT_EQ(first_ch1.load(), 64.0f + 0.125f);  // second cycle, frame 64, channel 1
}

TEST_F(Streams, AFaultSilencesTheStreamAndIsReportedOnce) {
  const Prepared p = ready("Stereo", true, {2, 44100, 512, false});
  auto faults = std::make_shared<std::atomic<int>>(0);
  auto s = p.output([](std::span<float> b) { std::fill(b.begin(), b.end(), 0.5f); },
                    std::make_shared<const std::function<void()>>([faults] { faults->fetch_add(1); }));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->play());
  // The stream is already started, and play returns success without starting it again.
  ASSERT_TRUE(s->play());  // a started stream is left alone
  ASSERT_TRUE(sim::run_cycles(p.device, 1));
  EXPECT_EQ(stereo_sink->samples().back(), 0.5f);

  // Changing the nominal rate fires the stream's rate listener once flush delivers the
  // notifications; the stream then stops and calls the fault callable.
  sim::change_rate(p.device, 48000);
  ASSERT_TRUE(sim::flush());
  EXPECT_TRUE(s->stopped());
  EXPECT_EQ(faults->load(), 1);
  stereo_sink->clear();
  // After the fault the device keeps cycling, but the stream writes only zeros.
  ASSERT_TRUE(sim::run_cycles(p.device, 1));
  const auto after = stereo_sink->samples();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after, std::vector<float>(after.size(), 0.0f));

  // The second notification is not reported, so the count stays at 1.
  sim::kill(p.device);  // the alive listener fires too, but the stream already reported
  ASSERT_TRUE(sim::flush());
  EXPECT_EQ(faults->load(), 1);
}

TEST_F(Streams, RegistrationFailuresLeaveNothingBehind) {
  const Prepared out = ready("Stereo", true, {2, 44100, 512, false});
  const Prepared in = ready("Stereo", false, {2, 44100, 512, false});

  // A Prepared made for output refuses to build an input stream, and the reverse case refuses as
  // well.
  auto wrong = out.input([](std::span<const float>) {}, nullptr);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "オーディオバックエンドの失敗: Stereo: 出力として揃えた");
  auto wrong2 = in.output([](std::span<float>) {}, nullptr);
  ASSERT_FALSE(wrong2);
  EXPECT_EQ(wrong2.error().display(), "オーディオバックエンドの失敗: Stereo: 入力として揃えた");

  // Makes the next IOProc creation fail, so output returns an error carrying that status.
  sim::fail_next(sim::Call::create_ioproc, kAudioHardwareIllegalOperationError);
  auto no_proc = out.output([](std::span<float>) {}, nullptr);
  ASSERT_FALSE(no_proc);
  EXPECT_EQ(no_proc.error().display(), "オーディオバックエンドの失敗: Stereo: IOProc を登録できない（'nope'）");

  // The rate listener fails after the alive listener went in: both go.
  sim::fail_next(sim::Call::add_listener, kAudioHardwareIllegalOperationError, kAudioDevicePropertyNominalSampleRate);
  // The listener failure must undo the IOProc and the alive listener already registered; leftovers
  // checks that nothing remains in the simulator.
  auto no_listener = out.output([](std::span<float>) {}, nullptr);
  ASSERT_FALSE(no_listener);
  EXPECT_EQ(no_listener.error().display(), "オーディオバックエンドの失敗: Stereo: 切断とレート変更の通知を登録できない");
  EXPECT_TRUE(sim::leftovers().empty()) << sim::leftovers().describe();

  auto s = out.output([](std::span<float>) {}, nullptr);
  ASSERT_TRUE(s);
  // A failing AudioDeviceStart turns into an error from play, and the stream stays unstarted.
  sim::fail_next(sim::Call::start, kAudio_ParamError);
  auto played = s->play();
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().display(), "オーディオバックエンドの失敗: AudioDeviceStart が失敗した（-50）");
  EXPECT_FALSE(s->started());
}

}  // namespace
}  // namespace mirel::io::coreaudio
