// Telemetry frames. Asking for an analysis is also what keeps it running:
// spectra, the soundstage and the per-slot shadow sections are computed only
// while some connection asked for them within the last two seconds.
#include <chrono>
#include <cmath>
#include <limits>

#include "clock/clock.hpp"
#include "daemon/engine/engine.hpp"

namespace mirel::daemon::engine {

namespace {

// Two seconds in nanoseconds: an analysis stays on while its last request is at most this old,
// measured on the same uptime clock as `now` in frame.
constexpr std::uint64_t kInterestNs = 2'000'000'000;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// A stamp of 0 means never asked; a stamp newer than `now` counts as age zero. Example: asked 1e9,
// now 2.5e9 gives age 1.5e9, so true; at now 3.1e9 the age is 2.1e9, so false.
bool recent(std::uint64_t asked, std::uint64_t now) noexcept {
  if (asked == 0) return false;
  return (now > asked ? now - asked : 0) <= kInterestNs;
}

// Amplitude to decibels as 20·log10; zero or negative gives minus infinity. Example: 0.5 gives
// about -6.02.
float db_of(double linear) noexcept {
  return linear > 0.0 ? static_cast<float>(20.0 * std::log10(linear)) : kNegInf;
}

// Milliseconds since the system clock's epoch; only the soundstage snapshot's time uses it, while
// uptime comes from the platform clock.
std::uint64_t wall_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// The blobs a frame sends; the encoder cuts each set at sixteen.
FrameSoundstage frame_soundstage(const std::optional<SoundstageSnapshot>& s) {
  // Without a snapshot the frame carries a default-built soundstage.
  FrameSoundstage f;
  if (!s) return f;
  f.mode = s->mode;
  f.set1 = s->first;
  f.set2 = s->second;
  f.analyses = s->analyses;
  return f;
}

// Shadow slot A is slot "a", shadow slot B slot "b".
constexpr std::array<Slot, 2> kShadowSlots{Slot::a, Slot::b};

}  // namespace

// Stamps this caller's interest, turns the shared analyses on or off, refreshes shadow sections,
// then copies spectra, soundstage and counters, all under `running`. Without a session the frame
// keeps only seq, uptime and live slot, with minus infinity in its meters.
TelemetryFrame Engine::frame(std::uint64_t seq, bool want_spectrum, std::optional<SoundstageAsk> want_soundstage) {
  // 1. Interest, engine-wide.
  const std::int64_t elapsed = platform::clock::now_ns() - started;
  // A clock reading before `started` is clamped to zero.
  const std::uint64_t now = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
  // Example: a request at now 0 stores 1, and recent(1, 0) sees age zero, so the analysis starts
  // at once.
  const std::uint64_t stamp = std::max<std::uint64_t>(now, 1);  // 0 means never
  if (want_spectrum) spectrum_asked.store(stamp);
  if (want_soundstage) {
    soundstage_asked.store(stamp);
    // Slot interest is stamped only with a soundstage request, and slots_on also needs
    // soundstage_on.
    if (want_soundstage->slots) slots_asked.store(stamp);
  }
  const bool spectrum_on = recent(spectrum_asked.load(), now);
  const bool soundstage_on = recent(soundstage_asked.load(), now);
  const bool slots_on = soundstage_on && recent(slots_asked.load(), now);

  TelemetryFrame f;
  f.seq = seq;
  f.uptime_ns = now;
  std::optional<io::PassthroughStats> stats;
  std::optional<io::PassthroughState> state;
  std::uint32_t entry_rate = 0;
  bool level_match = false;
  std::optional<FrameSpectrum> spectrum;
  std::optional<SoundstageSnapshot> snapshot;

  {
    // 2.
    auto held = running.lock();
    // With a poisoned lock or no session, stats and state stay empty and the frame ends in the
    // minus-infinity branch below.
    if (!held.poisoned() && held->has_value()) {
      io::Passthrough& pt = (*held)->passthrough;
      const std::shared_ptr<io::Shared>& sh = pt.shared();
      // The session generation ties the shadow ledger and the published snapshot to this session.
      const std::uint64_t generation = sh->session_generation.load();

      // 3. The exchanges decide which caller performs a transition.
      sh->spectrum_wanted.store(spectrum_on);
      // exchange returns the previous value, so of two frames racing on the same transition only
      // one sees off-to-on and does the reset.
      const bool was_on = sh->soundstage_wanted.exchange(soundstage_on);
      if (!was_on && soundstage_on) {
        // Samples queued while the analysis was off are drained and dropped, so it starts on fresh
        // audio.
        std::vector<float> discard;
        {
          auto ports = sh->soundstage_ports.lock();
          if (!ports.poisoned() && ports->has_value()) {
            (*ports)->entry.drain_into(discard);
            (*ports)->exit.drain_into(discard);
          }
        }
        {
          // The old snapshot is cleared so it is not sent as if it were new.
          auto published = soundstage_snapshot.lock();
          if (!published.poisoned()) published->snapshot.reset();
        }
        auto ss = sh->soundstage.lock();
        if (!ss.poisoned()) {
          ss->analyzer.reset();
          ss->wanted = true;
        }
      } else if (was_on && !soundstage_on) {
        auto ss = sh->soundstage.lock();
        if (!ss.poisoned()) ss->wanted = false;
      }
      // Switching between the entry/exit pair and the slot pair changes what the analyzer sees, so
      // its state and the published snapshot are dropped.
      if (sh->slot_analysis.exchange(slots_on) != slots_on) {
        {
          auto ss = sh->soundstage.lock();
          if (!ss.poisoned()) ss->analyzer.reset();  // the analysed pair changed
        }
        auto published = soundstage_snapshot.lock();
        if (!published.poisoned()) published->snapshot.reset();
      }

      // 4. Shadow sections.
      {
        auto ledger = shadows.lock();
        if (!ledger.poisoned()) {
          // A new session generation clears both records, so each shadow is offered again.
          if (ledger->generation != generation) *ledger = ShadowLedger{std::nullopt, std::nullopt, generation};
          const auto spec = pt.section_spec();
          if (spec) {
            auto s = slots.lock();
            if (!s.poisoned()) {
              const rt::SectionCtx ctx{spec->block_frames, spec->internal_rate, spec->channels};
              for (std::uint8_t i = 0; i < 2; ++i) {
                // Index 0 records shadow slot A, index 1 shadow slot B, matching kShadowSlots.
                std::optional<std::uint64_t>& recorded = i == 0 ? ledger->a : ledger->b;
                if (slots_on) {
                  // The tag joins slot and load generation; a slot whose current load is already
                  // recorded is skipped, so each load is built once.
                  const std::uint64_t tag = section_tag(kShadowSlots[i], s->entry(kShadowSlots[i]).generation);
                  if (recorded == tag) continue;
                  auto built = s->build_section(kShadowSlots[i], ctx);
                  // A failed build is not retried until the slot is reloaded;
                  // a refused offer is tried again with the next frame.
                  if (!built || pt.set_shadow(i, std::move(built).value()).ok()) recorded = tag;
                } else if (recorded && pt.set_shadow(i, nullptr).ok()) {
                  // A record is cleared only when the removal was accepted; a refused removal is
                  // tried again with the next frame.
                  recorded.reset();
                }
              }
            }
          }
        }
      }

      // 5. Spectra: the newest frame of each ring replaces the cached one.
      if (want_spectrum) {
        // Each ring is popped empty and only its last row kept.
        std::optional<io::SpectrumFrame> entry_row;
        std::optional<io::SpectrumFrame> exit_row;
        {
          auto ports = sh->spectrum_ports.lock();
          if (!ports.poisoned() && ports->has_value()) {
            io::SpectrumFrame row;
            while ((*ports)->entry.pop(row)) entry_row = row;
            while ((*ports)->exit.pop(row)) exit_row = row;
          }
        }
        FrameSpectrum fs;
        auto cache = sh->spectrum_cache.lock();
        // With a poisoned cache the rows are minus infinity and the frame counts keep their
        // defaults.
        if (cache.poisoned()) {
          fs.entry.fill(kNegInf);
          fs.exit.fill(kNegInf);
        } else {
          // A ring with nothing new leaves its cached row, so the frame repeats the last spectrum
          // instead of blanking.
          if (entry_row) cache->rows[0] = *entry_row;
          if (exit_row) cache->rows[1] = *exit_row;
          fs.entry = cache->rows[0];
          fs.exit = cache->rows[1];
          fs.entry_frames = sh->entry_spectrum_frames.load();
          fs.exit_frames = sh->exit_spectrum_frames.load();
        }
        spectrum = fs;
      }

      // 6. Soundstage.
      if (want_soundstage) {
        // Tap order: 0 entry, 1 exit, 2 slot a, 3 slot b.
        std::array<std::vector<float>, 4> taps;
        {
          auto ports = sh->soundstage_ports.lock();
          if (!ports.poisoned() && ports->has_value()) {
            (*ports)->entry.drain_into(taps[0]);
            (*ports)->exit.drain_into(taps[1]);
            (*ports)->slot_a.drain_into(taps[2]);
            (*ports)->slot_b.drain_into(taps[3]);
          }
        }
        std::optional<SoundstageSnapshot> fresh;
        {
          auto ss = sh->soundstage.lock();
          if (!ss.poisoned()) {
            // The data of the pair not analysed is discarded.
            const std::size_t first = slots_on ? 2 : 0;
            // New samples are observed only while the shared flag says wanted; the snapshot is
            // still built from the analyzer's current blobs.
            if (ss->wanted) {
              ss->analyzer.stream(first).observe(taps[first]);
              ss->analyzer.stream(first + 1).observe(taps[first + 1]);
            }
            SoundstageSnapshot snap;
            const auto& a = ss->analyzer.stream(first);
            const auto& b = ss->analyzer.stream(first + 1);
            snap.first.assign(a.blobs().begin(), a.blobs().end());
            snap.second.assign(b.blobs().begin(), b.blobs().end());
            snap.time_ms = wall_ms();
            // The larger window count of the two streams is reported.
            snap.analyses = std::max(a.windows(), b.windows());
            snap.mode = slots_on ? 1 : 0;
            fresh = std::move(snap);
          }
        }
        // fresh is empty only when the soundstage lock is poisoned; then the published snapshot is
        // used if it belongs to this session.
        if (fresh) {
          auto published = soundstage_snapshot.lock();
          if (!published.poisoned()) *published = PublishedSnapshot{generation, fresh};
          snapshot = std::move(fresh);
        } else {
          auto published = soundstage_snapshot.lock();
          if (!published.poisoned() && published->generation == generation) snapshot = published->snapshot;
        }
      }

      // 7.
      stats = sh->stats();
      state = pt.state();
      entry_rate = pt.session().entry_rate;
      level_match = sh->level_match.load();
    }
  }
  // 8.
  {
    auto s = slots.lock();
    // Read outside `running`, so the live slot is reported with no session too.
    if (!s.poisoned()) f.live_slot = static_cast<std::uint8_t>(s->live());
  }

  // 9.
  if (want_spectrum) {
    // A spectrum asked for without a session is filled with minus infinity.
    if (!spectrum) {
      spectrum.emplace();
      spectrum->entry.fill(kNegInf);
      spectrum->exit.fill(kNegInf);
    }
    f.spectrum = *spectrum;
  }
  if (want_soundstage) f.soundstage = frame_soundstage(snapshot);

  // No session: the meters read minus infinity and the counters keep their defaults.
  if (!stats || !state) {
    f.sample_peak_dbfs = f.true_peak_dbtp = kNegInf;
    f.probe_peak_dbfs = f.probe_rms_dbfs = kNegInf;
    f.out_of_band_db = f.expected_db = f.in_band_db = kNegInf;
    return f;
  }
  const io::PassthroughStats& st = *stats;
  f.entry_frames = st.entry_frames;
  f.exit_frames = st.exit_frames;
  f.starved_blocks = st.starved_blocks;
  f.fifo_overflows = st.fifo_overflows;
  f.entry_dropped_frames = st.entry_dropped_frames;
  f.overloaded_blocks = st.overloaded_blocks;
  f.recoveries = st.faults_taken;
  f.reopens = st.reopens_done;
  f.silent_blocks = st.silent_blocks;
  f.over_blocks = st.overs;
  f.swaps_completed = st.swaps_completed;
  f.probe_windows = st.probe_windows;
  f.float_windows = st.float_windows;
  f.monitor_measurements = st.monitor_measurements;
  f.monitor_verdict3 = st.monitor_verdict3_count;
  f.sample_peak_dbfs = db_of(st.sample_peak);  // kept as a linear peak by the callback
  f.true_peak_dbtp = static_cast<float>(st.true_peak_dbtp);
  f.limiter_gain_db = static_cast<float>(st.limiter_gain_db);
  f.entry_rate = entry_rate;
  f.crossfade_frames_left = st.crossfade_frames_left;
  f.refused_handovers = st.refused_handovers;
  // Kinds of 3 and above are sent as 0.
  f.probe_kind = st.probe_kind < 3 ? st.probe_kind : 0;
  f.probe_depth = st.probe_depth;
  f.probe_peak_dbfs = st.probe_peak_dbfs;
  f.probe_rms_dbfs = st.probe_rms_dbfs;
  f.probe_off_grid_share = st.probe_off_grid_share;
  f.level_match = level_match;
  // The callback keeps the linear gain it applies, 0 while matching is off.
  f.match_gain_db = st.applied_match_gain > 0.0 ? db_of(st.applied_match_gain) : 0.0f;
  // Verdicts of 6 and above are sent as 0.
  f.monitor_verdict = st.monitor_verdict < 6 ? st.monitor_verdict : 0;
  f.band_edge_hz = st.monitor_band_edge_hz;
  f.out_of_band_db = st.monitor_out_of_band_db;
  f.expected_db = st.monitor_expected_db;
  f.in_band_db = st.monitor_in_band_db;
  f.monitor_verdict5 = st.monitor_verdict5_count;
  f.wall_load = static_cast<float>(st.wall_load);
  f.wall_load_peak = static_cast<float>(st.wall_load_peak);
  f.cpu_load = static_cast<float>(st.cpu_load);
  f.cpu_load_peak = static_cast<float>(st.cpu_load_peak);
  switch (state->kind) {
    case io::PassthroughState::Kind::Running:
      f.state = FrameState::running;
      break;
    case io::PassthroughState::Kind::Recovering:
      f.state = FrameState::recovering;
      // The reason is shifted up by one: reason 0 goes out as 1.
      f.fault_reason = static_cast<std::uint8_t>(static_cast<std::uint8_t>(state->reason) + 1);
      break;
    case io::PassthroughState::Kind::Stopped:
      f.state = FrameState::stopped;
      break;
  }
  return f;
}

}  // namespace mirel::daemon::engine
