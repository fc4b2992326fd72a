// The exit render callback: upstream hand-over, FIFO read with prefill and
// fades, the measurement sweep, hand-overs from the engine, the chain and the
// family converter, the switch fade-out and mute ramp, the output stage or
// the sigma-delta path, exit analysis, retirements, the exit clock and the
// callback's own load. Runs on the exit device's IO thread only.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "io/passthrough_session.hpp"

namespace mirel::io {

namespace {
constexpr auto relaxed = std::memory_order_relaxed;

// A raised-cosine gain that rises from 0 at pos 0 to 1 at pos len; falling is its mirror, from 1
// down to 0. At pos = len/2 both give 0.5.
inline double raised(double pos, double len) noexcept { return 0.5 - 0.5 * std::cos(std::numbers::pi * pos / len); }
inline double falling(double pos, double len) noexcept { return 0.5 + 0.5 * std::cos(std::numbers::pi * pos / len); }

// Scales frame i of an interleaved stereo buffer, both channels, by g.
inline void scale_frame(double* x, std::size_t i, double g) noexcept {
  x[2 * i] *= g;
  x[2 * i + 1] *= g;
}

// Sweep states. A play request runs FadeOut (program down to zero), Lead (silence), Sweep (the
// player's signal), then FadeIn (program back up). A stop during the sweep goes through SweepFade
// first.
constexpr std::uint8_t kIdle = 0, kFadeOut = 1, kLead = 2, kSweep = 3, kSweepFade = 4, kFadeIn = 5;
}  // namespace

// fade_len_ is 10 ms of exit frames and at least 1, e.g. 480 at 48000 Hz. The scratch holds
// render_capacity stereo frames as doubles.
ExitRender::ExitRender(Parts parts)
    : shared_(std::move(parts.shared)),
      sh_(*shared_),
      release_(std::move(parts.release_request)),
      released_(std::move(parts.released)),
      new_rx_(std::move(parts.new_upstreams)),
      retired_tx_(std::move(parts.retired_upstreams)),
      current_(std::move(parts.current)),
      output_(std::move(parts.output)),
      sdm_(std::move(parts.sdm)),
      scratch_(2 * parts.render_capacity, 0.0),
      fade_len_(std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(0.01 * parts.exit_rate)))),
      exit_rate_(parts.exit_rate),
      clock_(parts.clock) {
  // A session that starts muted begins with the ramp already at its end, so its first block is
  // silent instead of ramping down from full level.
  mute_pos_ = sh_.muted.load(relaxed) ? fade_len_ : 0;
}

// Zeroes the first frames of the scratch and counts one silent block.
void ExitRender::silence(std::size_t frames) noexcept {
  std::fill_n(scratch_.data(), frames * 2, 0.0);
  sh_.silent_blocks.fetch_add(1, relaxed);
}

// Play and stop requests are counters: a value differing from the last one seen counts as one
// request, however many arrived between two callbacks. Play is honoured only from Idle, and
// through_graph is latched at that moment.
void ExitRender::run_sweep(Upstream& u, double* in, std::size_t frames) noexcept {
  if (!u.sweep) return;
  SweepRt& s = *u.sweep;
  const std::uint64_t L = s.measure.fade_10ms;
  const std::uint64_t play = sh_.sweep_play_requests.load(std::memory_order_acquire);
  const std::uint64_t stop = sh_.sweep_stop_requests.load(std::memory_order_acquire);
  if (play != s.seen_play) {
    s.seen_play = play;
    if (s.state == kIdle) {
      s.through_graph = sh_.sweep_through_graph.load(std::memory_order_acquire);
      s.state = kFadeOut;
      s.p = L;
    }
  }
  if (stop != s.seen_stop) {
    s.seen_stop = stop;
    bool effective = true;
    if (s.state == kFadeOut || s.state == kLead) {
      s.state = kFadeIn;
      // During the fade-out the gain is p/L and during the fade-in it is 1 - p/L, so L - p resumes
      // at the same gain: with L 480 and p 120 (gain 0.25), the fade-in starts at p 360 (gain
      // 0.25).
      s.p = s.p >= L ? 0 : L - s.p;
    } else if (s.state == kSweep) {
      s.state = kSweepFade;
      s.p = L;
    } else {
      effective = false;
    }
    // Counted only when the stop changed the state; a stop while idle or already fading in is
    // ignored.
    if (effective) sh_.sweep_aborted.fetch_add(1, std::memory_order_release);
  }
  // Block-start transitions.
  if (s.state == kLead && s.p == 0) {
    s.state = kSweep;
    s.player.start();
  }
  if (s.state == kSweep && s.player.position() >= s.player.end_frame()) {
    sh_.sweep_completed.fetch_add(1, std::memory_order_release);
    s.state = kFadeIn;
    s.p = L;
  }
  if (s.state == kSweepFade && s.p == 0) {
    s.player.stop();
    s.state = kFadeIn;
    s.p = L;
  }
  // Leaving the machine also clears sweep_playing, so whoever watches it sees the sweep and its
  // fades as over.
  auto finish = [&] {
    s.state = kIdle;
    sh_.sweep_playing.store(false, std::memory_order_release);
  };
  // A fade-in that was entered with p 0 ends at once, without processing any frames.
  if (s.state == kFadeIn && s.p == 0) finish();

  const double dl = static_cast<double>(L);
  // The loop stops as soon as the state is Idle, so frames after a finished fade-in keep the
  // program untouched.
  for (std::size_t i = 0; i < frames && s.state != kIdle; ++i) {
    switch (s.state) {
      case kFadeOut:
        scale_frame(in, i, static_cast<double>(s.p) / dl);
        if (--s.p == 0) {
          s.state = kLead;
          s.p = s.lead;
        }
        break;
      case kLead:
        in[2 * i] = in[2 * i + 1] = 0.0;
        if (s.p > 0) --s.p;
        break;
      case kSweep:
        // One stereo frame per iteration: a 2-sample span with 2 channels.
        s.player.fill(std::span<double>(in + 2 * i, 2), 2);
        break;
      case kSweepFade:
        s.player.fill(std::span<double>(in + 2 * i, 2), 2);
        scale_frame(in, i, static_cast<double>(s.p) / dl);
        if (s.p > 0) --s.p;
        break;
      case kFadeIn:
        scale_frame(in, i, 1.0 - static_cast<double>(s.p) / dl);
        if (--s.p == 0) finish();
        break;
      default:
        break;
    }
  }
  // While the sweep signal plays, the chain's sections are bypassed unless the play request asked
  // for the sweep through the graph.
  u.chain->set_sections_bypassed((s.state == kSweep || s.state == kSweepFade) && !s.through_graph);
}

void ExitRender::apply_handovers(Upstream& u) noexcept {
  rt::Chain& chain = *u.chain;
  // Parameters: the active and incoming sections, and shadows playing the
  // same graph unheard.
  if (u.params) {
    while (auto upd = u.params->pop()) {
      rt::NodeSection& active = chain.active();
      active.apply_param(*upd);
      rt::NodeSection* incoming = chain.incoming();
      if (incoming) incoming->apply_param(*upd);
      for (std::size_t k = 0; k < 2; ++k) {
        rt::NodeSection* sh = chain.shadow(k);
        if (sh && (sh->tag() == active.tag() || (incoming && sh->tag() == incoming->tag()))) sh->apply_param(*upd);
      }
    }
  }
  chain.set_level_match(sh_.level_match.load(relaxed));
  // A request is taken only while its box has a way back: the box is never
  // freed here, and an offer the chain refuses stays in it and goes back
  // with it. What waits stays in its ring until the engine's side has taken
  // the spent boxes (its next hand-over or supervisor tick). Nor is it
  // taken while a crossfade still runs or the retired slot is still full:
  // refused for that, a hand-over the engine has already reported as made
  // would be lost, and the slot it named would not be the one heard. It
  // waits its turn in the ring, where the engine sees it as pending.
  if (u.swap_spent.has_room() && chain.swap_ready()) {
    if (auto req = u.swaps.pop()) {
      if (chain.begin_swap(req->section, req->fade) != rt::kSwapStarted) sh_.refused_handovers.fetch_add(1, relaxed);
      (void)u.swap_spent.push(req);
    }
  }
  // Several shadow requests can be taken in one callback. One the chain has no room for is kept in
  // held_shadow and tried first next time, ahead of the ring, so the order of requests holds.
  while (u.shadow_spent.has_room()) {
    std::unique_ptr<ShadowRequest> req = std::move(u.held_shadow);
    if (!req) req = u.shadows.pop();
    if (!req) break;
    const rt::ShadowOffer r = chain.offer_shadow(req->slot, req->section);
    if (r == rt::ShadowOffer::NoRoom) {
      u.held_shadow = std::move(req);
      break;
    }
    if (r == rt::ShadowOffer::Refused) sh_.refused_handovers.fetch_add(1, relaxed);
    (void)u.shadow_spent.push(req);
  }
  // A resample swap that starts also retunes the monitor to the request's band, so its later
  // verdicts use the new band edge.
  if (u.resample_spent.has_room() && chain.resample_swap_ready()) {
    if (auto req = u.resample_swaps.pop()) {
      if (chain.begin_resample_swap(req->swap, req->fade) == rt::kResampleStarted) {
        if (u.monitor) u.monitor->retune(req->band);
      } else {
        sh_.refused_handovers.fetch_add(1, relaxed);
      }
      (void)u.resample_spent.push(req);
    }
  }
}

// Runs only under slot analysis. Each shadow output that exists is pushed to its slot tap, and a
// push that fails is ignored.
void ExitRender::push_shadows(Upstream& u) noexcept {
  if (!sh_.slot_analysis.load(relaxed)) return;
  if (auto a = u.chain->shadow_output(0); a && u.slot_a_tap) (void)u.slot_a_tap->push_f64(*a);
  if (auto b = u.chain->shadow_output(1); b && u.slot_b_tap) (void)u.slot_b_tap->push_f64(*b);
}

// Without a converter, the chain turns entry_frames input frames into frames output frames in one
// call. With one, the chain runs blocks fixed blocks of u.block frames into converter_in, each
// giving u.block*q frames, and the converter then makes exactly frames. u.captured advances by the
// entry frames consumed either way.
bool ExitRender::run_chain(Upstream& u, std::size_t frames, std::size_t entry_frames, std::size_t blocks) noexcept {
  rt::Chain& chain = *u.chain;
  double* in = u.input.data();
  if (!u.converter) {
    const std::size_t n =
        chain.process_captured(u.captured, std::span<const double>(in, entry_frames * 2),
                               std::span<double>(scratch_.data(), frames * 2));
    push_shadows(u);
    u.captured += entry_frames;
    return n == frames;
  }
  const std::size_t out_block = u.block * u.q;
  bool ok = true;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t n = chain.process_captured(
        u.captured, std::span<const double>(in + b * u.block * 2, u.block * 2),
        std::span<double>(u.converter_in.data() + b * out_block * 2, out_block * 2));
    push_shadows(u);
    u.captured += u.block;
    if (n != out_block) ok = false;
  }
  // One short chain block skips the converter, and the caller silences the whole callback.
  if (!ok) return false;
  const std::size_t n = u.converter->process(std::span<const double>(u.converter_in.data(), blocks * out_block * 2),
                                             frames, std::span<double>(scratch_.data(), frames * 2));
  return n == frames;
}

// At most one retired section, one resample stage and one object per shadow index move out per
// callback, each only if its ring has room. Otherwise it stays in the chain until a later
// callback.
void ExitRender::retire(Upstream& u) noexcept {
  rt::Chain& chain = *u.chain;
  if (chain.retired_section() && u.section_retire.has_room()) {
    auto s = chain.take_retired_section();
    (void)u.section_retire.push(s);  // a ring found full drops it here
  }
  if (chain.retired_resample() && u.resample_retire.has_room()) {
    auto s = chain.take_retired_resample();
    (void)u.resample_retire.push(s);
  }
  for (std::size_t k = 0; k < 4; ++k) {
    if (chain.retired_shadow(k) && u.shadow_retire.has_room()) {
      auto s = chain.take_retired_shadow(k);
      (void)u.shadow_retire.push(s);
    }
  }
}

// Load is the elapsed time over the block's duration: 512 frames at 48000 Hz last 10.67 ms, so
// 5.33 ms of work gives 0.5. A clock that went backwards gives 0.
void ExitRender::measure_load(std::size_t frames, std::int64_t wall0, std::optional<std::int64_t> cpu0) noexcept {
  if (frames == 0 || exit_rate_ == 0) return;
  const double block_ns = static_cast<double>(frames) / static_cast<double>(exit_rate_) * 1e9;
  const std::int64_t wall1 = platform::clock::raw_uptime_ns();
  const double wall = wall1 >= wall0 ? static_cast<double>(wall1 - wall0) / block_ns : 0.0;
  // The first 64 timed blocks are counted in neither overloads nor peaks, though the average
  // already takes them: it is seeded by block 0 and then moves 2% of the way toward each new
  // value.
  const std::uint64_t k = sh_.timed_blocks.fetch_add(1, relaxed);
  if (wall > 1.0 && k >= 64) sh_.overloaded_blocks.fetch_add(1, relaxed);
  auto smooth = [k](std::atomic<double>& avg, std::atomic<double>& peak, double load) {
    if (k == 0) {
      avg.store(load, relaxed);
    } else {
      const double a = avg.load(relaxed);
      avg.store(a + 0.02 * (load - a), relaxed);
    }
    if (k >= 64 && load > peak.load(relaxed)) peak.store(load, relaxed);
  };
  smooth(sh_.wall_load, sh_.wall_load_peak, wall);
  if (cpu0) {
    if (const auto cpu1 = platform::clock::thread_cpu_ns()) {
      const double cpu = *cpu1 >= *cpu0 ? static_cast<double>(*cpu1 - *cpu0) / block_ns : 0.0;
      smooth(sh_.cpu_load, sh_.cpu_load_peak, cpu);
    }
  }
}

void ExitRender::operator()(std::span<float> block) noexcept {
  // 1. Timing.
  const std::int64_t wall0 = platform::clock::raw_uptime_ns();
  const std::optional<std::int64_t> cpu0 = platform::clock::thread_cpu_ns();
  const std::size_t frames = block.size() / 2;

  // 2. A block the scratch cannot hold.
  if (frames * 2 > scratch_.size()) {
    std::fill(block.begin(), block.end(), 0.0f);
    sh_.silent_blocks.fetch_add(1, relaxed);
    return;
  }
  double* sc = scratch_.data();

  // 3. Upstream hand-over.
  const bool stopping = release_->load(std::memory_order_acquire);
  // Only one upstream waits at a time; the ring is polled again only after the waiting one became
  // current.
  if (!waiting_) waiting_ = new_rx_.pop();
  // The switch happens only once the previous fade-out finished (switch_ready_) or nothing is
  // playing. The outgoing upstream goes into the retired ring, and is dropped here if the push
  // still fails.
  if (!stopping && waiting_ && (switch_ready_ || !current_) && retired_tx_.has_room()) {
    if (current_ && !retired_tx_.push(current_)) current_.reset();
    current_ = std::move(waiting_);
    switch_ready_ = false;
  }
  // A fade-out starts on a release request, or when a successor waits and either the current entry
  // has stopped with an empty FIFO or the successor's FIFO reached its prefill.
  if (!fading_ && !switch_ready_) {
    bool start = stopping;
    if (!start && waiting_ && current_ && retired_tx_.has_room()) {
      const bool drained = current_->entry_stopped->load(std::memory_order_acquire) && current_->fifo->available() == 0;
      const bool ready = waiting_->fifo->available() >= waiting_->prefill;
      start = drained || ready;
    }
    if (start) {
      fading_ = true;
      fade_pos_ = 0;
    }
  }

  Upstream* u = current_.get();
  // After the fade-out and before the switch, the output is silence; when releasing, this lasts
  // until the session is torn down.
  if (!u || switch_ready_) {
    // 4. Nothing to play.
    std::fill_n(sc, frames * 2, 0.0);
  } else {
    // 5. Block shape.
    bool ok = true;
    // Without a converter the exit frames must be a whole multiple of q: with q 2 and 512 frames,
    // 256 entry frames are read.
    std::size_t entry_frames = 0, blocks = 1;
    if (!u->converter) {
      if (u->q == 0 || frames % u->q != 0) {
        ok = false;
      } else {
        entry_frames = frames / u->q;
      }
    } else {
      const std::uint64_t f = u->converter->frames_needed(frames);
      const std::uint64_t carried = u->converter->carried();
      const std::uint64_t need = f > carried ? f - carried : 0;
      const std::uint64_t out_block = u->block * u->q;
      // The converter's need, less what it carries, is rounded up to whole chain blocks: need 700
      // with block 256 and q 2 gives out_block 512, so 2 blocks and 512 entry frames.
      blocks = out_block == 0 ? 0 : static_cast<std::size_t>((need + out_block - 1) / out_block);
      entry_frames = blocks * u->block;
      if (blocks > u->blocks_per_callback) ok = false;
    }
    if (ok && entry_frames * 2 > u->input.size()) ok = false;
    if (!ok) {
      silence(frames);
    } else {
      // 6. FIFO read.
      double* in = u->input.data();
      const std::size_t needed = entry_frames * 2;
      const std::size_t avail = u->fifo->available();
      const bool entry_stopped = u->entry_stopped->load(std::memory_order_acquire);
      if (needed > 0) {
        // FIFO counts are in samples. Reading starts only once the FIFO holds max(needed, prefill)
        // samples, and each new priming restarts the program fade-in.
        if (!u->primed && avail >= std::max(needed, u->prefill)) {
          u->primed = true;
          u->fade_in_pos = 0;
          u->empty_reads = 0;
        }
        if (!u->primed) {
          std::fill_n(in, needed, 0.0);
        } else {
          const std::size_t got = u->fifo->read(in, needed);
          std::fill(in + got, in + needed, 0.0);
          // streak counts consecutive short reads. It is added to starved_blocks only when a full
          // read ends it; a stopped entry or a re-prime discards it.
          if (got < needed) {
            if (!entry_stopped) ++u->streak;
          } else if (u->streak > 0) {
            sh_.starved_blocks.fetch_add(u->streak, relaxed);
            u->streak = 0;
          }
          if (got == 0) {
            // About 0.2 s of empty callbacks, at least 8, before reading pauses to re-prime. At
            // 48000 Hz and 512 frames that is 18.75, rounded to 19.
            const std::uint64_t limit = std::max<std::uint64_t>(
                8, static_cast<std::uint64_t>(std::llround(0.2 * static_cast<double>(exit_rate_) /
                                                           static_cast<double>(frames))));
            if (++u->empty_reads >= limit) {
              u->streak = 0;
              u->primed = false;
              u->empty_reads = 0;
            }
          } else {
            u->empty_reads = 0;
          }
          if (entry_stopped) u->streak = 0;

          // 7. Program fade-in, and the drain fade of a stopped entry.
          const double len = static_cast<double>(u->fade_in_len);
          // fade_in_pos persists in the upstream, so a fade longer than a block continues across
          // callbacks.
          for (std::size_t i = 0; i < entry_frames && u->fade_in_pos < u->fade_in_len; ++i)
            scale_frame(in, i, raised(static_cast<double>(u->fade_in_pos++), len));
          // avail was taken before the read, so the frames after frame i still in the FIFO number
          // avail/2 - (i + 1). Frames within fade_in_len of that end are scaled down so the stream
          // reaches zero as it runs out.
          if (entry_stopped) {
            const std::uint64_t avail_frames = avail / 2;
            for (std::size_t i = 0; i < entry_frames; ++i) {
              const std::uint64_t remaining = avail_frames > i + 1 ? avail_frames - (i + 1) : 0;
              if (remaining < u->fade_in_len) scale_frame(in, i, raised(static_cast<double>(remaining), len));
            }
          }
        }
      }

      // 8. Measurement sweep.
      run_sweep(*u, in, entry_frames);
      // 9, 10. Parameters, swaps, shadows, resample swaps.
      apply_handovers(*u);
      // 11. The chain (and the family converter).
      if (!run_chain(*u, frames, entry_frames, blocks)) silence(frames);
    }
  }

  // 12. Switch fade-out.
  if (fading_) {
    const double len = static_cast<double>(fade_len_);
    // The gain falls from 1 to 0 over fade_len_ frames across blocks, and stays 0 for the rest of
    // the block once the fade is done.
    for (std::size_t i = 0; i < frames; ++i) {
      const double g = fade_pos_ < fade_len_ ? falling(static_cast<double>(fade_pos_), len) : 0.0;
      scale_frame(sc, i, g);
      if (fade_pos_ < fade_len_) ++fade_pos_;
    }
    // switch_ready_ is set after the whole block is faded, and the next callback makes the switch
    // in the hand-over step.
    if (fade_pos_ >= fade_len_) {
      fading_ = false;
      switch_ready_ = true;
    }
  }

  // 13. Mute ramp.
  const bool muted = sh_.muted.load(relaxed);
  // mute_pos_ climbs by one per frame while muted and falls while unmuted, with gain
  // falling(mute_pos_). So a change mid-ramp reverses from the current gain instead of jumping.
  if (muted && mute_pos_ >= fade_len_) {
    std::fill_n(sc, frames * 2, 0.0);
  } else if (muted || mute_pos_ > 0) {
    const double len = static_cast<double>(fade_len_);
    for (std::size_t i = 0; i < frames; ++i) {
      scale_frame(sc, i, falling(static_cast<double>(mute_pos_), len));
      if (muted) {
        mute_pos_ = std::min(mute_pos_ + 1, fade_len_);
      } else if (mute_pos_ > 0) {
        --mute_pos_;
      }
    }
  }

  // 14. Output.
  output_.set_protection(sh_.protection.load(relaxed));
  const bool want_stage = sh_.soundstage_wanted.load(relaxed) && !sh_.slot_analysis.load(relaxed);
  // With the sigma-delta path, the exit tap gets the scratch before that stage and the output
  // stage is skipped. Otherwise the tap gets the float block in step 16.
  if (!sdm_) {
    output_.process(std::span<double>(sc, frames * 2));
  } else {
    if (want_stage && u && u->exit_tap) (void)u->exit_tap->push_f64(std::span<const double>(sc, frames * 2));
    if (!sdm_->process(sc, frames, 2)) sh_.silent_blocks.fetch_add(1, relaxed);
  }
  // frames*2 never exceeds the block, so only an odd trailing sample is left to be zeroed.
  const std::size_t n = std::min(block.size(), frames * 2);
  for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>(sc[i]);
  std::fill(block.begin() + static_cast<std::ptrdiff_t>(n), block.end(), 0.0f);

  // Exit spectrum, tap and monitor read the float block, so they run only without the sigma-delta
  // path.
  if (u && !sdm_) {
    // 15. Exit spectrum.
    if (u->exit_spectrum) {
      const bool wanted = sh_.spectrum_wanted.load(relaxed);
      if (wanted != u->exit_spectrum->enabled()) u->exit_spectrum->set_enabled(wanted);
      if (u->exit_spectrum->observe(block) && u->exit_spectrum_tx.push(u->exit_spectrum->levels()))
        sh_.exit_spectrum_frames.fetch_add(1, relaxed);
    }
    // 16. Exit soundstage tap and monitor.
    if (want_stage && u->exit_tap) (void)u->exit_tap->push(block);
    // Each finished measurement is mirrored into the shared fields, and its verdict is counted
    // when Severe or Mild.
    if (u->monitor) {
      if (const auto m = u->monitor->feed(block)) {
        sh_.monitor_verdict.store(static_cast<std::uint8_t>(m->verdict), relaxed);
        sh_.monitor_band_edge_hz.store(static_cast<float>(m->cutoff_hz), relaxed);
        sh_.monitor_out_of_band_db.store(static_cast<float>(m->out_of_band_db), relaxed);
        sh_.monitor_expected_db.store(static_cast<float>(m->expected_db), relaxed);
        sh_.monitor_in_band_db.store(static_cast<float>(m->in_band_db), relaxed);
        sh_.monitor_measurements.fetch_add(1, relaxed);
        if (m->verdict == rt::MonitorVerdict::Severe) sh_.monitor_verdict3_count.fetch_add(1, relaxed);
        if (m->verdict == rt::MonitorVerdict::Mild) sh_.monitor_verdict5_count.fetch_add(1, relaxed);
      }
    }
  }

  // 17. Chain report, retirements, meters, frames, exit clock.
  if (u) {
    rt::Chain& chain = *u->chain;
    // Clamped so the frame count fits the 32-bit shared field.
    sh_.crossfade_frames_left.store(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(chain.crossfade_frames_left(), UINT32_MAX)), relaxed);
    double match = 0.0;
    // During a crossfade the incoming section's gain is reported, otherwise the active one's; with
    // level match off, 0.
    if (chain.level_match()) match = chain.incoming() ? chain.incoming()->gain() : chain.active().gain();
    sh_.applied_match_gain.store(match, relaxed);
    sh_.swaps_completed.store(chain.section_swaps_completed(), relaxed);
    retire(*u);
  }
  const double sp = output_.sample_peak_dbfs();
  // The peak is turned from dBFS to linear; a non-finite value, such as that of silence, is stored
  // as 0.
  sh_.sample_peak.store(std::isfinite(sp) ? static_cast<float>(std::pow(10.0, sp / 20.0)) : 0.0f, relaxed);
  sh_.true_peak_dbtp.store(output_.true_peak_dbtp(), relaxed);
  sh_.overs.store(output_.overs(), relaxed);
  sh_.limiter_gain_db.store(output_.limiter_gain_db(), relaxed);
  // fetch_add returns the previous total, so adding frames gives the running exit frame count the
  // clock publishes.
  const std::uint64_t total = sh_.exit_frames.fetch_add(frames, relaxed) + frames;
  if (clock_) clock_->publish(total);
  // Release is reported only once the fade-out has reached silence, so the exit never stops
  // mid-signal.
  if (stopping && switch_ready_) released_->store(true, std::memory_order_release);

  // 18. Load.
  measure_load(frames, wall0, cpu0);
}

}  // namespace mirel::io
