// Node sections: building (fusion, stacking), arming, running blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_counter.hpp"
#include "noise.hpp"
#include "rt/arm.hpp"
#include "rt/convolve.hpp"
#include "rt/fuse.hpp"
#include "rt/node.hpp"
#include "rt/param.hpp"
#include "rt/prim/biquad.hpp"
#include "rt/prim/gain.hpp"
#include "rt/section.hpp"

using namespace mirel::rt;
using namespace mirel::rt::prim;

namespace {

// 768 kHz, so a soft start of T ms lasts 768 × T frames: 20 ms gives 15360, 100 ms gives 76800 and
// 500 ms gives 384000, matching the arming cases below.
constexpr std::uint32_t kRate = 768000;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

using mirel::test::white_noise;

// A configurable stand-in node: multiplies the main bus by `factor` (plus
// the auxiliary value when `reads_aux`), optionally overwrites the auxiliary
// bus, and can pose as non-linear, offer a kernel, report latency or fail
// its n-th preparation.
struct Probe final : Node {
  std::string_view kind = "probe";
  double factor = 1.0;
  bool lti = true;
  // When set, kernel() returns a pointer to these taps, which lets fusion fold the node. When
  // empty, kernel() returns null and fusion treats the node as having no kernel.
  std::optional<std::vector<double>> taps;
  std::uint32_t latency = 0;
  // Compared with the running count in prepare, so a value of 2 lets the build's first preparation
  // pass and fails the second one.
  int fail_on_prepare = 0;  // 1-based call that fails; 0 never
  std::optional<double> write_aux;
  bool reads_aux = false;
  // An id that the section has no value for multiplies by 0.0, because of value_or in process.
  std::optional<ParamId> param;  // multiply by this parameter's value too

  int prepares = 0;
  int resets = 0;
  std::uint64_t seen_position = 0;
  std::uint64_t seen_frames = 0;

  std::string_view name() const noexcept override { return kind; }
  // Any successful preparation reports latency as configured and a tail of 3. The report tests
  // rely on these values when they add up several probes.
  PrepareResult prepare(const SectionCtx& ctx) override {
    ++prepares;
    // The rate check comes first, so a probe set to fail reports unsupported_rate even when
    // channels is also 0.
    if (prepares == fail_on_prepare) return mirel::Err(PrepareError::unsupported_rate(ctx.rate));
    if (ctx.channels == 0) return mirel::Err(PrepareError::unsupported_channels(0));
    return NodeReport{0, latency, 3};
  }
  // Records the position and frame count it was given, then writes main = input × factor ×
  // parameter × (aux or 1) for every sample of the block. It writes the aux bus only when
  // write_aux is set, and otherwise leaves it as it came in.
  void process(const ProcessCtx& ctx, BlockIo& io) noexcept override {
    seen_position = ctx.position;
    seen_frames = ctx.frames;
    double f = factor;
    if (param) f *= ctx.params.value(*param).value_or(0.0);
    for (std::size_t i = 0; i < io.samples(); ++i) {
      const double a = reads_aux ? io.inputs[kAuxBus][i] : 1.0;
      io.outputs[kMainBus][i] = io.inputs[kMainBus][i] * f * a;
      if (write_aux) io.outputs[kAuxBus][i] = *write_aux;
    }
  }
  void reset() noexcept override { ++resets; }
  bool is_lti() const noexcept override { return lti; }
  const std::vector<double>* kernel() const noexcept override { return taps ? &*taps : nullptr; }
};

std::unique_ptr<Probe> probe(std::string_view kind = "probe") {
  auto p = std::make_unique<Probe>();
  p->kind = kind;
  return p;
}
std::unique_ptr<Probe> non_lti(std::string_view kind = "waveshaper") {
  auto p = probe(kind);
  p->lti = false;
  return p;
}
// The taps form a unit impulse: 1.0 first, then zeros. Folding two of these gives another impulse,
// so fused output equals the input. With taps 0 the kernel is an empty vector, not null.
std::unique_ptr<Probe> with_kernel(std::size_t taps, std::uint32_t latency = 0) {
  auto p = probe("fixed");
  p->taps = std::vector<double>(taps, 0.0);
  if (taps > 0) p->taps->front() = 1.0;
  p->latency = latency;
  return p;
}

const BiquadCoeffs kLp{0.02, 1.3, 0.0, 0.0, 1.0};
const BiquadCoeffs kBell{0.1, 0.7, 1.0, 0.8, 0.0};
const BiquadCoeffs kHp{0.05, 1.0, 1.0, -1.0, 0.0};

NodePtr biquad(const BiquadCoeffs& c = kLp) { return std::make_unique<Biquad>(c); }
NodePtr gain(double db = -6.0) { return std::make_unique<Gain>(db, false, 0); }
NodePtr fir(const std::vector<double>& taps) {
  // Fails the current test instead of aborting when the convolver cannot be made. A failed result
  // is then still unwrapped.
  auto r = FirConvolver::make(taps, 4096);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// The comma fold pushes the nodes left to right, so the list order matches the argument order.
template <class... N>
NodeList list(N... n) {
  NodeList l;
  (l.push_back(std::move(n)), ...);
  return l;
}

// The default context is 4096 frames, kRate and 2 channels. The expectation prints the build error
// before value() is taken.
NodeSection build(NodeList nodes, bool fuse, SectionCtx ctx = {4096, kRate, 2}) {
  auto r = NodeSection::build_with(ctx, std::move(nodes), fuse);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return std::move(r).value();
}

std::vector<std::string_view> names(const NodeSection& s) {
  std::vector<std::string_view> v;
  for (const NodePtr& n : s.nodes()) v.push_back(n->name());
  return v;
}

// Runs whole blocks of `in` and returns the concatenated results.
std::vector<double> run_all(NodeSection& s, const std::vector<double>& in) {
  // One block holds frames × channels interleaved samples. Any tail of `in` shorter than a full
  // block is left unprocessed.
  const std::size_t block = s.context().frames * s.context().channels;
  std::vector<double> out;
  for (std::size_t at = 0; at + block <= in.size(); at += block) {
    EXPECT_TRUE(s.run(at, s.context().frames, kRate, s.context().channels, {in.data() + at, block}));
    // Copies only the block's samples out of result(), not the whole buffer.
    out.insert(out.end(), s.result().begin(), s.result().begin() + block);
  }
  return out;
}

double max_diff(const std::vector<double>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double d = 0.0;
  // Compares only the common prefix. A length mismatch is flagged by the EXPECT_EQ above rather
  // than by the returned value.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

// ------------------------------------------------------------------ build

TEST(NodeSectionBuild, FusionAndStackingReports) {
  // stack_before is the node count between the two passes. It is checked both as fusion's
  // nodes_after and as stacking's nodes_before, so the two reports must agree.
  struct Case {
    const char* what;
    NodeList (*nodes)();
    bool fuse;
    std::uint64_t frames;
    std::vector<std::string_view> after;
    std::optional<FusionStop> stop;
    std::uint64_t folded_runs, folded_taps;
    std::uint64_t stack_before, stacked_runs, stacked_sections;
  };
  // Cases with worked totals. 1000 + 1000 − 1 gives 1999 taps. The runs around the gain fold 10 +
  // 20 − 1 = 29 and 5 + 7 − 1 = 11, totalling 40 taps in 2 runs. 600000 + 448578 − 1 = 1048577 is
  // one over the 1048576 that still fuses. The empty kernel reports 4 + 0 − 1 = 3. A 96-frame
  // block gives partition 32. A lone kernel node or a lone biquad stays as it is. Only the first
  // stop cause is kept.
  const Case cases[] = {
      {"three biquads, fuse off", [] { return list(biquad(), biquad(kBell), biquad(kHp)); }, false, 4096,
       {"biquad", "biquad", "biquad"}, std::nullopt, 0, 0, 3, 0, 0},
      {"three biquads, fuse on", [] { return list(biquad(), biquad(kBell), biquad(kHp)); }, true, 4096,
       {"biquad_cascade"}, FusionStop{FusionStopKind::NoKernel, "biquad", 0}, 0, 0, 3, 1, 3},
      {"graph list: first cause only",
       [] { return list(gain(), biquad(), biquad(kBell), non_lti(), biquad(kHp)); }, true, 4096,
       {"gain", "biquad_cascade", "waveshaper", "biquad"}, FusionStop{FusionStopKind::NoKernel, "gain", 0}, 0, 0, 5, 1,
       2},
      {"non-linear node stops first", [] { return list(non_lti("hysteresis"), gain()); }, true, 4096,
       {"hysteresis", "gain"}, FusionStop{FusionStopKind::NotLti, "hysteresis", 0}, 0, 0, 2, 0, 0},
      {"kernel with latency", [] { return list(with_kernel(8), with_kernel(8, 5)); }, true, 4096,
       {"fixed", "fixed"}, FusionStop{FusionStopKind::Latency, "fixed", 0}, 0, 0, 2, 0, 0},
      {"two firs of 1000 taps fuse to 1999",
       [] { return list(fir(white_noise(1000, 3)), fir(white_noise(1000, 4))); }, true, 4096, {"fir-convolver"},
       std::nullopt, 1, 1999, 1, 0, 0},
      {"fuse off keeps firs", [] { return list(fir(white_noise(1000, 3)), fir(white_noise(1000, 4))); }, false, 4096,
       {"fir-convolver", "fir-convolver"}, std::nullopt, 0, 0, 2, 0, 0},
      {"two runs around a gain", [] { return list(with_kernel(10), with_kernel(20), gain(), with_kernel(5), with_kernel(7)); },
       true, 4096, {"fir-convolver", "gain", "fir-convolver"}, FusionStop{FusionStopKind::NoKernel, "gain", 0}, 2, 40, 3,
       0, 0},
      {"combined kernel too long", [] { return list(with_kernel(600000), with_kernel(448578)); }, true, 4096,
       {"fixed", "fixed"}, FusionStop{FusionStopKind::TooLong, {}, 1048577}, 0, 0, 2, 0, 0},
      {"combined kernel at the limit", [] { return list(with_kernel(600000), with_kernel(448577)); }, true, 4096,
       {"fir-convolver"}, std::nullopt, 1, 1048576, 1, 0, 0},
      {"empty kernel", [] { return list(with_kernel(4), with_kernel(0)); }, true, 4096, {"fixed", "fixed"},
       FusionStop{FusionStopKind::TooLong, {}, 3}, 0, 0, 2, 0, 0},
      {"block 96: no zero-latency partition", [] { return list(with_kernel(10), with_kernel(10)); }, true, 96,
       {"fixed", "fixed"}, FusionStop{FusionStopKind::NoConvolver, {}, 0}, 0, 0, 2, 0, 0},
      {"lone fusable node", [] { return list(with_kernel(10)); }, true, 4096, {"fixed"}, std::nullopt, 0, 0, 1, 0, 0},
      {"lone biquad between gains", [] { return list(gain(), biquad(), gain()); }, true, 4096,
       {"gain", "biquad", "gain"}, FusionStop{FusionStopKind::NoKernel, "gain", 0}, 0, 0, 3, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeList nodes = c.nodes();
    const std::size_t before = nodes.size();
    // These cases build with a single channel, unlike the two-channel helper.
    auto r = NodeSection::build_with(SectionCtx{c.frames, kRate, 1}, std::move(nodes), c.fuse);
    ASSERT_TRUE(r.ok()) << r.error().display();
    const NodeSection& s = *r;
    EXPECT_EQ(names(s), c.after);
    // The stop names the node kind that ended fusion, or carries a length for TooLong. It is
    // nullopt when nothing stopped a run.
    EXPECT_EQ(s.fusion_stop(), c.stop);
    EXPECT_EQ(s.fusion().nodes_before, before);
    EXPECT_EQ(s.fusion().nodes_after, c.stack_before);
    EXPECT_EQ(s.fusion().folded_runs, c.folded_runs);
    EXPECT_EQ(s.fusion().folded_taps, c.folded_taps);
    EXPECT_EQ(s.stacking().nodes_before, c.stack_before);
    EXPECT_EQ(s.stacking().nodes_after, c.after.size());
    EXPECT_EQ(s.stacking().stacked_runs, c.stacked_runs);
    EXPECT_EQ(s.stacking().stacked_sections, c.stacked_sections);
    EXPECT_EQ(s.fuse_enabled(), c.fuse);
  }
}

// Four probes with tail 3 each give a tail of 12. Two latencies of 4e9 add past the uint32 range,
// and the total is expected to clamp to 4294967295.
TEST(NodeSectionBuild, ReportsOfTheFinalList) {
  // Probes report latency as configured and tail 3; non-linear names the first.
  auto a = probe();
  a->latency = 4000000000u;
  auto b = probe();
  b->latency = 4000000000u;
  NodeSection s = build(list(std::move(a), non_lti("harmonic_shaper"), std::move(b), non_lti()), true);
  EXPECT_EQ(s.latency(), 4294967295u);
  EXPECT_EQ(s.tail(), 12u);
  EXPECT_EQ(s.first_non_lti(), std::optional<std::string_view>("harmonic_shaper"));
  EXPECT_EQ(s.report_max(), 0u);

  // Two FIRs of 100 and 50 taps fuse to 149 taps, and the tail of the fused node is 149.
  NodeSection fused = build(list(fir(white_noise(100, 1)), fir(white_noise(50, 2))), true);
  EXPECT_EQ(fused.tail(), 149u);
  EXPECT_EQ(fused.first_non_lti(), std::nullopt);
  // Everything else starts neutral.
  EXPECT_EQ(fused.gain_db(), 0.0);
  EXPECT_EQ(fused.gain(), 1.0);
  EXPECT_EQ(fused.tag(), 0u);
  EXPECT_TRUE(fused.params().empty());
  EXPECT_EQ(fused.soft_start_total(), 0u);
  EXPECT_FALSE(fused.soft_start_done());
  // The result buffer is sized frames × channels, 4096 × 2, and is zero before the first run.
  EXPECT_EQ(fused.result().size(), 4096u * 2);
  for (double x : fused.result()) ASSERT_EQ(x, 0.0);
}

TEST(NodeSectionBuild, PrepareFailuresPassThroughUnchanged) {
  {  // second node fails in the first round
    auto bad = probe();
    // The probe fails its very first preparation, and the error comes back exactly as the node
    // produced it, at 44100.
    bad->fail_on_prepare = 1;
    auto r = NodeSection::build_with({4096, 44100, 2}, list(gain(), std::move(bad), gain()), true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), PrepareError::unsupported_rate(44100));
  }
  {  // a node that survives fusion fails when the final list is prepared
    auto bad = probe();
    // The probe passes the first preparation, has no kernel so it survives fusion, and then fails
    // the second preparation of the final list.
    bad->fail_on_prepare = 2;
    auto r = NodeSection::build_with({4096, kRate, 2}, list(std::move(bad), gain()), true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), PrepareError::unsupported_rate(kRate));
  }
  {  // zero channels: the first node's own refusal
    // Both nodes would refuse 0 channels. The message checked is the first node's, so preparation
    // stops at the first failure.
    auto r = NodeSection::build_with({4096, kRate, 0}, list(gain(), biquad()), true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "対応していないチャンネル数: 0");
  }
  {  // a hole in the list is refused instead of crashing
    NodeList l = list(gain());
    // A null entry must produce an InvalidConfig error, not a null dereference during build.
    l.push_back(nullptr);
    auto r = NodeSection::build_with({4096, kRate, 2}, std::move(l), true);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<PrepareError::InvalidConfig>());
  }
}

TEST(Fusion, PartitionIsTheLargestPowerOfTwoDivisorUpTo4096) {
  // Each pair is frames and expected partition. 96 = 32 × 3 gives 32, 6144 = 2048 × 3 gives 2048,
  // odd 63 gives 1, and 0 falls back to 4096.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {8192, 4096}, {4096, 4096}, {2048, 2048}, {96, 32}, {6144, 2048}, {1, 1}, {63, 1}, {0, 4096}};
  for (auto [frames, p] : cases) EXPECT_EQ(fusion_partition(frames), p) << frames;
}

TEST(Fusion, CombinedKernelMatchesTheDirectSum) {
  // Direct path (product <= 65536, zeros in the first kernel skipped) and
  // transform path (product above) against a plain double loop.
  const std::pair<std::size_t, std::size_t> sizes[] = {{1, 7}, {256, 256}, {257, 256}, {1000, 1000}, {5, 40000}};
  for (auto [m, n] : sizes) {
    std::vector<double> a = white_noise(m, 11);
    const std::vector<double> b = white_noise(n, 12);
    // A zero inside the first kernel exercises the skip on the direct path. Sizes up to 2 keep
    // their noise unchanged.
    if (m > 2) a[1] = 0.0;
    std::vector<double> ref(m + n - 1, 0.0);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < n; ++j) ref[i + j] += a[i] * b[j];
    EXPECT_LT(max_diff(convolve_kernels(a, b), ref), 1e-12) << m << "x" << n;
  }
  // An empty operand yields an empty kernel, not a one-tap or zero-filled result.
  EXPECT_TRUE(convolve_kernels({}, std::vector<double>{1.0}).empty());
}

// --------------------------------------------------------- reshaped output

TEST(NodeSectionRun, FusedAndStackedListsSoundLikeTheOriginal) {
  const std::vector<double> in = white_noise(4096 * 2 * 3, 5);
  // The lambda builds fresh, equal node lists, so the plain and fused sections each own their
  // nodes. Taps of 1000, 700 and 9 fuse to one node of 1707 taps.
  auto make_firs = [] { return list(fir(white_noise(1000, 3)), fir(white_noise(700, 4)), fir(white_noise(9, 6))); };
  NodeSection plain = build(make_firs(), false);
  NodeSection fused = build(make_firs(), true);
  ASSERT_EQ(fused.nodes().size(), 1u);
  // Fused and plain outputs are compared within 1e-9, a looser bound than the 1e-12 used for
  // stacking below.
  EXPECT_LT(max_diff(run_all(fused, in), run_all(plain, in)), 1e-9);

  auto make_biquads = [] { return list(gain(-3.0), biquad(kLp), biquad(kBell), biquad(kHp)); };
  NodeSection separate = build(make_biquads(), false);
  NodeSection stacked = build(make_biquads(), true);
  ASSERT_EQ(names(stacked), (std::vector<std::string_view>{"gain", "biquad_cascade"}));
  // Filters commute, so the output alone would not show a reordered stack.
  const auto* cascade = node_cast<BiquadCascade>(*stacked.nodes()[1]);
  ASSERT_NE(cascade, nullptr);
  EXPECT_EQ(std::vector<BiquadCoeffs>(cascade->stages().begin(), cascade->stages().end()),
            (std::vector<BiquadCoeffs>{kLp, kBell, kHp}));
  EXPECT_LT(max_diff(run_all(stacked, in), run_all(separate, in)), 1e-12);
}

TEST(NodeSectionRun, PingPongAndAuxiliaryBus) {
  // Odd and even node counts both leave the result in result().
  for (int count = 1; count <= 4; ++count) {
    NodeList l;
    for (int i = 0; i < count; ++i) {
      auto p = probe();
      p->factor = 2.0;
      l.push_back(std::move(p));
    }
    // A section of 8 frames and 2 channels gives 16-sample buffers, exactly the size of `in`.
    NodeSection s = build(std::move(l), true, {8, kRate, 2});
    const std::vector<double> in = white_noise(16, 9);
    ASSERT_TRUE(s.run(0, 8, kRate, 2, in));
    // Each probe doubles the signal, so `count` nodes give in × 2^count. This holds whichever of
    // the two buffers the last node wrote.
    for (std::size_t i = 0; i < 16; ++i) ASSERT_EQ(s.result()[i], in[i] * std::pow(2.0, count)) << count;
  }

  // A writer sets the auxiliary bus; nodes that ignore it pass it on; a
  // reader later in the list sees it.
  auto writer = probe();
  writer->write_aux = 0.25;
  auto reader = probe();
  reader->reads_aux = true;
  // The writer's main output is the input times 1. The middle probes leave aux alone. The reader
  // multiplies by aux 0.25, so every output sample is 0.25.
  NodeSection s = build(list(std::move(writer), probe(), probe(), std::move(reader)), true, {8, kRate, 2});
  const std::vector<double> in(16, 1.0);
  ASSERT_TRUE(s.run(0, 8, kRate, 2, in));
  for (double x : s.result()) EXPECT_EQ(x, 0.25);
}

TEST(NodeSectionRun, NodesSeeTheBlockAndTheSectionParameters) {
  auto p = probe();
  // The probe multiplies by parameter 32, whose value is declared below with a default of 3.0.
  // With input 1.0 the first output is 3.0.
  p->param = 32;
  Probe* seen = p.get();
  NodeSection s = build(list(std::move(p)), true, {8, kRate, 2});
  // The declared default of 3.0, with a range of −60 to 24, is what the node reads before any
  // update.
  s.set_params(ParamBlock({ParamDecl{{}, "gain_db", 3.0, -60.0, 24.0, 32}}));
  const std::vector<double> in(16, 1.0);
  ASSERT_TRUE(s.run(77, 8, kRate, 2, in));
  EXPECT_EQ(seen->seen_position, 77u);
  EXPECT_EQ(seen->seen_frames, 8u);
  EXPECT_EQ(s.result()[0], 3.0);
  // After the update the same id reads 5.0. The shorter 4-frame block takes only the first 8 input
  // samples.
  s.apply_param(ParamUpdate{5.0, 32});
  ASSERT_TRUE(s.run(78, 4, kRate, 2, {in.data(), 8}));
  EXPECT_EQ(seen->seen_frames, 4u);
  EXPECT_EQ(s.result()[0], 5.0);
}

TEST(NodeSectionRun, BlocksThatDoNotFit) {
  struct Case {
    const char* what;
    bool with_nodes;
    std::uint64_t frames;
    std::uint16_t channels;
    std::size_t input;
    bool ok;
  };
  // The buffers hold 8 × 2 = 16 samples. Input longer than the block is refused. Input shorter
  // than the block is refused only when there are nodes. More frames than the buffers, a frames ×
  // channels product that overflows, or a channel count other than the section's is always
  // refused.
  const Case cases[] = {
      {"full block", true, 8, 2, 16, true},
      {"shorter block", true, 5, 2, 10, true},
      {"input longer than the buffers", true, 8, 2, 17, false},
      {"input longer than the buffers, no nodes", false, 8, 2, 17, false},
      {"input shorter than the block", true, 8, 2, 15, false},
      {"input shorter than the block, no nodes", false, 8, 2, 15, true},
      {"more frames than the buffers", false, 9, 2, 16, false},
      {"frames x channels overflows", false, std::uint64_t{1} << 63, 2, 16, false},
      {"other channel count", true, 4, 4, 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A section built from an empty list still has 16-sample buffers.
    NodeSection s = c.with_nodes ? build(list(gain(0.0)), true, {8, kRate, 2}) : build({}, true, {8, kRate, 2});
    const std::vector<double> in(c.input, 0.5);
    EXPECT_EQ(s.run(0, c.frames, kRate, c.channels, in), c.ok);
    // A refused block leaves the result untouched.
    if (!c.ok) {
      for (double x : s.result()) ASSERT_EQ(x, 0.0);
    }
  }
}

TEST(NodeSectionRun, EmptyListPassesTheInputThrough) {
  // An empty list builds without error and reports zero nodes before fusion.
  NodeSection s = build({}, true);
  EXPECT_EQ(s.fusion().nodes_before, 0u);
  const std::vector<double> in = white_noise(4096 * 2, 2);
  ASSERT_TRUE(s.run(0, 4096, kRate, 2, in));
  // With no nodes, result() holds the input unchanged, sample for sample.
  EXPECT_TRUE(std::equal(in.begin(), in.end(), s.result().begin()));
}

TEST(NodeSectionRun, ResetZeroingAndOwnerSettings) {
  // Fusion is off, so the biquad keeps its state between blocks, and that state is what this test
  // observes.
  NodeSection s = build(list(biquad(kLp), gain(-6.0)), false, {64, kRate, 2});
  const std::vector<double> in = white_noise(128, 4);
  ASSERT_TRUE(s.run(0, 64, kRate, 2, in));
  const std::vector<double> first(s.result().begin(), s.result().end());
  ASSERT_TRUE(s.run(1, 64, kRate, 2, in));
  // The same input gives a different second block, because the filter state from the first block
  // carries over.
  EXPECT_GT(max_diff({s.result().begin(), s.result().end()}, first), 0.0);  // state carried over
  // Both calls are needed for the third block to match the first exactly: reset clears the node
  // state and zero_buffers clears the result.
  s.reset_nodes();
  s.zero_buffers();
  for (double x : s.result()) ASSERT_EQ(x, 0.0);
  ASSERT_TRUE(s.run(2, 64, kRate, 2, in));
  EXPECT_EQ(max_diff({s.result().begin(), s.result().end()}, first), 0.0);

  // (7 << 2) | 2 = 28 + 2 = 30, stored and returned as given.
  s.set_tag((std::uint64_t{7} << 2) | 2);
  EXPECT_EQ(s.tag(), 30u);
  s.set_gain_db(6.0);
  EXPECT_EQ(s.gain_db(), 6.0);
  // +6 dB is stored as given, and the linear gain is 10^(6/20) ≈ 1.995.
  EXPECT_DOUBLE_EQ(s.gain(), std::pow(10.0, 6.0 / 20.0));
  // A NaN level falls back to the neutral 0 dB and a gain of 1.0.
  s.set_gain_db(kNaN);
  EXPECT_EQ(s.gain_db(), 0.0);
  EXPECT_EQ(s.gain(), 1.0);
}

// ----------------------------------------------------------------- arming

TEST(NodeSectionArm, RefusalsInOrderAndRampLength) {
  // SimulationProof here has four fields of 0.5, 0, −80 and −20. The test only needs a proof to be
  // present.
  const SimulationProof proof{0.5, 0.0, -80.0, -20.0};
  struct Case {
    const char* what;
    bool non_linear;
    Arming arming;
    std::optional<ArmCode> refused;
    std::uint64_t ramp;
  };
  // Checks are ordered: a missing proof refuses first, even with the limiter on, then a limiter
  // that is off, then the soft-start range. Both bounds, 20 and 500 ms, are accepted, while 10 ms,
  // NaN and 500.5 ms are refused. A linear section skips every check and gets no ramp.
  const Case cases[] = {
      {"linear section: no checks", false, Arming{}, std::nullopt, 0},
      {"no proof, limiter off", true, Arming{std::nullopt, 100.0, false}, ArmCode::NotSimulated, 0},
      {"no proof, limiter on", true, Arming{std::nullopt, 100.0, true}, ArmCode::NotSimulated, 0},
      {"proof, limiter off", true, Arming{proof, 100.0, false}, ArmCode::NoLimiter, 0},
      {"soft start 10 ms", true, Arming{proof, 10.0, true}, ArmCode::SoftStartOutOfRange, 0},
      {"soft start NaN", true, Arming{proof, kNaN, true}, ArmCode::SoftStartOutOfRange, 0},
      {"soft start 500.5 ms", true, Arming{proof, 500.5, true}, ArmCode::SoftStartOutOfRange, 0},
      {"soft start 20 ms", true, Arming{proof, 20.0, true}, std::nullopt, 15360},
      {"soft start 100 ms", true, Arming{proof, 100.0, true}, std::nullopt, 76800},
      {"soft start 500 ms", true, Arming{proof, 500.0, true}, std::nullopt, 384000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeList l = list(gain());
    if (c.non_linear) {
      l.push_back(non_lti("waveshaper"));
      l.push_back(non_lti("hysteresis"));
    }
    auto r = NodeSection::arm(build(std::move(l), true), c.arming);
    if (c.refused) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), *c.refused);
      // A range refusal has no node. The other refusals name the first non-linear node,
      // "waveshaper", not "hysteresis".
      if (*c.refused != ArmCode::SoftStartOutOfRange) {
        EXPECT_EQ(r.error().node(), "waveshaper");
      }
    } else {
      ASSERT_TRUE(r.ok());
      // A successful arm hands back the arming it was given, alongside the section.
      EXPECT_EQ(r->arming, c.arming);
      EXPECT_EQ(r->section.soft_start_total(), c.ramp);
      EXPECT_EQ(r->section.soft_start_remaining(), c.ramp);
    }
  }
}

TEST(NodeSectionArm, CodesAndMessages) {
  const auto& f = arm_codes();
  // Three codes share the "arm." prefix, and each code_name is the prefix plus the code.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f.prefix, "arm.");
  const ArmRefused a = ArmRefused::not_simulated("waveshaper");
  const ArmRefused b = ArmRefused::no_limiter("hysteresis");
  const ArmRefused c = ArmRefused::soft_start_out_of_range();
  EXPECT_EQ(a.code_name(), "arm.not_simulated");
  EXPECT_EQ(b.code_name(), "arm.no_limiter");
  EXPECT_EQ(c.code_name(), "arm.soft_start_out_of_range");
  EXPECT_EQ(a.message_en(),
            "waveshaper modifies the signal non-linearly. Please run simulation verification in the graph editor "
            "before playback");
  EXPECT_EQ(a.message_ja(),
            "waveshaper は音声を非線形に加工するため、再生前に事前シミュレーションによる安全検証が必要です。"
            "グラフ編集画面で「事前検証」を実行してください");
  EXPECT_EQ(b.message_en(),
            "Using hysteresis requires a protection limiter. Please enable auto headroom in the output stage settings");
  EXPECT_EQ(b.message_ja(),
            "hysteresis を使用するには保護リミッターが必要です。接続設定の出力段で「オートヘッドルーム（auto）」を有効にしてください");
  EXPECT_EQ(c.message_en(), "Soft start duration must be between 20 and 500 ms");
  EXPECT_EQ(c.message_ja(), "ソフトスタート時間は 20〜500 ms の範囲で指定してください");
  // A node name holding braces is shown as given, not expanded.
  EXPECT_EQ(ArmRefused::no_limiter("{}").message_en().substr(0, 9), "Using {} ");
}

TEST(NodeSectionArm, SoftStartRampsOnceFromSilence) {
  const SimulationProof proof{};
  auto armed = NodeSection::arm(build(list(non_lti()), true), Arming{proof, 20.0, true});
  ASSERT_TRUE(armed.ok());
  NodeSection s = std::move(armed->section);
  // 20 ms × 768 frames per ms gives 15360 frames. Four blocks of 4096 frames (16384) run past the
  // end of the ramp.
  ASSERT_EQ(s.soft_start_total(), 15360u);

  const std::vector<double> in(4096 * 2, 1.0);
  std::vector<double> out;
  for (int b = 0; b < 4; ++b) {
    ASSERT_TRUE(s.run(b, 4096, kRate, 2, in));
    out.insert(out.end(), s.result().begin(), s.result().end());
  }
  // Frame 0 on both channels is silent. Frame k is scaled by k/15360, so frame 1 at index 2 is
  // 1/15360, and index 2 × 15359 + 1 is the second channel of frame 15359.
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[1], 0.0);
  EXPECT_EQ(out[2], 1.0 / 15360.0);
  EXPECT_EQ(out[2 * 15359 + 1], 15359.0 / 15360.0);
  // Index 30720 is frame 15360, counted from 0, where the scale reaches 1 and stays there.
  EXPECT_EQ(out[2 * 15360], 1.0);  // frame 15361 is unscaled
  EXPECT_EQ(out.back(), 1.0);
  EXPECT_TRUE(s.soft_start_done());
  EXPECT_EQ(s.soft_start_remaining(), 0u);

  // Armed again (a reused section): no second ramp.
  auto again = NodeSection::arm(std::move(s), Arming{proof, 100.0, true});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->section.soft_start_remaining(), 0u);
  ASSERT_TRUE(again->section.run(9, 4096, kRate, 2, in));
  EXPECT_EQ(again->section.result()[0], 1.0);
}

// ---------------------------------------------------------- real time

TEST(NodeSectionRun, ProcessingAllocatesNothing) {
  // The build fuses two FIRs of 300 and 200 taps into one convolver and stacks the two biquads.
  // The non-linear node stays last, and a 20 ms soft start is armed.
  auto armed = NodeSection::arm(
      build(list(gain(-3.0), biquad(kLp), biquad(kBell), fir(white_noise(300, 1)), fir(white_noise(200, 2)),
                 non_lti()),
            true),
      Arming{SimulationProof{}, 20.0, true});
  ASSERT_TRUE(armed.ok());
  NodeSection& s = armed->section;
  ASSERT_EQ(names(s), (std::vector<std::string_view>{"gain", "biquad_cascade", "fir-convolver", "waveshaper"}));
  const std::vector<double> in = white_noise(4096 * 2, 8);
  // Every call made while the scope is open must allocate nothing. That covers full blocks, a
  // parameter update, reset, zeroing and a block refused at 4097 frames, which is one more than
  // the buffers hold.
  mirel::test::AllocScope scope;
  for (int b = 0; b < 5; ++b) ASSERT_TRUE(s.run(b, 4096, kRate, 2, in));
  // Id 16 is not declared for this section. The update must still complete without allocating.
  s.apply_param(ParamUpdate{1.0, 16});
  s.reset_nodes();
  s.zero_buffers();
  EXPECT_FALSE(s.run(0, 4097, kRate, 2, in));
  EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
