#include "daemon/graph/cost.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <variant>

#include "daemon/graph/resolve.hpp"
#include "policy/numeric.hpp"
#include "rt/prim/biquad.hpp"
#include "rt/prim/crosstalk.hpp"
#include "rt/prim/decorrelator.hpp"
#include "rt/prim/directional.hpp"
#include "rt/prim/elliptical.hpp"
#include "rt/prim/envelope.hpp"
#include "rt/prim/gain.hpp"
#include "rt/prim/harmonic.hpp"
#include "rt/prim/hysteresis.hpp"
#include "rt/prim/onepole.hpp"
#include "rt/prim/reflector.hpp"
#include "rt/prim/shaper.hpp"
#include "rt/prim/soundstage.hpp"
#include "rt/simulate.hpp"
#include "rt/stimulus.hpp"

namespace mirel::daemon::graph {

namespace {

using policy::sat_add;

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

// One heap block as the allocator holds it: the bytes asked for, rounded
// up, with its header (and the alignment slack of the transform buffers).
constexpr std::uint64_t block(std::uint64_t bytes) { return (bytes + 15) / 16 * 16 + 64; }
// The node object itself, made with make_unique.
template <class T>
constexpr std::uint64_t object() {
  return block(sizeof(T));
}

// ---- Work figures ----------------------------------------------------------
// Nanoseconds on the reference machine: the least that bench/cost measures
// for each kind (release build) and a fifth more. `prepare` is one
// preparation followed by the resets the simulation does, without the page
// faults of the node's fresh memory (counted by its bytes); `sample_milli`
// is thousandths of a nanosecond per sample of one channel, with the
// section's own copying per node included; `resolve` is one pass of the
// node through a request: its document copied out of the library and read,
// the node resolved, its summary made and written; `match` is its share of
// the level match; `redesign` is designing and checking its coefficients
// again for a rate other than the two they were resolved for (at every
// instantiation and level match there).
struct KindWork {
  std::uint64_t prepare;
  std::uint64_t sample_milli;
  std::uint64_t resolve;
  std::uint64_t match;
  std::uint64_t redesign;
};

// Indexed by NodeKind.
constexpr KindWork kKindWork[kNodeKindCount] = {
    {100, 500, 700, 250, 0},                  // gain
    {100, 5'600, 115'000, 6'900, 55'000},     // biquad
    {5'500'000, 8'500, 950, 100, 0},          // waveshaper
    {90, 7'400, 750, 6'300, 3'000},           // dc_blocker
    {100, 7'800, 800, 100, 0},                // one_pole_smoother
    {75, 4'600, 1'200, 100, 0},               // envelope_follower
    {5'900, 4'500, 700, 100, 0},              // signal_gain
    {28'000'000, 103'000, 900, 100, 0},       // hysteresis
    {50, 5'000, 1'100, 100, 0},               // harmonic_shaper
    {60, 250, 750, 150, 0},                   // elliptical_eq (one channel: passes through)
    {150, 250, 600, 150, 0},                  // allpass_decorrelator (likewise)
    {680, 250, 750, 150, 0},                  // crosstalk_canceller (likewise)
    {130, 250, 700, 150, 0},                  // directional_eq (likewise)
    {20'000, 250, 650, 150, 0},               // early_reflector (likewise)
    {60, 250, 900, 150, 0},                   // soundstage_extender (likewise)
};

// A save: storing one node of its document (the document copied into the
// library and its compact size counted, its summary written into the reply,
// and all of it handed back to the system when the request leaves the LAN's
// gate), and the request's own reading and reply.
constexpr std::uint64_t kNodeStoreWork = 9'000;
constexpr std::uint64_t kSaveFixedWork = 50'000;

bool design_rate(std::uint32_t rate) {
  return std::find(kDesignRates.begin(), kDesignRates.end(), rate) != kDesignRates.end();
}

std::uint64_t fresh_work(std::uint64_t bytes) { return sat_mul(bytes, kFreshByteWorkMilli) / 1000; }

// A reply's share of one node (summary, parameters, their JSON) and the
// resolved node.
constexpr std::uint64_t kNodeReplyBytes = 4096;

// The simulation section's block and the arm stage's section.
constexpr std::uint64_t kSimulationFrames = rt::kSimulationBlock;
constexpr std::uint64_t kArmFrames = 4096;

// Four sample buffers of a section.
std::uint64_t section_buffers(std::uint64_t frames, std::uint16_t channels) {
  return sat_mul(sat_mul(frames, channels), 4 * sizeof(double)) + 4 * block(0);
}

double finite_or(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

// Memory of a node prepared for `channels` at `rate`: {held, held only
// while preparing}.
std::pair<std::uint64_t, std::uint64_t> node_bytes(const NodeSpec& node, std::uint32_t rate,
                                                   std::uint16_t channels) {
  namespace p = rt::prim;
  const std::uint64_t per_channel = block(std::uint64_t{channels} * sizeof(double));
  return std::visit(
      [&](const auto& n) -> std::pair<std::uint64_t, std::uint64_t> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, NodeSpec::Gain>) {
          return {object<p::Gain>(), 0};
        } else if constexpr (std::is_same_v<T, NodeSpec::Biquad>) {
          // Adjacent biquads stack into a cascade that holds less.
          return {object<p::Biquad>() + 2 * per_channel, 0};
        } else if constexpr (std::is_same_v<T, NodeSpec::Waveshaper>) {
          return {object<p::Waveshaper>() + block(p::Waveshaper::kTableSize * sizeof(double)),
                  block(4096 * sizeof(double))};
        } else if constexpr (std::is_same_v<T, NodeSpec::DcBlocker>) {
          return {object<p::DcBlocker>() + per_channel, 0};
        } else if constexpr (std::is_same_v<T, NodeSpec::OnePoleSmoother>) {
          return {object<p::OnePoleSmoother>() + per_channel, 0};
        } else if constexpr (std::is_same_v<T, NodeSpec::EnvelopeFollower>) {
          return {object<p::EnvelopeFollower>(), 0};
        } else if constexpr (std::is_same_v<T, NodeSpec::SignalGain>) {
          return {object<p::SignalGain>() + block(p::SignalGain::kTableSize * sizeof(double)), 0};
        } else if constexpr (std::is_same_v<T, NodeSpec::Hysteresis>) {
          return {object<p::Hysteresis>() + block(std::uint64_t{channels} * sizeof(p::Hysteresis::ChannelState)) +
                      block(p::Hysteresis::kTableSize * sizeof(double)),
                  block(2 * 8192 * sizeof(double))};
        } else if constexpr (std::is_same_v<T, NodeSpec::HarmonicShaper>) {
          return {object<p::HarmonicShaper>(), 0};
        } else if constexpr (std::is_same_v<T, NodeSpec::EllipticalEq>) {
          return {object<p::EllipticalEq>(), 0};
        } else if constexpr (std::is_same_v<T, NodeSpec::AllpassDecorrelator>) {
          return {object<p::AllpassDecorrelator>(), 0};
        } else if constexpr (std::is_same_v<T, NodeSpec::CrosstalkCanceller>) {
          return {object<p::CrosstalkCanceller>(), 0};
        } else if constexpr (std::is_same_v<T, NodeSpec::DirectionalEq>) {
          return {object<p::DirectionalEq>(), 0};
        } else if constexpr (std::is_same_v<T, NodeSpec::EarlyReflector>) {
          return {object<p::EarlyReflector>() + block(p::EarlyReflector::kLineLength * sizeof(double)), 0};
        } else {
          static_assert(std::is_same_v<T, NodeSpec::SoundstageExtender>);
          std::uint64_t b = object<p::SoundstageExtender>();
          if (channels != 2) return {b, 0};
          const std::uint64_t frame = p::SoundstageExtender::frame_size_for(rate);
          const std::uint64_t hop = frame / 4;
          const std::uint64_t bins = frame / 2 + 1;
          const std::uint64_t d = sizeof(double);
          const std::uint64_t c = sizeof(p::SoundstageExtender::Complex);
          // window, scratch; two spectra; the bin table; two histories and
          // accumulators; two outputs; two powers and the cross spectrum.
          b += 2 * block(frame * d) + 2 * block(bins * c) + block(bins * sizeof(p::SoundstageExtender::BinRecord)) +
               4 * block(frame * d) + 2 * block(hop * d) + 2 * block(bins * d) + block(bins * c);
          return {b, 0};
        }
      },
      node.value);
}

// Frames by which a node delays and rings in a section of `channels`.
std::uint64_t node_delay(const NodeSpec& node, std::uint32_t rate, std::uint16_t channels) {
  if (const auto* r = node.get_if<NodeSpec::EarlyReflector>()) {
    // The longest room the node accepts where the value is not a number.
    const double scale = std::clamp(finite_or(r->room_scale, 2.0), 0.5, 2.0);
    return rt::prim::EarlyReflector::largest_delay_for(scale, rate);
  }
  if (const auto* x = node.get_if<NodeSpec::CrosstalkCanceller>()) {
    const double angle = std::clamp(finite_or(x->speaker_angle_deg, 90.0), 10.0, 90.0);
    return rt::prim::CrosstalkCanceller::delay_for(angle, rate);
  }
  if (node.get_if<NodeSpec::SoundstageExtender>() && channels == 2)
    return rt::prim::SoundstageExtender::frame_size_for(rate);
  return 0;
}

}  // namespace

namespace {
std::atomic<WorkProbe*> g_probe{nullptr};
}  // namespace

void install_work_probe(WorkProbe* probe) noexcept { g_probe.store(probe, std::memory_order_release); }
WorkProbe* work_probe() noexcept { return g_probe.load(std::memory_order_acquire); }

NodeCost node_cost(const NodeSpec& node, std::uint32_t rate, std::uint16_t channels) {
  const KindWork& w = kKindWork[static_cast<std::size_t>(node.kind())];
  NodeCost c;
  const auto [held, passing] = node_bytes(node, rate, channels);
  // An eighth more than the members and buffers come to: what the
  // allocator keeps beside them.
  c.bytes = held + passing + (held + passing) / 8;
  c.prepare_work = w.prepare;
  c.sample_work_milli = w.sample_milli;
  c.match_work = w.match;
  c.redesign_work = design_rate(rate) ? 0 : w.redesign;
  c.delay = node_delay(node, rate, channels);
  return c;
}

Cost resolve_cost(const NodeSpec& node) {
  return Cost{kNodeReplyBytes, kKindWork[static_cast<std::size_t>(node.kind())].resolve};
}

void CostTally::add(const NodeSpec& node) {
  nodes_ = sat_add<std::uint64_t>(nodes_, 1);
  if (is_nonlinear(node.kind())) nonlinear_ = true;
  const Cost r = resolve_cost(node);
  resolve_.bytes = sat_add(resolve_.bytes, r.bytes);
  resolve_.work = sat_add(resolve_.work, r.work);
  const NodeCost mono = node_cost(node, rate_, 1);
  mono_bytes_ = sat_add(mono_bytes_, mono.bytes);
  mono_prepare_ = sat_add(mono_prepare_, mono.prepare_work);
  mono_sample_milli_ = sat_add(mono_sample_milli_, mono.sample_work_milli);
  mono_delay_ = sat_add(mono_delay_, mono.delay);
  const NodeCost stereo = node_cost(node, rate_, 2);
  stereo_bytes_ = sat_add(stereo_bytes_, stereo.bytes);
  stereo_prepare_ = sat_add(stereo_prepare_, stereo.prepare_work);
  match_ = sat_add(match_, stereo.match_work);
  redesign_ = sat_add(redesign_, stereo.redesign_work);
}

void CostTally::add(const CostTally& o, std::uint64_t times) {
  nodes_ = sat_add(nodes_, sat_mul(o.nodes_, times));
  if (times > 0 && o.nonlinear_) nonlinear_ = true;
  resolve_.bytes = sat_add(resolve_.bytes, sat_mul(o.resolve_.bytes, times));
  resolve_.work = sat_add(resolve_.work, sat_mul(o.resolve_.work, times));
  mono_bytes_ = sat_add(mono_bytes_, sat_mul(o.mono_bytes_, times));
  mono_prepare_ = sat_add(mono_prepare_, sat_mul(o.mono_prepare_, times));
  mono_sample_milli_ = sat_add(mono_sample_milli_, sat_mul(o.mono_sample_milli_, times));
  mono_delay_ = sat_add(mono_delay_, sat_mul(o.mono_delay_, times));
  stereo_bytes_ = sat_add(stereo_bytes_, sat_mul(o.stereo_bytes_, times));
  stereo_prepare_ = sat_add(stereo_prepare_, sat_mul(o.stereo_prepare_, times));
  match_ = sat_add(match_, sat_mul(o.match_, times));
  redesign_ = sat_add(redesign_, sat_mul(o.redesign_, times));
}

Cost CostTally::resolve_part() const { return resolve_; }

Cost CostTally::save() const {
  return Cost{resolve_.bytes, sat_add(sat_add(resolve_.work, sat_mul(nodes_, kNodeStoreWork)), kSaveFixedWork)};
}

Cost CostTally::simulate_part() const {
  if (!nonlinear_) return {};
  // Every node is instantiated once and prepared twice as the section is
  // built; each stimulus then runs through warm-up passes and one recorded
  // pass. The nodes and the section take fresh memory (the fixed part's own
  // is in its figure).
  const std::uint64_t n = rt::kStimulusLength;
  const std::uint64_t warmup = std::max<std::uint64_t>(1, mono_delay_ / n + (mono_delay_ % n != 0));
  const std::uint64_t samples = sat_mul(3, sat_mul(sat_add<std::uint64_t>(warmup, 1), n));
  const std::uint64_t fresh = sat_add(mono_bytes_, section_buffers(kSimulationFrames, 1));
  Cost c;
  c.bytes = sat_add(fresh, kSimulationFixedBytes);
  c.work = sat_add(sat_add(sat_mul(2, mono_prepare_), sat_mul(samples, mono_sample_milli_) / 1000),
                   sat_add(sat_add(kSimulationFixedWork, fresh_work(fresh)), redesign_));
  return c;
}

Cost CostTally::build_part(std::uint64_t frames) const {
  const std::uint64_t bytes = sat_add(stereo_bytes_, section_buffers(frames, 2));
  return Cost{bytes, sat_add(sat_add(sat_mul(2, stereo_prepare_), fresh_work(bytes)), redesign_)};
}

Cost CostTally::dry_run() const {
  const Cost r = resolve_part();
  const Cost s = simulate_part();
  const Cost b = build_part(kArmFrames);
  return Cost{sat_add(r.bytes, std::max(s.bytes, b.bytes)),
              sat_add(sat_add(sat_add(r.work, match_), sat_add(s.work, b.work)), kRequestFixedWork)};
}

Cost CostTally::load(std::uint64_t frames, std::uint64_t builds) const {
  if (builds == 0) return {};
  const Cost r = resolve_part();
  const Cost s = simulate_part();
  const Cost b = build_part(frames);
  // The slots loaded earlier keep their sections while the next one
  // simulates and builds. The level match at a rate resolution does not
  // design for designs again, as the build does.
  Cost c;
  c.bytes = sat_add(sat_mul(builds, sat_add(r.bytes, b.bytes)), s.bytes);
  const std::uint64_t one =
      sat_add(sat_add(sat_add(r.work, s.work), sat_add(b.work, sat_add(match_, redesign_))), kRequestFixedWork);
  c.work = sat_mul(builds, one);
  return c;
}

}  // namespace mirel::daemon::graph
