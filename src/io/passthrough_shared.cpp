// The passthrough's shared state, the engine's hand-overs and the rate
// policies.
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "dsp/sdm.hpp"
#include "io/coreaudio/coreaudio.hpp"
#include "io/passthrough.hpp"

namespace mirel::io {

// Matches when the virtual device's name appears anywhere inside `name`, so a longer device name
// that contains it also counts as the virtual device.
bool is_virtual_device(std::string_view name) noexcept { return name.find(kVirtualDeviceName) != std::string_view::npos; }

// A set, non-empty environment variable replaces the built-in segment name; an empty value falls
// back to the built-in name.
std::string exit_clock_segment_name() {
  const char* env = std::getenv("ORVEK_MIREL_CLOCK_NAME");
  if (env != nullptr && *env != '\0') return env;
  return std::string(kExitClockName);
}

// The supervisor's give-up message starts with this text. A value outside the enum leaves the
// switch and yields an empty view.
std::string_view fault_reason_text(FaultReason r) noexcept {
  switch (r) {
    case FaultReason::EntryFault: return "入口がエラーを報告";
    case FaultReason::ExitFault: return "出口がエラーを報告";
    case FaultReason::EntryStalled: return "入口のコールバックが止まった";
    case FaultReason::ExitStalled: return "出口のコールバックが止まった";
    case FaultReason::EntryRateChanged: return "入口の公称レートが変更された";
    case FaultReason::ExitReopen: return "出口の開き直しを頼まれた";
  }
  return "";
}

// The same pattern as the fault texts: each SwapError has a text, and any other value gives an
// empty view.
std::string_view swap_error_text(SwapError e) noexcept {
  switch (e) {
    case SwapError::NoQueue: return "実時間側のキューが無い（停止中か復帰中）";
    case SwapError::Pending: return "前の差し替えがまだ取り込まれていない";
    case SwapError::Mismatch: return "内部レート / ブロック長 / チャンネル数が一致しない";
  }
  return "";
}

// Every bin starts at minus infinity, so a bin that no frame has written yet reads as silence
// rather than as 0 dBFS.
SpectrumCache::SpectrumCache() {
  for (auto& row : rows) row.fill(-std::numeric_limits<float>::infinity());
}

// The object is not yet visible to any other thread, so relaxed stores are enough to seed muting
// and forced protection from the config.
Shared::Shared(const PassthroughConfig& config)
    : resample(config.resample), cpu(config.cpu) {
  muted.store(config.muted, std::memory_order_relaxed);
  protection.store(config.protection_forced, std::memory_order_relaxed);
}

// Runs on the supervisor at each tick. With no clock, or once withdrawn, it returns at once, so
// each loss is withdrawn and reported a single time for this mapping.
void Shared::check_exit_clock() {
  if (!exit_clock || exit_clock->withdrawn()) return;
  const bool mine = exit_clock->holds_claim();
  const ExitClock::Holder now = exit_clock->holder();
  // A cut is asked after the claim: a fault during those reads leaves zero
  // pages, which must not read as a claim taken away.
  if (exit_clock->lost()) {
    exit_clock->withdraw();
    note_exit_clock_loss(std::string(kExitClockTruncated));
  } else if (!mine) {
    exit_clock->withdraw();
    note_exit_clock_loss(exit_clock_claim_lost(now.pid, now.attached));
  }
}

// Prints a loss only when its text differs from the recorded status. A repeat of the same text
// stays silent, and a new text replaces the status and prints.
void Shared::note_exit_clock_loss(std::string text) {
  bool first;
  {
    auto status = exit_clock_status.lock();
    first = *status != text;
    if (first) *status = text;
  }
  if (!first) return;
  // One write, so that the line never mixes with another thread's.
  const std::string line = "⚠️ 出口クロック: " + text + "\n";
  // Partial writes advance the pointer and write again, and EINTR retries the same span. Any other
  // error, or a write of zero bytes, ends quietly because there is nowhere left to report it.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Drains what the audio side retired: sections go into the reuse pool, and resample stages and
// shadow sections are simply destroyed. All of this freeing happens on the calling thread, not on
// the IO threads. The spent request boxes come last.
void Shared::collect_retired() {
  {
    auto rx = section_retired.lock();
    if (*rx) {
      while (auto s = rx->pop()) {
        auto pool = section_pool.lock();
        // Once the pool holds kSectionPoolLimit sections, a further popped section is destroyed at
        // the end of this iteration instead of being kept.
        if (pool->size() < kSectionPoolLimit) pool->push_back(std::move(s));
      }
    }
    {
      auto r = resample_retired.lock();
      while (auto s = r->pop()) {
      }
    }
    {
      auto r = shadow_retired.lock();
      while (auto s = r->pop()) {
      }
    }
  }
  auto h = swap.lock();
  // With no published swap handle, or a poisoned lock, there are no spent boxes to reach, so that
  // step is skipped.
  if (!h.poisoned() && *h) (*h)->free_spent();
}

// Pops and destroys every spent request box, together with any refused offer still inside it, so
// that the deallocation never runs on an IO thread.
void SwapHandle::free_spent() noexcept {
  while (swap_spent.pop()) {
  }
  while (resample_spent.pop()) {
  }
  while (shadow_spent.pop()) {
  }
}

// Called before any reopen. Emptying these four slots makes every engine offer return NoQueue
// until publish_session fills them again.
void Shared::drop_params() {
  { auto p = params.lock(); p->reset(); }
  { auto s = swap.lock(); s->reset(); }
  { auto s = spectrum_ports.lock(); s->reset(); }
  { auto s = soundstage_ports.lock(); s->reset(); }
}

void Shared::set_state(PassthroughState s) {
  auto st = state.lock();
  *st = std::move(s);
}

namespace {
std::atomic<std::uint64_t> g_generation{0};
}  // namespace

// Stores the session info and the four port handles, updates the soundstage analyser, and bumps
// the generation last. A reader that loads session_generation with acquire ordering therefore sees
// everything stored before it.
void Shared::publish_session(SessionInfo info, SessionPorts ports) {
  // These rates are copied out first because `info` is moved into the session slot on the next
  // line.
  const std::uint32_t entry_rate = info.entry_rate;
  const std::uint32_t exit_rate = info.exit_rate;
  const std::uint32_t internal = info.chain.internal_rate;
  { auto s = session.lock(); *s = std::move(info); }
  { auto p = params.lock(); p->emplace(std::move(ports.params)); }
  { auto s = swap.lock(); s->emplace(std::move(ports.swap)); }
  { auto s = spectrum_ports.lock(); s->emplace(std::move(ports.spectrum)); }
  { auto s = soundstage_ports.lock(); s->emplace(std::move(ports.soundstage)); }
  {
    auto ss = soundstage.lock();
    // Only rates that actually changed are pushed to the analyser, so republishing a session at
    // the same rates leaves its state alone.
    if (ss->entry_rate != entry_rate) ss->analyzer.set_entry_rate(entry_rate);
    if (ss->exit_rate != exit_rate) ss->analyzer.set_exit_rate(exit_rate);
    if (ss->internal_rate != internal) ss->analyzer.set_shadow_rate(internal);
    ss->entry_rate = entry_rate;
    ss->exit_rate = exit_rate;
    ss->internal_rate = internal;
    ss->wanted = soundstage_wanted.load(std::memory_order_relaxed);
  }
  // Worked example: with g_generation at 4, fetch_add returns 4 and the counter becomes 5, and 5
  // is stored. The counter is process-wide, so no two publishes ever store the same generation.
  session_generation.store(g_generation.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Each counter is loaded on its own with relaxed ordering, so the snapshot may mix slightly
// different moments. Only the two sweep flags use acquire.
PassthroughStats Shared::stats() const {
  constexpr auto r = std::memory_order_relaxed;
  PassthroughStats s;
  s.entry_frames = entry_frames.load(r);
  s.entry_dropped_frames = entry_dropped_frames.load(r);
  s.fifo_overflows = fifo_overflows.load(r);
  s.probe_windows = probe_windows.load(r);
  s.float_windows = float_windows.load(r);
  s.probe_kind = probe_kind.load(r);
  s.probe_depth = probe_depth.load(r);
  s.probe_peak_dbfs = probe_peak_dbfs.load(r);
  s.probe_rms_dbfs = probe_rms_dbfs.load(r);
  s.probe_off_grid_share = probe_off_grid_share.load(r);
  s.entry_spectrum_frames = entry_spectrum_frames.load(r);
  s.exit_frames = exit_frames.load(r);
  s.starved_blocks = starved_blocks.load(r);
  s.silent_blocks = silent_blocks.load(r);
  s.true_peak_dbtp = true_peak_dbtp.load(r);
  s.limiter_gain_db = limiter_gain_db.load(r);
  s.overs = overs.load(r);
  s.sample_peak = sample_peak.load(r);
  s.swaps_completed = swaps_completed.load(r);
  s.crossfade_frames_left = crossfade_frames_left.load(r);
  s.applied_match_gain = applied_match_gain.load(r);
  s.refused_handovers = refused_handovers.load(r);
  s.exit_spectrum_frames = exit_spectrum_frames.load(r);
  s.monitor_verdict = monitor_verdict.load(r);
  s.monitor_band_edge_hz = monitor_band_edge_hz.load(r);
  s.monitor_out_of_band_db = monitor_out_of_band_db.load(r);
  s.monitor_expected_db = monitor_expected_db.load(r);
  s.monitor_in_band_db = monitor_in_band_db.load(r);
  s.monitor_measurements = monitor_measurements.load(r);
  s.monitor_verdict3_count = monitor_verdict3_count.load(r);
  s.monitor_verdict5_count = monitor_verdict5_count.load(r);
  s.wall_load = wall_load.load(r);
  s.wall_load_peak = wall_load_peak.load(r);
  s.cpu_load = cpu_load.load(r);
  s.cpu_load_peak = cpu_load_peak.load(r);
  s.overloaded_blocks = overloaded_blocks.load(r);
  s.timed_blocks = timed_blocks.load(r);
  s.sweep_completed = sweep_completed.load(std::memory_order_acquire);
  s.sweep_aborted = sweep_aborted.load(std::memory_order_acquire);
  s.faults_taken = faults_taken.load(r);
  s.reopens_done = reopens_done.load(r);
  return s;
}

// ---- rates ----

Result<policy::SampleRate, IoError> resolve_entry_rate(std::string_view input_device, std::uint32_t configured,
                                                       bool follow) {
  // The configured rate is used unless the entry is followed, in which case the device's nominal
  // rate replaces it.
  std::uint32_t rate = configured;
  if (follow) {
    const auto nominal = coreaudio::nominal_rate(input_device, false);
    if (!nominal) {
      // A device that can be found but whose rate cannot be read gets a different error from a
      // device that is missing.
      if (coreaudio::find_device(input_device, false)) return Err(IoError::entry_rate_unreadable(std::string(input_device)));
      return Err(IoError::device_not_found(std::string(input_device), true));
    }
    rate = *nominal;
  }
  const auto sr = policy::SampleRate::make(rate);
  // A rate outside the rate table is refused here, before any device is touched.
  if (!sr) return Err(IoError::unknown_rate_family(rate));
  return *sr;
}

namespace {

// The signed power of two k with rate = reference x 2^k, read as the
// trailing zero bits of the whole quotient.
int power_of_two_between(std::uint64_t rate, std::uint64_t reference) noexcept {
  // Example: rate 192000 against 48000 gives a quotient of 4, which has two trailing zeros, so k =
  // 2. Rate 22050 against 44100 gives -1. A quotient that is not a power of two, such as 3, yields
  // only its trailing zeros, which is 0 for 3.
  if (rate >= reference) return std::countr_zero(rate / reference);
  return -std::countr_zero(reference / rate);
}

// reference x 2^k, or none when |k| >= 32 or the result leaves 32 bits.
std::optional<std::uint32_t> scale_by_power(std::uint64_t reference, int k) noexcept {
  // Shifts of 32 or more are refused before shifting. Example: 44100 with k = 2 gives 176400, and
  // with k = -1 gives 22050. A right shift that reaches 0 is refused as well.
  if (k >= 32 || k <= -32) return std::nullopt;
  std::uint64_t v = k >= 0 ? reference << k : reference >> (-k);
  if (v > std::numeric_limits<std::uint32_t>::max() || v == 0) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

bool is_table_rate(std::uint32_t hz) noexcept { return policy::SampleRate::make(hz).has_value(); }

// Example: index 1 gives 384000 for the 48 kHz family and 352800 otherwise.
std::uint32_t dop_rate(std::uint8_t index, bool fam48) noexcept {
  return (fam48 ? 192000u : 176400u) << index;
}

}  // namespace

Result<std::uint32_t, IoError> resolve_exit_rate(std::uint32_t entry_rate, std::uint8_t mode, std::uint32_t target) {
  // Only mode 1 aims at a target; every other mode keeps the entry rate.
  if (mode != 1) return entry_rate;
  const auto t = policy::SampleRate::make(target);
  if (!t) return Err(IoError::unknown_rate_family(target));
  const auto entry_family = policy::family_of(entry_rate);
  if (!entry_family) return entry_rate;
  // Takes the target's power of two relative to its own family's internal rate and applies it to
  // the entry family's internal rate. A target at twice its family's internal rate thus asks for
  // twice the entry family's internal rate.
  const int k = power_of_two_between(target, t->internal_rate());
  const auto candidate = scale_by_power(policy::internal_rate(*entry_family), k);
  // A candidate outside the table keeps the entry rate instead of failing. The max means the exit
  // never drops below the entry rate.
  if (!candidate || !is_table_rate(*candidate)) return entry_rate;
  return std::max(entry_rate, *candidate);
}

Result<ExitRate, IoError> exit_rate_for(const PassthroughConfig& config, policy::SampleRate entry) {
  const std::uint8_t mode = config.exit_policy.mode;
  const std::uint32_t policy_target = config.exit_policy.target;
  if (!config.sdm) {
    // A family-0 entry with PCM conversion on is moved to family 1 at the same power of two before
    // the exit policy runs. The result is flagged as converting.
    if (config.convert_pcm_family && entry.family() == 0) {
      const int k = power_of_two_between(entry.hz(), policy::kInternalRate[0]);
      const auto candidate = scale_by_power(policy::kInternalRate[1], k);
      if (!candidate || !is_table_rate(*candidate)) return Err(IoError::unknown_rate_family(entry.hz()));
      auto r = resolve_exit_rate(*candidate, mode, policy_target);
      if (!r) return Err(std::move(r).error());
      return ExitRate{*r, true};
    }
    auto r = resolve_exit_rate(entry.hz(), mode, policy_target);
    if (!r) return Err(std::move(r).error());
    return ExitRate{*r, false};
  }
  const SdmSelection& sdm = *config.sdm;
  const auto& codes = dsp::sdm_codes();
  // The 48 kHz-family DoP rates are used only when the entry is family 1 and the family is not
  // converted.
  const bool fam48 = !sdm.convert_family && entry.family() == 1;
  const std::uint32_t target = dop_rate(sdm.rate_index, fam48);
  // With SDM the exit rate is fixed by the DoP index, so a mode-1 target that differs from it is
  // refused.
  if (mode == 1 && policy_target != target)
    return Err(IoError::sdm_rejected(static_cast<std::uint8_t>(dsp::SdmReject::exit_rate_fixed), codes));
  if (sdm.convert_family && entry.family() != 0) return ExitRate{target, true};
  // Without conversion, the entry must resolve exactly to the DoP rate. Otherwise the reject code
  // says whether the family matched (a fixed exit rate) or did not (family unsupported).
  auto r = resolve_exit_rate(entry.hz(), 1, target);
  if (!r) return Err(std::move(r).error());
  if (*r != target) {
    const auto target_family = policy::family_of(target);
    const auto code = target_family && *target_family == entry.family() ? dsp::SdmReject::exit_rate_fixed
                                                                         : dsp::SdmReject::rate_family_unsupported;
    return Err(IoError::sdm_rejected(static_cast<std::uint8_t>(code), codes));
  }
  return ExitRate{target, false};
}

// ---- the engine's handle ----

PassthroughState Passthrough::state() const {
  auto st = shared_->state.lock();
  // A poisoned lock reports a stopped state instead of propagating the failure.
  if (st.poisoned()) return PassthroughState::stopped("内部状態が壊れた");
  return *st;
}

SessionInfo Passthrough::session() const {
  auto s = shared_->session.lock();
  // Before the first publish this returns a default SessionInfo.
  return s->value_or(SessionInfo{});
}

std::optional<SectionSpec> Passthrough::section_spec() const {
  auto h = shared_->swap.lock();
  if (h.poisoned() || !*h) return std::nullopt;
  return (*h)->spec;
}

namespace {
// A section fits only when its rate, block length and channel count all equal the published spec.
bool fits(const rt::NodeSection& s, const SectionSpec& spec) noexcept {
  const rt::SectionCtx& c = s.context();
  return c.rate == spec.internal_rate && c.frames == spec.block_frames && c.channels == spec.channels;
}
}  // namespace

Result<void, SwapError> Shared::offer_shadow(std::uint8_t slot, SectionPtr section) {
  auto h = swap.lock();
  if (h.poisoned() || !*h) return Err(SwapError::NoQueue);
  (*h)->free_spent();
  // A null section skips the fit check and is queued as it is.
  if (section && !fits(*section, (*h)->spec)) return Err(SwapError::Mismatch);
  auto req = std::make_unique<ShadowRequest>(ShadowRequest{std::move(section), slot});
  if (!(*h)->shadow.push(req)) return Err(SwapError::Pending);
  return {};
}

Result<void, SwapError> Shared::offer_swap(SectionPtr section, std::uint64_t fade) {
  auto h = swap.lock();
  if (h.poisoned() || !*h) return Err(SwapError::NoQueue);
  (*h)->free_spent();
  // Unlike a shadow offer, a null section here counts as a mismatch.
  if (!section || !fits(*section, (*h)->spec)) return Err(SwapError::Mismatch);
  auto req = std::make_unique<SwapRequest>(SwapRequest{std::move(section), fade});
  if (!(*h)->swap.push(req)) return Err(SwapError::Pending);
  return {};
}

// Busy while the swap queue has no room or a crossfade still has frames to run. With no session
// published it reports not busy. The lock is dropped before the crossfade counter is read.
bool Shared::swap_busy() {
  {
    auto h = swap.lock();
    if (h.poisoned() || !*h) return false;
    (*h)->free_spent();
    if (!(*h)->swap.has_room()) return true;
  }
  return crossfade_frames_left.load(std::memory_order_acquire) > 0;
}

Result<void, SwapError> Shared::offer_resample_swap(std::unique_ptr<rt::ResampleSwap> stages,
                                                    const rt::MonitorBand& band, std::uint64_t fade) {
  auto h = swap.lock();
  if (h.poisoned() || !*h) return Err(SwapError::NoQueue);
  (*h)->free_spent();
  // Only the channel count is checked against the spec for resample stages.
  if (!stages || stages->channels() != (*h)->spec.channels) return Err(SwapError::Mismatch);
  auto req = std::make_unique<ResampleSwapRequest>(ResampleSwapRequest{std::move(stages), band, fade});
  if (!(*h)->resample.push(req)) return Err(SwapError::Pending);
  return {};
}

Result<void, SwapError> Shared::offer_param(const rt::ParamUpdate& update) {
  auto p = params.lock();
  if (p.poisoned() || !*p) return Err(SwapError::NoQueue);
  // A full queue whose audio side is gone will never drain: that is a
  // session being recovered, not a busy one.
  if (!(*p)->push(update)) return Err((*p)->consumer_gone() ? SwapError::NoQueue : SwapError::Pending);
  return {};
}

// Collects first, so the pool also holds whatever was retired up to this call. The whole pool then
// goes to the caller and is left empty.
std::vector<SectionPtr> Shared::reclaim_retired() {
  collect_retired();
  auto pool = section_pool.lock();
  std::vector<SectionPtr> out = std::move(*pool);
  pool->clear();
  return out;
}

Result<void, SwapError> Passthrough::set_shadow(std::uint8_t slot, SectionPtr section) {
  return shared_->offer_shadow(slot, std::move(section));
}
Result<void, SwapError> Passthrough::begin_swap(SectionPtr section, std::uint64_t fade) {
  return shared_->offer_swap(std::move(section), fade);
}
Result<void, SwapError> Passthrough::begin_resample_swap(std::unique_ptr<rt::ResampleSwap> swap,
                                                         const rt::MonitorBand& band, std::uint64_t fade) {
  return shared_->offer_resample_swap(std::move(swap), band, fade);
}
Result<void, SwapError> Passthrough::push_param(const rt::ParamUpdate& update) { return shared_->offer_param(update); }
std::vector<SectionPtr> Passthrough::reclaim_retired() { return shared_->reclaim_retired(); }

void Passthrough::request_exit_reopen() {
  // The next tick consumes this flag with an exchange; unpark wakes the supervisor now instead of
  // after the current 50 ms park.
  shared_->reopen_exit.store(true, std::memory_order_release);
  shared_->wake.unpark();
}

}  // namespace mirel::io
