// The graph library methods end to end: requests over a real socket to an
// in-process server whose engine keeps a workspace folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/engine/engine.hpp"
#include "daemon/server/stderr_log.hpp"
#include "daemon/workspace/workspace.hpp"
#include "ws_client.hpp"

namespace mirel::daemon::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TestServer;
using testing::WsClient;

// Lists the bare file names in `dir` and sorts them, so comparing against an expected vector does
// not depend on the order the directory iterator yields them.
std::vector<std::string> files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class GraphRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Silences the server's log output for the test; TearDown clears the sink again with nullptr.
    set_log_sink([](std::string_view) {});
    // The process id keeps parallel test processes from sharing one folder, and remove_all clears
    // whatever an earlier aborted run left there.
    dir_ = fs::temp_directory_path() / ("mirel-graph-routes-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    engine_ = std::make_shared<engine::Engine>();
    // The engine keeps the workspace rooted at the fresh folder, and saved graphs appear under its
    // graphs subfolder, as the tests check.
    engine_->workspace = workspace::Workspace::open(dir_).value();
  }
  void TearDown() override {
    set_log_sink(nullptr);
    fs::remove_all(dir_);
  }
  // Builds the JSON-RPC 2.0 request text with a fresh id on every call, then checks that the reply
  // echoes that id, so a reply paired with the wrong request fails. The params text is spliced in
  // raw, so it must already be valid JSON such as "null" or "{}".
  json call(WsClient& c, const std::string& method, const std::string& params) {
    const json reply = c.call(R"({"jsonrpc": "2.0", "id": )" + std::to_string(++id_) + R"(, "method": ")" + method +
                              R"(", "params": )" + params + "}");
    EXPECT_EQ(reply["id"], id_) << reply.dump();
    return reply;
  }
  // Reads the engine's revision through the status method. This is itself a call and advances id_,
  // and the tests expect status to leave the revision unchanged.
  std::uint64_t revision(WsClient& c) { return call(c, "status", "null")["result"]["revision"].get<std::uint64_t>(); }

  fs::path dir_;
  std::shared_ptr<engine::Engine> engine_;
  int id_ = 0;
};

// Each change (save, rename, forget) raises the revision by exactly one and leaves the folder
// matching it, while reads and refused calls change neither.
TEST_F(GraphRoutes, SaveListRenameForgetFollowTheFolderAndTheRevision) {
  TestServer server(engine_);
  WsClient c(server.port(), server.target());
  const std::string graph = R"({"spec_version": "0.1.0", "nodes": [{"type": "gain", "gain_db": -3}]})";
  const fs::path graphs = dir_ / "graphs";

  std::uint64_t rev = revision(c);
  json r = call(c, "graph.save", R"({"name": "Bass Boost", "graph": )" + graph + "}");
  // The first graph saved gets id 1, and the name "Bass Boost" becomes the file bass-boost.json:
  // lower-cased, with the space turned into a hyphen.
  EXPECT_EQ(r["result"], json::parse(R"({"graph_id": 1, "name": "Bass Boost"})"));
  EXPECT_EQ(files(graphs), std::vector<std::string>{"bass-boost.json"});
  EXPECT_EQ(revision(c), ++rev);

  r = call(c, "graph.list", "{}");
  ASSERT_EQ(r["result"]["entries"].size(), 1u);
  EXPECT_EQ(r["result"]["entries"][0]["logical"], "bass-boost");
  EXPECT_EQ(revision(c), rev);  // reading changes nothing

  r = call(c, "graph.rename", R"({"target": {"graph": 1}, "name": "Warm"})");
  EXPECT_EQ(r["result"], json::parse(R"({"name": "Warm"})"));
  EXPECT_EQ(files(graphs), std::vector<std::string>{"warm.json"});
  EXPECT_EQ(revision(c), ++rev);

  // A refused call changes no revision.
  r = call(c, "graph.rename", R"({"target": {"graph": 5}, "name": "X"})");
  // No graph with id 5 was ever saved, so the rename is refused with error 1016.
  EXPECT_EQ(r["error"]["code"], 1016);
  EXPECT_EQ(revision(c), rev);

  r = call(c, "graph.forget_saved", R"({"graph_id": 1})");
  EXPECT_EQ(r["result"], json::object());
  EXPECT_TRUE(files(graphs).empty());
  EXPECT_EQ(revision(c), ++rev);
  // graph.list accepts null params as well as an empty object.
  EXPECT_EQ(call(c, "graph.list", "null")["result"], json::parse(R"({"entries": []})"));
}

TEST_F(GraphRoutes, ALanConnectionSavesOnlyNewGraphs) {
  // The second argument makes the server treat its connections as LAN ones.
  TestServer lan(engine_, true);
  WsClient c(lan.port(), lan.target());
  const std::string graph = R"({"spec_version": "0.1.0", "nodes": []})";
  // An "id" in the params asks to overwrite a saved graph, and a LAN connection is refused that
  // with error 1023 before anything is written.
  json r = call(c, "graph.save", R"({"name": "Phone", "graph": )" + graph + R"(, "id": 1})");
  EXPECT_EQ(r["error"]["code"], 1023);
  EXPECT_EQ(r["error"]["data"], "graph.save の上書き（id）は LAN からはできない");
  EXPECT_TRUE(files(dir_ / "graphs").empty());

  r = call(c, "graph.save", R"({"name": "Phone", "graph": )" + graph + "}");
  EXPECT_EQ(r["result"]["graph_id"], 1);
  const json entry = call(c, "graph.list", "{}")["result"]["entries"][0];
  // A graph saved from the LAN carries origin "remote", both in the listing and inside the saved
  // file itself.
  EXPECT_EQ(entry["origin"], "remote");
  std::ifstream file(dir_ / "graphs" / "phone.json");
  EXPECT_EQ(json::parse(file)["origin"], "remote");
}

}  // namespace
}  // namespace mirel::daemon::server
