#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/graph/graph.hpp"
#include "daemon/graph/schema.hpp"

namespace mirel::daemon::graph {
namespace {

Json read_file(const std::string& name) {
  std::ifstream in(std::string(MIREL_TESTS_DIR) + "/daemon/graph/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str());
}

std::string compact(const Json& v) {
  auto w = policy::write_compact(v);
  EXPECT_TRUE(w.ok());
  return w ? *w : std::string();
}

// The golden file is built from the format's tables independently of the
// daemon's code; the validator test checks real documents against it.
TEST(GraphSchema, EqualsTheGoldenDocument) {
  const Json schema = graph_schema();
  const std::string written = compact(schema);
  EXPECT_EQ(written, compact(read_file("graph_schema.golden.json")));
  EXPECT_EQ(written.rfind(R"({"$id":)", 0), 0u);
  EXPECT_NE(written.find(R"("maxItems":64,)"), std::string::npos);
  EXPECT_EQ(compact(schema["required"]), R"(["spec_version","nodes"])");
  // Building twice gives the same document.
  EXPECT_EQ(compact(graph_schema()), written);
}

TEST(GraphSchema, KindOrderAndRequiredLists) {
  const Json nodes = node_schemas();
  const char* order[] = {"gain",           "biquad",       "waveshaper",           "harmonic_shaper",
                         "dc_blocker",     "envelope_follower", "one_pole_smoother", "signal_gain",
                         "hysteresis",     "elliptical_eq", "allpass_decorrelator", "crosstalk_canceller",
                         "directional_eq", "early_reflector", "soundstage_extender"};
  ASSERT_EQ(nodes.size(), 15u);
  for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(nodes[i]["title"], order[i]);
  EXPECT_EQ(compact(nodes[1]["required"]), R"(["type","cutoff_hz","q","shape"])");
  EXPECT_EQ(compact(nodes[11]["required"]), R"(["type","depth"])");
  EXPECT_EQ(compact(nodes[14]["required"]), R"(["type"])");
  EXPECT_TRUE(nodes[1].contains("allOf"));
  EXPECT_FALSE(nodes[0].contains("allOf"));
  EXPECT_EQ(compact(nodes[9]["properties"]["mono_q"]["default"]), "0.7071");
  EXPECT_EQ(compact(nodes[3]["properties"]["h2_pct"]["minimum"]), "0.0");
}

// The validator's cases agree with the readers: what it must accept reads,
// what it refuses for shape the readers refuse too, and what only the schema
// is stricter about still reads.
TEST(GraphSchema, CaseDocumentsAgreeWithTheReaders) {
  const Json cases = read_file("schema_cases.json");
  for (const Json& doc : cases["valid"]) EXPECT_TRUE(GraphSpec::read(doc).ok()) << doc.dump();
  for (const Json& doc : cases["shape_refused"]) EXPECT_FALSE(GraphSpec::read(doc).ok()) << doc.dump();
  for (const Json& doc : cases["schema_only_refused"]) EXPECT_TRUE(GraphSpec::read(doc).ok()) << doc.dump();
  // Every example the schema carries reads too.
  const Json schema = graph_schema();
  for (const Json& doc : schema["examples"]) EXPECT_TRUE(GraphSpec::read(doc).ok()) << doc.dump();
  for (const Json& node : schema["properties"]["nodes"]["items"]["oneOf"]) {
    EXPECT_TRUE(NodeSpec::read(node["examples"][0]).ok()) << node["title"];
  }
}

}  // namespace
}  // namespace mirel::daemon::graph
