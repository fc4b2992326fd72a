/*
 * Takes a client's graph document through shape, rate check, optional admission, validate,
 * simulate and arm at one internal rate, stopping at the first stage that refuses. A stage refusal
 * comes back as a DryRun result carrying failed_at, reject_code and detail, while a bad rate, an
 * admission refusal, a simulation error or an unbuildable section come back as RpcError.
 * validate_refusal turns a resolution error into a code and text: it uses structured object data
 * first, then a dotted first word of string data, then the RPC error kind. to_json renders the
 * finished DryRun as the reply.
 */
#include "daemon/graph/dryrun.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon/graph/resolve.hpp"
#include "policy/rate.hpp"
#include "rt/section.hpp"
#include "rt/simulate.hpp"

namespace mirel::daemon::graph {

using policy::json_number;

namespace {

using proto::ErrorCode;
using proto::RpcError;

// Indexed by the DryRunStage value in stage_name, so the order must stay that of the enum.
constexpr std::array<std::string_view, 4> kStageNames{"shape", "validate", "simulate", "arm"};

// Section the arm stage builds, as the audio path would for one block.
constexpr std::uint64_t kArmFrames = 4096;
constexpr std::uint16_t kArmChannels = 2;
// Soft start of a non-linear graph armed with its simulation proof.
constexpr double kDryRunSoftStartMs = 100.0;

// True when any of the six ASCII whitespace characters occurs; first_word calls it on
// one-character slices.
bool has_space(std::string_view s) {
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return true;
  }
  return false;
}

// The first whitespace-delimited word of `s`, trailing colons removed.
std::string_view first_word(std::string_view s) {
  // For "  a.b: rest", b skips to 2, e stops at the space after the colon, and the word "a.b:"
  // loses its colon to give "a.b".
  std::size_t b = 0;
  while (b < s.size() && has_space(s.substr(b, 1))) ++b;
  std::size_t e = b;
  while (e < s.size() && !has_space(s.substr(e, 1))) ++e;
  std::string_view w = s.substr(b, e - b);
  while (!w.empty() && w.back() == ':') w.remove_suffix(1);
  return w;
}

// The numeric code is looked up in the protocol's error kinds; a code not listed falls back to its
// number, as in "rpc.<code>".
std::string kind_code(const RpcError& e) {
  for (const auto& k : proto::error_kinds()) {
    if (k.code == e.code) return "rpc." + std::string(k.name);
  }
  return "rpc." + std::to_string(e.code);
}

// A resolution error turned into a validate-stage refusal's code and text.
std::pair<std::string, std::string> validate_refusal(const RpcError& e) {
  // Structured members win; only what they leave unset is filled from string data or the error
  // itself.
  auto [code, detail] = structured_reject(e);
  const Json* data = e.data ? &*e.data : nullptr;
  if (!code) {
    if (data && data->is_string()) {
      const std::string_view word = first_word(data->get_ref<const std::string&>());
      // A first word counts as a code only if it contains a dot, so plain prose such as "bad
      // value" is not taken for one.
      if (word.find('.') != std::string_view::npos) code = std::string(word);
    }
    if (!code) code = kind_code(e);
  }
  if (!detail) {
    if (!data) {
      detail = e.message;
    } else if (data->is_string()) {
      const std::string& s = data->get_ref<const std::string&>();
      // When there is no ": ", sep is npos and head is the whole string, but the sep check below
      // still sends it to the message-prefixed branch.
      const std::size_t sep = s.find(": ");
      const std::string_view head = std::string_view(s).substr(0, sep);
      // With data "a.b: out of range", the code is "a.b" and the detail is "out of range"; with
      // "bad value", the detail becomes the message followed by ": bad value".
      if (sep != std::string::npos && head.find('.') != std::string_view::npos && !has_space(head)) {
        detail = s.substr(sep + 2);
      } else {
        detail = e.message + ": " + s;
      }
    } else {
      detail = e.message + ": " + data->dump();
    }
  }
  return {std::move(*code), std::move(*detail)};
}

}  // namespace

std::string_view stage_name(DryRunStage s) noexcept { return kStageNames[static_cast<std::size_t>(s)]; }

DryRun DryRun::refused(std::uint32_t internal_hz, std::string reject_code, std::string detail) {
  DryRun d;
  d.internal_hz = internal_hz;
  // Only failed_at, the code and the detail are set; accepted stays false and armed stays empty.
  d.failed_at = DryRunStage::arm;
  d.reject_code = std::move(reject_code);
  d.detail = std::move(detail);
  return d;
}

std::pair<std::optional<std::string>, std::optional<std::string>> structured_reject(const RpcError& e) {
  std::pair<std::optional<std::string>, std::optional<std::string>> out;
  // Absent or non-object data gives two empty members, and a member that is not a string is
  // ignored.
  if (!e.data || !e.data->is_object()) return out;
  const Json& d = *e.data;
  if (auto it = d.find("reject_code"); it != d.end() && it->is_string()) out.first = it->get<std::string>();
  if (auto it = d.find("detail"); it != d.end() && it->is_string()) out.second = it->get<std::string>();
  return out;
}

proto::ParamInfo param_info(const rt::ParamDecl& decl, const std::vector<NodeSummary>& nodes) {
  proto::ParamInfo p;
  p.id = decl.id;
  // The node index sits above the low four bits: id 0x23 gives node 2. An index past the list
  // leaves node and kind unset.
  const std::uint64_t index = decl.id >> 4;
  if (index < nodes.size()) {
    p.node = index;
    p.kind = nodes[index].kind;
  }
  p.name = decl.name;
  p.default_value = decl.default_value;
  p.min = decl.min;
  p.max = decl.max;
  // Every declaration is smoothed by its node's one-pole.
  p.smoothing = proto::Smoothing::smoothed;
  p.smoothing_ms = decl.smoothing.ms;
  return p;
}

Result<DryRun, RpcError> dry_run_value(const Json& graph, std::uint32_t internal_hz, const DryRunAdmit& admit) {
  DryRun d;
  d.internal_hz = internal_hz;

  // Shape. A value carries no text position, so the reader's text is the detail.
  auto spec = GraphSpec::read(graph);
  // A malformed document is a shape-stage result, not an RPC error.
  if (!spec) {
    d.failed_at = DryRunStage::shape;
    d.reject_code = std::string(graph_codes().name(static_cast<std::uint8_t>(GraphCode::Malformed)));
    d.detail = std::move(spec).error().text;
    return d;
  }

  // The rate is checked after shape, so a malformed document at a bad rate reports the shape
  // refusal.
  if (internal_hz != kDesignRates[0] && internal_hz != kDesignRates[1]) {
    return Err(RpcError(ErrorCode::invalid_params)
                   .with_detail("internal_hz は [705600, 768000] のいずれか（両ファミリーで検証するなら2回呼ぶ）: " +
                                std::to_string(internal_hz)));
  }

  // Resolving, simulating and building cost memory by the node.
  if (admit) {
    // Runs before resolution, so a refused document costs nothing to resolve.
    if (auto ok = admit(*spec); !ok) return Err(std::move(ok).error());
  }

  // Validate.
  auto resolved = ResolvedGraph::resolve(*spec);
  if (!resolved) {
    auto [code, detail] = validate_refusal(resolved.error());
    d.failed_at = DryRunStage::validate;
    d.reject_code = std::move(code);
    d.detail = std::move(detail);
    return d;
  }
  const ResolvedGraph& g = *resolved;
  d.nonlinear = g.nonlinear();
  // Nodes, params and match are filled before simulating so that later refusals still report them.
  d.nodes = g.describe();
  for (const rt::ParamDecl& decl : g.descriptors()) d.params.push_back(param_info(decl, d.nodes));
  d.match = g.match_gain(internal_hz);

  // Simulate.
  auto sim = g.simulate(internal_hz);
  // An error of the simulation itself is an RPC error; an empty report skips the simulate check
  // and leaves simulation unset.
  if (!sim) return Err(std::move(sim).error());
  const std::optional<rt::SimulationReport>& report = *sim;
  if (report) {
    d.simulation = DryRunSimulation{report->peak,  report->dc_offset, report->ultrasonic_ratio_db,
                                    report->level_db, report->length, report->warmup_samples};
    if (!report->passed()) {
      d.failed_at = DryRunStage::simulate;
      d.reject_code = std::string(rt::verdict_name(report->verdict));
      d.detail = simulate_detail(*report);
      return d;
    }
  }

  rt::Arming arming;
  // Only a non-linear graph with a report is armed with its proof, a 100 ms soft start and the
  // limiter; otherwise the default Arming is used.
  if (d.nonlinear && report) {
    arming.proof = rt::SimulationProof{report->peak, report->dc_offset, report->ultrasonic_ratio_db, report->level_db};
    arming.soft_start_ms = kDryRunSoftStartMs;
    arming.limiter = true;
  }

  // Arm.
  if (!policy::SampleRate::make(internal_hz)) {
    return Err(RpcError(ErrorCode::internal_error).with_detail("内部レートを組めない: " + std::to_string(internal_hz)));
  }
  auto nodes = g.instantiate(internal_hz);
  if (!nodes) return Err(std::move(nodes).error());
  // A stereo section of 4096 frames, as one audio block would use.
  auto built = rt::NodeSection::build_with(rt::SectionCtx{kArmFrames, internal_hz, kArmChannels},
                                           std::move(nodes).value(), true);
  if (!built) {
    return Err(RpcError(ErrorCode::invalid_params).with_detail("グラフを組めない: " + built.error().display()));
  }
  auto armed = rt::NodeSection::arm(std::move(built).value(), arming);
  if (!armed) {
    const rt::ArmRefused& why = armed.error();
    // refused starts a fresh DryRun, so everything learnt in earlier stages is copied over by
    // hand.
    DryRun r = DryRun::refused(internal_hz, std::string(why.code_name()), why.message_en());
    r.nodes = std::move(d.nodes);
    r.params = std::move(d.params);
    r.match = d.match;
    r.simulation = d.simulation;
    r.nonlinear = d.nonlinear;
    return r;
  }

  // The only path that sets accepted and armed.
  d.accepted = true;
  d.armed = arming;
  return d;
}

Json armed_json(const rt::Arming& a) {
  Json o = Json::object();
  o["limiter"] = a.limiter;
  o["simulated"] = a.proof.has_value();
  o["soft_start_ms"] = json_number(a.soft_start_ms);
  return o;
}

Json to_json(const DryRun& d) {
  Json o = Json::object();
  o["accepted"] = d.accepted;
  // Optional members are written as JSON null rather than left out, so every reply has the same
  // keys.
  o["armed"] = d.armed ? armed_json(*d.armed) : Json(nullptr);
  o["failed_at"] = d.failed_at ? Json(std::string(stage_name(*d.failed_at))) : Json(nullptr);
  o["graph"] = write_summaries(d.nodes);
  o["internal_hz"] = d.internal_hz;
  o["match_clamped"] = d.match ? Json(d.match->clamped) : Json(nullptr);
  o["match_gain_db"] = d.match ? json_number(d.match->gain_db) : Json(nullptr);
  o["message"] = d.detail ? Json(*d.detail) : Json(nullptr);
  o["nonlinear"] = d.nonlinear;
  Json params = Json::array();
  for (const auto& p : d.params) params.push_back(proto::to_json(p));
  o["params"] = std::move(params);
  o["reject_code"] = d.reject_code ? Json(*d.reject_code) : Json(nullptr);
  if (d.simulation) {
    const DryRunSimulation& s = *d.simulation;
    Json sim = Json::object();
    sim["peak"] = json_number(s.peak);
    sim["dc_offset"] = json_number(s.dc_offset);
    sim["ultrasonic_ratio_db"] = json_number(s.ultrasonic_ratio_db);
    sim["level_db"] = json_number(s.level_db);
    sim["frames"] = s.frames;
    sim["warmup_frames"] = s.warmup_frames;
    o["simulate"] = std::move(sim);
  } else {
    o["simulate"] = nullptr;
  }
  return o;
}

}  // namespace mirel::daemon::graph
