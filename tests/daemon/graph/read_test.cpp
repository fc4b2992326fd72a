/*
 * Tests reading a graph document from parsed JSON into a GraphSpec, along with the small readers
 * and writers around it. The main table passes each document through GraphSpec::read. It then
 * compares either the resulting node list or the exact error text, for both the object form and
 * the positional array form, at document and node level. Further tests pin spec_version text and
 * its numeric parts, and which versions a daemon can read. Others cover source refs and origin
 * values, node summaries written as compact JSON, and the nonlinear and aux-bus classes of each
 * node kind.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <variant>
#include <vector>

#include "daemon/graph/graph.hpp"

namespace mirel::daemon::graph {
namespace {

using dsp::BiquadShape;
using N = NodeSpec;

// Wraps node texts, already comma-joined by the caller, into an object-form document at version
// 0.1.0, so each row only has to spell out its nodes.
std::string doc_with(const std::string& node) { return R"({"spec_version":"0.1.0","nodes":[)" + node + "]}"; }

// A document and what reading it must give: its nodes, or the exact text.
struct Case {
  // Raw JSON text; the loop parses it with Json::parse before reading, so every row must be valid
  // JSON even when reading is expected to fail.
  std::string doc;
  std::vector<NodeSpec> nodes;  // expected nodes when `error` is empty
  // Exact expected error text; empty means the read must succeed and `nodes` is compared instead.
  std::string error;
};

// The "expected" tail of an unknown-kind error; the names appear in the order the error lists
// them, which is also the NodeKind index order walked in KindClasses.
const std::string kKinds =
    "one of `gain`, `biquad`, `waveshaper`, `dc_blocker`, `one_pole_smoother`, `envelope_follower`, "
    "`signal_gain`, `hysteresis`, `harmonic_shaper`, `elliptical_eq`, `allpass_decorrelator`, "
    "`crosstalk_canceller`, `directional_eq`, `early_reflector`, `soundstage_extender`";
// The "expected" tail of an unknown biquad shape error, appended after the unknown-variant text in
// the shape rows.
const std::string kShapes =
    "one of `low_pass`, `high_pass`, `band_pass`, `notch`, `all_pass`, `bell`, `low_shelf`, `high_shelf`";

TEST(GraphRead, DocumentsGiveTheirNodesOrTheExactFailureText) {
  // The key-order rows depend on nlohmann::json storing object members in a sorted map, so members
  // are visited in key order rather than in the order written in the document.
  const std::vector<Case> cases = {
      // Document shape.
      {R"({"spec_version":"0.1.0","nodes":[]})", {}, ""},
      {R"(["0.1.0",[]])", {}, ""},
      {R"(["0.1.0"])", {}, "invalid length 1, expected struct GraphSpec with 2 elements"},
      {R"([])", {}, "invalid length 0, expected struct GraphSpec with 2 elements"},
      {R"(["0.1.0",[],1])", {}, "invalid length 3, expected fewer elements in array"},
      {R"({"nodes":[],"spec_version":"0.1.0","name":"x"})", {},
       "unknown field `name`, expected `spec_version` or `nodes`"},
      {R"({"nodes":[]})", {}, "missing field `spec_version`"},
      {R"({})", {}, "missing field `spec_version`"},
      {R"({"spec_version":"0.1.0"})", {}, "missing field `nodes`"},
      {R"({"spec_version":null,"nodes":[]})", {}, "spec_version は X.Y.Z の文字列（受け取ったのは null）"},
      {R"({"spec_version":{"b":[1,"é"]},"nodes":[]})", {},
       R"(spec_version は X.Y.Z の文字列（受け取ったのは {"b":[1,"é"]}）)"},
      {R"({"spec_version":"0.1.0","nodes":{}})", {}, "invalid type: map, expected a sequence"},
      {R"("x")", {}, "invalid type: string \"x\", expected struct GraphSpec"},
      // The member whose key sorts first is reported: "nodes" before "zzz",
      // "aaa" before "nodes".
      {R"({"zzz":1,"nodes":{},"spec_version":"0.1.0"})", {}, "invalid type: map, expected a sequence"},
      {R"({"aaa":1,"nodes":{},"spec_version":"0.1.0"})", {},
       "unknown field `aaa`, expected `spec_version` or `nodes`"},

      // Nodes: object and positional forms.
      {doc_with(R"({"type":"gain","gain_db":-6})"), {N{N::Gain{-6}}}, ""},
      {doc_with(R"(["gain",-6])"), {N{N::Gain{-6}}}, ""},
      {doc_with(R"({"type":"gain"})"), {}, "missing field `gain_db`"},
      {doc_with(R"(["gain"])"), {}, "invalid length 0, expected struct variant NodeSpec::Gain with 1 element"},
      {doc_with(R"(["gain",-6,1])"), {}, "invalid length 2, expected 1 element in sequence"},
      {doc_with(R"(["hysteresis",1,0.5,7])"), {}, "invalid length 3, expected 2 elements in sequence"},
      {doc_with(R"(["biquad","bell",1000])"), {},
       "invalid length 2, expected struct variant NodeSpec::Biquad with 4 elements"},
      {doc_with(R"(["crosstalk_canceller"])"), {},
       "invalid length 0, expected struct variant NodeSpec::CrosstalkCanceller with 3 elements"},
      {doc_with(R"([])"), {}, "missing field `type`"},
      {doc_with(R"({"gain_db":1})"), {}, "missing field `type`"},
      {doc_with(R"("gain")"), {}, "invalid type: string \"gain\", expected internally tagged enum NodeSpec"},
      {doc_with(R"({"type":3})"), {}, "invalid type: integer `3`, expected a node kind name"},
      {doc_with(R"([3])"), {}, "invalid type: integer `3`, expected a node kind name"},
      {doc_with(R"({"type":"Gain","gain_db":0})"), {}, "unknown variant `Gain`, expected " + kKinds},

      // Members outside the kind's list, and visiting order: members are
      // checked against the kind even when their keys sort before "type",
      // and an extra member is reported before a missing one.
      {doc_with(R"({"type":"gain","gain_db":-6,"q":1})"), {}, "unknown field `q`, expected `gain_db`"},
      {doc_with(R"({"type":"gain","aaa":1})"), {}, "unknown field `aaa`, expected `gain_db`"},
      {doc_with(R"({"type":"soundstage_extender","width":1})"), {},
       "unknown field `width`, expected one of `amount`, `outside_deg`, `push_from`, `speaker_angle_deg`, "
       "`xtc_beta`"},
      {doc_with(R"({"amount":0.5,"type":"soundstage_extender"})"),
       {N{N::SoundstageExtender{0.5, 45, 0.5, 30, 0.05}}}, ""},

      // Member values.
      {doc_with(R"({"type":"gain","gain_db":"3"})"), {}, "invalid type: string \"3\", expected f64"},
      {doc_with(R"({"type":"gain","gain_db":null})"), {}, "invalid type: null, expected f64"},
      {doc_with(R"({"type":"elliptical_eq","width":null})"), {}, "invalid type: null, expected f64"},
      {doc_with(R"({"type":"biquad","shape":"bell","cutoff_hz":1000,"q":1})"),
       {N{N::Biquad{BiquadShape::Bell, 1000, 1, std::nullopt}}}, ""},
      {doc_with(R"({"type":"biquad","shape":"bell","cutoff_hz":1000,"q":1,"gain_db":null})"),
       {N{N::Biquad{BiquadShape::Bell, 1000, 1, std::nullopt}}}, ""},
      {doc_with(R"(["biquad","high_shelf",8000,0.7,-3])"),
       {N{N::Biquad{BiquadShape::HighShelf, 8000, 0.7, -3.0}}}, ""},
      // The reader leaves gain on a gain-less shape to resolution.
      {doc_with(R"({"type":"biquad","shape":"low_pass","cutoff_hz":-5,"q":1000,"gain_db":3})"),
       {N{N::Biquad{BiquadShape::LowPass, -5, 1000, 3.0}}}, ""},
      {doc_with(R"({"type":"biquad","shape":"peak","cutoff_hz":1000,"q":1})"), {},
       "unknown variant `peak`, expected " + kShapes},
      {doc_with(R"({"type":"biquad","cutoff_hz":1000})"), {}, "missing field `shape`"},
      {doc_with(R"({"type":"waveshaper","shape":{"tanh":null},"drive_db":6})"),
       {N{N::Waveshaper{ShaperKind::Tanh, 6}}}, ""},
      {doc_with(R"({"type":"waveshaper","shape":"asymmetric","drive_db":6})"),
       {N{N::Waveshaper{ShaperKind::Asymmetric, 6}}}, ""},
      {doc_with(R"({"type":"waveshaper","shape":"soft","drive_db":6})"), {},
       "unknown variant `soft`, expected `tanh` or `asymmetric`"},
      {doc_with(R"({"type":"waveshaper","shape":{"tanh":null,"asymmetric":null},"drive_db":6})"), {},
       "invalid value: map, expected map with a single key"},
      {doc_with(R"({"type":"waveshaper","shape":5,"drive_db":6})"), {},
       "invalid type: integer `5`, expected string or map"},
      {doc_with(R"({"type":"envelope_follower","detector":"rms","attack_ms":1,"release_ms":50})"),
       {N{N::EnvelopeFollower{DetectorKind::Rms, 1, 50}}}, ""},
      {doc_with(R"({"type":"envelope_follower","detector":"avg","attack_ms":1,"release_ms":50})"), {},
       "unknown variant `avg`, expected `peak` or `rms`"},

      // Defaults.
      {doc_with(R"({"type":"elliptical_eq"})"), {N{N::EllipticalEq{120, 0.7071, 0, 8000, 0.7071, 1}}}, ""},
      {doc_with(R"(["elliptical_eq",150])"), {N{N::EllipticalEq{150, 0.7071, 0, 8000, 0.7071, 1}}}, ""},
      {doc_with(R"({"type":"harmonic_shaper","h3_pct":2})"), {N{N::HarmonicShaper{0, 2, 0, 0}}}, ""},
      {doc_with(R"({"type":"crosstalk_canceller","depth":0.5})"),
       {N{N::CrosstalkCanceller{0.5, 30, std::nullopt}}}, ""},
      {doc_with(R"({"type":"allpass_decorrelator","depth":0.3})"), {N{N::AllpassDecorrelator{0.3, 500}}}, ""},
      {doc_with(R"({"type":"directional_eq"})"), {N{N::DirectionalEq{3, 8000, 2, -2}}}, ""},
      {doc_with(R"(["early_reflector"])"), {N{N::EarlyReflector{-20, 6000, 1}}}, ""},

      // Several nodes in signal order; a fault in a later node reads exactly
      // like the same fault in the first.
      {doc_with(R"(["dc_blocker",5],{"type":"one_pole_smoother","time_ms":20},["signal_gain",6])"),
       {N{N::DcBlocker{5}}, N{N::OnePoleSmoother{20}}, N{N::SignalGain{6}}}, ""},
      {doc_with(R"(["gain",0],["gain",0],["gain",0],["gain",0],{"type":"gain"})"), {},
       "missing field `gain_db`"},
  };
  // Each row is traced by its document text, so a failing expectation names the case that broke.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const Json v = Json::parse(c.doc);
    auto r = GraphSpec::read(v);
    if (c.error.empty()) {
      // An unexpected failure prints its error text; being an ASSERT, it returns from the whole
      // test, so later rows are not run after the first broken one.
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(r->nodes, c.nodes);
    } else {
      // Checked first because r.error() is only meaningful on a failed result.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

// spec_version is kept verbatim and not validated while reading: "abc" and "" are accepted, and a
// JSON number keeps its own text, so 1 stays "1" rather than becoming "1.0".
TEST(GraphRead, VersionIsHeldAsTextAndNumbersKeepTheirJsonText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("0.1.0")", "0.1.0"}, {R"("abc")", "abc"}, {R"("")", ""}, {"1", "1"}, {"0.1", "0.1"}};
  for (const auto& [json, text] : cases) {
    // spec_version is placed after nodes to show that member order in the text does not matter.
    auto r = GraphSpec::read(Json::parse(R"({"nodes":[],"spec_version":)" + json + "}"));
    ASSERT_TRUE(r.ok()) << json;
    EXPECT_EQ(r->spec_version.text, text);
  }
  // read_text parses raw JSON text itself, rather than taking an already parsed Json value.
  auto t = SpecVersion::read_text(R"("0.2.0")");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->text, "0.2.0");
  auto bad = SpecVersion::read_text("[1]");
  ASSERT_FALSE(bad.ok());
  // Only the prefix is pinned: rfind at position 0 returns 0 exactly when the error text starts
  // with the given message, so anything appended after it may vary.
  EXPECT_EQ(bad.error().rfind("spec_version は X.Y.Z の文字列（受け取ったのは [1]）", 0), 0u) << bad.error();
}

// parts() accepts exactly three dot-separated unsigned 32-bit numbers, allowing a leading plus and
// leading zeros in each part, so "00.01.00" gives {0,1,0}. Empty parts, a lone plus, a minus,
// spaces, a fourth part or a value above 4294967295 give nullopt, so "0.1.4294967296" fails.
TEST(GraphRead, VersionParts) {
  using P = std::optional<std::array<std::uint32_t, 3>>;
  const std::vector<std::pair<std::string, P>> cases = {
      {"0.1.0", P{{0, 1, 0}}},
      {"+0.1.0", P{{0, 1, 0}}},
      {"00.01.00", P{{0, 1, 0}}},
      {"4294967295.0.+7", P{{4294967295u, 0, 7}}},
      {"0.1", std::nullopt},
      {"0.1.0.0", std::nullopt},
      {"0.1.0.", std::nullopt},
      {"0.-1.0", std::nullopt},
      {"0.1.4294967296", std::nullopt},
      {"0..0", std::nullopt},
      {"0.+.0", std::nullopt},
      {"0. 1.0", std::nullopt},
      {"", std::nullopt},
      {"1", std::nullopt},
  };
  // SpecVersion is built directly from text here, skipping JSON reading.
  for (const auto& [text, parts] : cases) EXPECT_EQ(SpecVersion{text}.parts(), parts) << text;
}

TEST(GraphRead, ReadableByDaemonVersion) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.1.0", true},  {"0.0.99", true}, {"0.0.7", true},  {"+0.1.0", true}, {"0.1.1", false},
      {"0.2.0", false}, {"1.1.0", false}, {"1.0.0", false}, {"x", false},     {"1", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(SpecVersion{text}.readable_by(), ok) << text;
  // Against a daemon at a later minor, earlier minors read whatever their patch.
  EXPECT_TRUE(SpecVersion{"1.2.99"}.readable_by(SpecVersion{"1.3.0"}));
  // A daemon version whose text has no parts reads nothing.
  EXPECT_FALSE(SpecVersion{"0.1.0"}.readable_by(SpecVersion{"bad"}));
}

// SourceRef reading accepts only an object whose graph member is a non-negative integer that fits
// in 32 bits; an extra note member is allowed. Every rejection gives the same text,
// kSourceRefError: float 7.0, negative, too large, string, missing member, or not an object.
TEST(GraphRead, SourceRefsAndOrigin) {
  for (const char* ok : {R"({"graph":7,"note":"a"})", R"({"graph":0})", R"({"graph":4294967295})"}) {
    auto r = SourceRef::read(Json::parse(ok));
    EXPECT_TRUE(r.ok()) << ok;
  }
  EXPECT_EQ(SourceRef::read(Json::parse(R"({"graph":7,"note":"a"})"))->graph, 7u);
  for (const char* bad : {R"({"graph":7.0})", R"({"graph":-1})", "7", R"({"graph":4294967296})", R"({})",
                          R"({"graph":"7"})", "[7]"}) {
    auto r = SourceRef::read(Json::parse(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text, kSourceRefError);
  }
  // Writing keeps the given order rather than sorting by id, and a ref built with only an id
  // writes only its graph member.
  EXPECT_EQ(policy::write_compact(write_sources({SourceRef{3}, SourceRef{1}})).value(),
            R"([{"graph":3},{"graph":1}])");

  // Null reads as no origin at all, not as an error.
  EXPECT_EQ(read_origin(Json(nullptr)).value(), std::nullopt);
  EXPECT_EQ(read_origin(Json("remote")).value(), Origin::Remote);
  // Remote reads both as a bare string and as a one-key map with a null value, like the waveshaper
  // shape in the main table.
  EXPECT_EQ(read_origin(Json::parse(R"({"remote":null})")).value(), Origin::Remote);
  EXPECT_EQ(read_origin(Json("local")).error().text, "unknown variant `local`, expected `remote`");
  EXPECT_EQ(read_origin(Json(true)).error().text, "invalid type: boolean `true`, expected string or map");
  // read_origin_text parses raw text first, like SpecVersion::read_text.
  EXPECT_EQ(read_origin_text("\"remote\"").value(), Origin::Remote);
  // Writing uses the bare string form, not the map form.
  EXPECT_EQ(policy::write_compact(write_origin(Origin::Remote)).value(), R"("remote")");
}

// Summaries write keys in sorted order, with "kind" sorted among them, and numbers as doubles with
// ".0". Optional members appear only when set, so the low-pass biquad has no gain_db.
TEST(GraphRead, SummariesWriteOnlyPresentMembersSorted) {
  // Wraps a single summary in a list, so each expectation is a complete write_summaries array.
  auto text = [](const NodeSpec& n) { return policy::write_compact(write_summaries({summarize(n)})).value(); };
  EXPECT_EQ(text(N{N::Gain{-3}}), R"([{"gain_db":-3.0,"kind":"gain"}])");
  EXPECT_EQ(text(N{N::Biquad{BiquadShape::LowPass, 1000, 0.7071, std::nullopt}}),
            R"([{"cutoff_hz":1000.0,"kind":"biquad","q":0.7071,"shape":"low_pass"}])");
  // No Q settings for the elliptical equaliser: five numbers, not seven.
  EXPECT_EQ(text(N{N::EllipticalEq{}}),
            R"([{"high_side_freq_hz":8000.0,"high_side_gain_db":0.0,"kind":"elliptical_eq",)"
            R"("mono_cutoff_hz":120.0,"width":1.0}])");
  // band_low_hz appears only because it is set here; the resolve test shows an unset one being
  // left out.
  EXPECT_EQ(text(N{N::CrosstalkCanceller{0.5, 30, 200.0}}),
            R"([{"band_low_hz":200.0,"depth":0.5,"kind":"crosstalk_canceller","speaker_angle_deg":30.0}])");
  EXPECT_EQ(text(N{N::EnvelopeFollower{DetectorKind::Peak, 1, 50}}),
            R"([{"attack_ms":1.0,"detector":"peak","kind":"envelope_follower","release_ms":50.0}])");
}

// Walks every NodeKind by index up to kNodeKindCount and collects both classes in index order, so
// adding a kind or reordering the enum changes these expected lists.
TEST(GraphRead, KindClasses) {
  std::vector<std::string> nonlinear, aux;
  for (std::size_t i = 0; i < kNodeKindCount; ++i) {
    const auto k = static_cast<NodeKind>(i);
    // kind_name and kind_from_name must be inverses for every kind.
    EXPECT_EQ(kind_from_name(kind_name(k)), k);
    if (is_nonlinear(k)) nonlinear.emplace_back(kind_name(k));
    if (uses_aux_bus(k)) aux.emplace_back(kind_name(k));
  }
  EXPECT_EQ(nonlinear, (std::vector<std::string>{"waveshaper", "signal_gain", "hysteresis", "harmonic_shaper",
                                                 "soundstage_extender"}));
  // signal_gain is in both lists: nonlinear and on the aux bus.
  EXPECT_EQ(aux, (std::vector<std::string>{"one_pole_smoother", "envelope_follower", "signal_gain"}));
}

}  // namespace
}  // namespace mirel::daemon::graph
