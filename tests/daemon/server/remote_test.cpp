// The LAN service over real sockets on 127.0.0.1, with fake announcement and
// computer-name tools that record how they were run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "daemon/server/lan_methods.hpp"
#include "daemon/server/listener.hpp"
#include "daemon/server/remote.hpp"
#include "daemon/server/remote_methods.hpp"
#include "net_support.hpp"

namespace mirel::daemon::server {
namespace {

namespace fs = std::filesystem;
namespace tools = platform::tools;
using namespace net_support;
using policy::Json;

// A sixteen-character identity; the expected TXT entry, the handshake targets and the URLs are all
// built from it.
constexpr std::string_view kId = "0123456789abcdef";

// Reads a whole file as bytes. A file that cannot be opened gives an empty string, which the
// advert log relies on before the tool has ever run.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Splits on line feeds; a trailing line feed adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A free port on the loop-back interface (bound, read, released).
std::uint16_t free_port() {
  // Binding to port 0 lets the system pick the port; it stays free only until something else binds
  // it.
  auto fd = bind_listener("127.0.0.1", 0);
  EXPECT_TRUE(fd);
  const auto port = local_port(*fd);
  ::close(*fd);
  return *port;
}

// Each test gets its own directory, named by process id and test name, that holds a fake home for
// the LAN store. Tool paths and the cached default name are reset at both ends, so one test's
// fakes do not leak into the next.
class RemoteTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mirel-remote-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    // The default name is cached once asked for, so it is cleared before the test and again after
    // it.
    remote::reset_default_name();
  }
  void TearDown() override {
    tools::set_path(tools::Tool::dns_sd, std::nullopt);
    tools::set_path(tools::Tool::scutil, std::nullopt);
    remote::reset_default_name();
    fs::remove_all(dir_);
  }

  fs::path store_file() const { return dir_ / "home/Library/Application Support/Orvek Mirel/remote-devices.json"; }
  void write_store(const std::string& text) {
    fs::create_directories(store_file().parent_path());
    std::ofstream(store_file()) << text;
  }

  // Writes a shell script and makes it executable, so its path can be set as a tool path.
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // The announcement tool: one "start [arg]..." line per run, "ended" once
  // it has been told to stop; each line in one write, as runs overlap.
  void fake_dns_sd() {
    const auto log = (dir_ / "adverts.log").string();
    // The TERM trap logs "ended" and exits; until then the sleep loop keeps the tool running.
    tools::set_path(tools::Tool::dns_sd,
                    script("dns-sd", "trap 'echo ended >> \"" + log + "\"; exit 0' TERM\n"
                                     "l=start; for a in \"$@\"; do l=\"$l [$a]\"; done\n"
                                     "echo \"$l\" >> '" + log + "'\nwhile :; do sleep 0.02; done\n")
                        .string());
  }
  std::vector<std::string> adverts() { return lines_of(slurp(dir_ / "adverts.log")); }
  // Waits (up to 3 s) until the log holds `n` lines.
  std::vector<std::string> adverts_when(std::size_t n) {
    for (int i = 0; i < 300 && adverts().size() < n; ++i) ::usleep(10'000);
    return adverts();
  }

  std::shared_ptr<Remote> make(RemoteOptions options = {}, const workspace::FileOps& ops = workspace::FileOps::system()) {
    options.bind_ipv4 = options.bind_ipv4 == "0.0.0.0" ? "127.0.0.1" : options.bind_ipv4;
    if (!options.lan_probe) options.lan_probe = [] { return std::optional<std::string>(); };
    return Remote::make(LanStore::open_from(nullptr, (dir_ / "home").c_str(), ops), std::move(options));
  }
  // Passes nullptr together with the fixture's shutdown flag, which a test can set to end the
  // accept loop.
  void start(const std::shared_ptr<Remote>& r) { r->start(nullptr, shutdown_); }

  fs::path dir_;
  std::shared_ptr<ShutdownFlag> shutdown_ = std::make_shared<ShutdownFlag>(false);
};

// How the announcement tool was run: register `name` (empty: the tool
// chooses) of the service type in the local domain with the port and TXT entry.
std::string record_line(std::uint16_t port, std::string_view id, std::string_view name) {
  // With an empty name, the bracket after -R is empty, "[]"; the port and the id are spelled as
  // given.
  return "start [-R] [" + std::string(name) + "] [_orvek-mirel._tcp] [local] [" + std::to_string(port) + "] [id=" +
         std::string(id) + "]";
}

// advert_argv wraps the tool in /bin/sh -c with a fixed script, and every value arrives as a
// positional parameter: $1 is the service type, $2 the port, $3 the TXT entry and $4 the name. The
// script starts the tool in the background, waits for a line or the end of standard input, then
// kills it.
TEST(RemoteAdvert, DefaultToolGetsTheFixedScriptAndPositionalValues) {
  const auto argv = remote::advert_argv("/usr/bin/dns-sd", 8788, kId, std::nullopt);
  // An absent name is passed as an empty $4.
  const std::string script =
      "/usr/bin/dns-sd -R \"$4\" \"$1\" local \"$2\" \"$3\" >/dev/null 2>&1 & d=$!; read -r _; kill \"$d\"";
  // The length check catches any stray character in the script text.
  EXPECT_EQ(script.size(), 89u);
  EXPECT_EQ(argv, (std::vector<std::string>{"/bin/sh", "-c", script, "sh", "_orvek-mirel._tcp", "8788",
                                            "id=0123456789abcdef", ""}));
  // A name that looks like shell text stays one argument; another tool path
  // is an argument too, never part of the script.
  const auto other = remote::advert_argv("/opt/x'; rm -rf ~", 1, "i", "$(reboot)");
  // A tool path other than the default moves into $5, and the script runs it as the quoted "$5".
  EXPECT_EQ(other[2], "\"$5\" -R \"$4\" \"$1\" local \"$2\" \"$3\" >/dev/null 2>&1 & d=$!; read -r _; kill \"$d\"");
  EXPECT_EQ(std::vector<std::string>(other.begin() + 3, other.end()),
            (std::vector<std::string>{"sh", "_orvek-mirel._tcp", "1", "id=i", "$(reboot)", "/opt/x'; rm -rf ~"}));
}

// The first start binds, writes the chosen port into the store next to the identity, and runs the
// announcement tool once with no name. Handshakes are accepted only with a matching `mirel` query
// value.
TEST_F(RemoteTest, FirstStartBindsSavesAnnouncesAndServesTheIdentity) {
  fake_dns_sd();
  write_store(R"({"version": 1, "mirel_id": "0123456789abcdef"})");
  LogCapture log;
  auto service = make();
  start(service);
  const auto st = service->status();
  ASSERT_TRUE(st.listening);
  ASSERT_TRUE(st.port);
  EXPECT_NE(*st.port, 0);
  EXPECT_TRUE(st.advertised);
  EXPECT_TRUE(st.urls.empty());  // the probe finds no network
  // The store is rewritten with two-space indentation, with the port appended after the existing
  // members and no trailing line feed.
  EXPECT_EQ(slurp(store_file()),
            "{\n  \"version\": 1,\n  \"mirel_id\": \"0123456789abcdef\",\n  \"port\": " + std::to_string(*st.port) +
                "\n}");
  EXPECT_EQ(adverts_when(1), std::vector<std::string>{record_line(*st.port, kId, "")});

  // The accept thread carries its name for the system's tools.
  bool named = false;
  // Each thread's name is in /proc/self/task/<tid>/comm, followed by a line feed.
  for (const auto& t : fs::directory_iterator("/proc/self/task"))
    named = named || slurp(t.path() / "comm") == "mirel-remote\n";
  EXPECT_TRUE(named);

  // LAN clients present the identity as "mirel"; the token means nothing here.
  EXPECT_EQ(handshake(*st.port, "/?mirel=0123456789abcdef", std::nullopt), "101");
  // An identity that differs only in its last character, or the right value under the `token` key,
  // gets a 401 with a text body.
  EXPECT_EQ(handshake(*st.port, "/?mirel=0123456789abcdee", std::nullopt),
            "HTTP/1.1 401 Unauthorized\r\n\r\nトークンが一致しない");
  EXPECT_EQ(handshake(*st.port, "/?token=0123456789abcdef", std::nullopt),
            "HTTP/1.1 401 Unauthorized\r\n\r\nトークンが一致しない");

  // A second start while running changes nothing.
  start(service);
  EXPECT_EQ(service->status().port, st.port);

  // Once stop returns, the tool logs "ended" after its start line, so the announcement has been
  // withdrawn.
  service->stop();
  EXPECT_EQ(adverts_when(2), (std::vector<std::string>{record_line(*st.port, kId, ""), "ended"}));
  const auto after = service->status();
  EXPECT_FALSE(after.listening);
  EXPECT_FALSE(after.port);
  // The port is free again: the thread has closed the listener.
  auto again = bind_listener("127.0.0.1", *st.port);
  ASSERT_TRUE(again);
  ::close(*again);
}

TEST_F(RemoteTest, ShutdownEndsTheLoopThenStopWithdrawsTheAnnouncement) {
  fake_dns_sd();
  auto service = make();
  start(service);
  const auto port = *service->status().port;
  ASSERT_EQ(adverts_when(1).size(), 1u);
  // The loop must notice the flag within 3 s; the port is probed by binding it every 10 ms.
  shutdown_->store(true);
  // The loop ends by itself and closes its listener, freeing the port.
  bool freed = false;
  for (int i = 0; i < 300 && !freed; ++i) {
    if (auto fd = bind_listener("127.0.0.1", port)) {
      ::close(*fd);
      freed = true;
    } else {
      ::usleep(10'000);
    }
  }
  EXPECT_TRUE(freed);
  EXPECT_EQ(adverts().size(), 1u);  // still announced until the daemon withdraws it
  service->stop();
  EXPECT_EQ(adverts_when(2).back(), "ended");
  EXPECT_FALSE(service->status().listening);
  service->stop();  // nothing left to stop
}

// A port saved in the store is bound again when it is free. When another socket holds it, a new
// port is chosen with no log line and saved over the old one.
TEST_F(RemoteTest, RememberedPortIsReusedOrReplacedWhenTaken) {
  const std::uint16_t remembered = free_port();
  write_store(R"({"version": 1, "mirel_id": "0123456789abcdef", "port": )" + std::to_string(remembered) + "}");
  {
    auto service = make();
    start(service);
    EXPECT_EQ(service->status().port, remembered);
    service->stop();
  }
  // Holding the remembered port on a second socket forces the fallback.
  auto other = bind_listener("127.0.0.1", remembered);
  ASSERT_TRUE(other);
  LogCapture log;
  auto service = make();
  start(service);
  const auto port = service->status().port;
  ASSERT_TRUE(port);
  EXPECT_NE(*port, remembered);
  EXPECT_TRUE(log.lines().empty());  // no fault: the app finds the new port through the announcement
  // Reopening the store from disk shows that the replacement port was written.
  EXPECT_EQ(LanStore::open_from(nullptr, (dir_ / "home").c_str())->port(), port);
  service->stop();
  ::close(*other);
}

// A store opened with " " keeps the port in memory only: the service still records a port, yet
// nothing is created under the fake home.
TEST_F(RemoteTest, MemoryOnlyStoreBindsAFreshPortEachTime) {
  auto service = Remote::make(LanStore::open_from(" ", (dir_ / "home").c_str()),
                              RemoteOptions{.bind_ipv4 = "127.0.0.1", .lan_probe = [] { return std::nullopt; }});
  start(service);
  EXPECT_TRUE(service->status().listening);
  EXPECT_TRUE(service->store().port());
  service->stop();
  EXPECT_FALSE(fs::exists(dir_ / "home/Library"));
}

// A host that is not a numeric address makes the bind fail with EINVAL. The service logs one line,
// announces nothing and writes no store, while status still lists the LAN method names.
TEST_F(RemoteTest, FailedStartLeavesNoListenerAndSaysWhy) {
  fake_dns_sd();
  LogCapture log;
  RemoteOptions options;
  options.bind_ipv4 = "no-such-address";
  auto service = make(options);
  start(service);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Orvek Remote のための LAN の待ち受けを開けない: no-such-address:0 "
                                                  "を開けない: Invalid argument (os error 22)"});
  // Status serializes with keys in byte order, a null port and an empty urls list.
  const Json j = to_value(service->status());
  EXPECT_EQ(j.dump(), R"({"advertised":false,"listening":false,"methods":["status","graph.schema","graph.validate",)"
                      R"("graph.save","graph.load","graph.list","graph.slots","measure.stimulus","measure.play",)"
                      R"("measure.stop","measure.status","daemon.errors","playback.get","playback.set",)"
                      R"("playback.start","playback.stop","playback.mute","devices.list","resample.list","sdm.list",)"
                      R"("engine.session","update.check","update.install","mirel.set_name"],"name":"Mac",)"
                      R"("named":false,"port":null,"urls":[]})");
  // The log file was never created, so the tool never ran.
  EXPECT_TRUE(adverts().empty());
  EXPECT_FALSE(fs::exists(store_file()));
}

// A tool path that does not exist leaves the service listening but unannounced, with no log line.
TEST_F(RemoteTest, AbsentAnnouncementToolIsSilent) {
  tools::set_path(tools::Tool::dns_sd, (dir_ / "none").string());
  LogCapture log;
  auto service = make();
  start(service);
  const auto st = service->status();
  EXPECT_TRUE(st.listening);
  EXPECT_FALSE(st.advertised);
  EXPECT_TRUE(log.lines().empty());
  service->stop();
}

TEST_F(RemoteTest, StatusUrlOnlyForAReachableAddress) {
  std::optional<std::string> address;
  auto service = make(RemoteOptions{.lan_probe = [&] { return address; }});
  start(service);
  const auto port = std::to_string(*service->status().port);
  const auto id = service->store().mirel_id();
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"0.0.0.0", false},  {"127.0.0.1", false},
      {"127.8.9.10", false}, {"fe80::1", false},  {"192.168.1.20", true},
  };
  for (const auto& [a, shown] : cases) {
    address = a;
    const auto urls = service->status().urls;
    if (shown) {
      EXPECT_EQ(urls, std::vector<std::string>{"ws://" + *a + ":" + port + "/?mirel=" + id});
    } else {
      EXPECT_TRUE(urls.empty()) << a.value_or("none");
    }
  }
  service->stop();
}

// Sixteen sockets that connect and say nothing do not block sixteen later handshakes, which all
// get 101. A seventeenth handshake is closed with no reply. The log then holds exactly one line
// for the admitted-connection limit and one for the handshake limit.
TEST_F(RemoteTest, SixteenAdmittedConnectionsAndSilentSocketsTakeNoPlace) {
  LogCapture log;
  auto service = make();
  start(service);
  const auto port = *service->status().port;
  const std::string target = "/?mirel=" + service->store().mirel_id();
  // Sixteen sockets that never speak come first.
  std::vector<int> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(connect_to(port));
  // Waiting past kSilentAfter makes the sixteen count as silent before the handshakes arrive.
  std::this_thread::sleep_for(kSilentAfter + 100ms);
  std::vector<int> open;
  for (int i = 0; i < 16; ++i) {
    open.push_back(connect_to(port));
    send_all(open.back(), upgrade_request(target, std::nullopt));
  }
  for (int fd : open) ASSERT_TRUE(read_reply(fd, "\r\n\r\n").starts_with("HTTP/1.1 101"));
  const int extra = connect_to(port);
  send_all(extra, upgrade_request(target, std::nullopt));
  // An empty reply means the server closed the socket without writing anything.
  EXPECT_EQ(read_reply(extra), "");
  ::close(extra);
  const auto lines = log.wait_for(2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "接続を拒否: LAN の同時接続が上限（16）に達している"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "ハンドシェイクに失敗: LAN のハンドシェイク中の接続が上限（16）に達した。黙っている古いものから切る"),
            1);
  service->stop();  // closes the sixteen and joins every thread
  for (int fd : open) ::close(fd);
  for (int fd : silent) ::close(fd);
}

// set_name trims white space at both ends, including tab, U+00A0, U+3000 and line feeds. Inside
// the name it refuses control characters (C0, DEL and C1 such as U+0085) but allows U+00A0, and it
// caps the name at 63 UTF-8 bytes. An empty or all-space name clears the stored name and answers
// with the default.
TEST_F(RemoteTest, SetNameTable) {
  const std::string control = "名前に改行や制御文字は使えない";
  const std::string too_long = "名前が長すぎる（UTF-8 で 63 バイトまで。日本語ならおよそ 21 文字）";
  const std::string b63(63, 'b');
  const std::string kana21 = [] {
    std::string s;
    for (int i = 0; i < 21; ++i) s += "あ";  // 63 bytes
    return s;
  }();
  struct Case {
    std::string input;
    std::optional<std::string> stored;  // after the call (when accepted)
    std::string result;                 // effective name or refusal
    bool refused;
  };
  // 21 kana of three bytes each come to exactly 63 bytes, and 63 ASCII bytes pass too; one byte
  // more is refused.
  const std::vector<Case> cases = {
      {"  Studio \u3000\n", "Studio", "Studio", false},
      {"", std::nullopt, "Mac", false},
      {" \t\u00a0 ", std::nullopt, "Mac", false},
      {"a\nb", std::nullopt, control, true},
      {"a\tb", std::nullopt, control, true},
      {"a\u007fb", std::nullopt, control, true},
      {"a\u0085b", std::nullopt, control, true},
      {"a\u00a0b", "a\u00a0b", "a\u00a0b", false},
      {b63, b63, b63, false},
      {kana21, kana21, kana21, false},
      {b63 + "b", std::nullopt, too_long, true},
      {kana21 + "\n" + b63, std::nullopt, control, true},  // both faults: the control character is named
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Each case gets a fresh memory-only service with no home, so no stored name carries over.
    auto service = Remote::make(LanStore::open_from(" ", nullptr));
    const auto r = service->set_name(c.input);
    // `!r` is true for a refusal; a success holds the effective name and an error holds the
    // refusal text.
    ASSERT_EQ(!r, c.refused);
    EXPECT_EQ(r ? *r : r.error(), c.result);
    EXPECT_EQ(service->store().name(), c.stored);
  }
}

// The store is written through ops.rename, so counting its calls counts saves: one at start for
// the port, one for "Studio", none for the same name again. Every set_name call still replaces the
// announcement, adding an "ended" line and a new start line to the log.
TEST_F(RemoteTest, SameNameTwiceSavesOnceAndAnnouncesTwice) {
  fake_dns_sd();
  int renames = 0;
  workspace::FileOps ops = workspace::FileOps::system();
  ops.rename = [&](const char* a, const char* b) {
    ++renames;
    return ::rename(a, b);
  };
  auto service = make({}, ops);
  start(service);
  const int after_start = renames;
  EXPECT_EQ(after_start, 1);  // the bound port
  const auto port = *service->status().port;
  const auto id = service->store().mirel_id();
  // Each announcement is let to register before the next replaces it.
  ASSERT_EQ(adverts_when(1).size(), 1u);
  EXPECT_EQ(*service->set_name(" Studio "), "Studio");
  ASSERT_EQ(adverts_when(3).size(), 3u);
  EXPECT_EQ(*service->set_name("Studio"), "Studio");
  EXPECT_EQ(renames, after_start + 1);
  ASSERT_EQ(adverts_when(5).size(), 5u);
  // Going back to the default name drops `name` from the store file.
  EXPECT_EQ(*service->set_name(""), "Mac");
  EXPECT_EQ(slurp(store_file()).find("name"), std::string::npos);
  ASSERT_EQ(adverts_when(7).size(), 7u);
  service->stop();
  // Every announcement was withdrawn (the tool ends a moment after its shell).
  const auto log = adverts_when(8);
  std::vector<std::string> runs;
  for (const auto& l : log)
    if (l != "ended") runs.push_back(l);
  EXPECT_EQ(runs, (std::vector<std::string>{record_line(port, id, ""), record_line(port, id, "Studio"),
                                            record_line(port, id, "Studio"), record_line(port, id, "")}));
  EXPECT_EQ(log.size(), 8u);
}

// default_name runs the tool once and caches its answer. Trimmed output is used, while a failing
// exit, blank output or bytes that are not UTF-8 give the default; a missing tool gives the
// default too.
TEST_F(RemoteTest, DefaultNameAsksTheToolOnce) {
  const auto count = (dir_ / "count").string();
  struct Case {
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"printf '  Studio Mac \\n'", "Studio Mac"},
      {"printf '書斎\\n'", "書斎"},
      {"printf 'Studio\\n'; exit 1", "Mac"},
      {"printf ' \\n'", "Mac"},
      {"printf 'St\\377udio\\n'", "Mac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    remote::reset_default_name();
    fs::remove(count);
    // The fake exits 9 unless its first two arguments are "--get ComputerName", and each run
    // appends a line to the count file.
    tools::set_path(tools::Tool::scutil,
                    script("scutil", "[ \"$1 $2\" = '--get ComputerName' ] || exit 9\necho run >> '" + count +
                                         "'\n" + c.body + "\n")
                        .string());
    EXPECT_EQ(remote::default_name(), c.expected);
    EXPECT_EQ(remote::default_name(), c.expected);
    EXPECT_EQ(slurp(count), "run\n");
  }
  remote::reset_default_name();
  tools::set_path(tools::Tool::scutil, (dir_ / "absent").string());
  EXPECT_EQ(remote::default_name(), "Mac");
}

// Both methods refuse a null service with -32603 and a fixed text, but mirel_set_name reads its
// parameters first, so missing params give -32602 even with no service. A name refused by set_name
// comes back as -32602 with the refusal text as data.
TEST_F(RemoteTest, MethodsAnswerWithRepliesAndErrors) {
  auto service = make();
  const auto no_service = remote_status(nullptr);
  ASSERT_FALSE(no_service);
  EXPECT_EQ(no_service.error().code, -32603);
  EXPECT_EQ(no_service.error().message, "Internal daemon error");
  EXPECT_EQ(no_service.error().data, Json("この接続からは LAN の待ち受けを扱えない"));
  EXPECT_EQ(mirel_set_name(nullptr, Json{{"name", "x"}}).error(), remote_unavailable());
  // Parameters are read first.
  const auto missing = mirel_set_name(nullptr, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, -32602);

  const auto refused = mirel_set_name(service, Json{{"name", "a\nb"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, -32602);
  EXPECT_EQ(refused.error().message, "Argument has the wrong shape, or is out of range");
  EXPECT_EQ(refused.error().data, Json("名前に改行や制御文字は使えない"));

  // The positional form works as well; the service was never started, so status shows it as not
  // listening.
  const auto named = mirel_set_name(service, Json::array({"  Den  "}));
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, (Json{{"name", "Den"}}));
  const auto st = remote_status(service);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["name"], "Den");
  EXPECT_EQ((*st)["named"], true);
  EXPECT_EQ((*st)["listening"], false);
  EXPECT_EQ(service->effective_name(), "Den");
}

// Names must match exactly: a different case, a trailing space, an empty name and methods not on
// the list are all refused.
TEST(RemoteAllowList, ExactNamesOnly) {
  EXPECT_TRUE(remote::allowed("status"));
  EXPECT_TRUE(remote::allowed("mirel.set_name"));
  for (const char* m : {"Status", "status ", "engine.start", "remote.status", "daemon.shutdown", ""})
    EXPECT_FALSE(remote::allowed(m)) << m;
}

}  // namespace
}  // namespace mirel::daemon::server
