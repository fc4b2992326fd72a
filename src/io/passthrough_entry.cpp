// The entry capture callback: word-length probe, levels, entry spectrum and
// soundstage tap, then the FIFO write.
#include <bit>
#include <cmath>
#include <limits>

#include "io/passthrough_session.hpp"

namespace mirel::io {

namespace {
constexpr double kGridScale = 8388608.0;  // 2^23: the 24-bit grid
constexpr double kOffGridTolerance = 1e-6;
constexpr double kHugeGrid = 4611686018427387904.0;  // 2^62
constexpr std::uint64_t kMinDecidingSamples = 4096;
constexpr double kFloatShare = 0.001;
// Samples of the scratch that carries a block with its non-finite samples
// zeroed (a whole number of stereo frames).
constexpr std::size_t kCleanSamples = 4096;

double db_of(double linear) noexcept {
  return linear > 0.0 ? 20.0 * std::log10(linear) : -std::numeric_limits<double>::infinity();
}
}  // namespace

EntryCapture::EntryCapture(std::shared_ptr<Shared> shared, Flag stopped, std::uint32_t rate,
                           rt::SpectrumAnalyzer spectrum, ValueTx<SpectrumFrame> spectrum_tx,
                           rt::SpatialTapProducer tap, std::shared_ptr<SampleFifo> fifo)
    : shared_(std::move(shared)),
      stopped_(std::move(stopped)),
      window_(std::max<std::uint64_t>(1, 2ull * rate)),
      spectrum_(std::move(spectrum)),
      spectrum_tx_(std::move(spectrum_tx)),
      tap_(std::move(tap)),
      fifo_(std::move(fifo)),
      clean_(kCleanSamples, 0.0f) {}

void EntryCapture::close_window() noexcept {
  ProbeWindow w;
  w.samples = seen_;
  w.nonzero = nonzero_;
  w.off_grid_share = nonzero_ == 0 ? 0.0 : static_cast<double>(off_grid_) / static_cast<double>(nonzero_);
  if (nonzero_ < kMinDecidingSamples) {
    w.kind = 0;
  } else if (w.off_grid_share > kFloatShare) {
    w.kind = 2;
  } else {
    w.kind = 1;
    w.depth = depth_;
  }
  w.peak_dbfs = db_of(peak_);
  const double mean = seen_ == 0 ? 0.0 : sum_sq_ / static_cast<double>(seen_);
  w.rms_dbfs = mean > 0.0 ? 20.0 * std::log10(std::sqrt(mean)) : -std::numeric_limits<double>::infinity();
  last_ = w;
  ++windows_;
  if (w.kind == 2) ++float_windows_;
  seen_ = nonzero_ = off_grid_ = 0;
  peak_ = sum_sq_ = 0.0;
  depth_ = 0;

  constexpr auto r = std::memory_order_relaxed;
  shared_->probe_kind.store(w.kind, r);
  shared_->probe_depth.store(w.depth, r);
  shared_->probe_peak_dbfs.store(static_cast<float>(w.peak_dbfs), r);
  shared_->probe_rms_dbfs.store(static_cast<float>(w.rms_dbfs), r);
  shared_->probe_off_grid_share.store(static_cast<float>(w.off_grid_share), r);
  shared_->probe_windows.fetch_add(1, r);
  if (w.kind == 2) shared_->float_windows.fetch_add(1, r);
}

void EntryCapture::operator()(std::span<const float> block) noexcept {
  if (stopped_->load(std::memory_order_acquire)) return;
  Shared& sh = *shared_;
  constexpr auto relaxed = std::memory_order_relaxed;

  // Probe: one pass, a multiply, a rounding and a trailing-zero count per
  // non-zero sample. A sample that is not a number or infinite is taken as
  // 0 here and below: one such sample from an application would otherwise
  // stay in every feedback state downstream for the rest of the session.
  // Spotting it costs nothing extra: it is the only sample that fails the
  // range test below without being finite.
  double sum_sq = 0.0;
  double peak = peak_;
  std::uint64_t nonzero = 0, off_grid = 0;
  std::uint32_t depth = depth_;
  bool non_finite = false;
  for (const float f : block) {
    const double x = f;
    if (x == 0.0) continue;
    const double ax = std::fabs(x);
    // |x| on the 24-bit grid: a = |x| x 2^23 rounded (halves away from zero)
    // lands within 1e-6 of a whole number other than 0. The rounding is a
    // truncating conversion of a + 0.5: no library call per sample.
    const double a = ax * kGridScale;
    if (!(a < kHugeGrid)) [[unlikely]] {
      if (!std::isfinite(a)) {
        non_finite = true;
        continue;
      }
      // Beyond 2^62 a float is a whole multiple of 2^39 here: depth 1.
      ++nonzero;
      sum_sq += x * x;
      peak = std::max(peak, ax);
      depth = std::max(depth, 1u);
      continue;
    }
    ++nonzero;
    sum_sq += x * x;
    peak = std::max(peak, ax);
    const auto r = static_cast<std::uint64_t>(a + 0.5);
    if (r == 0 || std::fabs(a - static_cast<double>(r)) > kOffGridTolerance) {
      ++off_grid;
      continue;
    }
    const auto t = static_cast<unsigned>(std::countr_zero(r));
    depth = std::max(depth, 24u - std::min(t, 23u));
  }
  sum_sq_ += sum_sq;
  peak_ = peak;
  nonzero_ += nonzero;
  off_grid_ += off_grid;
  depth_ = depth;
  seen_ += block.size();
  if (seen_ >= window_) close_window();

  const bool wanted = sh.spectrum_wanted.load(relaxed);
  if (wanted != spectrum_.enabled()) spectrum_.set_enabled(wanted);
  const bool tap = sh.soundstage_wanted.load(relaxed) && !sh.slot_analysis.load(relaxed);

  std::size_t written = 0;
  if (!non_finite) [[likely]] {
    written = pass_on(block, tap, true);
  } else {
    // The same block with those samples at 0, a scratch-full at a time.
    bool fifo_room = true;
    for (std::size_t at = 0; at < block.size(); at += clean_.size()) {
      const std::size_t n = std::min(clean_.size(), block.size() - at);
      for (std::size_t i = 0; i < n; ++i) {
        const float x = block[at + i];
        clean_[i] = std::isfinite(x) ? x : 0.0f;
      }
      const std::size_t w = pass_on({clean_.data(), n}, tap, fifo_room);
      written += w;
      fifo_room = fifo_room && w == n;
    }
  }

  if (written < block.size()) {
    sh.fifo_overflows.fetch_add(1, relaxed);
    sh.entry_dropped_frames.fetch_add((block.size() - written) / 2, relaxed);
  }
  sh.entry_frames.fetch_add(written / 2, relaxed);
}

std::size_t EntryCapture::pass_on(std::span<const float> part, bool tap, bool fifo_room) noexcept {
  // Entry spectrum.
  if (spectrum_.observe(part)) {
    if (spectrum_tx_.push(spectrum_.levels())) shared_->entry_spectrum_frames.fetch_add(1, std::memory_order_relaxed);
  }
  // Soundstage tap.
  if (tap) (void)tap_.push(part);
  // FIFO: once a part did not fit, the rest of the block is dropped too, so
  // the stream never skips ahead.
  return fifo_room ? fifo_->write(part) : 0;
}

}  // namespace mirel::io
