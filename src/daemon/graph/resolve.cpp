// Graph resolution, live-parameter declarations and composition.
#include "daemon/graph/resolve.hpp"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <string_view>
#include <type_traits>
#include <utility>

#include "daemon/graph/cost.hpp"

namespace mirel::daemon::graph {

using proto::ErrorCode;
using proto::RpcError;

namespace {

// ------------------------------------------------------------- graph codes

constexpr std::array<std::string_view, 2> kGraphNames{"graph.malformed", "graph.aux_conflict"};
// Indexed by GraphCode, so entry 0 is the text for "graph.malformed" and entry 1 the text for
// "graph.aux_conflict"; the order must stay parallel with kGraphNames and the enum.
constexpr std::array<std::string_view, 2> kGraphEnglish{
    "The graph definition does not match the schema",
    "Only one graph in a chain may use the aux bus (envelope_follower / one_pole_smoother / signal_gain)",
};
// Same index order as kGraphNames and kGraphEnglish.
constexpr std::array<std::string_view, 2> kGraphJapanese{
    "グラフ定義の形式がスキーマに合っていません",
    "補助バスを使うグラフ（envelope_follower / one_pole_smoother / signal_gain）は、並びに1本までです",
};
// The family's name(code) and en(code) look up the arrays above by a GraphCode value cast to
// uint8_t.
const dsp::CheckCodeFamily kGraphFamily{"graph.", kGraphNames, kGraphEnglish, kGraphJapanese};

// Plays two roles: resolve() checks each document's spec_version against it, and compose() stamps
// it on every joined document.
constexpr std::string_view kDaemonVersion = "0.1.0";

// ------------------------------------------------------------- texts

// Fills each "{}" of `tmpl` with the next argument, in order.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  // Only a capacity hint; the output still grows past it when the arguments are long.
  out.reserve(tmpl.size() + 32);
  auto arg = args.begin();
  std::size_t i = 0;
  while (i < tmpl.size()) {
    // Once the arguments run out, any further "{}" is copied through as text, and surplus
    // arguments are never used. A lone '{' or a '{' at the end of the template is copied as is.
    // Example: fill("{} ({} Hz)", {"x", "705600"}) gives "x (705600 Hz)".
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && arg != args.end()) {
      out.append(*arg++);
      i += 2;
    } else {
      out.push_back(tmpl[i++]);
    }
  }
  return out;
}

// Builds a plain invalid_params error with only a detail text and no reject code; the range rows,
// the biquad gain checks, the version check and the malformed-graph message all use it.
RpcError invalid(std::string detail) { return RpcError(ErrorCode::invalid_params).with_detail(std::move(detail)); }

// A coefficient check's refusal: "{message} ({rate} Hz)" under the code's name.
RpcError rejection(const dsp::CheckCodeFamily& family, std::uint8_t code, std::uint32_t rate) {
  // Unlike invalid(), this carries the check's code name as reject code, and the English message
  // with the failing rate as detail. Example: a biquad failing at the second rate gives detail
  // "<message> (768000 Hz)".
  return RpcError(ErrorCode::invalid_params)
      .with_reject(family.name(code), fill("{} ({} Hz)", {family.en(code), std::to_string(rate)}));
}

// ------------------------------------------------------------- range rows

// Which values fill a row's template, in order (n: member name, lo, hi, v).
enum class Fill : std::uint8_t { LoHiV, NameLoHiV, HiV, NameHiV };

// One checked member of one node kind: an inclusive range [lo, hi] and the message template used
// when a value falls outside it.
struct Range {
  std::string_view member;
  double lo;
  double hi;
  std::string_view tmpl;
  // The number of values this variant supplies must equal the number of "{}" in tmpl, or
  // placeholders stay literal.
  Fill fill;
};

// The row and the value it tests.
struct Checked {
  // Points at one of the constexpr rows below, which have static storage, so keeping the pointer
  // in an initializer_list is fine.
  const Range* range;
  double v;
};

// NaN and infinities fail every row; -0 passes a lower bound of 0.
std::optional<std::string> test(const Range& r, double v) {
  // Both comparisons are false for NaN, so NaN always reaches the message; -0 <= v holds for lo ==
  // 0, so -0 passes.
  if (r.lo <= v && v <= r.hi) return std::nullopt;
  // All three numbers are rendered even for variants that print fewer of them. Example: gain_db 30
  // against kGainDb gives "gain_db が範囲外（-60 〜 24 dB）: 30".
  const std::string lo = shortest_decimal(r.lo), hi = shortest_decimal(r.hi), val = shortest_decimal(v);
  switch (r.fill) {
    case Fill::LoHiV: return fill(r.tmpl, {lo, hi, val});
    case Fill::NameLoHiV: return fill(r.tmpl, {r.member, lo, hi, val});
    case Fill::HiV: return fill(r.tmpl, {hi, val});
    case Fill::NameHiV: return fill(r.tmpl, {r.member, hi, val});
  }
  // Reached only for a Fill value outside the four enumerators.
  return std::nullopt;
}

// The shared templates take the member name first, so their rows use the Name* fills.
constexpr std::string_view kEnvelopeText = "{} が範囲外（{} 〜 {} ms）: {}";
// The lower bound is written into the text as 0.0, so rows using this template supply only name,
// hi and v.
constexpr std::string_view kHarmonicText = "{} が範囲外（0.0 〜 {} %）: {}";
constexpr std::string_view kExtenderText = "{} が範囲外（{} 〜 {}）: {}";

// These bounds also appear in params() below as the live-parameter min and max, so a change here
// must be repeated there.
constexpr Range kGainDb{"gain_db", -60, 24, "gain_db が範囲外（{} 〜 {} dB）: {}", Fill::LoHiV};
// Same bounds as the waveshaper's live "drive_db" declaration in params().
constexpr Range kShaperDrive{"drive_db", -12, 48, "drive_db が範囲外（{} 〜 {} dB）: {}", Fill::LoHiV};
// The template appends a note after the range; only the lower bound, the upper bound and the value
// are filled in.
constexpr Range kDcCutoff{"cutoff_hz", 0.05, 100,
                          "cutoff_hz が範囲外（{} 〜 {} Hz）: {}。低域を削るフィルタは biquad の high_pass で書く",
                          Fill::LoHiV};
constexpr Range kSmootherTime{"time_ms", 0.01, 5000, "time_ms が範囲外（{} 〜 {} ms）: {}", Fill::LoHiV};
constexpr Range kAttack{"attack_ms", 0.01, 5000, kEnvelopeText, Fill::NameLoHiV};
constexpr Range kRelease{"release_ms", 0.01, 5000, kEnvelopeText, Fill::NameLoHiV};
// The lower bound 0 is literal in the text, so only hi and v are filled (HiV).
constexpr Range kSagDepth{"depth_db", 0, 24, "depth_db が範囲外（0 〜 {} dB）: {}", Fill::HiV};
// Same bounds as the hysteresis's live "drive_db" declaration in params().
constexpr Range kHystDrive{"drive_db", 0, 48,
                           "drive_db が範囲外（{} 〜 {} dB。負のドライブは基準レベルでループを回りきらず DC が残る）: {}",
                           Fill::LoHiV};
constexpr Range kHystWidth{"width", 0, 1, "width が範囲外（{} 〜 {}）: {}", Fill::LoHiV};
constexpr Range kH2{"h2_pct", 0, 20, kHarmonicText, Fill::NameHiV};
constexpr Range kH3{"h3_pct", 0, 20, kHarmonicText, Fill::NameHiV};
constexpr Range kH4{"h4_pct", 0, 20, kHarmonicText, Fill::NameHiV};
constexpr Range kH5{"h5_pct", 0, 20, kHarmonicText, Fill::NameHiV};
constexpr Range kMonoCutoff{"mono_cutoff_hz", 20, 2000, "mono_cutoff_hz が範囲外（{} 〜 {} Hz）: {}", Fill::LoHiV};
constexpr Range kMonoQ{"mono_q", 0.05, 40, "mono_q が範囲外（{} 〜 {}）: {}", Fill::LoHiV};
// The text prints only ±hi, so it reads correctly only while lo stays equal to -hi.
constexpr Range kHighSideGain{"high_side_gain_db", -24, 24, "high_side_gain_db が範囲外（±{} dB）: {}", Fill::HiV};
constexpr Range kHighSideFreq{"high_side_freq_hz", 1000, 20000, "high_side_freq_hz が範囲外（{} 〜 {} Hz）: {}",
                              Fill::LoHiV};
constexpr Range kHighSideQ{"high_side_q", 0.05, 40, "high_side_q が範囲外（{} 〜 {}）: {}", Fill::LoHiV};
constexpr Range kEqWidth{"width", 0, 2, "width が範囲外（{} 〜 {}）: {}", Fill::LoHiV};
constexpr Range kDecorDepth{"depth", 0, 1, "depth が範囲外（{} 〜 {}）: {}", Fill::LoHiV};
constexpr Range kDecorLow{"low_cutoff_hz", 20, 5000, "low_cutoff_hz が範囲外（{} 〜 {} Hz）: {}", Fill::LoHiV};
constexpr Range kXtcDepth{"depth", 0, 1, "depth が範囲外（{} 〜 {}）: {}", Fill::LoHiV};
constexpr Range kXtcAngle{"speaker_angle_deg", 10, 90, "speaker_angle_deg が範囲外（{} 〜 {} 度）: {}", Fill::LoHiV};
constexpr Range kXtcBand{"band_low_hz", 50, 2000, "band_low_hz が範囲外（{} 〜 {} Hz）: {}", Fill::LoHiV};
constexpr Range kHeightGain{"height_gain_db", 0, 12, "height_gain_db が範囲外（{} 〜 {} dB）: {}", Fill::LoHiV};
constexpr Range kHeightFreq{"height_freq_hz", 4000, 14000, "height_freq_hz が範囲外（{} 〜 {} Hz）: {}", Fill::LoHiV};
constexpr Range kHeightQ{"height_q", 0.5, 5, "height_q が範囲外（{} 〜 {}）: {}", Fill::LoHiV};
constexpr Range kDepthCut{"depth_cut_db", -6, 0, "depth_cut_db が範囲外（{} 〜 {} dB）: {}", Fill::LoHiV};
constexpr Range kReflMix{"reflections_mix_db", -36, -12, "reflections_mix_db が範囲外（{} 〜 {} dB）: {}",
                         Fill::LoHiV};
constexpr Range kDamping{"damping_hz", 1000, 16000, "damping_hz が範囲外（{} 〜 {} Hz）: {}", Fill::LoHiV};
constexpr Range kRoomScale{"room_scale", 0.5, 2, "room_scale が範囲外（{} 〜 {}）: {}", Fill::LoHiV};
// The extender rows share one template and differ only in the name and bounds.
constexpr Range kAmount{"amount", 0, 1, kExtenderText, Fill::NameLoHiV};
constexpr Range kOutside{"outside_deg", 0, 60, kExtenderText, Fill::NameLoHiV};
constexpr Range kPushFrom{"push_from", 0.1, 0.9, kExtenderText, Fill::NameLoHiV};
constexpr Range kExtAngle{"speaker_angle_deg", 10, 60, kExtenderText, Fill::NameLoHiV};
constexpr Range kXtcBeta{"xtc_beta", 0.01, 1, kExtenderText, Fill::NameLoHiV};

// Tests `rows` in order; the first value out of range is the answer.
Result<void, RpcError> test_rows(std::initializer_list<Checked> rows) {
  // Rows are tested in the order the caller lists them and testing stops at the first failure, so
  // that order decides which message a node with several bad values gets.
  for (const Checked& c : rows)
    if (auto detail = test(*c.range, c.v)) return Err(invalid(std::move(*detail)));
  return {};
}

// ------------------------------------------------------------- per kind

using R = ResolvedNode;

// Used by the kinds whose resolved type is the document record itself; on success the record is
// wrapped unchanged as the matching alternative of the variant.
template <class T>
Result<R, RpcError> accept(const T& n, std::initializer_list<Checked> rows) {
  if (auto ok = test_rows(rows); !ok) return Err(std::move(ok).error());
  return R{n};
}

Result<R, RpcError> resolve_node(const NodeSpec::Gain& n) { return accept(n, {{&kGainDb, n.gain_db}}); }

Result<R, RpcError> resolve_node(const NodeSpec::Biquad& n) {
  const std::string_view shape = dsp::biquad_shape_name(n.shape);
  const bool needs_gain = dsp::shape_needs_gain(n.shape);
  // The shape decides whether gain_db belongs, checked both ways: shapes that need it must have it
  // and the others must omit it. Cutoff and q have no range row here; check_biquad judges them at
  // each rate.
  if (!needs_gain && n.gain_db) return Err(invalid(fill("{} は gain_db を使わない（書かないこと）", {shape})));
  if (needs_gain && !n.gain_db) return Err(invalid(fill("{} には gain_db が要る", {shape})));

  R::Biquad b{n.shape, n.cutoff_hz, n.q, n.gain_db, {}};
  // Shapes without gain are designed with 0.0; the optional itself is kept unchanged in b.
  const dsp::BiquadSpec spec{n.cutoff_hz, n.q, n.gain_db.value_or(0.0), n.shape};
  // Rates are tried in kDesignRates order, and coeffs[i] lines up with kDesignRates[i]. The first
  // rate whose check fails is reported with its code, so a failure at 705600 hides any result at
  // 768000.
  for (std::size_t i = 0; i < kDesignRates.size(); ++i) {
    const dsp::BiquadReport rep = dsp::check_biquad(spec, kDesignRates[i]);
    if (!rep.passed()) return Err(rejection(dsp::biquad_codes(), rep.issue, kDesignRates[i]));
    b.coeffs[i] = rep.coeffs();
  }
  return R{b};
}

Result<R, RpcError> resolve_node(const NodeSpec::Waveshaper& n) {
  return accept(n, {{&kShaperDrive, n.drive_db}});
}

Result<R, RpcError> resolve_node(const NodeSpec::DcBlocker& n) {
  // The range row runs before any design, so an out-of-range cutoff gives the text message rather
  // than a coefficient rejection.
  if (auto ok = test_rows({{&kDcCutoff, n.cutoff_hz}}); !ok) return Err(std::move(ok).error());
  R::DcBlocker d{n.cutoff_hz, {}};
  for (std::size_t i = 0; i < kDesignRates.size(); ++i) {
    // g[i] is designed for kDesignRates[i]; a design reporting an issue is refused with the
    // one-pole code family and that rate.
    const dsp::OnePoleDesign p = dsp::design_onepole(n.cutoff_hz, kDesignRates[i]);
    if (p.issue != dsp::kNoIssue) return Err(rejection(dsp::onepole_codes(), p.issue, kDesignRates[i]));
    d.g[i] = p.g;
  }
  return R{d};
}

Result<R, RpcError> resolve_node(const NodeSpec::OnePoleSmoother& n) {
  return accept(n, {{&kSmootherTime, n.time_ms}});
}

Result<R, RpcError> resolve_node(const NodeSpec::EnvelopeFollower& n) {
  return accept(n, {{&kAttack, n.attack_ms}, {&kRelease, n.release_ms}});
}

Result<R, RpcError> resolve_node(const NodeSpec::SignalGain& n) { return accept(n, {{&kSagDepth, n.depth_db}}); }

Result<R, RpcError> resolve_node(const NodeSpec::Hysteresis& n) {
  return accept(n, {{&kHystDrive, n.drive_db}, {&kHystWidth, n.width}});
}

Result<R, RpcError> resolve_node(const NodeSpec::HarmonicShaper& n) {
  return accept(n, {{&kH2, n.h2_pct}, {&kH3, n.h3_pct}, {&kH4, n.h4_pct}, {&kH5, n.h5_pct}});
}

Result<R, RpcError> resolve_node(const NodeSpec::EllipticalEq& n) {
  return accept(n, {{&kMonoCutoff, n.mono_cutoff_hz},
                    {&kMonoQ, n.mono_q},
                    {&kHighSideGain, n.high_side_gain_db},
                    {&kHighSideFreq, n.high_side_freq_hz},
                    {&kHighSideQ, n.high_side_q},
                    {&kEqWidth, n.width}});
}

Result<R, RpcError> resolve_node(const NodeSpec::AllpassDecorrelator& n) {
  return accept(n, {{&kDecorDepth, n.depth}, {&kDecorLow, n.low_cutoff_hz}});
}

Result<R, RpcError> resolve_node(const NodeSpec::CrosstalkCanceller& n) {
  if (auto ok = test_rows({{&kXtcDepth, n.depth}, {&kXtcAngle, n.speaker_angle_deg}}); !ok)
    return Err(std::move(ok).error());
  // band_low_hz is optional: it is range-tested only when present, and a node without it passes as
  // read.
  if (n.band_low_hz) return accept(n, {{&kXtcBand, *n.band_low_hz}});
  return R{n};
}

Result<R, RpcError> resolve_node(const NodeSpec::DirectionalEq& n) {
  return accept(n, {{&kHeightGain, n.height_gain_db},
                    {&kHeightFreq, n.height_freq_hz},
                    {&kHeightQ, n.height_q},
                    {&kDepthCut, n.depth_cut_db}});
}

Result<R, RpcError> resolve_node(const NodeSpec::EarlyReflector& n) {
  return accept(n, {{&kReflMix, n.reflections_mix_db}, {&kDamping, n.damping_hz}, {&kRoomScale, n.room_scale}});
}

Result<R, RpcError> resolve_node(const NodeSpec::SoundstageExtender& n) {
  return accept(n, {{&kAmount, n.amount},
                    {&kOutside, n.outside_deg},
                    {&kPushFrom, n.push_from},
                    {&kExtAngle, n.speaker_angle_deg},
                    {&kXtcBeta, n.xtc_beta}});
}

// ------------------------------------------------------------- parameters

rt::ParamDecl declare(std::string_view name, double value, double min, double max, std::uint64_t index) {
  // Every live parameter is smoothed by a one-pole over 10 ms, and its id comes only from the
  // node's position, so reordering nodes changes ids.
  rt::ParamDecl d;
  d.smoothing = rt::Smoothing{rt::Smoothing::Kind::OnePole, 10.0f};
  d.name = std::string(name);
  d.default_value = value;
  d.min = min;
  d.max = max;
  d.id = param_id(index);
  return d;
}

}  // namespace

const dsp::CheckCodeFamily& graph_codes() noexcept { return kGraphFamily; }

// ---------------------------------------------------------------------------
// ResolvedNode

NodeSpec ResolvedNode::spec() const {
  // Biquad and DcBlocker are the only resolved types with derived arrays; they are rebuilt as
  // their document records without the coefficients. Every other alternative is already a NodeSpec
  // record and is returned as is.
  return std::visit(
      [](const auto& n) -> NodeSpec {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Biquad>) {
          return NodeSpec{NodeSpec::Biquad{n.shape, n.cutoff_hz, n.q, n.gain_db}};
        } else if constexpr (std::is_same_v<T, DcBlocker>) {
          return NodeSpec{NodeSpec::DcBlocker{n.cutoff_hz}};
        } else {
          return NodeSpec{n};
        }
      },
      value);
}

NodeSummary ResolvedNode::describe() const { return summarize(spec()); }

namespace {
// The kinds that declare one live parameter each (see params below).
bool has_param(const ResolvedNode& node) noexcept {
  // Must name exactly the kinds params() declares for; param_count() and declares() rely on this
  // to answer without building the declarations.
  return node.get_if<ResolvedNode::Gain>() || node.get_if<ResolvedNode::Waveshaper>() ||
         node.get_if<ResolvedNode::Hysteresis>();
}
}  // namespace

std::vector<rt::ParamDecl> ResolvedNode::params(const ResolvedNode& node, std::uint64_t index) {
  std::vector<rt::ParamDecl> out;
  // The chain is exclusive, so a node yields at most one declaration; the default value is the
  // node's resolved value.
  if (const auto* g = node.get_if<Gain>()) {
    out.push_back(declare("gain_db", g->gain_db, -60, 24, index));
  } else if (const auto* w = node.get_if<Waveshaper>()) {
    out.push_back(declare("drive_db", w->drive_db, -12, 48, index));
  } else if (const auto* h = node.get_if<Hysteresis>()) {
    out.push_back(declare("drive_db", h->drive_db, 0, 48, index));
  }
  return out;
}

rt::ParamId param_id(std::uint64_t index) noexcept {
  // Shifting past 32 bits would wrap onto the ids of earlier nodes.
  constexpr std::uint64_t kLargest = 0xFFFFFFFFu >> 4;
  // kLargest is 0x0FFFFFFF, and up to it index << 4 stays at or below 0xFFFFFFF0; any larger index
  // gets 0xFFFFFFF0, the id of index kLargest. Example: index 3 gives id 48.
  return index > kLargest ? rt::ParamId{0xFFFFFFF0u} : static_cast<rt::ParamId>(index << 4);
}

// ---------------------------------------------------------------------------
// ResolvedGraph

Result<ResolvedGraph, RpcError> ResolvedGraph::resolve(const GraphSpec& graph) {
  // The version is checked before any node, so an unsupported version is reported even when nodes
  // are also bad.
  if (!graph.spec_version.readable_by(SpecVersion{std::string(kDaemonVersion)}))
    return Err(invalid(fill("spec_version {} は未対応（この daemon は {}）", {graph.spec_version.text, kDaemonVersion})));

  std::vector<ResolvedNode> nodes;
  nodes.reserve(graph.nodes.size());
  for (const NodeSpec& n : graph.nodes) {
    // Dispatches to the resolve_node overload for the alternative's type; each NodeSpec
    // alternative needs one, or this does not compile.
    auto r = std::visit([](const auto& alt) { return resolve_node(alt); }, n.value);
    // Counted per kind before the result is checked, so a node that fails resolution is counted
    // too.
    if (WorkProbe* probe = work_probe()) ++probe->resolved[static_cast<std::size_t>(n.kind())];
    // The first failing node ends resolution; later nodes are neither resolved nor counted.
    if (!r) return Err(std::move(r).error());
    nodes.push_back(std::move(r).value());
  }
  return ResolvedGraph(std::move(nodes));
}

std::vector<NodeSummary> ResolvedGraph::describe() const {
  std::vector<NodeSummary> out;
  out.reserve(nodes_.size());
  for (const auto& n : nodes_) out.push_back(n.describe());
  return out;
}

std::vector<rt::ParamDecl> ResolvedGraph::descriptors() const {
  std::vector<rt::ParamDecl> out;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    // The index passed is the position in this graph, so a composed graph numbers its ids across
    // the joined list.
    auto p = ResolvedNode::params(nodes_[i], i);
    for (auto& d : p) out.push_back(std::move(d));
  }
  return out;
}

std::size_t ResolvedGraph::param_count() const noexcept {
  std::size_t n = 0;
  // Equals descriptors().size() because each node that has_param accepts yields exactly one
  // declaration.
  for (const auto& node : nodes_) n += has_param(node) ? 1 : 0;
  return n;
}

bool ResolvedGraph::declares(rt::ParamId id) const noexcept {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    // Linear scan without allocation; ids are compared through the same param_id() used to build
    // the declarations.
    if (has_param(nodes_[i]) && param_id(i) == id) return true;
  }
  return false;
}

bool ResolvedGraph::nonlinear() const noexcept {
  for (const auto& n : nodes_)
    if (is_nonlinear(n.kind())) return true;
  return false;
}

bool ResolvedGraph::uses_aux_bus() const noexcept {
  for (const auto& n : nodes_)
    if (graph::uses_aux_bus(n.kind())) return true;
  return false;
}

Result<std::vector<NodeSummary>, RpcError> describe_graph(const GraphSpec& graph) {
  auto r = ResolvedGraph::resolve(graph);
  if (!r) return Err(std::move(r).error());
  return r->describe();
}

// ---------------------------------------------------------------------------
// Composition

namespace {

// Joins the saved graphs `ids` in order; each graph is read and resolved
// once, its document's nodes going to `doc` and its resolved nodes to
// `resolved` (either may be null).
Result<void, RpcError> compose_into(Store& library, std::span<const std::uint32_t> ids, GraphSpec* doc,
                                    std::vector<ResolvedNode>* resolved_nodes) {
  // Name of the first graph that uses the aux bus, kept so a second one can be reported with both
  // names.
  std::optional<std::string> aux_owner;
  const auto& codes = graph_codes();
  for (const std::uint32_t id : ids) {
    // A missing id returns the store's error unchanged.
    auto saved = library.get_graph(id);
    if (!saved) return Err(std::move(saved).error());

    // The stored text is read again here; a failure is reported under the "graph.malformed" code
    // name with the graph's name and the reader's text.
    auto spec = GraphSpec::read(saved->graph);
    if (!spec) {
      return Err(invalid(fill("{}: 「{}」: {}", {codes.name(std::uint8_t(GraphCode::Malformed)), saved->name,
                                                spec.error().text})));
    }

    // Each saved graph is resolved against its own spec_version, and its error is returned
    // unchanged.
    auto resolved = ResolvedGraph::resolve(*spec);
    if (!resolved) return Err(std::move(resolved).error());

    // Only one graph in the list may use the aux bus; the second is refused with a rejection
    // naming the first and the second.
    if (resolved->uses_aux_bus()) {
      if (!aux_owner) {
        aux_owner = saved->name;
      } else {
        const auto code = std::uint8_t(GraphCode::AuxConflict);
        return Err(RpcError(ErrorCode::invalid_params)
                       .with_reject(codes.name(code),
                                    fill("{}: \"{}\" / \"{}\"", {codes.en(code), *aux_owner, saved->name})));
      }
    }

    // A graph's nodes are appended only after all its checks pass; on a later failure the partly
    // filled output is left to the caller, and both callers return only the error then.
    if (doc)
      for (auto& n : spec->nodes) doc->nodes.push_back(std::move(n));
    // Copied, because `resolved` is local to this iteration.
    if (resolved_nodes)
      for (const auto& n : resolved->nodes()) resolved_nodes->push_back(n);
  }
  return {};
}

}  // namespace

Result<GraphSpec, RpcError> compose(Store& library, std::span<const std::uint32_t> ids) {
  // The joined document always carries this daemon's version, whatever versions the saved graphs
  // had.
  GraphSpec out{SpecVersion{std::string(kDaemonVersion)}, {}};
  if (auto ok = compose_into(library, ids, &out, nullptr); !ok) return Err(std::move(ok).error());
  return out;
}

Result<ResolvedGraph, RpcError> compose_resolved(Store& library, std::span<const std::uint32_t> ids) {
  // Node resolution depends on the node alone and the joined document always
  // carries this daemon's version, so the graphs resolved one by one are the
  // joined document resolved.
  std::vector<ResolvedNode> nodes;
  if (auto ok = compose_into(library, ids, nullptr, &nodes); !ok) return Err(std::move(ok).error());
  return ResolvedGraph(std::move(nodes));
}

// ---------------------------------------------------------------------------
// Text helpers

std::string shortest_decimal(double v) {
  // NaN and infinities are handled first because the parse below needs an 'e' in the to_chars
  // text.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";

  // Shortest round-trip digits in scientific form, then laid out plainly.
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as v; 64 chars holds
  // any double in this form. Example: 0.05 gives "5e-02".
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mant = sci.substr(0, e_pos);
  int exp = 0;
  // std::from_chars does not accept a leading '+', so it is skipped; "-02" parses as -2.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);

  std::string out;
  // The sign is taken off before the digits are laid out, so -0.0 ("-0e+00") comes out as "-0".
  if (!mant.empty() && mant.front() == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);

  // The value is 0.d1d2d3... x 10^(exp + 1).
  const int point = exp + 1;  // digits before the decimal point
  // Examples: 0.05 has digits "5" and point -1, giving "0.05"; 5000 has "5" and point 4, giving
  // "5000"; 24.0001 has "240001" and point 2, giving "24.0001".
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

}  // namespace mirel::daemon::graph
