// A LAN client sends 1 MiB requests for a method the LAN may not call
// ("engine.start" whose params are zeros). The message loop's cost per
// message against a server of the same library that only reads the message
// and answers a short text (the transport's share); the reading alone, the
// envelope against the whole request as read before; and the resident size
// of the process after many of them.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/proto/rpc.hpp"
#include "daemon/server/connection.hpp"
#include "ws_harness.hpp"

namespace {

namespace ws = mirel::bench::ws;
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

// The daemon's accept loop as the LAN sees it (it runs with no engine: a
// refusal needs none).
server::AcceptOptions lan_options() {
  server::AcceptOptions options;
  options.max_connections = 16;
  options.serve.lan_identity = [] { return std::optional<std::string>(kLanId); };
  return options;
}

// Reads each message whole (up to 1 MiB) and answers the same short text.
void answer_short(ws::Stream& s, ws::beast::flat_buffer& b, ws::beast::error_code& ec) {
  b.consume(b.size());
  s.text(true);
  s.write(ws::asio::buffer(kShortReply), ec);
}

void BM_LanRefusal1MiB(benchmark::State& state) {
  ws::DaemonLoop lan(std::nullopt, ws::no_engine, /*remote=*/true, lan_options());
  ws::Client c(lan.port, std::string("/?mirel=") + kLanId, /*auto_fragment=*/false);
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
  ws::PlainServer sink(std::size_t{1} << 20, answer_short);
  {
    ws::Client c(sink.port(), "/", /*auto_fragment=*/false);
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
