// The design methods through the router, on an engine with and without a
// workspace folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/engine/engine.hpp"
#include "daemon/server/design_dryrun.hpp"
#include "daemon/server/router.hpp"
#include "daemon/server/stderr_log.hpp"
#include "daemon/workspace/workspace.hpp"

namespace mirel::daemon::server {
namespace {

namespace fs = std::filesystem;

// Tests pass only well-formed JSON literals, so the parsed document is unwrapped without checking
// for failure.
Json parse(const std::string& text) { return policy::Document::parse(text).value().take(); }
std::string compact(const Json& v) { return policy::write_compact(v).value(); }

// Each test gets a fresh engine; a workspace folder exists only after open_workspace, and TearDown
// removes the folder only when one was opened.
class DesignRoutes : public testing::Test {
 protected:
  void SetUp() override { engine_ = std::make_shared<engine::Engine>(); }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void open_workspace() {
    // The process id keeps concurrent test processes out of each other's folder, and removing it
    // first clears anything left by an earlier run.
    dir_ = fs::temp_directory_path() / ("mirel-design-routes-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    ops_ = workspace::FileOps::system();
    // Replaces only the write hook: while disk_full_ is set every write fails with ENOSPC, and
    // disk_full_ is read at each write, so a test can fill the disk after the workspace is already
    // open.
    ops_.write = [this](int fd, const void* p, size_t n) -> ssize_t {
      if (!disk_full_) return ::write(fd, p, n);
      errno = ENOSPC;
      return -1;
    };
    // The opened workspace is attached to the same engine that call() dispatches to, so the routes
    // below see the folder.
    engine_->workspace = workspace::Workspace::open(dir_, ops_).value();
  }
  // Builds a request as the router receives it; an empty params string leaves params unset rather
  // than sending null, and dispatch gets the fixture's connection and shutdown flag.
  MethodResult call(const std::string& method, const std::string& params = "") {
    proto::Request r;
    r.method = method;
    if (!params.empty()) r.params = parse(params);
    return dispatch(r, engine_, connection_, shutdown_);
  }
  // A given string must come back as a JSON string in the error data; nullopt requires the error
  // to carry no data at all.
  void expect_error(const MethodResult& r, std::int32_t code, std::optional<std::string> data) {
    ASSERT_FALSE(r.ok()) << compact(r.value());
    EXPECT_EQ(r.error().code, code);
    EXPECT_EQ(r.error().data, data ? std::optional<Json>(Json(*data)) : std::nullopt);
  }

  std::shared_ptr<engine::Engine> engine_;
  ConnectionState connection_;
  ShutdownFlag shutdown_{false};
  fs::path dir_;
  workspace::FileOps ops_;
  bool disk_full_ = false;
};

TEST_F(DesignRoutes, WithoutAWorkspace) {
  // The list must equal resample_list_dto of an empty set, so without a folder no designs are
  // listed.
  const Json listed = call("resample.list", "[1]").value();  // parameters are not looked at
  EXPECT_EQ(compact(listed), compact(resample_list_dto({})));
  EXPECT_EQ(listed["designs"], Json::array());
  // Forget and save both fail with 1017 and no data when the engine has no folder.
  expect_error(call("resample.forget", R"({"logical": "steep"})"), 1017, std::nullopt);
  expect_error(call("resample.save", R"({"name": "Steep", "resample": {}, "targets": [705600]})"), 1017,
               std::nullopt);
  // A saved name cannot resolve without a workspace.
  expect_error(call("resample.validate", R"({"rate_hz": 44100, "resample": "steep"})"), 1019, "steep");
  // Validate takes one design only: an array is refused with 1021 and this fixed text as data.
  expect_error(call("resample.validate", R"({"rate_hz": 44100, "resample": ["a"]})"), 1021,
               "この呼び出しでは設計を1つだけ指す（engine.start だけが並びを受ける）");
  // The engine's stopped gate: partition 4096 and f64.
  const Json run = call("resample.validate", R"({"rate_hz": 705600})").value();
  EXPECT_EQ(run["cpu"]["partition"], 4096);
  EXPECT_EQ(run["cpu"]["precision"], "f64");
  EXPECT_EQ(call("sdm.list").value(), sdm_list_dto());
  EXPECT_EQ(call("sdm.axes", R"({"rate": "dsd"})").value()["measuring"], false);
  // A graph given as the number 1 is not an error reply; validation reports the first stage it
  // failed, "shape".
  EXPECT_EQ(call("graph.validate", R"({"graph": 1, "internal_hz": 0})").value()["failed_at"], "shape");
}

TEST_F(DesignRoutes, SaveListValidateAndForgetInAFolder) {
  open_workspace();
  // Naming a logical that is not stored gives 1019 with that name as data, and the refusal writes
  // nothing into the folder.
  expect_error(call("resample.save", R"({"name": "Steep 44k", "resample": {}, "targets": [705600], "logical": "x"})"),
               1019, "x");
  EXPECT_TRUE(fs::is_empty(dir_ / "resample"));

  // The reply fills every resample field: the given stopband_db comes back as 140.0, the rest take
  // defaults, and the logical is derived from the display name, "Steep 44k" giving "steep-44k".
  const Json saved =
      call("resample.save", R"({"name": "Steep 44k", "resample": {"stopband_db": 140}, "targets": [705600]})").value();
  EXPECT_EQ(compact(saved),
            R"({"design":{"is_default":false,"logical":"steep-44k","min_partition":null,"name":"Steep 44k",)"
            R"("resample":{"pass_hz":20000.0,"phase":"linear","shape":null,"stop_hz":null,"stopband_db":140.0,)"
            R"("taps":{"type":"auto"},"window":"kaiser"},"targets":[705600]}})");
  // The design's file is its logical name plus ".json" under the resample folder.
  EXPECT_TRUE(fs::exists(dir_ / "resample" / "steep-44k.json"));

  const Json listed = call("resample.list").value();
  ASSERT_EQ(listed["designs"].size(), 1u);
  // The listed entry equals what save returned, member for member.
  EXPECT_EQ(listed["designs"][0], saved["design"]);
  EXPECT_EQ(call("resample.validate", R"({"rate_hz": 705600, "resample": "steep-44k"})").value()["is_default"],
            false);

  // A re-save under a new display name moves the file.
  ASSERT_TRUE(
      call("resample.save", R"({"logical": "steep-44k", "name": "Gentle", "resample": {}, "targets": [705600]})").ok());
  EXPECT_TRUE(fs::exists(dir_ / "resample" / "gentle.json"));
  EXPECT_FALSE(fs::exists(dir_ / "resample" / "steep-44k.json"));

  // After the move the old logical no longer resolves: 1019 with the old name as data.
  expect_error(call("resample.forget", R"({"logical": "steep-44k"})"), 1019, "steep-44k");
  // A successful forget replies with an empty object and deletes the file.
  EXPECT_EQ(call("resample.forget", R"({"logical": "gentle"})").value(), Json::object());
  EXPECT_FALSE(fs::exists(dir_ / "resample" / "gentle.json"));
  EXPECT_EQ(call("resample.list").value()["designs"], Json::array());
}

TEST_F(DesignRoutes, AFailedWriteIsTheReplyAndKeepsTheDesigns) {
  open_workspace();
  std::vector<std::string> logged;
  set_log_sink([&](std::string_view l) { logged.emplace_back(l); });
  disk_full_ = true;
  // Every write now fails with ENOSPC, so this save cannot write blocked.json.
  auto r = call("resample.save", R"({"name": "Blocked", "resample": {}, "targets": [705600]})");
  set_log_sink(nullptr);
  ASSERT_FALSE(r.ok());
  // The failed write becomes the reply: code 1017, with data naming the file followed by the error
  // text.
  EXPECT_EQ(r.error().code, 1017);
  ASSERT_TRUE(r.error().data && r.error().data->is_string());
  EXPECT_NE(r.error().data->get<std::string>().find("blocked.json: "), std::string::npos);
  // The failure is logged once through the sink as well as returned.
  EXPECT_EQ(logged.size(), 1u);
  // Nothing was listed after the failed write, so the design is not kept in memory when its file
  // could not be written.
  EXPECT_EQ(call("resample.list").value()["designs"], Json::array());
}

}  // namespace
}  // namespace mirel::daemon::server
