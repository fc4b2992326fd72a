// Readers of graph documents, nodes, saved-graph references and the origin
// marker. They check shape only; ranges are resolution's business.
#include <nlohmann/json.hpp>

#include "daemon/graph/graph.hpp"

namespace mirel::daemon::graph {

using policy::invalid_type;
using policy::Member;
using policy::missing_field;
using policy::read_name;
using policy::read_record;
using policy::RecordOptions;
using policy::required;

namespace {

using Void = Result<void, ReadError>;

// Holds the names of the NodeSpec alternatives, indexed by NodeKind in the same order as
// kNodeKindNames. They are used only to build the "struct variant NodeSpec::X" expected text of
// error messages.
constexpr std::array<std::string_view, kNodeKindCount> kVariantNames{
    "Gain",          "Biquad",          "Waveshaper",          "DcBlocker",          "OnePoleSmoother",
    "EnvelopeFollower", "SignalGain",   "Hysteresis",          "HarmonicShaper",     "EllipticalEq",
    "AllpassDecorrelator", "CrosstalkCanceller", "DirectionalEq", "EarlyReflector", "SoundstageExtender",
};

// These are the expected-value texts that invalid_type errors report for a node, a kind tag, a
// graph and a node list.
constexpr std::string_view kNodeExpected = "internally tagged enum NodeSpec";
constexpr std::string_view kKindExpected = "a node kind name";
constexpr std::string_view kGraphExpected = "struct GraphSpec";
constexpr std::string_view kNodesExpected = "a sequence";

// Expected texts of one kind's record: its variant (the array form's "too
// few" text adds the member count) and the "too many" text.
struct KindTexts {
  std::string variant;
  std::string too_long;
};

// For a Biquad with four members this gives "struct variant NodeSpec::Biquad" and "4 elements in
// sequence". One member gives the singular "1 element in sequence".
KindTexts kind_texts(NodeKind k, std::size_t members) {
  const auto i = static_cast<std::size_t>(k);
  KindTexts t;
  t.variant = "struct variant NodeSpec::" + std::string(kVariantNames[i]);
  t.too_long = std::to_string(members) + (members == 1 ? " element in sequence" : " elements in sequence");
  return t;
}

// The kind named by a "type" value (object member or first array element).
Result<NodeKind, ReadError> read_kind(const Json& v) {
  // A tag that is not a string is refused with the kind-name text. An unknown string is reported
  // together with the full list of valid names.
  if (!v.is_string()) return Err(invalid_type(v, kKindExpected));
  const auto& name = v.get_ref<const std::string&>();
  const auto k = kind_from_name(name);
  if (!k) return Err(policy::unknown_variant(name, kNodeKindNames, &v));
  return *k;
}

// A member naming one value of an enumeration.
template <class E, std::size_t N>
auto enum_member(E& out, const std::array<std::string_view, N>& names) {
  // The closure captures out and names by reference, so both must outlive the record read. It
  // stores the enumerator at the index read_name returns, so names must list the values in the
  // enumeration's order.
  return [&out, &names](const Json& v) -> Void {
    auto r = read_name(v, names);
    if (!r) return Err(std::move(r).error());
    out = static_cast<E>(*r);
    return {};
  };
}

// Reads the members of kind K into a fresh alternative with its defaults.
template <class S, class F>
Result<NodeSpec, ReadError> read_members(const Json& v, NodeKind k, F&& read) {
  // The node starts value-initialised, so any member the record does not write keeps the value S{}
  // gives it.
  S node{};
  // The kind's lambda gets rec and calls it with its member list. rec builds the error texts from
  // the list's size and reads v as a record whose tag member is "type".
  Void r = read(node, [&](std::initializer_list<Member> members) {
    const KindTexts t = kind_texts(k, members.size());
    RecordOptions opt;
    opt.tag = "type";
    opt.too_long = t.too_long;
    return read_record(v, t.variant, members, opt);
  });
  if (!r) return Err(std::move(r).error());
  // The filled node becomes the alternative S of a fresh NodeSpec.
  return NodeSpec{NodeSpec::Variant(std::in_place_type<S>, node)};
}

// Each case lists its kind's members for read_record, marking each as required or optional. The
// order of each list is the order handed to read_record.
Result<NodeSpec, ReadError> read_node_of(const Json& v, NodeKind k) {
  using N = NodeSpec;
  using policy::optional;
  switch (k) {
    case NodeKind::Gain:
      return read_members<N::Gain>(v, k, [](N::Gain& n, auto rec) { return rec({required("gain_db", n.gain_db)}); });
    // gain_db is optional here; when it is absent, biquad_coeffs_for designs with 0 dB.
    case NodeKind::Biquad:
      return read_members<N::Biquad>(v, k, [](N::Biquad& n, auto rec) {
        auto shape = enum_member(n.shape, dsp::kBiquadShapeNames);
        return rec({required("shape", shape), required("cutoff_hz", n.cutoff_hz), required("q", n.q),
                    optional("gain_db", n.gain_db)});
      });
    case NodeKind::Waveshaper:
      return read_members<N::Waveshaper>(v, k, [](N::Waveshaper& n, auto rec) {
        auto shape = enum_member(n.shape, kShaperNames);
        return rec({required("shape", shape), required("drive_db", n.drive_db)});
      });
    case NodeKind::DcBlocker:
      return read_members<N::DcBlocker>(
          v, k, [](N::DcBlocker& n, auto rec) { return rec({required("cutoff_hz", n.cutoff_hz)}); });
    case NodeKind::OnePoleSmoother:
      return read_members<N::OnePoleSmoother>(
          v, k, [](N::OnePoleSmoother& n, auto rec) { return rec({required("time_ms", n.time_ms)}); });
    case NodeKind::EnvelopeFollower:
      return read_members<N::EnvelopeFollower>(v, k, [](N::EnvelopeFollower& n, auto rec) {
        auto detector = enum_member(n.detector, kDetectorNames);
        return rec({required("detector", detector), required("attack_ms", n.attack_ms),
                    required("release_ms", n.release_ms)});
      });
    case NodeKind::SignalGain:
      return read_members<N::SignalGain>(
          v, k, [](N::SignalGain& n, auto rec) { return rec({required("depth_db", n.depth_db)}); });
    case NodeKind::Hysteresis:
      return read_members<N::Hysteresis>(v, k, [](N::Hysteresis& n, auto rec) {
        return rec({required("drive_db", n.drive_db), required("width", n.width)});
      });
    // Every member is optional, so a record holding only its type tag is accepted with the default
    // percentages.
    case NodeKind::HarmonicShaper:
      return read_members<N::HarmonicShaper>(v, k, [](N::HarmonicShaper& n, auto rec) {
        return rec({optional("h2_pct", n.h2_pct), optional("h3_pct", n.h3_pct), optional("h4_pct", n.h4_pct),
                    optional("h5_pct", n.h5_pct)});
      });
    case NodeKind::EllipticalEq:
      return read_members<N::EllipticalEq>(v, k, [](N::EllipticalEq& n, auto rec) {
        return rec({optional("mono_cutoff_hz", n.mono_cutoff_hz), optional("mono_q", n.mono_q),
                    optional("high_side_gain_db", n.high_side_gain_db),
                    optional("high_side_freq_hz", n.high_side_freq_hz), optional("high_side_q", n.high_side_q),
                    optional("width", n.width)});
      });
    case NodeKind::AllpassDecorrelator:
      return read_members<N::AllpassDecorrelator>(v, k, [](N::AllpassDecorrelator& n, auto rec) {
        return rec({required("depth", n.depth), optional("low_cutoff_hz", n.low_cutoff_hz)});
      });
    case NodeKind::CrosstalkCanceller:
      return read_members<N::CrosstalkCanceller>(v, k, [](N::CrosstalkCanceller& n, auto rec) {
        return rec({required("depth", n.depth), optional("speaker_angle_deg", n.speaker_angle_deg),
                    optional("band_low_hz", n.band_low_hz)});
      });
    case NodeKind::DirectionalEq:
      return read_members<N::DirectionalEq>(v, k, [](N::DirectionalEq& n, auto rec) {
        return rec({optional("height_gain_db", n.height_gain_db), optional("height_freq_hz", n.height_freq_hz),
                    optional("height_q", n.height_q), optional("depth_cut_db", n.depth_cut_db)});
      });
    case NodeKind::EarlyReflector:
      return read_members<N::EarlyReflector>(v, k, [](N::EarlyReflector& n, auto rec) {
        return rec({optional("reflections_mix_db", n.reflections_mix_db), optional("damping_hz", n.damping_hz),
                    optional("room_scale", n.room_scale)});
      });
    case NodeKind::SoundstageExtender:
      return read_members<N::SoundstageExtender>(v, k, [](N::SoundstageExtender& n, auto rec) {
        return rec({optional("amount", n.amount), optional("outside_deg", n.outside_deg),
                    optional("push_from", n.push_from), optional("speaker_angle_deg", n.speaker_angle_deg),
                    optional("xtc_beta", n.xtc_beta)});
      });
  }
  return Err(invalid_type(v, kNodeExpected));  // not reached: every kind is handled above
}

// Renders a value for an error message; if write_compact fails, "?" is used in its place.
std::string compact(const Json& v) {
  auto s = policy::write_compact(v);
  return s ? std::move(s).value() : std::string("?");
}

}  // namespace

// Accepts an object with a "type" member or an array whose first element is the type. An empty
// array is reported as a missing "type", and any other JSON value is refused before a member is
// read.
Result<NodeSpec, ReadError> NodeSpec::read(const Json& v) {
  const Json* tag = nullptr;
  if (v.is_object()) {
    // The kind is settled before any other member is looked at, so that the
    // members can be checked against that kind's list.
    const auto it = v.find("type");
    if (it == v.end()) return Err(missing_field("type", &v));
    tag = &*it;
  } else if (v.is_array()) {
    if (v.empty()) return Err(missing_field("type", &v));
    tag = &v[0];
  } else {
    return Err(invalid_type(v, kNodeExpected));
  }
  auto k = read_kind(*tag);
  if (!k) return Err(std::move(k).error());
  return read_node_of(v, *k);
}

Result<SpecVersion, ReadError> SpecVersion::read(const Json& v) {
  // A string is kept verbatim; its X.Y.Z form is checked later.
  if (v.is_string()) return SpecVersion{v.get<std::string>()};
  // A number is kept as its JSON text; it never has three parts, so
  // resolution refuses it with the version text the client can recognise.
  if (v.is_number()) return SpecVersion{compact(v)};
  // Null, booleans, objects and arrays are refused, with the value's compact text embedded in the
  // message.
  return Err(ReadError{"spec_version は X.Y.Z の文字列（受け取ったのは " + compact(v) + "）", &v});
}

// Parses JSON text and reads a version from it, giving any failure as a string.
Result<SpecVersion, std::string> SpecVersion::read_text(std::string_view json_text) {
  return policy::read_text<SpecVersion>(json_text, {}, [](const Json& v, const policy::Document&) {
    return SpecVersion::read(v);
  });
}

// Reads a record with two required members, spec_version and nodes, and returns g only if both
// read.
Result<GraphSpec, ReadError> GraphSpec::read(const Json& v) {
  GraphSpec g;
  auto version = [&g](const Json& j) -> Void {
    auto r = SpecVersion::read(j);
    if (!r) return Err(std::move(r).error());
    g.spec_version = std::move(r).value();
    return {};
  };
  // Nodes are gathered in a local list and moved into g only after every element has read. The
  // first bad node ends the read with that node's error.
  auto nodes = [&g](const Json& j) -> Void {
    std::vector<NodeSpec> list;
    // Reserves only for arrays; read_seq itself refuses other values with the "a sequence" text.
    if (j.is_array()) list.reserve(j.size());
    Void r = policy::read_seq(j, kNodesExpected, [&list](const Json& e) -> Void {
      auto n = NodeSpec::read(e);
      if (!n) return Err(std::move(n).error());
      list.push_back(std::move(n).value());
      return {};
    });
    if (!r) return r;
    g.nodes = std::move(list);
    return {};
  };
  Void r = read_record(v, kGraphExpected, {required("spec_version", version), required("nodes", nodes)});
  if (!r) return Err(std::move(r).error());
  return g;
}

// Accepts an object whose "graph" member reads as a u32. Other members are not looked at, so
// {"graph": 3, "x": 1} gives SourceRef{3}.
Result<SourceRef, ReadError> SourceRef::read(const Json& v) {
  // Whatever the cause, one text: clients see that the value matches none of
  // the accepted forms.
  const auto fail = [&v] { return ReadError{std::string(kSourceRefError), &v}; };
  if (!v.is_object()) return Err(fail());
  const auto it = v.find("graph");
  if (it == v.end()) return Err(fail());
  auto id = policy::read_u32(*it);
  if (!id) return Err(fail());
  return SourceRef{*id};
}

// Each of these read_into overloads delegates the whole record read to policy::read_into_record.
Result<void, ReadError> read_into(const Json& v, GraphSpec& out) { return policy::read_into_record(v, out); }

Result<void, ReadError> read_into(const Json& v, SpecVersion& out) { return policy::read_into_record(v, out); }

Result<void, ReadError> read_into(const Json& v, SourceRef& out) { return policy::read_into_record(v, out); }

// Null means no origin was given. The only name accepted is "remote", and anything else fails with
// read_name's error.
Result<std::optional<Origin>, ReadError> read_origin(const Json& v) {
  if (v.is_null()) return std::optional<Origin>();
  auto r = read_name(v, {"remote"});
  if (!r) return Err(std::move(r).error());
  return std::optional<Origin>(Origin::Remote);
}

// Parses JSON text and reads the origin marker from it, giving any failure as a string.
Result<std::optional<Origin>, std::string> read_origin_text(std::string_view json_text) {
  return policy::read_text<std::optional<Origin>>(
      json_text, {}, [](const Json& v, const policy::Document&) { return read_origin(v); });
}

}  // namespace mirel::daemon::graph
