// The supervisor thread "mirel-passthrough": opens the first session, then
// watches it every 50 ms and reopens the entry side alone or the whole
// session when a device fails, stalls, changes its rate or the engine asks
// for an exit reopen, with back-off, until it succeeds or 30 s have passed.
// Every sleep and wait goes through the clock seam.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <system_error>

#include "io/passthrough_session.hpp"

namespace mirel::io {

namespace {

namespace ca = coreaudio;
namespace clk = platform::clock;
using namespace std::chrono_literals;

// With kWatchdogTicks at 19, a side counts as stalled after 20 consecutive ticks with no new
// frames, which is about one second.
constexpr auto kTick = 50ms;
constexpr std::uint32_t kWatchdogTicks = 19;  // more than this many still ticks: stalled
constexpr auto kGiveUpAfter = 30s;
// The back-off doubles from this value: 100, 200, 400 and 800 ms, then 1.6 and 3.2 s, then stays
// at the 4 s cap.
constexpr auto kFirstBackoff = 100ms;
constexpr auto kMaxBackoff = 4s;
constexpr auto kReleaseWait = 200ms;
constexpr auto kReleasePoll = 2ms;
constexpr auto kExitReturnPause = 1s;
constexpr auto kRateMovePause = 300ms;

// One-shot result channel from the supervisor to Passthrough::start.
struct StartChannel {
  std::mutex m;
  std::condition_variable cv;
  // `sent` keeps only the first result. `closed` lets a waiting start() wake when the thread ends
  // without having sent anything.
  bool sent = false;
  bool closed = false;
  std::optional<IoError> error;

  // A later send, such as one from the thread's exception handler after a successful start, is
  // ignored.
  void send(std::optional<IoError> e) {
    std::lock_guard lk(m);
    if (sent) return;
    sent = true;
    error = std::move(e);
    cv.notify_all();
  }
  void close() {
    std::lock_guard lk(m);
    closed = true;
    cv.notify_all();
  }
};

std::int64_t ns(std::chrono::nanoseconds d) { return d.count(); }

// Owns the current session and the rate listener. All of its members are touched only on the
// supervisor thread.
class Supervisor {
 public:
  Supervisor(PassthroughConfig config, ChainFactory factory, std::shared_ptr<Shared> shared,
             std::shared_ptr<StartChannel> chan, Flag stop)
      : cfg_(std::move(config)),
        factory_(std::move(factory)),
        sh_(std::move(shared)),
        chan_(std::move(chan)),
        stop_(std::move(stop)) {}

  void run();

 private:
  enum class Next { Continue, End };

  bool stopping() const { return stop_->load(std::memory_order_acquire); }
  // Sleeps on the seam; a stop request cuts the sleep short.
  void nap(std::chrono::nanoseconds d) {
    // Loops because the wake can be unparked early for other reasons; each pass rechecks the stop
    // flag and the deadline.
    const std::int64_t until = clk::now_ns() + ns(d);
    while (!stopping() && clk::now_ns() < until) sh_->wake.park_until_ns(until);
  }
  // Upstreams the exit callback handed back are destroyed here, on the supervisor thread.
  void drop_retired_upstreams() {
    if (!session_) return;
    while (session_->retired_upstreams.pop()) {
    }
  }
  // Takes new baselines, so the stall counts start over from the current frame totals.
  void reset_watchdog() {
    entry_ticks_ = exit_ticks_ = 0;
    last_entry_ = sh_->entry_frames.load(std::memory_order_relaxed);
    last_exit_ = sh_->exit_frames.load(std::memory_order_relaxed);
  }
  // Asks the exit callback to fade out and waits until it says it has (at
  // most 200 ms); then two more device blocks of silence go out so the
  // device stops on silence.
  void release_exit() {
    session_->release_request->store(true, std::memory_order_release);
    const std::int64_t until = clk::now_ns() + ns(kReleaseWait);
    bool confirmed = session_->released->load(std::memory_order_acquire);
    while (!confirmed && clk::now_ns() < until) {
      clk::sleep_for(kReleasePoll);
      confirmed = session_->released->load(std::memory_order_acquire);
    }
    // Without a confirmation there is no extra wait. With io_buffer 0, only the 20 ms floor
    // applies.
    if (confirmed && session_->shape.rate > 0) {
      const auto block =
          std::chrono::nanoseconds(2ull * session_->shape.io_buffer * 1000000000ull / session_->shape.rate);
      clk::sleep_for(std::max<std::chrono::nanoseconds>(block, 20ms));
    }
  }
  void publish(OpenedSession& opened) {
    // The info is copied into Shared before the session pointer takes ownership; the ports are
    // moved.
    sh_->publish_session(opened.session->info, std::move(opened.ports));
    session_ = std::move(opened.session);
  }

  // Attempts again and again with a doubling back-off until `attempt` settles
  // the outcome, a stop is requested, or kGiveUpAfter has passed; each round is
  // published as recovering(n, r). `attempt(last_error)` returns the outcome,
  // or nothing to try again after writing why it failed into last_error.
  // Giving up stops with "<reason>。<n><gave_up><last_error>".
  template <class Attempt>
  Next retry(FaultReason r, std::string_view gave_up, Attempt&& attempt);

  Next tick();
  Next on_rate_change(FaultReason r);
  Next entry_reopen(FaultReason r);
  Next full_reopen(FaultReason r, bool escalated);
  void move_exit_rate(std::uint32_t old_rate);
  // The exit side an entry rate would need still matches the open exit.
  bool exit_side_holds(policy::SampleRate rate) const;

  PassthroughConfig cfg_;
  ChainFactory factory_;
  std::shared_ptr<Shared> sh_;
  std::shared_ptr<StartChannel> chan_;
  Flag stop_;
  std::unique_ptr<Session> session_;
  std::optional<ca::ListenerGuard> rate_listener_;
  std::uint64_t last_entry_ = 0, last_exit_ = 0;
  std::uint32_t entry_ticks_ = 0, exit_ticks_ = 0;
};

void Supervisor::run() {
  // 1. The first session.
  {
    auto rate = resolve_entry_rate(cfg_.input_device, cfg_.rate_hz, cfg_.follow_input_rate);
    if (!rate) {
      // A start failure goes to start() and the thread ends without watching anything.
      chan_->send(std::move(rate).error());
      return;
    }
    auto opened = open_session(cfg_, *rate, factory_(*rate), sh_, true);
    if (!opened) {
      chan_->send(std::move(opened).error());
      return;
    }
    publish(*opened);
    // Sent only after publishing, so when start() returns, the session info is already visible.
    chan_->send(std::nullopt);
  }

  // 2. Watch the entry's nominal rate.
  reset_watchdog();
  if (cfg_.follow_input_rate) {
    if (const auto dev = ca::find_device(cfg_.input_device, false)) {
      // The listener holds only a weak pointer, so it never keeps Shared alive and does nothing
      // once Shared is gone. It only records a fault and wakes the supervisor; the reopen itself
      // runs on this thread.
      std::weak_ptr<Shared> weak = sh_;
      auto g = ca::ListenerGuard::add(
          dev->first,
          {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
          [weak] {
            if (auto s = weak.lock()) {
              s->report_fault(fault_code(FaultReason::EntryRateChanged));
              s->wake.unpark();
            }
          });
      // A failed registration leaves no listener. The poll in tick() still notices a rate move
      // while the entry is silent.
      if (g) rate_listener_.emplace(std::move(*g));
    }
  }

  // 3. Ticks.
  while (!stopping()) {
    sh_->wake.park_for(kTick);
    if (stopping()) break;
    if (tick() == Next::End) break;
  }
  rate_listener_.reset();
  // The fade-out release happens only after release_and_stop; a plain stop drops the session
  // directly.
  if (session_ && sh_->release_on_stop.load(std::memory_order_acquire)) release_exit();
  session_.reset();
}

Supervisor::Next Supervisor::tick() {
  sh_->collect_retired();
  // The exit clock's segment was cut short by another process, or its claim
  // is no longer ours: stop publishing and say so; the next session open
  // closes the mapping and tries the segment again.
  sh_->check_exit_clock();
  drop_retired_upstreams();
  // The exchange clears the request, so each request is acted on once.
  const bool reopen = sh_->reopen_exit.exchange(false, std::memory_order_acq_rel);
  const std::uint8_t code = sh_->take_fault();
  std::optional<FaultReason> reason;
  // Codes 1 to 6 map to FaultReason as code − 1. Any other code falls through to the watchdog
  // path.
  if (code >= 1 && code <= 6) {
    sh_->faults_taken.fetch_add(1, std::memory_order_relaxed);
    reason = static_cast<FaultReason>(code - 1);
  } else {
    const std::uint64_t entry = sh_->entry_frames.load(std::memory_order_relaxed);
    const std::uint64_t exit = sh_->exit_frames.load(std::memory_order_relaxed);
    // Example: the entry count unchanged for 20 ticks gives entry_ticks_ 20, which is above 19, so
    // the entry is stalled.
    entry_ticks_ = entry == last_entry_ ? entry_ticks_ + 1 : 0;
    if (entry_ticks_ > kWatchdogTicks) {
      // When an entry stall and a reopen request come together, the stall is handled as
      // ExitReopen.
      reason = reopen ? FaultReason::ExitReopen : FaultReason::EntryStalled;
    } else {
      // The exit counter is advanced only on ticks when the entry is not judged stalled.
      exit_ticks_ = exit == last_exit_ ? exit_ticks_ + 1 : 0;
      if (exit_ticks_ > kWatchdogTicks) reason = FaultReason::ExitStalled;
    }
    last_entry_ = entry;
    last_exit_ = exit;
  }
  // A pending exit reopen overrides every other reason, including a fault the devices reported.
  if (reopen) reason = FaultReason::ExitReopen;

  if (!reason) {
    // A silent entry may be one whose rate moved under it.
    if (cfg_.follow_input_rate && entry_ticks_ > 0 && session_) {
      auto rate = resolve_entry_rate(cfg_.input_device, cfg_.rate_hz, true);
      if (rate && rate->hz() != session_->info.entry_rate) return entry_reopen(FaultReason::EntryRateChanged);
    }
    return Next::Continue;
  }
  switch (*reason) {
    case FaultReason::ExitFault:
    case FaultReason::ExitStalled:
    case FaultReason::ExitReopen: return full_reopen(*reason, false);
    case FaultReason::EntryFault:
    case FaultReason::EntryStalled: return entry_reopen(*reason);
    case FaultReason::EntryRateChanged: return on_rate_change(*reason);
  }
  return Next::Continue;
}

Supervisor::Next Supervisor::on_rate_change(FaultReason r) {
  if (!session_ || !session_->entry_stream) return entry_reopen(r);
  auto rate = resolve_entry_rate(cfg_.input_device, cfg_.rate_hz, cfg_.follow_input_rate);
  // The listener can fire on a set to the same rate; in that case the watchdog baseline is simply
  // renewed.
  if (rate && rate->hz() == session_->info.entry_rate) {
    reset_watchdog();
    return Next::Continue;
  }
  return entry_reopen(r);
}

// The exit side holds when three things agree with the open exit: the exit rate, the SDM rate
// index, and an upstream shape that upstream_shape accepts.
bool Supervisor::exit_side_holds(policy::SampleRate rate) const {
  const ExitShape& shape = session_->shape;
  auto er = exit_rate_for(cfg_, rate);
  if (!er || er->rate != shape.rate) return false;
  std::optional<std::uint8_t> index;
  if (cfg_.sdm) {
    index = cfg_.sdm->rate_index;
    // A family-1 entry without family conversion is compared at the configured index plus 4.
    if (!cfg_.sdm->convert_family && rate.family() == 1) index = static_cast<std::uint8_t>(*index + 4);
  }
  const std::optional<std::uint8_t> open_index =
      shape.sdm ? std::optional<std::uint8_t>(shape.sdm->rate_index) : std::nullopt;
  if (index != open_index) return false;
  const std::uint32_t chain_exit = er->converts_family ? rate.internal_rate() : shape.rate;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> up_down;
  if (er->converts_family) {
    const std::uint64_t g = std::gcd<std::uint64_t, std::uint64_t>(chain_exit, shape.rate);
    // Example: a chain exit of 96000 against an exit of 88200 has gcd 600, giving up 147 and down
    // 160.
    up_down = std::pair<std::uint64_t, std::uint64_t>{shape.rate / g, chain_exit / g};
  }
  return upstream_shape(cfg_, rate, shape, chain_exit, up_down).ok();
}

template <class Attempt>
Supervisor::Next Supervisor::retry(FaultReason r, std::string_view gave_up, Attempt&& attempt) {
  // The deadline is fixed at entry and checked only after a failed attempt, so an attempt that
  // starts before 30 s still runs to its end.
  const std::int64_t deadline = clk::now_ns() + ns(kGiveUpAfter);
  auto backoff = std::chrono::nanoseconds(kFirstBackoff);
  std::string last_error;
  for (std::uint32_t n = 1;; ++n) {
    if (stopping()) return Next::End;
    if (n > 1) {
      nap(backoff);
      backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kMaxBackoff);
      if (stopping()) return Next::End;
    }
    sh_->set_state(PassthroughState::recovering(n, r));
    if (const std::optional<Next> settled = attempt(last_error)) return *settled;
    if (clk::now_ns() >= deadline) {
      sh_->set_state(PassthroughState::stopped(std::string(fault_reason_text(r)) + "。" + std::to_string(n) +
                                               std::string(gave_up) + last_error));
      return Next::End;
    }
  }
}

Supervisor::Next Supervisor::entry_reopen(FaultReason r) {
  // The exit keeps running; only the entry stream is closed, after being marked quiet, and the
  // engine's offers get NoQueue until a new publish.
  sh_->set_state(PassthroughState::recovering(0, r));
  sh_->drop_params();
  if (session_) {
    if (session_->entry_quiet) session_->entry_quiet->store(true, std::memory_order_release);
    session_->entry_stream.reset();
  }
  return retry(r, " 回試して入口を開き直せなかった: ", [&](std::string& last_error) -> std::optional<Next> {
    // An exit fault reported during these retries hands the whole recovery to full_reopen.
    const std::uint8_t code = sh_->take_fault();
    if (code == fault_code(FaultReason::ExitFault) || code == fault_code(FaultReason::ExitStalled) ||
        code == fault_code(FaultReason::ExitReopen))
      return full_reopen(r, true);
    drop_retired_upstreams();
    if (!session_) return full_reopen(r, true);

    enum class Attempt { Failed, Done, Escalate };
    const Attempt outcome = [&] {
      auto rate = resolve_entry_rate(cfg_.input_device, cfg_.rate_hz, cfg_.follow_input_rate);
      if (!rate) {
        last_error = rate.error().display();
        return Attempt::Failed;
      }
      // An entry whose rate needs a different exit cannot be fixed by an entry-only reopen.
      if (!exit_side_holds(*rate)) return Attempt::Escalate;
      // The exit callback has not yet taken the previous upstream.
      if (!session_->new_upstreams.has_room()) {
        last_error = IoError::backend("前の入口がまだ出口に引き継がれていない").display();
        return Attempt::Failed;
      }
      auto built = build_upstream(cfg_, *rate, factory_(*rate), sh_, session_->shape);
      if (!built) {
        last_error = built.error().display();
        return Attempt::Failed;
      }
      // The stream is started before the upstream is pushed, so a start failure never reaches the
      // exit. If the push then fails, the local stream is dropped at the end of this scope.
      if (auto p = built->report.stream->play(); !p) {
        last_error = p.error().display();
        return Attempt::Failed;
      }
      auto stream = std::move(built->report.stream);
      if (!session_->new_upstreams.push(built->upstream)) {
        last_error = IoError::backend("前の入口がまだ出口に引き継がれていない").display();
        return Attempt::Failed;
      }
      // Only after a successful push does the session own the new stream and its quiet flag.
      session_->entry_stream = std::move(stream);
      session_->entry_quiet = built->report.quiet;
      SessionInfo info = session_info(session_->shape, cfg_.precision, cfg_.convert_pcm_family, built->report);
      // The partition comes from the config, not from the build report.
      info.partition = cfg_.partition;
      session_->info = info;
      sh_->reopens_done.fetch_add(1, std::memory_order_relaxed);
      sh_->publish_session(std::move(info), std::move(built->ports));
      sh_->set_state(PassthroughState::running());
      reset_watchdog();
      return Attempt::Done;
    }();
    if (outcome == Attempt::Done) return Next::Continue;
    if (outcome == Attempt::Escalate) return full_reopen(r, true);
    return std::nullopt;
  });
}

// Picks the first of 48000, 44100, 96000 and 88200 that differs from the old rate and lies in a
// declared range. Any failure is only logged, and the reopen then goes ahead at the unchanged
// rate.
void Supervisor::move_exit_rate(std::uint32_t old_rate) {
  auto fail = [](const std::string& msg) {
    std::fprintf(stderr, "出口のレートを逃がせなかった（同じレートで開き直す）: %s\n", msg.c_str());
  };
  const auto dev = ca::find_device(cfg_.output_device, true);
  if (!dev) return fail(cfg_.output_device + " が見つからない");
  const auto ranges = ca::rate_ranges(dev->first);
  std::optional<std::uint32_t> pick;
  for (const std::uint32_t hz : {48000u, 44100u, 96000u, 88200u}) {
    if (hz == old_rate) continue;
    for (const auto& rg : ranges)
      if (rg.mMinimum <= hz && hz <= rg.mMaximum) {
        pick = hz;
        break;
      }
    if (pick) break;
  }
  if (!pick)
    return fail(std::to_string(old_rate) + " Hz のほかに逃がせるレートが無い（宣言: " + ca::describe_ranges(ranges) +
                "）");
  auto r = ca::ensure_nominal_rate(dev->first, *pick);
  if (!r) return fail(r.error());
  // Gives the device time to settle at the new nominal rate before the reopen.
  nap(kRateMovePause);
}

Supervisor::Next Supervisor::full_reopen(FaultReason r, bool escalated) {
  sh_->set_state(PassthroughState::recovering(0, r));
  sh_->drop_params();
  const bool exit_reopen = r == FaultReason::ExitReopen;
  std::uint32_t old_rate = 0;
  if (session_) {
    old_rate = session_->shape.rate;
    // The fade-out is waited for only on an exit reopen request or an escalation from the entry;
    // for faults and stalls from the exit itself, the session is dropped without it.
    if (exit_reopen || escalated) release_exit();
    session_->exit_quiet->store(true, std::memory_order_release);
    if (session_->entry_quiet) session_->entry_quiet->store(true, std::memory_order_release);
    session_.reset();
  }
  if (exit_reopen) move_exit_rate(old_rate);

  // Presence is checked only for faults that come from the exit itself. The first look, and every
  // return after an absence, waits 1 s before the open.
  const bool exit_check = !(exit_reopen || escalated);
  bool first_look = true, was_absent = false;
  return retry(r, " 回試して開き直せなかった: ", [&](std::string& last_error) -> std::optional<Next> {
    if (exit_check) {
      const bool present = ca::find_device(cfg_.output_device, true).has_value();
      if (!present) {
        was_absent = true;
      } else if (was_absent || first_look) {
        nap(kExitReturnPause);  // let a device that just came back settle
        was_absent = false;
      }
      first_look = false;
      if (stopping()) return Next::End;
    }
    auto rate = resolve_entry_rate(cfg_.input_device, cfg_.rate_hz, cfg_.follow_input_rate);
    if (rate) {
      // An escalated reopen starts the entry stream without the 300 ms pause.
      auto opened = open_session(cfg_, *rate, factory_(*rate), sh_, !escalated);
      if (opened) {
        sh_->reopens_done.fetch_add(1, std::memory_order_relaxed);
        publish(*opened);
        sh_->set_state(PassthroughState::running());
        reset_watchdog();
        return Next::Continue;
      }
      last_error = opened.error().display();
    } else {
      last_error = rate.error().display();
    }
    return std::nullopt;
  });
}

}  // namespace

Result<Passthrough, IoError> Passthrough::start(PassthroughConfig config, ChainFactory factory) {
  Passthrough p;
  p.shared_ = std::make_shared<Shared>(config);
  p.stop_ = make_flag(false);
  auto chan = std::make_shared<StartChannel>();
  auto participant = std::make_shared<clk::Participant>();
  try {
    p.thread_ = std::thread([cfg = std::move(config), factory = std::move(factory), shared = p.shared_, chan,
                             stop = p.stop_, participant]() mutable {
      participant->attach();
      // The kernel keeps 15 bytes of a thread name and refuses a longer one.
      ::pthread_setname_np(::pthread_self(), std::string(kSupervisorThreadName).substr(0, 15).c_str());
      try {
        Supervisor sup(std::move(cfg), std::move(factory), shared, chan, stop);
        sup.run();
      } catch (const std::exception& e) {
        // After a successful start this send is ignored, but the state still shows the stop with
        // the exception's text.
        chan->send(IoError::backend(e.what()));
        shared->set_state(PassthroughState::stopped(e.what()));
      } catch (...) {
        chan->send(IoError::backend("監視スレッドが起動直後に落ちた"));
      }
      chan->close();
    });
  } catch (const std::system_error& e) {
    return Err(IoError::backend(std::string("監視スレッドを起動できない: ") + e.what()));
  }
  std::unique_lock lk(chan->m);
  // Wakes on a result, or on the thread closing the channel without one.
  chan->cv.wait(lk, [&] { return chan->sent || chan->closed; });
  if (chan->sent && !chan->error) return p;
  std::optional<IoError> err = chan->sent ? std::move(chan->error) : std::nullopt;
  lk.unlock();
  // The thread is stopped and joined before the error is returned.
  p.stop();
  if (err) return Err(std::move(*err));
  return Err(IoError::backend("監視スレッドが起動直後に落ちた"));
}

Passthrough::Passthrough(Passthrough&&) noexcept = default;

Passthrough& Passthrough::operator=(Passthrough&& other) noexcept {
  if (this != &other) {
    // The thread this object owns is stopped and joined before it takes over the other's thread.
    stop();
    shared_ = std::move(other.shared_);
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Passthrough::~Passthrough() { stop(); }

void Passthrough::release_and_stop() noexcept {
  // The flag is set before stopping, so run() fades the exit out before dropping the session.
  if (shared_) shared_->release_on_stop.store(true, std::memory_order_release);
  stop();
}

void Passthrough::stop() noexcept {
  // Safe to call more than once: a moved-from object has null pointers, and join runs only while
  // the thread is joinable.
  if (stop_) stop_->store(true, std::memory_order_release);
  if (shared_) shared_->wake.unpark();
  if (thread_.joinable()) thread_.join();
}

}  // namespace mirel::io
