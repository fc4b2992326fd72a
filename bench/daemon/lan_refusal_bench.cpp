// A LAN client sends 1 MiB requests for a method the LAN may not call
// ("engine.start" whose params are zeros). The message loop's cost per
// message against a server of the same library that only reads the message
// and answers a short text (the transport's share); the reading alone, the
// envelope against the whole request as read before; and the resident size
// of the process after many of them.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "daemon/proto/rpc.hpp"
#include "daemon/server/connection.hpp"
#include "daemon/server/listener.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace mirel::daemon;

constexpr const char* kLanId = "bench-lan-id";
constexpr std::string_view kShortReply =
    R"({"jsonrpc":"2.0","error":{"code":1023,"message":"This operation cannot be performed over remote network connection","data":"engine.start"},"id":1})";

// 1 MiB exactly: an "engine.start" whose params are zeros.
const std::string& request_1mib() {
  static const std::string text = [] {
    constexpr std::size_t kSize = std::size_t{1} << 20;
    std::string t = R"({"jsonrpc":"2.0","method":"engine.start","params":[0)";
    const std::string tail = R"(],"id":1})";
    while (t.size() + tail.size() + 2 <= kSize) t += ",0";
    t += tail;
    t.append(kSize - t.size(), ' ');
    return t;
  }();
  return text;
}

// Resident and peak resident size of this process, in MiB.
double status_mib(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
      kb = std::strtod(line + n + 1, nullptr);
      break;
    }
  }
  std::fclose(f);
  return kb / 1024.0;
}

// The daemon's LAN accept loop (no engine is needed for a refusal).
struct LanSide {
  std::shared_ptr<server::ShutdownFlag> shutdown = std::make_shared<server::ShutdownFlag>(false);
  std::atomic<bool> stop{false};
  int fd = -1;
  std::uint16_t port = 0;
  std::thread thread;

  LanSide() {
    fd = server::bind_listener("127.0.0.1", 0).value();
    port = server::local_port(fd).value();
    server::AcceptOptions options;
    options.max_connections = 16;
    options.serve.lan_identity = [] { return std::optional<std::string>(kLanId); };
    thread = std::thread([this, options] {
      server::accept_loop(fd, std::nullopt, nullptr, shutdown, stop, true, nullptr, options);
    });
  }
  ~LanSide() {
    stop = true;
    thread.join();
    ::close(fd);
  }
};

// Reads each message whole and answers the same short text.
struct SinkSide {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;

  SinkSide() {
    thread = std::thread([this] {
      tcp::socket sock(ioc);
      acceptor.accept(sock);
      sock.set_option(tcp::no_delay(true));
      websocket::stream<tcp::socket> ws(std::move(sock));
      ws.auto_fragment(false);
      ws.read_message_max(std::size_t{1} << 20);
      beast::error_code ec;
      ws.accept(ec);
      beast::flat_buffer b;
      while (!ec) {
        ws.read(b, ec);
        if (ec) break;
        b.consume(b.size());
        ws.text(true);
        ws.write(asio::buffer(kShortReply), ec);
      }
    });
  }
  ~SinkSide() { thread.join(); }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

struct Client {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer b;

  Client(std::uint16_t port, const std::string& target) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.auto_fragment(false);
    ws.handshake("127.0.0.1", target);
  }
  std::size_t round_trip(std::string_view text) {
    ws.text(true);
    ws.write(asio::buffer(text));
    b.consume(b.size());
    ws.read(b);
    return b.size();
  }
  ~Client() {
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
  }
};

void BM_LanRefusal1MiB(benchmark::State& state) {
  LanSide lan;
  Client c(lan.port, std::string("/?mirel=") + kLanId);
  c.round_trip(request_1mib());  // every buffer at its working size
  const double rss_before = status_mib("VmRSS"), peak_before = status_mib("VmHWM");
  for (auto _ : state) benchmark::DoNotOptimize(c.round_trip(request_1mib()));
  state.counters["rss_MiB"] = status_mib("VmRSS");
  state.counters["rss_growth_MiB"] = status_mib("VmRSS") - rss_before;
  state.counters["peak_growth_MiB"] = status_mib("VmHWM") - peak_before;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request_1mib().size()));
}
BENCHMARK(BM_LanRefusal1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Baseline: the same bytes read whole by the same library, a short answer.
void BM_SinkOf1MiB(benchmark::State& state) {
  SinkSide sink;
  {
    Client c(sink.port(), "/");
    for (auto _ : state) benchmark::DoNotOptimize(c.round_trip(request_1mib()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request_1mib().size()));
}
BENCHMARK(BM_SinkOf1MiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The reading alone: the envelope, as a LAN connection now judges it...
void BM_ReadEnvelope1MiB(benchmark::State& state) {
  for (auto _ : state) {
    auto r = proto::read_envelope(request_1mib());
    if (!r) state.SkipWithError("no envelope");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request_1mib().size()));
}
BENCHMARK(BM_ReadEnvelope1MiB)->Unit(benchmark::kMicrosecond);

// ...against the whole request with its params, as every message was read
// before the allow-list was consulted.
void BM_ReadWholeRequest1MiB(benchmark::State& state) {
  for (auto _ : state) {
    auto r = proto::read_request(request_1mib());
    if (!r) state.SkipWithError("no request");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request_1mib().size()));
}
BENCHMARK(BM_ReadWholeRequest1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace
