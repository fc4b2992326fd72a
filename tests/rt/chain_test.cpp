// The chain: rate rules, builds, processing, section crossfades, gain ramp,
// shadow sections, resample swaps and the latency budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "chain_support.hpp"
#include "rt/chain.hpp"
#include "rt/prim/biquad.hpp"

using namespace mirel::rt;
using namespace mirel::rt::test;
using mirel::test::AllocScope;

namespace {

// Flattens a PrepareError into the string the refusal tables compare against. InvalidConfig gives
// its text, Refused gives its code, and UnsupportedRate gives "rate N", so a refused 44100 becomes
// "rate 44100". Any other kind falls back to display().
std::string error_text(const PrepareError& e) {
  if (auto* c = e.get_if<PrepareError::InvalidConfig>()) return c->text;
  if (auto* r = e.get_if<PrepareError::Refused>()) return r->code;
  if (auto* u = e.get_if<PrepareError::UnsupportedRate>()) return "rate " + std::to_string(u->rate);
  return e.display();
}

// A chain at 768000 Hz without resampling stages: blocks of `frames`.
Chain plain_chain(NodeList nodes, std::uint64_t frames = 8192, std::uint16_t channels = 2) {
  ChainConfig cfg;
  // A 768000 Hz capture has ratio 1, so the default config needs no entry kernel.
  auto c = Chain::build_armed({frames, 768000, channels}, std::move(nodes), cfg, Arming{});
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
  // void.
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

// Offered sections are compared against this context: block length, rate and channels.
SectionCtx ctx_of(const Chain& c) { return c.active().context(); }

}  // namespace

// ---------------------------------------------------------------------------
// Rate rules and builds

TEST(ChainRates, RateRulesTable) {
  struct Case {
    std::uint32_t input;
    std::optional<std::uint32_t> exit;
    std::uint32_t internal;
    std::uint64_t ratio;
    std::uint8_t kind;
    std::uint64_t factor;
    // A non-zero value marks a refused row and gives the rate the error must name.
    std::uint32_t bad_rate;  // non-zero: UnsupportedRate with this rate
  };
  // For example, 48000 with no exit rate gives an internal rate of 768000, ratio 16 and decimation
  // by 16 back to 48000. 48000 to 1536000 upsamples by 2, and 32000 to 64000 decimates 512000 by
  // 8. For an input that cannot divide its internal rate, such as 1536000 or 22050, the error
  // names the input rate; otherwise it names the exit rate.
  const Case cases[] = {
      {48000, std::nullopt, 768000, 16, kStageDecimate, 16, 0},
      {48000, 192000, 768000, 16, kStageDecimate, 4, 0},
      {48000, 768000, 768000, 16, kStageNone, 0, 0},
      {48000, 1536000, 768000, 16, kStageUpsample, 2, 0},
      {44100, 1411200, 705600, 16, kStageUpsample, 2, 0},
      {32000, 64000, 512000, 16, kStageDecimate, 8, 0},
      {768000, std::nullopt, 768000, 1, kStageNone, 0, 0},
      {48000, 44100, 0, 0, 0, 0, 44100},      // other family
      {96000, 48000, 0, 0, 0, 0, 48000},      // below the input rate
      {48000, 3072000, 0, 0, 0, 0, 3072000},  // above the highest exit rate
      {1536000, std::nullopt, 0, 0, 0, 0, 1536000},  // does not divide the internal rate
      {22050, std::nullopt, 0, 0, 0, 0, 22050},      // not a table rate
  };
  for (const Case& c : cases) {
    // A missing exit rate shows as 0 in the trace label.
    SCOPED_TRACE(std::to_string(c.input) + " -> " + std::to_string(c.exit.value_or(0)));
    auto r = chain_rates(c.input, c.exit);
    if (c.bad_rate != 0) {
      ASSERT_FALSE(r.ok());
      auto* u = r.error().get_if<PrepareError::UnsupportedRate>();
      ASSERT_NE(u, nullptr);
      EXPECT_EQ(u->rate, c.bad_rate);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->internal_rate, c.internal);
    EXPECT_EQ(r->ratio, c.ratio);
    EXPECT_EQ(r->exit.kind, c.kind);
    EXPECT_EQ(r->exit.factor, c.factor);
    // The request always records the capture rate, whatever the stage kind.
    EXPECT_EQ(r->exit.input_rate, c.input);
    // A decimating stage runs from the internal rate down to the exit rate, or down to the input
    // rate when no exit rate is given. An upsampling stage runs from the internal rate up to the
    // exit rate.
    if (c.kind == kStageDecimate) {
      EXPECT_EQ(r->exit.low_rate, c.exit.value_or(c.input));
      EXPECT_EQ(r->exit.high_rate, c.internal);
    } else if (c.kind == kStageUpsample) {
      EXPECT_EQ(r->exit.low_rate, c.internal);
      EXPECT_EQ(r->exit.high_rate, *c.exit);
    }
  }
}

// A 512-frame capture at 48000 Hz becomes 8192 internal frames. The exit side then yields 8192/16
// = 512, 8192/4 = 2048, 8192 or 8192×2 = 16384 frames.
TEST(ChainBuild, ShapesForRealExitRates) {
  struct Case {
    std::uint32_t exit;
    ExitConverter::Kind kind;
    std::uint64_t factor;
    std::size_t exit_frames;  // per 512-frame capture
  };
  const Case cases[] = {
      {48000, ExitConverter::Kind::Decimate, 16, 512},
      {192000, ExitConverter::Kind::Decimate, 4, 2048},
      {768000, ExitConverter::Kind::None, 1, 8192},
      {1536000, ExitConverter::Kind::Upsample, 2, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit);
    auto chain = Chain::build_armed({512, 48000, 2}, {}, config_for(48000, c.exit), Arming{});
    ASSERT_TRUE(chain.ok()) << chain.error().display();
    EXPECT_EQ(chain->internal_rate(), 768000u);
    EXPECT_EQ(chain->ratio(), 16u);
    EXPECT_EQ(chain->internal_frames(), 8192u);
    EXPECT_EQ(chain->active().context(), (SectionCtx{8192, 768000, 2}));
    EXPECT_EQ(chain->exit_converter().kind(), c.kind);
    EXPECT_EQ(chain->exit_converter().factor(), c.factor);
    // The output buffer is sized exactly for the expected exit frames, so a wrong frame count
    // would show up as a refusal (return 0) or as a count mismatch.
    std::vector<double> in(512 * 2, 0.25), out(c.exit_frames * 2, -1.0);
    EXPECT_EQ(chain->process_captured(0, in, out), c.exit_frames);
  }
}

TEST(ChainBuild, RefusalsWithTheirTexts) {
  const std::string missing = "リサンプル段のカーネルが渡されていない（設計は orvek-mirel-dsp 側）";
  const std::string mismatch = "リサンプル段のカーネルが、この段のレート条件と食い違っている";
  const std::string unneeded = "この構成では要らないリサンプル段のカーネルが渡されている";
  struct Case {
    const char* what;
    SectionCtx capture;
    ChainConfig cfg;
    std::string text;
  };
  // Copies a valid config and applies one change, so each case differs from a working build in a
  // single field.
  auto with = [](ChainConfig c, auto f) { f(c); return c; };
  // Valid 48000→48000 config: an entry kernel for ratio 16 and a decimate-by-16 exit kernel.
  const ChainConfig ok48 = config_for(48000, 48000);
  // The 768000 rows need no entry stage, so any entry kernel there is refused as unneeded. The
  // 2-frame capture gives only 32 internal frames.
  const Case cases[] = {
      {"no entry kernel", {512, 48000, 2}, with(ok48, [](ChainConfig& c) { c.entry_kernel.reset(); }), missing},
      {"entry kernel for other rates", {512, 48000, 2},
       with(ok48, [](ChainConfig& c) { c.entry_kernel->low_rate = 96000; }), mismatch},
      {"entry kernel with other ratio", {512, 48000, 2},
       with(ok48, [](ChainConfig& c) { c.entry_kernel->ratio = 8; }), mismatch},
      {"entry kernel at the internal rate", {512, 768000, 2},
       with(config_for(768000, 768000), [&](ChainConfig& c) { c.entry_kernel = ok48.entry_kernel; }), unneeded},
      {"exit kernel without exit stage", {512, 48000, 2},
       with(config_for(48000, 768000), [&](ChainConfig& c) { c.exit_kernel = ok48.exit_kernel; }), unneeded},
      {"no exit kernel", {512, 48000, 2}, with(ok48, [](ChainConfig& c) { c.exit_kernel.reset(); }), missing},
      {"exit kernel for other rates", {512, 48000, 2},
       with(ok48, [](ChainConfig& c) { c.exit_kernel->low_rate = 96000; }), mismatch},
      {"no internal block", {0, 768000, 2}, config_for(768000, 768000), "内部レートの最大ブロック長が 0"},
      {"entry block too short", {2, 48000, 2}, ok48, "追加遅延ゼロのパーティション長が取れない"},
      {"exit rate of another family", {512, 48000, 2}, config_for(48000, 48000), "rate 44100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChainConfig cfg = c.cfg;
    // The exit rate is changed after the copy so that kernels for 48000 stay in place. The build
    // must still report the rate error for 44100.
    if (std::string(c.what) == "exit rate of another family") cfg.exit_rate = 44100;
    auto chain = Chain::build_armed(c.capture, {}, cfg, Arming{});
    ASSERT_FALSE(chain.ok());
    EXPECT_EQ(error_text(chain.error()), c.text);
  }

  // The exit stage on its own, for internal blocks no entry stage allows.
  const ChainConfig cfg = config_for(48000, 48000);
  // dec16 is the request to decimate 768000 by 16 back to 48000.
  const StageRequest dec16 = chain_rates(48000, 48000)->exit;
  struct ExitCase {
    std::uint64_t block;
    StageRequest request;
    std::string text;
  };
  // Blocks are counted in internal frames. Block 96 is too short for the zero-added-latency
  // partition, 12288 does not fit the factor-16 partitioning, and 0 is refused outright. The last
  // row asks for factor 4 with cfg's factor-16 exit kernel.
  const ExitCase exits[] = {
      {96, dec16, "追加遅延ゼロのパーティション長が取れない"},
      {8192 + 4096, dec16, "間引き比とパーティション長が整合しない"},
      {0, dec16, "間引き比・チャンネル数・ブロック長は 1 以上"},
      {8192, chain_rates(48000, 192000)->exit, mismatch},  // kernel made for factor 16
  };
  for (const ExitCase& c : exits) {
    SCOPED_TRACE(c.block);
    // Builds only the exit converter, from the request, the channel count, the config's exit
    // kernel and the internal block length.
    auto conv = Chain::build_exit(c.request, 2, cfg, c.block);
    ASSERT_FALSE(conv.ok());
    EXPECT_EQ(error_text(conv.error()), c.text);
  }
}

// A node whose is_lti() is false makes arming with default Arming refuse with code
// "arm.not_simulated". build_armed passes this on as PrepareError::Refused, not as InvalidConfig.
TEST(ChainBuild, ArmingRefusalBecomesRefusedWithItsCode) {
  struct NonLinear final : Node {
    std::string_view name() const noexcept override { return "waveshaper"; }
    PrepareResult prepare(const SectionCtx&) override { return NodeReport{}; }
    void process(const ProcessCtx&, BlockIo& io) noexcept override {
      copy_aux(io);
      std::copy_n(io.inputs[0], io.samples(), io.outputs[0]);
    }
    bool is_lti() const noexcept override { return false; }
  };
  NodeList nodes;
  nodes.push_back(std::make_unique<NonLinear>());
  auto chain = Chain::build_armed({8192, 768000, 2}, std::move(nodes), ChainConfig{}, Arming{});
  ASSERT_FALSE(chain.ok());
  ASSERT_TRUE(chain.error().is<PrepareError::Refused>());
  EXPECT_EQ(error_text(chain.error()), "arm.not_simulated");
}

TEST(ChainBuild, ReportAndBudget) {
  // 48 kHz, 512-frame captures, entry kernel 257 taps (latency 128), exit
  // kernel 257 taps (latency 128): 256 internal frames, 16 input frames.
  auto chain = Chain::build_armed({512, 48000, 2}, scale_list(1.0), config_for(48000, 48000), Arming{});
  ASSERT_TRUE(chain.ok());
  const ChainReport& r = chain->report();
  EXPECT_EQ(r.entry_ratio, 16u);
  EXPECT_EQ(r.entry_taps, 257u);
  EXPECT_EQ(r.exit_taps, 257u);
  EXPECT_EQ(r.entry_latency, 128u);
  EXPECT_EQ(r.exit_latency, 128u);
  // 256 internal frames divided by ratio 16 gives 16 input frames.
  EXPECT_EQ(r.latency_input_frames, 16u);
  // 256 frames at 768000 Hz: 256e9 / 768000 = 333333 ns after integer division.
  EXPECT_EQ(r.latency_ns, 256ull * 1000000000ull / 768000ull);
  EXPECT_EQ(r.input_rate, 48000u);
  EXPECT_EQ(r.exit_rate, 48000u);
  EXPECT_FALSE(r.first_non_lti.has_value());

  // The first field is one 512-frame capture at 48000 Hz: 10666666 ns, truncated. Each 166666 is
  // 128 internal frames at 768000 Hz.
  const LatencyBudget b = chain->budget(512);
  EXPECT_EQ(b, (LatencyBudget{10666666, 1000000, 166666, 0, 166666, 1000000}));

  // An upsampling exit stage reports its latency in internal frames.
  auto up = Chain::build_armed({512, 48000, 2}, {}, config_for(48000, 1536000), Arming{});
  ASSERT_TRUE(up.ok());
  // config_for(48000, 1536000) with half 8 gives 2·8·2+1 = 33 taps. Halving converts that latency
  // to frames at 768000 Hz.
  EXPECT_EQ(up->report().exit_latency, 16u / 2);  // kernel latency 16 at 1536000 Hz
}

// ---------------------------------------------------------------------------
// Processing

TEST(ChainProcess, SineThroughEntryAndExitStages) {
  // With no nodes, the output should equal the input delayed by latency_input_frames, which is 16
  // for these kernels.
  auto built = Chain::build_armed({512, 48000, 2}, {}, config_for(48000, 48000), Arming{});
  ASSERT_TRUE(built.ok());
  Chain chain = std::move(built).value();
  const std::uint32_t delay = chain.report().latency_input_frames;
  std::vector<double> out(512 * 2);
  double worst = 0.0;
  for (std::size_t b = 0; b < 8; ++b) {
    const auto in = sine(512, 2, 1000.0, 48000.0, 0.5, b * 512);
    AllocScope scope;
    ASSERT_EQ(chain.process_captured(b, in, out), 512u);
    // Each process call must not allocate once the chain is armed.
    EXPECT_EQ(scope.count(), 0u);
    // Skipping the first two blocks keeps b·512 − delay non-negative and leaves out the start-up,
    // where the filters still carry their initial zero state.
    if (b < 2) continue;
    const auto want = sine(512, 2, 1000.0, 48000.0, 0.5, b * 512 - delay);
    for (std::size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::fabs(out[i] - want[i]));
  }
  EXPECT_LT(worst, 1e-3);
}

// A call refused for its shape returns 0, allocates nothing and leaves no trace. The proof is a
// twin chain fed the same blocks afterwards.
TEST(ChainProcess, BlocksThatDoNotFitChangeNothing) {
  auto make = [] {
    auto c = Chain::build_armed({512, 48000, 2}, {}, config_for(48000, 48000), Arming{});
    return std::move(c).value();
  };
  Chain a = make();
  Chain b = make();
  const auto in = sine(512, 2, 1000.0, 48000.0, 0.5);
  std::vector<double> out(512 * 2), short_out(511 * 2), long_in(513 * 2, 0.1);
  {
    AllocScope scope;
    EXPECT_EQ(a.process_captured(0, in, short_out), 0u);                                  // output too short
    EXPECT_EQ(a.process_captured(0, long_in, out), 0u);                                   // longer than a capture
    EXPECT_EQ(a.process_captured(0, std::span(in).first(256 * 2), out), 0u);              // not a whole block
    EXPECT_EQ(a.process_captured(0, std::span<const double>{}, out), 0u);                 // empty
    EXPECT_EQ(scope.count(), 0u);
  }
  // Both chains then give the same output: nothing moved in `a`.
  std::vector<double> out_b(512 * 2);
  for (std::size_t k = 0; k < 3; ++k) {
    const auto blk = sine(512, 2, 1000.0, 48000.0, 0.5, k * 512);
    ASSERT_EQ(a.process_captured(k, blk, out), 512u);
    ASSERT_EQ(b.process_captured(k, blk, out_b), 512u);
    // Equal outputs show that the refused calls advanced no filter or crossfade state in `a`.
    ASSERT_EQ(out, out_b);
  }

  // Without stages a shorter block is fine; a longer one is not.
  Chain p = plain_chain(scale_list(2.0), 1024);
  std::vector<double> in3(300 * 2, 1.0), out3(300 * 2);
  EXPECT_EQ(p.process_captured(0, in3, out3), 300u);
  // Index 599 is frame 299, channel 1; the constant 1.0 is scaled by 2.
  EXPECT_EQ(out3[599], 2.0);
  std::vector<double> in4(1025 * 2, 1.0), out4(1025 * 2);
  EXPECT_EQ(p.process_captured(0, in4, out4), 0u);
}

// ---------------------------------------------------------------------------
// Section crossfades

TEST(ChainSwap, CrossfadeTimingAndShape) {
  // Active section scales by 0.25, incoming by 1.0 (with its own gain when
  // level match is on); the input is constant 1, so the output is the mix.
  struct Case {
    std::uint64_t fade;
    bool level_match;
    double incoming_gain;
  };
  // The fades cover half a block (4096), one and a half blocks (12288), a single frame, and a
  // half-block fade with level match on and an incoming gain of 0.5.
  const Case cases[] = {{4096, false, 1.0}, {12288, false, 1.0}, {1, false, 1.0}, {4096, true, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fade);
    Chain chain = plain_chain(scale_list(0.25));
    chain.set_level_match(c.level_match);
    auto next = section_for(ctx_of(chain), scale_list(1.0));
    // 20·log10(0.5) ≈ −6.02 dB.
    next->set_gain_db(20.0 * std::log10(c.incoming_gain));
    // With level match off, the incoming section's own gain is not applied, so it contributes only
    // its node's factor 1.0.
    const double g_new = c.level_match ? next->gain() : 1.0;
    std::vector<double> in(8192 * 2, 1.0), out(8192 * 2);
    AllocScope scope;
    ASSERT_EQ(chain.begin_swap(next, c.fade), kSwapStarted);
    std::uint64_t pos = 0;
    for (std::size_t b = 0; b < 3; ++b) {
      ASSERT_EQ(chain.process_captured(b, in, out), 8192u);
      for (std::size_t i = 0; i < 8192; i += 511) {
        // The mix weight rises linearly with frames since the swap, and the min() clamps it at 1.
        // With fade 12288, block 1 frame 4088 gives v = 12280/12288 ≈ 0.99935.
        const double v = std::min(1.0, static_cast<double>(pos + i) / static_cast<double>(c.fade));
        // The blend is (1−v)·0.25 + g_new·v. Once a whole block starts past the fade, only the
        // incoming section is heard.
        const double want = pos >= c.fade ? g_new : (1.0 - v) * 0.25 + g_new * v;
        ASSERT_NEAR(out[2 * i], want, 1e-12) << "block " << b << " frame " << i;
        ASSERT_EQ(out[2 * i + 1], out[2 * i]);
      }
      // The fade ends within this block if pos+8192 reaches it. Then the incoming slot is cleared
      // and one swap is counted. Otherwise the remaining frames are fade − (pos+8192); for 12288,
      // 4096 remain after block 0.
      const bool done = pos + 8192 >= c.fade;
      EXPECT_EQ(chain.incoming() == nullptr, done);
      EXPECT_EQ(chain.section_swaps_completed(), done ? 1u : 0u);
      EXPECT_EQ(chain.crossfade_frames_left(), done ? 0u : c.fade - (pos + 8192));
      pos += 8192;
    }
    EXPECT_EQ(scope.count(), 0u);
    // Afterwards the applied gain is the incoming section's level-match gain, or 1.0 when level
    // match is off.
    EXPECT_DOUBLE_EQ(chain.applied_gain(), g_new);
    // The former active section is parked here rather than destroyed on the audio path.
    ASSERT_NE(chain.retired_section(), nullptr);  // the former active section
  }
}

TEST(ChainSwap, SwapCodesAndWhereOffersGo) {
  // A refused offer waits in the retired slot or stays with the caller:
  // no offer, and no crossfade ending, allocates or frees anything on the
  // audio thread.
  int deaths = 0;
  Chain chain = plain_chain(scale_list(1.0, &deaths));
  const SectionCtx ctx = ctx_of(chain);
  // Differs from the chain's context only in block length (4096 against 8192).
  const SectionCtx other{4096, ctx.rate, ctx.channels};
  std::vector<double> in(8192 * 2, 1.0), out(8192 * 2);
  auto offer = [&](std::unique_ptr<NodeSection>& section, std::uint64_t fade) {
    AllocScope scope;
    const std::uint8_t code = chain.begin_swap(section, fade);
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_EQ(scope.frees(), 0u);
    return code;
  };
  auto process = [&](std::uint64_t pos) {
    AllocScope scope;
    ASSERT_EQ(chain.process_captured(pos, in, out), 8192u);
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_EQ(scope.frees(), 0u);
  };

  auto A = section_for(ctx, scale_list(2.0, &deaths));
  auto B = section_for(ctx, scale_list(3.0, &deaths));
  auto C = section_for(ctx, scale_list(4.0, &deaths));
  auto D = section_for(ctx, scale_list(5.0, &deaths));
  auto E = section_for(other, scale_list(1.0, &deaths));
  // Built with fusing on, unlike the chain's sections, to trigger kSwapFuseDiffers.
  auto F = section_for(ctx, scale_list(1.0, &deaths), true);
  // Raw pointers record identity, so the test can check that refused offers hand back the same
  // object.
  const NodeSection* b_ptr = B.get();
  const NodeSection* c_ptr = C.get();
  const NodeSection* d_ptr = D.get();
  // Started offers are taken from the caller. The 16384-frame fade spans two 8192-frame blocks, so
  // 8192 frames remain after process(0).
  EXPECT_EQ(offer(A, 16384), kSwapStarted);
  EXPECT_EQ(A, nullptr);
  process(0);
  // Offers in the callback whose block ends the crossfade, in the
  // callback's order (hand-overs, then the chain): both stay with the
  // caller, and the fade's end frees nothing.
  EXPECT_EQ(offer(B, 100), kSwapFadeRunning);
  EXPECT_EQ(B.get(), b_ptr);
  // The retired slot stays empty while the fade runs; the old section is parked only when the fade
  // ends.
  EXPECT_EQ(chain.retired_section(), nullptr);
  EXPECT_EQ(offer(C, 100), kSwapFadeRunning);
  EXPECT_EQ(C.get(), c_ptr);
  // This block finishes the fade and moves the former active section into the retired slot. The
  // zero death count shows nothing was destroyed.
  process(1);
  EXPECT_EQ(deaths, 0);
  EXPECT_EQ(chain.section_swaps_completed(), 1u);
  ASSERT_NE(chain.retired_section(), nullptr);  // the former active section

  EXPECT_EQ(offer(D, 10), kSwapRetiredFull);  // left with the caller
  EXPECT_EQ(D.get(), d_ptr);

  // Taking the retired section empties the slot; the local owns it until the test ends.
  auto retired = chain.take_retired_section();
  ASSERT_NE(retired, nullptr);
  // A context mismatch still takes the section, parking it in the retired slot. The caller loses
  // it, but no fade starts.
  EXPECT_EQ(offer(E, 10), kSwapContextDiffers);
  EXPECT_EQ(E, nullptr);
  ASSERT_NE(chain.retired_section(), nullptr);
  EXPECT_EQ(chain.retired_section()->context(), other);
  auto retired_e = chain.take_retired_section();
  // A fuse mismatch is handled the same way: F is parked in the retired slot.
  EXPECT_EQ(offer(F, 10), kSwapFuseDiffers);
  EXPECT_EQ(F, nullptr);
  EXPECT_NE(chain.retired_section(), nullptr);
  // Neither refused offer started a crossfade.
  EXPECT_EQ(chain.incoming(), nullptr);

  // The offers left with the caller are whole, and go when the caller lets
  // them go.
  EXPECT_EQ(deaths, 0);
  B.reset();
  C.reset();
  D.reset();
  // Only B, C and D have died. Every other section is still owned by the chain or by a local.
  EXPECT_EQ(deaths, 3);
}

// begin_swap copies filter state into incoming nodes that sit at the same position with the same
// name. A renamed middle node does not stop the biquads around it from continuing.
TEST(ChainSwap, StateContinuesAcrossNodesWithMatchingNames) {
  using prim::Biquad;
  const prim::BiquadCoeffs lp{std::tan(3.141592653589793 * 1000.0 / 768000.0), 1.4142135623730951, 0.0, 0.0, 1.0};
  auto list = [&](std::string_view middle) {
    NodeList l;
    l.push_back(std::make_unique<Biquad>(lp));
    l.push_back(std::make_unique<Scale>(1.0, middle));
    l.push_back(std::make_unique<Biquad>(lp));
    return l;
  };
  Chain chain = plain_chain(list("scale"));
  const auto in = sine(8192, 2, 440.0, 768000.0, 0.5);
  std::vector<double> out(8192 * 2);
  // One block runs first so that the biquads hold non-zero state.
  ASSERT_EQ(chain.process_captured(0, in, out), 8192u);

  // The middle node differs in name; the biquads on both sides still match.
  auto next = section_for(ctx_of(chain), list("other"));
  ASSERT_NE(next, nullptr);
  NodeSection* fresh = next.get();
  AllocScope scope;
  ASSERT_EQ(chain.begin_swap(next, 4096), kSwapStarted);
  EXPECT_EQ(scope.count(), 0u);
  for (std::size_t pos : {0u, 2u}) {
    auto* now = node_cast<Biquad>(*chain.active().nodes()[pos]);
    auto* got = node_cast<Biquad>(*fresh->nodes()[pos]);
    ASSERT_TRUE(now && got);
    // Non-zero state proves there was something to copy, so equality below is not trivially zeros.
    EXPECT_NE(now->ic1()[0], 0.0);
    // The incoming state matches right after begin_swap, before any block has run.
    EXPECT_EQ(std::vector<double>(got->ic1().begin(), got->ic1().end()),
              std::vector<double>(now->ic1().begin(), now->ic1().end()))
        << "position " << pos;
  }
  // With the same filters continuing, the crossfade is seamless: the next
  // block equals what an uninterrupted chain produces.
  Chain ref = plain_chain(list("scale"));
  // Both sections scale by 1.0. With equal states their outputs coincide, so the 4096-frame blend
  // of two equal signals matches the reference, which never swaps.
  std::vector<double> ref_out(8192 * 2);
  ASSERT_EQ(ref.process_captured(0, in, ref_out), 8192u);
  const auto in2 = sine(8192, 2, 440.0, 768000.0, 0.5, 8192);
  ASSERT_EQ(chain.process_captured(1, in2, out), 8192u);
  ASSERT_EQ(ref.process_captured(1, in2, ref_out), 8192u);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], ref_out[i], 1e-12) << i;
}

// ---------------------------------------------------------------------------
// Level-match gain ramp

TEST(ChainGain, RampsLinearlyOverTenMilliseconds) {
  // With level match on, the applied gain moves toward the active section's gain by 1/7680 per
  // frame. Going from 1.0 to 2.0 therefore takes 7680 frames, about 10 ms at 768000 Hz.
  Chain chain = plain_chain({});
  chain.active().set_gain_db(20.0 * std::log10(2.0));
  // 20·log10(2) dB gives g ≈ 2.
  const double g = chain.active().gain();
  const double step = 1.0 / 7680.0;  // 10 ms at 768000 Hz
  std::vector<double> in(8192 * 2, 1.0), out(8192 * 2);

  AllocScope scope;
  ASSERT_EQ(chain.process_captured(0, in, out), 8192u);
  EXPECT_EQ(out[0], 1.0);  // level match still off: untouched
  chain.set_level_match(true);
  ASSERT_EQ(chain.process_captured(1, in, out), 8192u);
  // The ramp takes its first step on the very first frame after level match turns on.
  EXPECT_NEAR(out[0], 1.0 + step, 1e-12);
  // Frame 3839 is 3840 steps in: 1 + 3840/7680 = 1.5.
  EXPECT_NEAR(out[2 * 3839], 1.0 + 3840 * step, 1e-9);
  // Frame 7678 is 7679 steps in, just short of g; the min() covers rounding at the end of the
  // ramp.
  EXPECT_NEAR(out[2 * 7678], std::min(g, 1.0 + 7679 * step), 1e-9);
  // Exact equality: the ramp lands on g and holds it, with no rounding error left.
  EXPECT_EQ(out[2 * 8191], g);
  EXPECT_EQ(out[2 * 8191 + 1], g);
  // The per-frame step is checked only up to 7600, well before the ramp reaches g.
  for (std::size_t i = 1; i < 7600; ++i) ASSERT_NEAR(out[2 * i] - out[2 * (i - 1)], step, 1e-9) << i;
  ASSERT_EQ(chain.process_captured(2, in, out), 8192u);
  EXPECT_EQ(out[0], g);
  EXPECT_EQ(chain.applied_gain(), g);

  // Back down when level match goes off.
  chain.set_level_match(false);
  // Turning level match off ramps back down toward 1.0 at the same rate and lands exactly on 1.0
  // within the block.
  ASSERT_EQ(chain.process_captured(3, in, out), 8192u);
  EXPECT_NEAR(out[0], g - step, 1e-12);
  EXPECT_EQ(out[2 * 8191], 1.0);
  EXPECT_EQ(scope.count(), 0u);
}

// ---------------------------------------------------------------------------
// Shadow sections

TEST(ChainShadow, ShadowsRunUnheard) {
  // Shadow sections run on the same input but are never heard. The heard chain must match a twin
  // without shadows bit for bit.
  Chain heard = plain_chain(scale_list(0.5));
  Chain ref = plain_chain(scale_list(0.5));
  heard.set_level_match(true);
  ref.set_level_match(true);
  auto a = section_for(ctx_of(heard), scale_list(3.0));
  // Shadow a gets a 2× gain, which its output carries because level match is on.
  a->set_gain_db(20.0 * std::log10(2.0));
  const double ga = a->gain();
  auto bsec = section_for(ctx_of(heard), scale_list(-1.0));
  {
    AllocScope scope;
    // offer_shadow places a section into the numbered shadow slot; 0 and 1 are used here.
    EXPECT_EQ(heard.offer_shadow(0, a), ShadowOffer::Installed);
    EXPECT_EQ(heard.offer_shadow(1, bsec), ShadowOffer::Installed);
    EXPECT_EQ(scope.count(), 0u);
  }
  const auto in = sine(8192, 2, 1000.0, 768000.0, 0.5);
  std::vector<double> out(8192 * 2), ref_out(8192 * 2);
  {
    AllocScope scope;
    ASSERT_EQ(heard.process_captured(0, in, out), 8192u);
    EXPECT_EQ(scope.count(), 0u);
  }
  ASSERT_EQ(ref.process_captured(0, in, ref_out), 8192u);
  EXPECT_EQ(out, ref_out);  // bit for bit

  auto s0 = heard.shadow_output(0);
  auto s1 = heard.shadow_output(1);
  ASSERT_TRUE(s0 && s1);
  ASSERT_EQ(s0->size(), in.size());
  for (std::size_t i = 0; i < in.size(); i += 97) {
    // Shadow 0 gives input × node factor 3 × its own gain. Shadow 1 has the default gain, so it is
    // just the negation.
    EXPECT_DOUBLE_EQ((*s0)[i], in[i] * 3.0 * ga);  // its own level-match gain
    EXPECT_DOUBLE_EQ((*s1)[i], -in[i]);
  }

  // Bypassed sections: nothing ran, the shadow outputs are empty.
  heard.set_sections_bypassed(true);
  // While bypassed, the output is the input itself; shadow_output still returns a value, only an
  // empty one.
  ASSERT_EQ(heard.process_captured(1, in, out), 8192u);
  EXPECT_EQ(out, in);
  EXPECT_EQ(heard.shadow_output(0)->size(), 0u);
}

// Each replaced, cleared or refused shadow goes into a set of four retired slots. Installing into
// an empty slot retires nothing. Once all four are full, an offer that would retire a section is
// refused with NoRoom.
TEST(ChainShadow, OffersUseTheFourRetiredSlots) {
  Chain chain = plain_chain({});
  const SectionCtx ctx = ctx_of(chain);
  std::unique_ptr<NodeSection> none;
  auto offer = [&](std::size_t idx, SectionCtx c) {
    auto s = section_for(c, {});
    return chain.offer_shadow(idx, s);
  };
  EXPECT_EQ(offer(0, ctx), ShadowOffer::Installed);  // empty slot: nothing retired
  EXPECT_EQ(chain.retired_shadow(0), nullptr);
  EXPECT_EQ(offer(0, ctx), ShadowOffer::Installed);  // the first one retires
  // The refused section is still taken and fills a retired slot.
  EXPECT_EQ(offer(1, {4096, ctx.rate, ctx.channels}), ShadowOffer::Refused);
  EXPECT_EQ(chain.shadow(1), nullptr);
  // Offering an empty pointer clears slot 0 and retires what it held.
  EXPECT_EQ(chain.offer_shadow(0, none), ShadowOffer::Installed);  // clear
  EXPECT_EQ(chain.shadow(0), nullptr);
  EXPECT_EQ(offer(1, ctx), ShadowOffer::Installed);
  EXPECT_EQ(offer(0, ctx), ShadowOffer::Installed);  // slot 0 was empty: still room
  // Three retired now (first, refused, cleared second); one more fills all.
  EXPECT_EQ(offer(1, ctx), ShadowOffer::Installed);
  auto held = section_for(ctx, {});
  // Replacing slot 0 would need a fifth retired slot, so the offer is refused.
  EXPECT_EQ(chain.offer_shadow(0, held), ShadowOffer::NoRoom);
  EXPECT_NE(held, nullptr);  // left with the caller
  EXPECT_NE(chain.take_retired_shadow(2), nullptr);
  EXPECT_EQ(chain.offer_shadow(0, held), ShadowOffer::Installed);
  EXPECT_EQ(held, nullptr);
}

// ---------------------------------------------------------------------------
// Resample swaps

namespace {

// Largest |y[n] − 2y[n−1] + y[n−2]| taken per channel across interleaved frames. A smooth sine
// stays near A·w², while a step spikes it.
double max_second_difference(const std::vector<double>& y, std::size_t channels) {
  double worst = 0.0;
  for (std::size_t i = 2 * channels; i < y.size(); ++i) {
    worst = std::max(worst, std::fabs(y[i] - 2.0 * y[i - channels] + y[i - 2 * channels]));
  }
  return worst;
}

}  // namespace

TEST(ChainResample, SineThroughASwapStaysContinuous) {
  const SectionCtx capture{512, 48000, 2};
  auto built = Chain::build_armed(capture, {}, config_for(48000, 48000, 8, 0.9), Arming{});
  ASSERT_TRUE(built.ok());
  Chain chain = std::move(built).value();
  Chain ref = std::move(Chain::build_armed(capture, {}, config_for(48000, 48000, 8, 0.9), Arming{})).value();
  // A longer, narrower design: a different delay, so a hard cut would jump.
  auto swap = ResampleSwap::make(capture, config_for(48000, 48000, 16, 0.8));
  ASSERT_TRUE(swap.ok()) << swap.error().display();
  const std::uint64_t delay = std::max((*swap)->entry_taps(), (*swap)->exit_taps());
  // 513 is the larger tap count of the new entry and exit kernels.
  ASSERT_EQ(delay, 513u);

  std::vector<double> heard, out(512 * 2), ref_out(512 * 2);
  std::size_t allocations = 0;
  for (std::size_t b = 0; b < 12; ++b) {
    const auto in = sine(512, 2, 1000.0, 48000.0, 0.5, b * 512);
    {
      AllocScope scope;
      // The swap starts at block 4 with a 3840-frame crossfade and must not allocate.
      if (b == 4) {
        ASSERT_EQ(chain.begin_resample_swap(*swap, 3840), kResampleStarted);
      }
      ASSERT_EQ(chain.process_captured(b, in, out), 512u);
      allocations += scope.count();
    }
    ASSERT_EQ(ref.process_captured(b, in, ref_out), 512u);
    if (b == 4) {
      // Untouched until the new stages' delay (513 internal frames, 32 exit frames) has passed.
      for (std::size_t i = 0; i < 2 * 33; ++i) ASSERT_NEAR(out[i], ref_out[i], 1e-12) << i;
      // By frame 100 the crossfade toward the new stages has moved the output away from the
      // reference.
      EXPECT_GT(std::fabs(out[2 * 100] - ref_out[2 * 100]), 1e-3);
    }
    // Collection starts at block 2, after start-up, so the continuity check covers the swap.
    if (b >= 2) heard.insert(heard.end(), out.begin(), out.end());
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(chain.resample_swaps_completed(), 1u);
  EXPECT_FALSE(chain.resample_swap_running());

  // Steady sine: second difference about A * w^2 = 0.0086; a cut between
  // the two delays would jump by several tenths.
  EXPECT_LT(max_second_difference(heard, 2), 0.012);

  // The new stages are in place and reported; the old ones wait to go back.
  EXPECT_EQ(chain.report().entry_taps, 513u);
  // (513−1)/2 = 256 frames for the entry kernel. With 256 more from the exit kernel, 512 internal
  // frames / 16 gives 32 input frames.
  EXPECT_EQ(chain.report().entry_latency, 256u);
  EXPECT_EQ(chain.report().latency_input_frames, 32u);
  // The upsampler figure is the entry stage's 256 frames at 768000 Hz, which is 333333 ns.
  EXPECT_EQ(chain.budget(512).upsampler_ns, 256ull * 1000000000ull / 768000ull);
  // The replaced stages stay parked until taken here, off the audio path.
  auto old = chain.take_retired_resample();
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->entry_taps(), 257u);
}

TEST(ChainResample, SwapCodes) {
  // A refused swap stays with the caller, whole: no offer allocates or
  // frees anything on the audio thread.
  const SectionCtx capture{512, 48000, 2};
  Chain chain = std::move(Chain::build_armed(capture, {}, config_for(48000, 48000), Arming{})).value();
  auto make_for = [&](const SectionCtx& cap, std::uint32_t exit, std::size_t half = 8) {
    return std::move(ResampleSwap::make(cap, config_for(48000, exit, half))).value();
  };
  auto make = [&](std::uint32_t exit, std::size_t half = 8) { return make_for(capture, exit, half); };
  auto offer = [](Chain& c, std::unique_ptr<ResampleSwap>& swap) {
    const ResampleSwap* before = swap.get();
    AllocScope scope;
    const std::uint8_t code = c.begin_resample_swap(swap, 100);
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_EQ(scope.frees(), 0u);
    // Taken only when it starts.
    EXPECT_EQ(swap.get(), code == kResampleStarted ? nullptr : before);
    return code;
  };
  std::vector<double> in(512 * 2, 0.1), out(512 * 2);

  struct Misfit {
    const char* what;
    std::unique_ptr<ResampleSwap> swap;
  };
  // The misfits are decimation by 4 instead of 16, a 256-frame capture instead of 512, and mono
  // instead of stereo.
  Misfit misfits[] = {
      {"other exit factor", make(192000)},
      {"other block", make_for({256, 48000, 2}, 48000)},
      {"other channel count", make_for({512, 48000, 1}, 48000)},
  };
  for (Misfit& m : misfits) EXPECT_EQ(offer(chain, m.swap), kResampleMisfit) << m.what;

  // Half 12 gives 385-tap kernels and half 4 gives 129-tap kernels. They are different designs,
  // but each fits the chain.
  auto first = make(48000, 12), second = make(48000, 12), third = make(48000, 4);
  EXPECT_EQ(offer(chain, first), kResampleStarted);
  // A swap offered while another is fading is refused and left with the caller.
  EXPECT_EQ(offer(chain, second), kResampleFadeRunning);
  {
    AllocScope scope;
    while (chain.resample_swap_running()) ASSERT_EQ(chain.process_captured(0, in, out), 512u);
    EXPECT_EQ(scope.count(), 0u);
  }
  // The retired slot still holds the stages that first replaced, so no new swap can start.
  EXPECT_EQ(offer(chain, third), kResampleRetiredFull);
  // The returned stages are discarded here, outside any process call, which frees the slot.
  chain.take_retired_resample();
  auto fourth = make(48000, 4);
  EXPECT_EQ(offer(chain, fourth), kResampleStarted);

  // A swap built for an upsampling exit fits a chain with one.
  Chain up = std::move(Chain::build_armed(capture, {}, config_for(48000, 1536000), Arming{})).value();
  auto to_up = make(1536000, 12);
  // The swap carries an upsample-by-2 exit kernel matching this chain's 1536000 Hz exit.
  EXPECT_EQ(offer(up, to_up), kResampleStarted);
  std::vector<double> up_out(16384 * 2);
  while (up.resample_swap_running()) ASSERT_EQ(up.process_captured(0, in, up_out), 16384u);
  // Half 12 with factor 2 gives 2·12·2+1 = 49 taps.
  EXPECT_EQ(up.report().exit_taps, 2u * 12 * 2 + 1);
}

// A section crossfade, two shadows and a resample swap all run at once, and the whole sequence of
// offers and six blocks must allocate nothing.
TEST(ChainAllocations, NothingAllocatesWhileEverythingRuns) {
  // Crossfading sections, two shadows and a resample swap at once.
  const SectionCtx capture{512, 48000, 2};
  Chain chain = std::move(Chain::build_armed(capture, scale_list(0.5), config_for(48000, 48000), Arming{})).value();
  chain.set_level_match(true);
  auto next = section_for(ctx_of(chain), scale_list(0.7));
  next->set_gain_db(-3.0);
  auto s0 = section_for(ctx_of(chain), scale_list(0.1));
  auto s1 = section_for(ctx_of(chain), scale_list(0.2));
  s1->set_gain_db(2.0);
  auto swap = std::move(ResampleSwap::make(capture, config_for(48000, 48000, 10))).value();
  std::vector<double> out(512 * 2);
  std::vector<std::vector<double>> inputs;
  for (std::size_t b = 0; b < 6; ++b) inputs.push_back(sine(512, 2, 997.0, 48000.0, 0.3, b * 512));

  AllocScope scope;
  // 20000 internal frames cover just under 2.5 blocks of 8192, so the fade ends within the six
  // blocks.
  ASSERT_EQ(chain.begin_swap(next, 20000), kSwapStarted);
  ASSERT_EQ(chain.offer_shadow(0, s0), ShadowOffer::Installed);
  ASSERT_EQ(chain.offer_shadow(1, s1), ShadowOffer::Installed);
  ASSERT_EQ(chain.begin_resample_swap(swap, 7000), kResampleStarted);
  for (std::size_t b = 0; b < 6; ++b) ASSERT_EQ(chain.process_captured(b, inputs[b], out), 512u);
  EXPECT_EQ(scope.count(), 0u);
  EXPECT_EQ(chain.section_swaps_completed(), 1u);
  EXPECT_EQ(chain.resample_swaps_completed(), 1u);
}

// declare_params replaces the active section's parameter block as a whole. An empty list leaves it
// empty.
TEST(ChainParams, DeclareReplacesTheActiveBlock) {
  Chain chain = plain_chain({});
  ParamDecl d;
  d.name = "gain_db";
  d.default_value = -6.0;
  d.min = -60.0;
  d.max = 24.0;
  // 3<<4 is 48, and the value is looked up by that same id.
  d.id = 3 << 4;
  chain.declare_params({d});
  EXPECT_EQ(chain.active().params().value(3 << 4), -6.0);
  chain.declare_params({});
  EXPECT_TRUE(chain.active().params().empty());
}
