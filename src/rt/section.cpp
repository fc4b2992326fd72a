/*
 * Builds, arms and runs node sections. build_with refuses null entries and blocks too long for one
 * vector, prepares every node, optionally fuses and stacks, prepares again, folds the reports into
 * latency, tail and figure totals, and only then allocates the four block buffers. arm adds checks
 * and a soft-start ramp only for sections holding a node that is not linear and time-invariant.
 * run copies the input into main ping, passes it through each node with ping/pong swaps, then
 * fades it through apply_soft_start, whose countdown carries across blocks.
 */
#include "rt/section.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "policy/numeric.hpp"

namespace mirel::rt {

namespace {

constexpr std::string_view kNullNodeText = "ノード一覧に空の要素がある";

// Prepares every node in order; the first failure is returned.
Result<void, PrepareError> prepare_all(const SectionCtx& ctx, const NodeList& nodes, std::vector<NodeReport>& reports) {
  // Cleared first so a second round replaces the first round's reports: afterwards reports[i]
  // belongs to nodes[i] of the list as it stands.
  reports.clear();
  reports.reserve(nodes.size());
  for (const NodePtr& n : nodes) {
    PrepareResult r = n->prepare(ctx);
    // Stops at the failing node; build_with then returns the error and the whole list is dropped
    // with it.
    if (!r.ok()) return Err(std::move(r).error());
    reports.push_back(*r);
  }
  return {};
}

}  // namespace

Result<NodeSection, PrepareError> NodeSection::build_with(const SectionCtx& ctx, NodeList nodes, bool fuse) {
  for (const NodePtr& n : nodes) {
    // Checked before anything is prepared, since preparation and fusion dereference every entry.
    if (n == nullptr) return Err(PrepareError::invalid_config(std::string(kNullNodeText)));
  }

  std::uint64_t samples = 0;
  // frames x channels must fit in 64 bits and in one vector. The reported limit is the largest
  // frame count for this channel count (max_size / channels), or 0 when channels is 0.
  if (!policy::checked_mul(ctx.frames, ctx.channels, samples) ||
      samples > std::vector<double>().max_size()) {
    const std::size_t limit = ctx.channels == 0 ? 0 : std::vector<double>().max_size() / ctx.channels;
    return Err(PrepareError::block_too_long(limit));
  }

  NodeSection s;
  s.ctx_ = ctx;
  s.fuse_ = fuse;

  std::vector<NodeReport> reports;
  if (auto r = prepare_all(ctx, nodes, reports); !r.ok()) return Err(std::move(r).error());

  const std::uint64_t count = nodes.size();
  // Without fusion, or with fewer than two nodes, the report says nothing changed: before and
  // after both equal the node count.
  s.fusion_.nodes_before = s.fusion_.nodes_after = count;
  if (fuse && nodes.size() >= 2) s.fusion_ = fuse_nodes(ctx, nodes, reports);

  s.stacking_.nodes_before = s.stacking_.nodes_after = nodes.size();
  if (fuse && nodes.size() >= 2) s.stacking_ = stack_biquads(nodes);

  // A second round prepares the list as fusion and stacking left it, so fused convolvers and
  // cascades are ready and the reports match the final list.
  if (auto r = prepare_all(ctx, nodes, reports); !r.ok()) return Err(std::move(r).error());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const NodeReport& rep = reports[i];
    s.report_max_ = std::max(s.report_max_, rep.figure);
    // Latency and tail add up along the chain, saturating at the 32-bit maximum instead of
    // wrapping.
    s.latency_ = policy::sat_add<std::uint32_t>(s.latency_, rep.latency);
    s.tail_ = policy::sat_add<std::uint32_t>(s.tail_, rep.tail);
    // Only the first such node's name is kept; arm names it when it refuses.
    if (!s.first_non_lti_ && !nodes[i]->is_lti()) s.first_non_lti_ = nodes[i]->name();
  }
  s.nodes_ = std::move(nodes);

  // Allocation comes after every preparation, so a failed build never allocates the buffers; a
  // bad_alloc becomes OutOfMemory instead of escaping.
  try {
    const auto n = static_cast<std::size_t>(samples);
    s.main_ping_.assign(n, 0.0);
    s.main_pong_.assign(n, 0.0);
    s.aux_ping_.assign(n, 0.0);
    s.aux_pong_.assign(n, 0.0);
  } catch (const std::bad_alloc&) {
    return Err(PrepareError::out_of_memory());
  }
  return s;
}

Result<ArmedSection, ArmRefused> NodeSection::arm(NodeSection section, const Arming& arming) {
  // A section of only linear, time-invariant nodes is armed with no checks and no ramp.
  if (!section.first_non_lti_) return ArmedSection{std::move(section), arming};

  const std::string_view name = *section.first_non_lti_;
  if (!arming.proof) return Err(ArmRefused::not_simulated(name));
  if (!arming.limiter) return Err(ArmRefused::no_limiter(name));
  const double ms = arming.soft_start_ms;
  // Written as a negated range test so a NaN duration is refused too.
  if (!(ms >= kSoftStartMinMs && ms <= kSoftStartMaxMs)) return Err(ArmRefused::soft_start_out_of_range());

  // A ramp that has already completed is not restarted when the section is armed again.
  if (!section.ramp_done_) {
    // Example: 20 ms at 48000 Hz gives floor(960) = 960 frames; a rate of 0 gives 0 frames, raised
    // to 1.
    const double frames = std::floor(ms * 0.001 * static_cast<double>(section.ctx_.rate));
    const std::uint64_t n = frames >= 1.0 ? static_cast<std::uint64_t>(frames) : 1;
    section.ramp_remaining_ = n;
    section.ramp_total_ = n;
  }
  return ArmedSection{std::move(section), arming};
}

bool NodeSection::run(std::uint64_t position, std::uint64_t frames, std::uint32_t rate, std::uint16_t channels,
                      std::span<const double> input) noexcept {
  const std::size_t capacity = main_ping_.size();
  // Checked before the product so an oversized input never reaches the memcpy.
  if (input.size() > capacity) return false;
  std::uint64_t samples = 0;
  if (!policy::checked_mul(frames, channels, samples) || samples > capacity) return false;
  // Nodes keep per-channel state sized at preparation: another channel
  // count would make them read and write past it.
  if (!nodes_.empty() && (input.size() < samples || channels != ctx_.channels)) return false;

  // With no nodes the copied input is itself the result, whatever channel count was given.
  if (!input.empty()) std::memcpy(main_ping_.data(), input.data(), input.size() * sizeof(double));

  if (!nodes_.empty()) {
    const ProcessCtx pc{params_, frames, position, rate};
    const std::size_t n = static_cast<std::size_t>(samples);
    for (NodePtr& node : nodes_) {
      // Copying aux ping into pong first means a node that writes no auxiliary output still passes
      // the auxiliary bus on.
      std::memcpy(aux_pong_.data(), aux_ping_.data(), n * sizeof(double));
      BlockIo io;
      io.inputs[kMainBus] = main_ping_.data();
      io.inputs[kAuxBus] = aux_ping_.data();
      io.outputs[kMainBus] = main_pong_.data();
      io.outputs[kAuxBus] = aux_pong_.data();
      io.frames = frames;
      io.rate = rate;
      io.channels = channels;
      node->process(pc, io);
      // The swap exchanges storage only: no samples move, and this node's output becomes the next
      // node's input.
      main_ping_.swap(main_pong_);
      aux_ping_.swap(aux_pong_);
    }
  }

  // The ramp scales the chain's output after all nodes, so the nodes themselves see unramped
  // input.
  apply_soft_start(static_cast<std::size_t>(frames), channels);
  return true;
}

void NodeSection::apply_soft_start(std::size_t frames, std::uint16_t channels) noexcept {
  if (ramp_remaining_ == 0) return;
  // The max keeps the division defined if the total was never set.
  const std::uint64_t total = std::max<std::uint64_t>(ramp_total_, 1);
  const double t = static_cast<double>(total);
  double* p = main_ping_.data();
  for (std::size_t f = 0; f < frames && ramp_remaining_ > 0; ++f) {
    // The scale rises from 0 by 1/total per frame and continues in the next block; with a total of
    // 4 the frames get 0, 0.25, 0.5 and 0.75, and later frames pass unchanged.
    const double scale = static_cast<double>(total - ramp_remaining_) / t;
    for (std::uint16_t c = 0; c < channels; ++c) p[c] *= scale;
    p += channels;
    // Marking the ramp done keeps a later arm from starting a new one.
    if (--ramp_remaining_ == 0) ramp_done_ = true;
  }
}

void NodeSection::reset_nodes() noexcept {
  for (NodePtr& n : nodes_) n->reset();
}

void NodeSection::zero_buffers() noexcept {
  std::fill(main_ping_.begin(), main_ping_.end(), 0.0);
  std::fill(main_pong_.begin(), main_pong_.end(), 0.0);
  std::fill(aux_ping_.begin(), aux_ping_.end(), 0.0);
  std::fill(aux_pong_.begin(), aux_pong_.end(), 0.0);
}

void NodeSection::set_gain_db(double db) noexcept {
  // Example: -6 dB gives a linear gain of about 0.501; NaN or an infinity gives 0 dB and 1.0.
  gain_db_ = std::isfinite(db) ? db : 0.0;
  gain_ = std::pow(10.0, gain_db_ / 20.0);
}

}  // namespace mirel::rt
