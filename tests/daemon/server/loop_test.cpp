// The connection message loop over a real socket against an in-process
// server: the envelope reader's answers, ids, notifications, Binary
// messages, the LAN allow-list and a shutdown while idle.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/websocket/error.hpp>

#include "daemon/engine/engine.hpp"
#include "daemon/server/lan_work.hpp"
#include "daemon/server/loop.hpp"
#include "hal/testing/sim_fixture.hpp"
#include "daemon/server/stderr_log.hpp"
#include "net_support.hpp"
#include "ws_client.hpp"

namespace mirel::daemon::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TestServer;
using testing::WsClient;

struct EnvelopeCase {
  std::string text;
  int code;
  std::string data_prefix;  // the reader's text starts so ("" = any)
};

TEST(MessageLoop, TextThatIsNotARequestIsAnsweredWithIdNull) {
  const std::vector<EnvelopeCase> cases = {
      {"", -32700, ""},
      {"   \n", -32700, ""},
      {"\u3000", -32700, ""},
      {"\u3000{\"method\":\"status\"}", -32600, ""},
      {"{", -32600, ""},
      {"[1,2]", -32600, "invalid type: integer `1`"},
      {"[\"2.0\"]", -32600, "invalid length 1, expected struct Request with 4 elements"},
      {"nonsense", -32700, ""},
      {R"({"method":"status","method":"status"})", -32600, "duplicate field `method`"},
      {R"({"id":1})", -32600, "missing field `method`"},
  };
  TestServer server;
  WsClient client(server.port(), server.target());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json r = client.call(c.text);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["jsonrpc"], "2.0");
    EXPECT_TRUE(r["id"].is_null());
    EXPECT_EQ(r["error"]["code"], c.code);
    EXPECT_EQ(r["error"]["message"], c.code == -32700 ? "Not readable as JSON" : "Not shaped like a JSON-RPC 2.0 request");
    const std::string data = r["error"]["data"];
    EXPECT_TRUE(data.starts_with(c.data_prefix)) << data;
    EXPECT_NE(data.find(" at line "), std::string::npos) << data;
  }
}

TEST(MessageLoop, IdsAreEchoedAndNotificationsAreSilent) {
  TestServer server;
  WsClient client(server.port(), server.target());
  // A request without an id, or with id null, gets no answer, errors included:
  // the first answer that arrives belongs to the request after them.
  client.send_text(R"({"jsonrpc":"2.0","method":"daemon.errors"})");
  client.send_text(R"({"jsonrpc":"2.0","method":"no.such","id":null})");
  for (const json& id : {json("abc"), json(7), json({{"k", 1}}), json(-2.5)}) {
    SCOPED_TRACE(id.dump());
    const json r = client.call(json({{"jsonrpc", "2.0"}, {"method", "Status"}, {"id", id}, {"extra", true}}).dump());
    EXPECT_EQ(r["id"], id);
    EXPECT_EQ(r["error"]["code"], -32601);
    EXPECT_EQ(r["error"]["data"], "Status（一覧は proto モジュールの表）");
  }
  // The positional form, and a result's envelope order.
  client.send_text(R"(["2.0","daemon.shutdown",null,5])");
  const auto m = client.read();
  ASSERT_FALSE(m.ec);
  EXPECT_EQ(m.data, R"({"jsonrpc":"2.0","result":{},"id":5})");
}

TEST(MessageLoop, BinaryIsRefusedAndTheConnectionGoesOn) {
  TestServer server;
  WsClient client(server.port(), server.target());
  client.send_binary(std::string("\x01\x02\x03", 3));
  const auto m = client.read();
  ASSERT_FALSE(m.ec);
  EXPECT_EQ(m.data,
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Not shaped like a JSON-RPC 2.0 request",)"
            R"("data":"バイナリフレームは受け取らない（この daemon は係数を扱わない）"},"id":null})");
  EXPECT_EQ(client.call(R"({"method":"telemetry.unsubscribe","id":1})")["result"], json::object());
}

TEST(MessageLoop, TextThatIsNotUtf8EndsTheConnectionWithALine) {
  std::mutex m;
  std::vector<std::string> lines;
  set_log_sink([&](std::string_view l) {
    std::lock_guard lk(m);
    lines.emplace_back(l);
  });
  {
    TestServer server;
    WsClient client(server.port(), server.target());
    client.send_text("{\"method\":\"\xff\"}");
    const auto r = client.read();
    EXPECT_TRUE(r.ec);
  }
  set_log_sink(nullptr);
  std::lock_guard lk(m);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("接続を切る: ")) << lines[0];
}

TEST(MessageLoop, LanConnectionsCallOnlyTheAllowList) {
  TestServer server(nullptr, /*lan=*/true);
  WsClient client(server.port(), server.target());
  const json refused = client.call(R"({"method":"engine.start","id":1})");
  EXPECT_EQ(refused["error"],
            json({{"code", 1023},
                  {"message", "This operation cannot be performed over remote network connection"},
                  {"data", "engine.start"}}));
  // "daemon.shutdown" is not allowed either: the flag stays down.
  EXPECT_EQ(client.call(R"({"method":"daemon.shutdown","id":2})")["error"]["code"], 1023);
  EXPECT_FALSE(server.shutdown().load());
  EXPECT_TRUE(client.call(R"({"method":"daemon.errors","id":3})")["result"].is_object());
}

// The header of one final client frame (masked, with a zero key, so the
// payload goes as is).
std::string frame_header(std::uint64_t len, unsigned char opcode = 0x1) {
  std::string h(1, static_cast<char>(0x80 | opcode));
  if (len < 126) {
    h += static_cast<char>(0x80 | len);
  } else if (len <= 0xFFFF) {
    h += static_cast<char>(0x80 | 126);
    for (int i = 1; i >= 0; --i) h += static_cast<char>((len >> (8 * i)) & 0xFF);
  } else {
    h += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) h += static_cast<char>((len >> (8 * i)) & 0xFF);
  }
  return h + std::string(4, '\0');
}

// A raw connection past its handshake.
int upgraded(const TestServer& server) {
  const int fd = net_support::connect_to(server.port());
  net_support::send_all(fd, net_support::upgrade_request(server.target(), std::nullopt));
  EXPECT_TRUE(net_support::read_reply(fd, "\r\n\r\n").starts_with("HTTP/1.1 101"));
  return fd;
}

// A Text message of exactly `size` bytes: a request whose params are
// zeros, padded with blanks.
std::string zeros_request(std::string_view method, std::size_t size) {
  std::string text = R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":[0)";
  const std::string tail = R"(],"id":"z"})";
  while (text.size() + tail.size() + 2 <= size) text += ",0";
  text += tail;
  text.append(size - text.size(), ' ');
  return text;
}

// The same size with one long string member instead.
std::string padded_request(std::string_view method, std::size_t size) {
  std::string text = R"({"method":")" + std::string(method) + R"(","pad":")";
  const std::string tail = R"(","id":"z"})";
  text.append(size - text.size() - tail.size(), 'x');
  return text + tail;
}

constexpr std::string_view kCloseTooBig = "\x88\x02\x03\xF1";  // Close, 1009

TEST(MessageLoop, FramesAndLanMessagesAboveTheirLimitsCloseWith1009) {
  net_support::LogCapture log;
  struct Case {
    bool lan;
    std::size_t size;
    std::string refusal;  // the line logged, empty when the message is read
  };
  const std::vector<Case> cases = {
      {true, kLanMessageMax, ""},
      {true, kLanMessageMax + 1, "接続を切る: メッセージが上限（1 MiB）を超えている"},
      {false, kFrameMax, ""},
      {false, kFrameMax + 1, "接続を切る: フレームが上限（16 MiB）を超えている"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.lan ? " LAN" : " loop-back"));
    TestServer server(nullptr, c.lan);
    const int fd = upgraded(server);
    const std::size_t before = log.lines().size();
    if (!c.refusal.empty()) {
      // The header alone decides; the payload never has to come.
      net_support::send_all(fd, frame_header(c.size) + "{\"method\"");
      EXPECT_EQ(net_support::read_reply(fd), kCloseTooBig);
      const auto lines = log.wait_for(before + 1);
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), c.refusal);
    } else {
      // A refused LAN method is judged from the envelope; on the loop-back
      // listener the whole message is read (an unknown method, a long string).
      net_support::send_all(fd, frame_header(c.size) + (c.lan ? zeros_request("engine.start", c.size)
                                                               : padded_request("no.such", c.size)));
      const std::string reply = net_support::read_reply(fd, "}");
      ASSERT_GT(reply.size(), 2u);
      const json r = json::parse(reply.substr(reply[1] == 126 ? 4 : 2));
      if (c.lan) {
        EXPECT_EQ(r, json::parse(R"({"jsonrpc":"2.0","error":{"code":1023,"message":"This operation cannot be )"
                                 R"(performed over remote network connection","data":"engine.start"},"id":"z"})"));
      } else {
        EXPECT_EQ(r["error"]["code"], -32601);
        EXPECT_EQ(r["id"], "z");
      }
    }
    ::close(fd);
  }
}

// The payloads of the server's frames in `bytes` (unmasked, each below 64 KiB).
std::vector<std::string> server_frames(const std::string& bytes) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at + 2 <= bytes.size();) {
    std::size_t len = static_cast<unsigned char>(bytes[at + 1]) & 0x7Fu, head = 2;
    if (len == 126) {
      len = (std::size_t(static_cast<unsigned char>(bytes[at + 2])) << 8) | static_cast<unsigned char>(bytes[at + 3]);
      head = 4;
    }
    out.push_back(bytes.substr(at + head, len));
    at += head + len;
  }
  return out;
}

TEST(MessageLoop, RequestsBeforeAnOversizeHeaderAreAnsweredFirst) {
  net_support::LogCapture log;
  for (const bool lan : {false, true}) {
    SCOPED_TRACE(lan ? "LAN" : "loop-back");
    TestServer server(nullptr, lan);
    const int fd = upgraded(server);
    // Two requests and an oversize header in one write: how TCP cuts the
    // bytes must not decide which of them are answered.
    std::string bytes;
    for (const std::string text : {R"({"method":"daemon.errors","id":1})", R"({"method":"no.such","id":2})"})
      bytes += frame_header(text.size()) + text;
    bytes += frame_header(lan ? kLanMessageMax + 1 : kFrameMax + 1) + R"({"method":"status")";
    net_support::send_all(fd, bytes);
    const std::string reply = net_support::read_reply(fd);
    const auto frames = server_frames(reply);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(json::parse(frames[0])["result"].is_object()) << frames[0];
    EXPECT_EQ(json::parse(frames[1])["id"], 2) << frames[1];
    EXPECT_TRUE(reply.ends_with(kCloseTooBig));
    ::close(fd);
  }
  EXPECT_EQ(log.wait_for(2).size(), 2u);
}

TEST(MessageLoop, LanRefusalsComeFromTheEnvelopeLikeOtherAnswers) {
  TestServer server(nullptr, /*lan=*/true);
  WsClient client(server.port(), server.target());
  // A refused notification is silent; the next answer belongs to the request after it.
  client.send_text(R"({"method":"engine.start","params":[0,0,0]})");
  EXPECT_EQ(client.call(R"(["2.0","graph.ab",{"x":[1,2,3]},[7]])")["error"]["data"], "graph.ab");
  // What is not a request gets the reader's answer, as on the loop-back listener.
  const json bad = client.call(R"({"method":"engine.start","params":[1,],"id":1})");
  EXPECT_EQ(bad["error"]["code"], -32600);
  EXPECT_EQ(bad["id"], nullptr);
  EXPECT_EQ(bad["error"]["data"], "trailing comma at line 1 column 38");
  // An allowed method still gets its params.
  EXPECT_EQ(client.call(R"({"method":"graph.validate","params":{"graph":5},"id":2})")["error"]["code"], -32602);
}

TEST(MessageLoop, ShutdownWhileIdleSendsACloseWithoutStatusCode) {
  TestServer server;
  // A raw client, to see the exact bytes: after the 101 nothing but a Close
  // frame with an empty payload, then the end of the stream.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string upgrade = "GET " + server.target() +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ASSERT_EQ(::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL), static_cast<ssize_t>(upgrade.size()));
  std::string got;
  char buf[1024];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_TRUE(got.starts_with("HTTP/1.1 101"));
  std::string after = got.substr(got.find("\r\n\r\n") + 4);
  std::this_thread::sleep_for(50ms);  // the loop is idle, waiting for a message
  const auto start = std::chrono::steady_clock::now();
  server.shutdown().store(true);
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      EXPECT_EQ(n, 0);  // an orderly end, not a time-out
      break;
    }
    after.append(buf, static_cast<std::size_t>(n));
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(after, std::string("\x88\x00", 2));
  EXPECT_LT(waited, 1000ms);  // one idle wait is 200 ms; room for a loaded machine
}

class LoopWithEngine : public platform::hal::testing::SimHalTest {
 protected:
  platform::clock::Mode clock_mode() override { return platform::clock::Mode::realtime; }
  std::shared_ptr<engine::Engine> engine = std::make_shared<engine::Engine>();
};

TEST_F(LoopWithEngine, StateChangesCountTheRevisionAlsoWithoutAnId) {
  {
    TestServer server(engine);
    WsClient client(server.port(), server.target());
    ASSERT_TRUE(client.call(R"({"method":"engine.start","params":{"input":"Sim Input"},"id":1})")["result"].is_object());
    EXPECT_EQ(engine->revision.load(), 0u);  // starting is not one of the changes
    client.send_text(R"({"method":"playback.stop"})");
    EXPECT_EQ(client.call(R"({"method":"status","id":2})")["result"]["revision"], 1);
    // A failed change counts nothing, with or without an id.
    client.send_text(R"({"method":"playback.stop","id":null})");
    EXPECT_EQ(client.call(R"({"method":"playback.stop","id":3})")["error"]["code"], 1002);
    EXPECT_EQ(client.call(R"({"method":"status","id":4})")["result"]["revision"], 1);
  }
  engine.reset();
}

// The sequence number of a telemetry frame (little-endian u64 at byte 16).
std::uint64_t frame_seq(const std::string& bytes) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(16 + static_cast<std::size_t>(i)));
  return v;
}

TEST_F(LoopWithEngine, SubscribedFramesCountAndASlowRequestIsFollowedByOneFrame) {
  {
    TestServer server(engine);
    WsClient client(server.port(), server.target());
    ASSERT_EQ(client.call(R"({"method":"telemetry.subscribe","params":{"hz":20},"id":1})")["result"]["hz"], 20.0);
    for (std::uint64_t want = 0; want < 3; ++want) {
      const auto m = client.read();
      ASSERT_FALSE(m.ec);
      ASSERT_FALSE(m.text);
      ASSERT_EQ(m.data.size(), 240u);
      EXPECT_EQ(m.data.substr(0, 4), "OMT1");
      EXPECT_EQ(frame_seq(m.data), want);
    }
    // The snapshot counts as interest but takes no sequence number.
    client.send_text(R"({"method":"soundstage.snapshot","id":2})");
    json reply;
    std::vector<std::uint64_t> seqs;
    while (reply.is_null()) {
      const auto m = client.read();
      ASSERT_FALSE(m.ec);
      if (m.text)
        reply = json::parse(m.data);
      else
        seqs.push_back(frame_seq(m.data));
    }
    EXPECT_EQ(reply["result"], json::parse(R"({"input":[],"output":[],"windows":0})"));
    // A slow request (starting the engine) holds the loop; afterwards one
    // frame goes out, then the schedule resumes: no burst of missed frames.
    client.send_text(R"({"method":"engine.start","params":{"input":"Sim Input"},"id":3})");
    reply = nullptr;
    while (reply.is_null()) {
      const auto m = client.read();
      ASSERT_FALSE(m.ec);
      if (m.text)
        reply = json::parse(m.data);
      else
        seqs.push_back(frame_seq(m.data));
    }
    ASSERT_TRUE(reply["result"].is_object()) << reply.dump();
    const auto first = client.read();
    const auto t0 = std::chrono::steady_clock::now();
    const auto second = client.read();
    const auto gap = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(first.ec);
    ASSERT_FALSE(second.ec);
    seqs.push_back(frame_seq(first.data));
    seqs.push_back(frame_seq(second.data));
    for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], 3 + i);  // the snapshot took none
    EXPECT_GT(gap, 25ms);
  }
  engine.reset();
}

// Pings the server from `client`, whose request waits there, sends `then`
// (when not empty) and reads the reply to the waiting request; `release`
// ends the wait once the Pong has come (or after `patience` without one).
// Whether the Pong came while the request still waited. Each ping carries
// its own payload, so a Pong left over from an earlier one counts for nothing.
bool pong_while_waiting(WsClient& client, const std::function<void()>& release, json& reply,
                        const std::string& then = "", std::chrono::milliseconds patience = 10s) {
  namespace websocket = boost::beast::websocket;
  static int pings = 0;
  const std::string payload = "ping " + std::to_string(++pings);
  std::atomic<bool> ponged{false}, released{false};
  bool pong_first = false;
  client.ws().control_callback([&](websocket::frame_type kind, boost::beast::string_view data) {
    if (kind != websocket::frame_type::pong || data != payload || ponged) return;
    pong_first = !released;
    ponged = true;
  });
  client.ws().ping(websocket::ping_data(payload.c_str()));
  if (!then.empty()) client.send_text(then);
  std::thread releaser([&] {
    for (auto waited = 0ms; waited < patience && !ponged; waited += 10ms) std::this_thread::sleep_for(10ms);
    released = true;
    release();
  });
  reply = client.read_json(15000ms);
  releaser.join();
  client.ws().control_callback();
  return pong_first;
}

// A message of `method` with `params` padded with white space to `bytes`.
std::string padded(const std::string& method, const std::string& params_head, const std::string& params_tail,
                   std::size_t bytes, int id) {
  const std::string head = R"({"method":")" + method + R"(","params":)" + params_head;
  const std::string tail = params_tail + R"(,"id":)" + std::to_string(id) + "}";
  return head + std::string(bytes - head.size() - tail.size(), ' ') + tail;
}

// A dry run of an empty graph, id 1: it waits at the LAN's gate while a test holds it.
const std::string kEmptyDryRun = R"({"method":"graph.validate","params":{"graph":{"spec_version":"0.1.0",)"
                                 R"("nodes":[]},"internal_hz":705600},"id":1})";

// A LAN request that waits its turn, at the LAN's gate or behind the host
// app's chain change, keeps its connection answering pings; a message sent
// meanwhile is answered after it. While a chain request waits behind the
// host, it holds none of what the LAN may read at once: another peer's large
// message is read and answered meanwhile.
TEST_F(LoopWithEngine, ALanRequestWaitingItsTurnKeepsItsConnectionAnswering) {
  {
    TestServer server(engine, true);
    WsClient waiter(server.port(), server.target());
    json reply;

    auto other_work = lan_gate().enter();
    waiter.send_text(kEmptyDryRun);
    while (lan_gate().waiting() == 0) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(pong_while_waiting(waiter, [&] { other_work.reset(); }, reply, R"({"method":"status","id":2})"))
        << "no pong while at the gate";
    EXPECT_EQ(reply["id"], 1) << reply.dump();
    EXPECT_EQ(reply["result"]["accepted"], true) << reply.dump();
    reply = waiter.read_json();
    EXPECT_EQ(reply["id"], 2);
    EXPECT_TRUE(reply["result"].is_object()) << reply.dump();

    std::optional<engine::ChainOrder::Hold> host(engine->playback_order.take(engine::Requester::host).value());
    // Together with the other peer's message, more than the LAN reads at once.
    waiter.send_text(padded("playback.set", R"({"chain":[)", "]}", 1'000'000, 3));
    while (engine->playback_order.lans_waiting() == 0) std::this_thread::sleep_for(1ms);
    WsClient other(server.port(), server.target());
    reply = other.call(padded("graph.validate", R"({"graph":{"spec_version":"0.1.0","nodes":[)",
                              R"(]},"internal_hz":705600})", 100'000, 4));
    EXPECT_EQ(reply["result"]["accepted"], true) << "another peer waited behind the parked request: " << reply.dump();
    EXPECT_TRUE(pong_while_waiting(waiter, [&] { host.reset(); }, reply)) << "no pong while behind the host";
    EXPECT_EQ(reply["id"], 3);
    EXPECT_EQ(reply["result"]["chain"], json::array()) << reply.dump();
  }
  engine.reset();
}

// An app that polls its status while its request waits: the polls are
// held and answered after the request, in order, and pings are answered
// meanwhile. Past what a connection holds nothing more is read (a ping
// behind it waits too), and nothing is lost: a message read part-way is
// read on and answered in its turn. What a wait held is given back once it
// is answered: the next wait on the same connection holds and answers
// pings as the first did.
TEST_F(LoopWithEngine, AClientThatSendsMoreWhileItsRequestWaitsIsAnsweredInOrder) {
  {
    TestServer server(engine, true);
    WsClient waiter(server.port(), server.target());
    struct Case {
      const char* name;
      std::size_t polls;
      std::size_t bytes;  // each poll's size
      bool answers_pings;
    };
    const std::vector<Case> cases = {
        {"a few polls", 4, 200, true},
        {"more than a connection holds", 12, 8192, false},
        {"a few polls in the wait after that", 2, 200, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto other_work = lan_gate().enter();
      waiter.send_text(kEmptyDryRun);
      while (lan_gate().waiting() == 0) std::this_thread::sleep_for(1ms);
      for (std::size_t i = 0; i < c.polls; ++i)
        waiter.send_text(padded("status", "{", "}", c.bytes, static_cast<int>(2 + i)));
      json reply;
      const bool ponged = pong_while_waiting(waiter, [&] { other_work.reset(); }, reply, "", 1500ms);
      EXPECT_EQ(ponged, c.answers_pings);
      EXPECT_EQ(reply["id"], 1) << reply.dump();
      EXPECT_EQ(reply["result"]["accepted"], true) << reply.dump();
      for (std::size_t i = 0; i < c.polls; ++i) {
        reply = waiter.read_json();
        EXPECT_EQ(reply["id"], 2 + i) << reply.dump();
        EXPECT_TRUE(reply["result"].is_object()) << reply.dump();
      }
    }
  }
  engine.reset();
}

// A frame that ends the connection while a request waits costs that request
// none of its reply: it is answered first, then the connection ends as it
// would have (a frame too big with 1009 and its line).
TEST_F(LoopWithEngine, AWaitingRequestIsAnsweredBeforeABadNextFrameEndsTheConnection) {
  {
    net_support::LogCapture log;
    struct Case {
      const char* name;
      std::string next;
      bool cut;          // the client's stream ends after it
      std::string line;  // what ending the connection logs
    };
    const std::vector<Case> cases = {
        {"a header over the limit", frame_header(std::size_t{2} << 20) + R"({"method")", false,
         "接続を切る: メッセージが上限（1 MiB）を超えている"},
        {"a stream that ends within a frame", frame_header(900'000) + std::string(70'000, ' '), true,
         "接続を切る: End of file"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      TestServer server(engine, true);
      const int fd = upgraded(server);
      auto other_work = lan_gate().enter();
      net_support::send_all(fd, frame_header(kEmptyDryRun.size()) + kEmptyDryRun);
      while (lan_gate().waiting() == 0) std::this_thread::sleep_for(1ms);
      const std::size_t before = log.lines().size();
      net_support::send_all(fd, c.next);
      if (c.cut) ::shutdown(fd, SHUT_WR);
      // Long enough for the waiting request's connection to read what came.
      std::this_thread::sleep_for(1s);
      other_work.reset();
      const std::string reply = net_support::read_reply(fd);
      ::close(fd);
      const auto frames = server_frames(reply);
      ASSERT_FALSE(frames.empty()) << "no reply";
      const json r = json::parse(frames[0]);
      EXPECT_EQ(r["id"], 1) << frames[0];
      EXPECT_EQ(r["result"]["accepted"], true) << frames[0];
      if (!c.cut) {
        EXPECT_EQ(frames.size(), 2u);
        EXPECT_TRUE(reply.ends_with(kCloseTooBig));
      }
      const auto lines = log.wait_for(before + 1);
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), c.line);
    }
  }
  engine.reset();
}

TEST(MessageLoop, ReadTimeoutFollowsTheTelemetrySchedule) {
  using Clock = ConnectionState::Clock;
  const auto now = Clock::now();
  ConnectionState s;
  EXPECT_EQ(read_timeout(s, now), 200ms);
  s.interval = 50ms;
  s.next_due = now + 30ms + std::chrono::nanoseconds(999);
  EXPECT_EQ(read_timeout(s, now), std::chrono::microseconds(30'000));
  s.next_due = now - 5ms;
  EXPECT_EQ(read_timeout(s, now), 1ms);
  s.next_due = now + std::chrono::microseconds(400);
  EXPECT_EQ(read_timeout(s, now), 1ms);
  s.next_due = now + 10s;
  EXPECT_EQ(read_timeout(s, now), 200ms);
}

}  // namespace
}  // namespace mirel::daemon::server
