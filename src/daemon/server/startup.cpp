#include "daemon/server/startup.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <cmath>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <variant>

#include "daemon/engine/engine.hpp"
#include "daemon/server/auth.hpp"
#include "daemon/server/cli.hpp"
#include "daemon/server/connection.hpp"
#include "daemon/server/host_link.hpp"
#include "daemon/server/lan_store.hpp"
#include "daemon/server/resume.hpp"
#include "daemon/server/listener.hpp"
#include "daemon/server/remote.hpp"
#include "daemon/server/stderr_log.hpp"
#include "daemon/server/stop_signals.hpp"
#include "daemon/server/text.hpp"
#include "daemon/server/versions.hpp"
#include "daemon/workspace/library.hpp"
#include "daemon/workspace/workspace.hpp"
#include "io/exitclock.hpp"
#include "rt/cpucal.hpp"

namespace mirel::daemon::server {

namespace {

constexpr int kBudgetPercent = 60;  // the reported share of one core
constexpr int kDefaultHz = 20;
constexpr int kMaxHz = 60;
// How long a stop waits for connections still busy with a request: well
// within the grace time, so the stop still ends in order.
constexpr std::chrono::milliseconds kBusyWait{2000};

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Ends the process without running static destructors: detached threads
// (the host link) may still be using what they would tear down.
[[noreturn]] void leave(int status) {
  io::detach_exit_clock_now();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

int fail_start(const StartError& e) {
  const std::string line = error_line(e);
  std::fwrite(line.data(), 1, line.size(), stderr);
  return kExitStartFailed;
}

// Every connection costs descriptors, and a process started from a desktop
// app may get a soft limit as low as 256: the soft limit goes up to the hard
// one. The reason when it cannot.
std::optional<std::string> raise_descriptor_limit() {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return os_error_text(errno);
  if (now.rlim_cur == now.rlim_max) return std::nullopt;
  rlimit want = now;
  want.rlim_cur = now.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &want) == 0) return std::nullopt;
  const int err = errno;
#ifdef OPEN_MAX
  // Some systems refuse an unlimited soft limit but take their own ceiling.
  if (now.rlim_cur < static_cast<rlim_t>(OPEN_MAX)) {
    want.rlim_cur = static_cast<rlim_t>(OPEN_MAX);
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) return std::nullopt;
  }
#endif
  return os_error_text(err);
}

}  // namespace

void keep_arenas_trimmed() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

bool presentable_token(std::string_view token) {
  static constexpr std::string_view kMarks = "-._~!$'()*+,;=:@/?";
  for (const char ch : token) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kMarks.find(ch) == std::string_view::npos) return false;
  }
  return true;
}

Result<std::string, DaemonError> choose_token(const char* env_value) {
  if (env_value && is_utf8(env_value)) {
    const std::string_view v(env_value);
    if (v.empty()) return Err(DaemonError::entropy("空のトークンは受け付けない"));
    if (!presentable_token(v))
      return Err(DaemonError::entropy(std::string(kTokenVariable) + " に URL の問い合わせで送れない文字がある"));
    return std::string(v);
  }
  auto t = auth::Token::generate();
  if (!t) return Err(std::move(t).error());
  return std::move(t).value().value;
}

CalibrationProbes runtime_probes() {
  CalibrationProbes p;
  p.fft = [](std::uint64_t taps, bool f32) -> std::optional<double> {
    auto r = rt::measure_fft(taps, f32 ? policy::Precision::F32 : policy::Precision::F64);
    if (!r) return std::nullopt;
    return *r;
  };
  p.direct = [] { return rt::measure_direct(); };
  return p;
}

void calibrate(io::CpuGate& gate, const CalibrationProbes& probes) {
  std::optional<double> t[4];
  static constexpr std::uint64_t kTaps[4] = {4096, 262144, 4096, 262144};
  std::optional<double> direct;
  bool ok = true;
  for (int i = 0; i < 4 && ok; ++i) {
    t[i] = probes.fft(kTaps[i], i >= 2);
    ok = t[i].has_value();
  }
  if (ok) direct = probes.direct();
  const io::CpuGate measured = io::CpuGate::from_timings(t[0], t[1], t[2], t[3], direct);
  gate.coefficients = measured.coefficients;
  gate.calibrated = measured.calibrated;
}

std::string calibration_line(const io::CpuGate& gate) {
  if (gate.calibrated)
    return "CPU の較正: この機械で実測（実時間ブロックの総和の目安は1コアの " + std::to_string(kBudgetPercent) +
           "%。超えても断らない）";
  return "CPU の較正: 測れなかったので参考値で予報する";
}

std::string listening_lines(std::uint16_t port) {
  return "待ち受け中: 127.0.0.1:" + std::to_string(port) + "\n" + "プロトコル v" +
         std::to_string(kProtocolVersion) + " / テレメトリ v" + std::to_string(kTelemetryFrameVersion) + "（" +
         std::to_string(kDefaultHz) + " Hz 既定・上限 " + std::to_string(kMaxHz) + " Hz）\n" +
         "ループバックのみ。トークンは起動ごとに変わる（ファイルには書かない）\n" +
         "止めるには Ctrl-C か、daemon.shutdown を呼ぶ";
}

int run_daemon(std::span<const std::string> args) {
  // 1. Command line.
  auto parsed = parse_command_line(args);
  if (std::holds_alternative<HelpRequested>(parsed)) {
    write_stdout(usage_text());
    return kExitOk;
  }
  if (auto* e = std::get_if<PlainError>(&parsed)) return fail_start(*e);
  const CommandLine cli = std::get<CommandLine>(parsed);
  const auto status = [&](std::string_view line) {
    if (!cli.quiet) log_line(line);
  };

  // Ctrl-C, SIGTERM and SIGHUP go to a thread of their own from here on,
  // before any other thread exists; until the daemon can stop in order
  // (step 8) they end it at once. However the process ends at once, the
  // exit clock is marked detached first.
  StopSignals::Options stop_options;
  stop_options.end_now = [](int signal) {
    io::detach_exit_clock_now();
    end_at_once(signal);
  };
  StopSignals signals(std::move(stop_options));

  keep_arenas_trimmed();

  // Before anything opens a descriptor that counts.
  if (auto why = raise_descriptor_limit()) log_line("⚠️ 開けるファイルの数の上限を上げられない: " + *why);

  // 2. Token.
  auto token = choose_token(std::getenv(std::string(kTokenVariable).c_str()));
  if (!token) return fail_start(token.error());

  // 3. The engine, its start instant taken now.
  auto engine = std::make_unique<engine::Engine>();

  // 4. CPU calibration.
  calibrate(engine->cpu, runtime_probes());
  status(calibration_line(engine->cpu_gate()));

  // 5. Workspace.
  // Only the daemon that owns the workspace keeps the LAN identity file;
  // any other (refused by the owner, or without a workspace) leaves it alone.
  bool owner = false;
  if (cli.use_workspace) {
    auto opened = workspace::start_up(workspace::Workspace::locate());
    auto& ws = opened.workspace;
    owner = ws != nullptr;
    if (ws) {
      // Saved graphs into the library and designs into the workspace, with
      // the summary line and its problem lines; then the stored playback
      // settings.
      workspace::ingest_at_start_up(*ws, engine->store, cli.quiet);
      *engine->playback.lock() = engine::playback::read_at_start_up(*ws);
    }
    engine->workspace = std::move(ws);
  }

  // 6. From here on the engine is shared.
  std::shared_ptr<engine::Engine> shared(std::move(engine));

  // 7. The loop-back listener.
  auto bound = bind_listener("127.0.0.1", cli.port);
  if (!bound) return fail_start(bound.error());
  const int listener = *bound;

  // 8. The shutdown flag.
  auto shutdown = std::make_shared<ShutdownFlag>(false);
  // From here on a stop signal asks for the same stop as daemon.shutdown,
  // unless that stop has begun already.
  signals.arm([shutdown](int) { return !shutdown->exchange(true); });

  // 9. The LAN identity and its service, not listening yet.
  std::shared_ptr<Remote> remote = Remote::make(owner ? LanStore::open() : LanStore::memory_only());

  // 10. The URL line, also with --quiet: the host app reads it to connect.
  auto port = local_port(listener);
  if (!port) return fail_start(IoFailure{port.error()});
  // In order with the host-link lines that may follow it.
  engine::host::write_stdout_line(engine::host::Line::url,
                                  "ws://127.0.0.1:" + std::to_string(*port) + "/?token=" + *token);

  // 11. Sidecar mode: the host-link reader.
  if (cli.exit_on_stdin_eof) start_parent_watch(shared, shutdown);

  // 12. Resume after an update.
  resume_playback(*shared);

  // 13. Status lines.
  auto again = local_port(listener);
  if (!again) return fail_start(IoFailure{again.error()});
  status(listening_lines(*again));

  // 14. The LAN listener; a failure prints its own line and the daemon
  //     goes on without it.
  remote->start(shared, shutdown);

  // 15. Serve until the shutdown flag is set. The stop then first fades the
  //     exit out, detaches the exit clock and withdraws the announcement,
  //     whatever the connections are still doing; only then are the
  //     listeners stopped and their connections waited for, and one still
  //     busy after `kBusyWait` is left behind.
  const std::atomic<bool> never{false};
  std::chrono::steady_clock::time_point waits_end{};
  AcceptOptions serving;
  serving.on_leave = [&] {
    signals.begin();
    waits_end = std::chrono::steady_clock::now() + kBusyWait;
    shared->close_for_exit();
    remote->withdraw();
  };
  serving.stop_waiting = [&] { return signals.hurried() || std::chrono::steady_clock::now() >= waits_end; };
  const auto stop_waiting = serving.stop_waiting;
  accept_loop(listener, *token, shared, shutdown, never, false, remote, std::move(serving));
  ::close(listener);
  remote->stop(stop_waiting);
  if (const int signal = signals.received()) {
    status(signal_name(signal) + " を受けて停止した");
    // Stopped in order, the process still ends by the signal, as whoever
    // sent it or waits for the daemon expects.
    io::detach_exit_clock_now();
    std::fflush(stdout);
    std::fflush(stderr);
    end_by_signal(signal);
  }
  if (shutdown->load()) status("daemon.shutdown を受けて停止した");
  leave(kExitOk);
}

}  // namespace mirel::daemon::server
