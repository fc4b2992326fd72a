// The host link (its lines in both directions, the reader thread), the
// update, playback and workspace methods through `server::dispatch`, with a
// real engine on the simulated devices and pipes in place of standard input
// and output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "clock/clock.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/engine/host.hpp"
#include "daemon/engine/playback.hpp"
#include "daemon/proto/rpc.hpp"
#include "daemon/server/host_link.hpp"
#include "daemon/server/lan_work.hpp"
#include "daemon/server/router.hpp"
#include "daemon/server/stderr_log.hpp"
#include "daemon/workspace/workspace.hpp"
#include "hal/testing/sim_fixture.hpp"
#include "tools/tools.hpp"
#include "temp_files.hpp"

namespace mirel::daemon::server {
namespace {

namespace fs = std::filesystem;
namespace hal = platform::hal;
using nlohmann::json;

TEST(HostLines, FromHostReading) {
  struct Case {
    std::string line;
    bool valid;
    bool any = false;
  };
  const Case cases[] = {
      {"", false},
      {"not json", false},
      {R"({"update_checking": true})", true, true},
      {R"({"update_checking": true, "extra": 1})", false},
      {R"({"update_checking": true, "update_checking": false})", false},
      {R"({"update": null})", true, false},
      {R"({"update": null, "update_checking": null, "update_error": null})", true, false},
      {"[null, true]", true, true},
      {"[null, true, null, 1]", false},
      {R"({"update": {"state": "available", "current": "1.0"}})", false},
      {R"({"update": {"state": "available", "current": "1.0", "version": "1.1", "x": 2}})", true, true},
      {R"({"update": {"state": "beta"}})", false},
      {R"({"update": {"current": "1.0"}})", false},
      {R"({"update": ["up_to_date", "1.0"]})", true, true},
      {R"({"update_error": "failed"} x)", false},
  };
  for (const auto& c : cases) {
    auto r = engine::FromHost::parse(c.line);
    EXPECT_EQ(r.ok(), c.valid) << c.line << (r.ok() ? "" : ": " + r.error());
    if (r.ok()) {
      EXPECT_EQ(r->any(), c.any) << c.line;
    }
  }
  auto no_notes = engine::FromHost::parse(R"({"update": {"state": "available", "current": "1", "version": "2"}})");
  EXPECT_EQ(engine::to_json(*no_notes->update),
            json::parse(R"({"current": "1", "notes": null, "state": "available", "version": "2"})"));
  EXPECT_EQ(engine::to_json(engine::UpdateState{}), json::parse(R"({"state": "disabled"})"));
}

// A pipe whose read end is kept open for the test to read from.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void close_write() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  void send(std::string_view s) { EXPECT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Everything written so far (the writer must be done).
  std::string drain() {
    std::string out;
    ::fcntl(r, F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = ::read(r, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

class HostMethods : public hal::testing::SimHalTest {
 protected:
  std::vector<hal::DeviceSpec> devices() override {
    return {hal::DeviceBuilder("Sim Output").outputs({2}).rates({48000}).rate(48000).buffer(512).default_output(),
            hal::DeviceBuilder("Sim Input").inputs({2}).rates({48000}).rate(48000).buffer(512)
                .source(hal::Source::sine(1000, 0.25))};
  }
  platform::clock::Mode clock_mode() override { return platform::clock::Mode::freewheel; }

  void SetUp() override {
    hal::testing::SimHalTest::SetUp();
    engine = std::make_shared<engine::Engine>();  // stamps its start on the seam, now in its mode
    std::signal(SIGPIPE, SIG_IGN);  // as the daemon does for the whole process
    dir_ = test::fresh_test_dir("hm");
    engine::host::set_output_fd(out_.w);
    set_log_sink([this](std::string_view l) {
      std::lock_guard lk(m_);
      lines_.emplace_back(l);
    });
  }
  void TearDown() override {
    engine.reset();
    engine::host::set_output_fd(-1);
    set_log_sink(nullptr);
    platform::tools::set_path(platform::tools::Tool::open, std::nullopt);
    fs::remove_all(dir_);
    hal::testing::SimHalTest::TearDown();
  }
  void with_workspace() { engine->workspace = workspace::Workspace::open(dir_).value(); }
  void attach() { engine->host.attached = true; }
  // Feeds lines to the reader thread body and waits for it to end.
  void feed(std::string_view bytes) {
    Pipe in;
    in.send(bytes);
    in.close_write();
    watch_parent(engine, shutdown_ptr, in.r);
  }

  MethodResult call(std::string method, std::optional<json> params = std::nullopt) {
    proto::Request r;
    r.method = std::move(method);
    r.params = std::move(params);
    return dispatch(r, engine, connection, *shutdown_ptr);
  }
  json ok(std::string method, std::optional<json> params = std::nullopt) {
    auto out = call(method, std::move(params));
    EXPECT_TRUE(out) << method << ": " << proto::debug_text(out.error());
    return out ? *out : json(nullptr);
  }
  std::string playback_file() { return test::slurp(dir_ / "playback.json"); }

  fs::path dir_;
  Pipe out_;
  std::mutex m_;
  std::vector<std::string> lines_;
  std::shared_ptr<engine::Engine> engine;
  ConnectionState connection;
  std::shared_ptr<ShutdownFlag> shutdown_ptr = std::make_shared<ShutdownFlag>(false);
};

const std::string kInstallLine = "@@host {\"op\":\"update_install\"}\n";
const std::string kCheckLine = "@@host {\"op\":\"update_check\"}\n";
const std::string kAvailable = R"({"update": {"state": "available", "current": "1.0", "version": "1.1"}})"
                               "\n";

TEST_F(HostMethods, WithoutAHostApp) {
  EXPECT_EQ(ok("update.check"), json::parse(R"({"requested": false})"));
  EXPECT_EQ(ok("update.install"), json::parse(R"({"accepted": false, "reason": "no_host"})"));
  EXPECT_FALSE(ok("status").contains("update"));
  EXPECT_EQ(out_.drain(), "");
}

TEST_F(HostMethods, ReaderAppliesLinesInOrder) {
  attach();
  feed("\n   \nnot json\n{\"update_checking\": true}\r\n{\"update_checking\": true}\n{\"update\": null}\n"
       "{\"update_checking\": true, \"extra\": 1}\n[null, true]\n" +
       kAvailable + "{\"update_checking\": true, \"update\": {\"state\": \"disabled\"}}\n{\"update_error\": \"x\"}");
  // Six lines had a member; the last one had no line feed.
  EXPECT_EQ(engine->revision.load(), 6u);
  const auto view = *engine->host.state.lock();
  EXPECT_EQ(view.status, engine::UpdateState{});
  EXPECT_FALSE(view.checking);
  EXPECT_EQ(view.error, "x");
  EXPECT_TRUE(shutdown_ptr->load());
  EXPECT_EQ(lines_, std::vector<std::string>{std::string(kParentGone)});
  EXPECT_EQ(ok("status")["update"],
            json::parse(R"({"checking": false, "error": "x", "installing": false, "status": {"state": "disabled"}})"));
}

TEST_F(HostMethods, BytesThatAreNotTextEndTheLink) {
  attach();
  feed("{\"update_checking\": true}\n\xff\xfe\n{\"update_checking\": false}\n");
  EXPECT_EQ(engine->revision.load(), 1u);
  EXPECT_TRUE(engine->host.state.lock()->checking);
  EXPECT_TRUE(shutdown_ptr->load());
}

TEST_F(HostMethods, CheckAndInstall) {
  attach();
  with_workspace();
  EXPECT_EQ(ok("update.install"), json::parse(R"({"accepted": false, "reason": "no_update"})"));
  feed("{\"update_error\": \"offline\"}\n");
  EXPECT_EQ(engine->host.state.lock()->error, "offline");
  EXPECT_EQ(ok("update.check"), json::parse(R"({"requested": true})"));
  EXPECT_EQ(out_.drain(), kCheckLine);
  EXPECT_EQ(ok("status")["update"]["checking"], true);
  EXPECT_EQ(ok("status")["update"]["error"], nullptr);

  feed(kAvailable);
  // Stopped: the install is asked for with resume false.
  const auto before = engine->revision.load();
  EXPECT_EQ(ok("update.install"), json::parse(R"({"accepted": true})"));
  EXPECT_EQ(engine->revision.load(), before + 1);
  EXPECT_EQ(out_.drain(), kInstallLine);
  EXPECT_EQ(playback_file().find("resume"), std::string::npos);
  EXPECT_EQ(ok("update.install"), json::parse(R"({"accepted": false, "reason": "installing"})"));
  EXPECT_EQ(out_.drain(), "");
}

TEST_F(HostMethods, InstallWhilePlayingStoresResumeFirst) {
  attach();
  with_workspace();
  feed(kAvailable);
  ok("engine.start", json{{"input", "Sim Input"}});
  EXPECT_EQ(ok("update.install"), json::parse(R"({"accepted": true})"));
  // The flag was in the file by the time the line could be read.
  EXPECT_EQ(out_.drain(), kInstallLine);
  EXPECT_TRUE(engine::playback::Stored::parse(playback_file())->resume);
  // The host app fails the install: resume is dropped again.
  feed("{\"update_error\": \"disk full\"}\n");
  const auto view = *engine->host.state.lock();
  EXPECT_FALSE(view.installing);
  EXPECT_EQ(view.error, "disk full");
  EXPECT_FALSE(engine::playback::Stored::parse(playback_file())->resume);
}

TEST_F(HostMethods, ClosedOutputAnswersLikeNoHost) {
  attach();
  with_workspace();
  feed(kAvailable);
  ok("engine.start", json{{"input", "Sim Input"}});
  out_.close_read();
  EXPECT_EQ(ok("update.check"), json::parse(R"({"requested": false})"));
  EXPECT_EQ(ok("update.install"), json::parse(R"({"accepted": false, "reason": "no_host"})"));
  EXPECT_FALSE(engine->playback.lock()->resume);
  // No install is under way: the next request is not refused as one.
  const auto view = *engine->host.state.lock();
  EXPECT_FALSE(view.installing);
  EXPECT_TRUE(view.checking);  // the check's mark stays
  EXPECT_EQ(ok("update.install"), json::parse(R"({"accepted": false, "reason": "no_host"})"));
}

// Lines as a host app reads them: blocking reads until `last` has come (or
// nothing more comes for a while), then whatever else is already there.
std::vector<std::string> host_reads_until(int fd, const std::string& last) {
  std::vector<std::string> lines;
  std::string partial;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const bool done = !lines.empty() && lines.back() == last;
    if (::poll(&p, 1, done ? 50 : 5000) != 1) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    for (std::size_t at; (at = partial.find('\n')) != std::string::npos; partial.erase(0, at + 1))
      lines.push_back(partial.substr(0, at));
  }
  if (!partial.empty()) lines.push_back(partial);
  return lines;
}

// Fills the pipe to its last byte with lines a host app has not read yet;
// how many.
int fill_pipe(int fd) {
  EXPECT_GE(::fcntl(fd, F_SETPIPE_SZ, 4096), 0);
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string filler(200, 'x');
  int filled = 0;
  while (::write(fd, (filler + "\n").data(), filler.size() + 1) > 0) ++filled;
  while (::write(fd, "\n", 1) > 0) ++filled;
  ::fcntl(fd, F_SETFL, flags);
  EXPECT_GT(filled, 0);
  return filled;
}

// A host app that does not read holds nobody up and loses no request: a
// request whose line already waits is answered as sent and not queued again,
// so at most one line of each kind waits, in the order first asked. The
// install asked for after a flood of checks waits behind one check line and
// reaches the host app as soon as it reads; then nothing more is waiting.
TEST_F(HostMethods, AHostAppThatDoesNotReadLosesNoRequest) {
  using engine::host::Line;
  attach();
  feed(kAvailable);
  const std::string check = kCheckLine.substr(0, kCheckLine.size() - 1);
  const std::string install = kInstallLine.substr(0, kInstallLine.size() - 1);

  int filled = fill_pipe(out_.w);
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(engine->host.request_check()) << i;
  EXPECT_EQ(ok("update.install"), json::parse(R"({"accepted": true})"));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(engine->host.request_check()) << i;
  EXPECT_TRUE(engine->host.state.lock()->installing);
  auto lines = host_reads_until(out_.r, install);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(filled) + 2);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), (std::vector<std::string>{check, install}));

  // The other way round.
  filled = fill_pipe(out_.w);
  for (const Line op : {Line::update_install, Line::update_check, Line::update_install, Line::update_check})
    EXPECT_TRUE(engine::host::emit(op));
  lines = host_reads_until(out_.r, check);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(filled) + 2);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), (std::vector<std::string>{install, check}));

  // Nothing waits any more: the next line goes out at once.
  EXPECT_TRUE(engine->host.request_check());
  EXPECT_EQ(host_reads_until(out_.r, check), std::vector<std::string>{check});
}

TEST_F(HostMethods, RacingInstallsSendOneLine) {
  attach();
  feed(kAvailable);
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (engine->request_update_install() == engine::Engine::kInstallSent) ++accepted;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(out_.drain(), kInstallLine);
}

TEST_F(HostMethods, PlaybackAndWorkspaceMethods) {
  EXPECT_EQ(ok("playback.get"), json::parse(R"({"chain": [], "chain_missing": [], "muted": false,
      "persisted": false, "settings": {}})"));
  EXPECT_EQ(ok("playback.mute", json::array({true})), json::parse(R"({"muted": true})"));
  EXPECT_EQ(ok("playback.get")["muted"], true);
  EXPECT_EQ(call("playback.mute").error().code, -32602);
  EXPECT_EQ(call("playback.mute", json{{"muted", nullptr}}).error().code, -32602);
  EXPECT_EQ(call("playback.stop").error().code, 1002);

  for (const char* m : {"workspace.rescan", "workspace.reveal"}) {
    auto e = call(m);
    ASSERT_FALSE(e.ok()) << m;
    EXPECT_EQ(e.error().code, 1017);
    EXPECT_EQ(e.error().data, std::nullopt);
  }

  with_workspace();
  std::ofstream(dir_ / "graphs" / "warm.json")
      << R"({"spec_version": "0.1.0", "kind": "graph-bundle", "name": "Warm", "requires": [], "graph": {}})";
  const json rescan = ok("workspace.rescan");
  EXPECT_EQ(rescan["root"], dir_.string());
  EXPECT_EQ(rescan["restored"],
            json::parse(R"({"added": 1, "broken": 0, "graphs": 1, "problems": [], "resample": 0})"));
  EXPECT_EQ(ok("playback.get")["persisted"], true);

  platform::tools::set_path(platform::tools::Tool::open, "/bin/true");
  EXPECT_EQ(ok("workspace.reveal")["root"], dir_.string());
  platform::tools::set_path(platform::tools::Tool::open, (dir_ / "no-such-tool").string());
  auto refused = call("workspace.reveal");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 1017);
  EXPECT_EQ(refused.error().data, json("No such file or directory (os error 2)"));
}

// A LAN "playback.set" that loads nothing still takes its turn behind the
// host app's chain changes: within the minute of its message, answering its
// peer and letting go of its message meanwhile. One whose wait ends in time
// is served.
TEST_F(HostMethods, LanSettingsWaitBehindTheHostForTheirMinuteAtMost) {
  using Clock = LanWait::Clock;
  using namespace std::chrono_literals;
  connection.remote = true;
  // The host holds the turn, and lets go after `hold` at most.
  const auto behind_host = [&](const json& params, Clock::duration hold) {
    std::optional<engine::ChainOrder::Hold> host(engine->playback_order.take(engine::Requester::host).value());
    std::atomic<bool> answered{false};
    std::thread host_done([&] {
      for (const auto until = Clock::now() + hold; !answered && Clock::now() < until;)
        std::this_thread::sleep_for(1ms);
      host.reset();
    });
    auto out = call("playback.set", params);
    answered = true;
    host_done.join();
    return out;
  };
  const json settings = {{"settings", {{"input", "Sim Input"}}}};
  for (const json& params : {json::object(), settings}) {
    SCOPED_TRACE(params.dump());
    int meanwhile = 0, let_go = 0;
    connection.lan_wait =
        LanWait{Clock::now() - LanGate::kWaits.most + 600ms, [&] { ++meanwhile; }, [&] { ++let_go; }};
    const auto t0 = Clock::now();
    const auto out = behind_host(params, 10s);
    const auto waited = Clock::now() - t0;
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().code, 1023);
    EXPECT_EQ(out.error().data,
              json("ホストアプリがチェーンを変更中で、LAN からの要求は1分待っても順番が来なかった（少し待って送り直す）"));
    EXPECT_GE(waited, 500ms);
    EXPECT_LT(waited, 5s);
    EXPECT_GE(meanwhile, 1);
    EXPECT_EQ(let_go, 1);
  }
  connection.lan_wait = LanWait{Clock::now(), {}, {}};
  const auto out = behind_host(settings, 100ms);
  ASSERT_TRUE(out.ok()) << proto::debug_text(out.error());
  EXPECT_EQ((*out)["settings"]["input"], "Sim Input");
  EXPECT_EQ(engine->playback_order.lans_waiting(), 0u);
}

}  // namespace
}  // namespace mirel::daemon::server
