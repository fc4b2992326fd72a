#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/engine/engine.hpp"
#include "daemon/server/graph_methods.hpp"
#include "daemon/server/lan_work.hpp"

namespace mirel::daemon::server {
namespace lan_work_test {

std::string saved(const std::string& node, std::size_t n) {
  std::string nodes;
  for (std::size_t i = 0; i < n; ++i) nodes += (i ? "," : "") + node;
  return R"({"name": "g", "graph": ["0.1.0", [)" + nodes + "]]}";
}

std::uint32_t save(engine::Engine& e, const std::string& params) {
  auto r = graph_save(Params{policy::Document::parse(params).value().take()}, e.store, nullptr, false);
  return r.value()["graph_id"].get<std::uint32_t>();
}

// A LAN chain costs what its graphs cost together, however often it names
// one of them; what is refused leaves the gate as it was.
TEST(LanChain, HeldToWhatLoadingItWouldCost) {
  engine::Engine e;
  const std::uint32_t stage = save(e, saved(R"(["soundstage_extender"])", 16));  // about 34 MiB played
  const std::uint32_t cheap = save(e, saved(R"(["gain", -1])", 100));
  struct Case {
    std::vector<std::uint32_t> ids;
    bool admitted;
  };
  const Case cases[] = {
      {{}, true},
      {{stage}, true},
      {{stage, stage}, false},             // the same graph named again costs again
      {{stage, 9999}, true},               // an unknown id costs nothing here
      {std::vector<std::uint32_t>(20, cheap), true},  // 2000 gains cost little
      {std::vector<std::uint32_t>(100000, cheap), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ids.size()) + " ids");
    std::optional<LanGate::Pass> pass;
    const auto r = admit_lan_chain(e, c.ids, pass);
    EXPECT_EQ(r.ok(), c.admitted);
    EXPECT_EQ(pass.has_value(), c.admitted);
    if (!r.ok()) {
      EXPECT_EQ(r.error().code, 1023);
      EXPECT_EQ(r.error().data->get<std::string>().rfind("LAN から再生できるグラフは見積もりでメモリ 64 MiB", 0), 0u);
    }
  }
  // Nothing refused kept the gate.
  EXPECT_TRUE(lan_gate().enter().has_value());
}

// With no slot taking the graph, a LAN load reloads nothing and costs
// nothing; it still takes its turn.
TEST(LanLoad, NothingToReloadCostsNothing) {
  engine::Engine e;
  const std::uint32_t stage = save(e, saved(R"(["soundstage_extender"])", 64));
  std::optional<LanGate::Pass> pass;
  ASSERT_TRUE(admit_lan_load(e, stage, pass).ok());
  EXPECT_TRUE(pass.has_value());
  std::optional<LanGate::Pass> other;
  EXPECT_EQ(admit_lan_load(e, stage, other).error().data->get<std::string>(),
            "LAN からのグラフの検証・読み込みは同時に1つまで（ほかの要求を処理中。少し待って送り直す）");
}

}  // namespace lan_work_test
}  // namespace mirel::daemon::server
