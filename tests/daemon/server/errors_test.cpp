/*
 * Checks the error catalogue that errors_dto publishes against a golden JSON file kept beside the
 * tests, and checks the member order of the written reply, the entry count of each family and the
 * shape of entries. It also matches each protocol error kind to its rpc entry by code, name and
 * English text. MIREL_TEST_HAS_SDM is defined only when the sigma-delta header is present; without
 * it, the sdm family is checked only for being empty.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/proto/rpc.hpp"
#include "daemon/server/errors.hpp"

#if __has_include("dsp/sdm.hpp")
// Defined only when dsp/sdm.hpp is on the include path; the sdm checks below switch on it.
#define MIREL_TEST_HAS_SDM 1
#endif

namespace mirel::daemon::server {
namespace {

using policy::Json;

// Reads the golden document from MIREL_TESTS_DIR; EXPECT_TRUE reports a missing file, but reading
// still goes on.
Json golden() {
  std::ifstream in(std::string(MIREL_TESTS_DIR) + "/daemon/server/errors.golden.json");
  EXPECT_TRUE(in.good());
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str());
}

std::string compact(const Json& v) { return policy::write_compact(v).value(); }

TEST(ErrorCatalogue, EqualsTheGoldenDocument) {
  Json got = errors_dto();
  Json want = golden();
#ifndef MIREL_TEST_HAS_SDM
  // Without the sigma-delta tables the family is published empty; the rest
  // must match as written.
  EXPECT_EQ(got["sdm"], Json::array());
  got.erase("sdm");
  want.erase("sdm");
#endif
  EXPECT_EQ(compact(got), compact(want));
  // Two calls must write the same text, so the catalogue is built the same way every time.
  EXPECT_EQ(compact(errors_dto()), compact(errors_dto()));
}

TEST(ErrorCatalogue, OrderCountsAndEntryShape) {
  const Json j = errors_dto();
  const std::string written = compact(j);
  // Member order of the written reply, and of an entry of each kind.
  std::size_t at = 0;
  // Each key is searched from where the previous one was found, so the keys must appear in this
  // order; "protocol" is matched with its value 1.
  for (const char* key : {"\"arm\"", "\"graph\"", "\"node\"", "\"protocol\":1", "\"resample\"", "\"rpc\"", "\"sdm\"",
                          "\"simulate\""}) {
    const std::size_t pos = written.find(key, at);
    ASSERT_NE(pos, std::string::npos) << key;
    at = pos;
  }
  EXPECT_EQ(compact(j["rpc"][0]),
            R"({"code":-32700,"messages":{"en":"Not readable as JSON","ja":"JSON として解析できません"},)"
            R"("name":"parse_error"})");
  EXPECT_FALSE(j["graph"][0].contains("name"));

  // Counts per family; sdm is counted separately because it depends on the sigma-delta header.
  const std::pair<const char*, std::size_t> counts[] = {{"rpc", 22},     {"graph", 2}, {"node", 10},
                                                         {"simulate", 5}, {"arm", 3},   {"resample", 12}};
  for (const auto& [family, n] : counts) EXPECT_EQ(j[family].size(), n) << family;
#ifdef MIREL_TEST_HAS_SDM
  EXPECT_EQ(j["sdm"].size(), 10u);
#endif

  // From 1001 on the codes ascend (1017 before 1018).
  for (std::size_t i = 6; i < j["rpc"].size(); ++i) EXPECT_LT(j["rpc"][i - 1]["code"], j["rpc"][i]["code"]);
  // Entry 7 of the node family has a string code and reuses the messages of entry 0.
  EXPECT_EQ(j["node"][7]["code"], "onepole.rate_out_of_range");
  EXPECT_EQ(j["node"][7]["messages"], j["node"][0]["messages"]);
}

TEST(ErrorCatalogue, EveryErrorKindCarriesItsCatalogueText) {
  const Json rpc = errors_dto()["rpc"];
  std::size_t seen = 0;
  // Each kind's RpcError is matched against every rpc entry by code. The total of matches must
  // equal the number of rpc entries, and each match must carry the kind's name and English
  // message.
  for (const proto::ErrorKind& k : proto::error_kinds()) {
    const proto::RpcError e(k.kind);
    for (const Json& entry : rpc) {
      if (entry["code"] != e.code) continue;
      ++seen;
      EXPECT_EQ(entry["messages"]["en"], e.message) << k.name;
      EXPECT_EQ(entry["name"], k.name);
    }
  }
  EXPECT_EQ(seen, rpc.size());
}

}  // namespace
}  // namespace mirel::daemon::server
