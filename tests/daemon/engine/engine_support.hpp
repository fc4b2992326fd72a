// Helpers shared by the engine tests: graphs from node lists in JSON.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "daemon/graph/resolve.hpp"

namespace mirel::daemon::engine::testing {

inline graph::GraphSpec spec(const std::string& nodes) {
  auto d = graph::GraphSpec::read(policy::Json::parse(R"({"spec_version":"0.1.0","nodes":)" + nodes + "}"));
  EXPECT_TRUE(d.ok()) << nodes;
  return d ? std::move(d).value() : graph::GraphSpec{};
}

inline graph::ResolvedGraph resolved(const std::string& nodes) {
  auto r = graph::ResolvedGraph::resolve(spec(nodes));
  EXPECT_TRUE(r.ok()) << nodes;
  return r ? std::move(r).value() : graph::ResolvedGraph{};
}

inline constexpr const char* kGainGraph = R"([{"type":"gain","gain_db":-6}])";
inline constexpr const char* kShaperGraph = R"([{"type":"gain","gain_db":-12},{"type":"waveshaper","shape":"tanh","drive_db":0},{"type":"dc_blocker","cutoff_hz":5}])";

}  // namespace mirel::daemon::engine::testing
