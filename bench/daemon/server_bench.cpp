// The control server on loopback: a "status" round trip against an echo of
// the same size over the same kind of connection, and the program's start
// (exec to the URL line) with the CPU calibration's share of it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <vector>
#include <chrono>
#include <filesystem>
#include <string>

#include "daemon/server/startup.hpp"
#include "ws_harness.hpp"

namespace {

namespace ws = mirel::bench::ws;
using namespace mirel::daemon;

constexpr const char* kToken = "bench-token";
constexpr const char* kStatus = R"({"jsonrpc":"2.0","method":"status","id":1})";

// The daemon's accept loop with an engine, on its own thread.
struct DaemonSide : ws::DaemonLoop {
  DaemonSide() : ws::DaemonLoop(std::string(kToken), ws::new_engine, /*remote=*/false) {}
};

// Echoes each message as it came, text or binary.
void echo(ws::Stream& s, ws::beast::flat_buffer& b, ws::beast::error_code& ec) {
  s.text(s.got_text());
  s.write(b.data(), ec);
  b.consume(b.size());
}

std::size_t status_reply_size() {
  DaemonSide d;
  ws::Client c(d.port, std::string("/?token=") + kToken);
  return c.round_trip(kStatus);
}

void BM_StatusRoundTrip(benchmark::State& state) {
  DaemonSide d;
  ws::Client c(d.port, std::string("/?token=") + kToken);
  for (auto _ : state) benchmark::DoNotOptimize(c.round_trip(kStatus));
}
BENCHMARK(BM_StatusRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Baseline: an echo whose answer is as long as the status reply.
void BM_EchoRoundTripOfStatusSize(benchmark::State& state) {
  static const std::string message(status_reply_size(), 'x');
  ws::PlainServer e(std::nullopt, echo);
  {
    ws::Client c(e.port(), "/");
    for (auto _ : state) benchmark::DoNotOptimize(c.round_trip(message));
  }
}
BENCHMARK(BM_EchoRoundTripOfStatusSize)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Telemetry at 60 Hz over 300 frames while a request arrives every 5
// frames: the mean interval (ideally 16.67 ms) and its spread.
void BM_Telemetry60HzWithRequests(benchmark::State& state) {
  DaemonSide d;
  ws::Client c(d.port, std::string("/?token=") + kToken);
  for (auto _ : state) {
    c.round_trip(R"({"jsonrpc":"2.0","method":"telemetry.subscribe","params":{"hz":60},"id":1})");
    std::vector<double> at;
    at.reserve(300);
    while (at.size() < 300) {
      c.b.consume(c.b.size());
      c.ws.read(c.b);
      if (c.ws.got_binary()) {
        at.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count());
        if (at.size() % 5 == 0) {
          c.ws.text(true);
          c.ws.write(ws::asio::buffer(std::string_view(kStatus)));
        }
      }
    }
    c.round_trip(R"({"jsonrpc":"2.0","method":"telemetry.unsubscribe","id":2})");
    double sum = 0, lo = 1e9, hi = 0;
    for (std::size_t i = 1; i < at.size(); ++i) {
      const double g = at[i] - at[i - 1];
      sum += g;
      lo = std::min(lo, g);
      hi = std::max(hi, g);
    }
    const double mean = sum / static_cast<double>(at.size() - 1);
    double var = 0;
    for (std::size_t i = 1; i < at.size(); ++i) var += (at[i] - at[i - 1] - mean) * (at[i] - at[i - 1] - mean);
    state.counters["mean_ms"] = mean;
    state.counters["stddev_ms"] = std::sqrt(var / static_cast<double>(at.size() - 2));
    state.counters["min_ms"] = lo;
    state.counters["max_ms"] = hi;
    state.counters["mean_vs_ideal"] = mean / (1000.0 / 60.0);
  }
}
BENCHMARK(BM_Telemetry60HzWithRequests)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The daemon program beside this benchmark's folder.
std::string daemon_path() {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "mirel-daemon").string();
}

// From exec to the URL line on standard output (the daemon is then killed).
void BM_ExecToUrlLine(benchmark::State& state) {
  const std::string path = daemon_path();
  if (::access(path.c_str(), X_OK) != 0) {
    state.SkipWithError("mirel-daemon is not built");
    return;
  }
  for (auto _ : state) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execl(path.c_str(), "mirel-daemon", "--port", "0", "--quiet", "--no-workspace", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char ch = 0;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') {
    }
    state.PauseTiming();
    ::close(out[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ExecToUrlLine)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The calibration alone, in process: its share of the start.
void BM_Calibration(benchmark::State& state) {
  for (auto _ : state) {
    mirel::io::CpuGate gate;
    server::calibrate(gate, server::runtime_probes());
    benchmark::DoNotOptimize(gate.coefficients);
  }
}
BENCHMARK(BM_Calibration)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
