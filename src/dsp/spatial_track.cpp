// Tracking of detections across windows and the published blobs.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "dsp/spatial.hpp"

namespace mirel::dsp {

// Sizes each buffer one past its count because hungarian counts rows and columns from 1 and uses
// column 0 as the path root; u gets n + 1 slots, and v, minv, p, way and used get m + 1.
void AssignmentWork::reserve(std::size_t n, std::size_t m) {
  u.assign(n + 1, 0.0);
  v.assign(m + 1, 0.0);
  minv.assign(m + 1, 0.0);
  p.assign(m + 1, 0);
  way.assign(m + 1, 0);
  used.assign(m + 1, 0);
}

// Potentials form with shortest augmenting paths, rows added one at a time;
// columns and rows are counted from 1 inside, column 0 being the path's root.
void hungarian(std::size_t n, std::size_t m, std::span<const double> cost, AssignmentWork& w,
               std::span<std::optional<std::size_t>> out) noexcept {
  for (auto& o : out) o.reset();
  // Needs at least one row, no more rows than columns (so every row can get a column), a row-major
  // n by m cost matrix and enough workspace; otherwise every entry of out stays empty.
  if (n == 0 || m < n || cost.size() < n * m || w.v.size() < m + 1 || w.u.size() < n + 1) return;
  const double inf = std::numeric_limits<double>::infinity();
  std::fill(w.u.begin(), w.u.begin() + static_cast<std::ptrdiff_t>(n + 1), 0.0);
  std::fill(w.v.begin(), w.v.begin() + static_cast<std::ptrdiff_t>(m + 1), 0.0);
  std::fill(w.p.begin(), w.p.begin() + static_cast<std::ptrdiff_t>(m + 1), std::size_t{0});
  std::fill(w.way.begin(), w.way.begin() + static_cast<std::ptrdiff_t>(m + 1), std::size_t{0});
  // Rows join one at a time; putting row i in the virtual column 0 starts a shortest-path search
  // from it over the current reduced costs.
  for (std::size_t i = 1; i <= n; ++i) {
    w.p[0] = i;
    std::size_t j0 = 0;
    std::fill(w.minv.begin(), w.minv.begin() + static_cast<std::ptrdiff_t>(m + 1), inf);
    std::fill(w.used.begin(), w.used.begin() + static_cast<std::ptrdiff_t>(m + 1), std::uint8_t{0});
    do {
      w.used[j0] = 1;
      const std::size_t i0 = w.p[j0];
      double delta = inf;
      std::size_t j1 = 0;
      for (std::size_t j = 1; j <= m; ++j) {
        if (w.used[j]) continue;
        // Reduced cost of reaching column j from row i0. minv[j] keeps the cheapest way found so
        // far, and way[j] keeps the column it came from, so the path can be rebuilt.
        const double cur = cost[(i0 - 1) * m + (j - 1)] - w.u[i0] - w.v[j];
        if (cur < w.minv[j]) {
          w.minv[j] = cur;
          w.way[j] = j0;
        }
        if (w.minv[j] < delta) {  // strict: the lowest column among equals
          delta = w.minv[j];
          j1 = j;
        }
      }
      // j1 stays 0 only if no minv fell below infinity, for example when every cost is NaN; out
      // was already cleared, so no row is assigned.
      if (j1 == 0) return;  // only non-numbers left: no assignment possible
      // Moving the potentials by delta keeps reduced costs of edges in the tree at zero and all
      // others non-negative, so the next column can be chosen greedily.
      for (std::size_t j = 0; j <= m; ++j) {
        if (w.used[j]) {
          w.u[w.p[j]] += delta;
          w.v[j] -= delta;
        } else {
          w.minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (w.p[j0] != 0);
    // Walks way back from the free column to column 0 and shifts each row one column along the
    // path, so row i gets a column and earlier rows keep one.
    do {
      const std::size_t j1 = w.way[j0];
      w.p[j0] = w.p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  // p[j] is the 1-based row in column j. Example with one row and costs [3, 1]: column 2 is
  // cheapest, p[2] = 1, so out[0] = 1.
  for (std::size_t j = 1; j <= m; ++j)
    if (w.p[j] != 0) out[w.p[j] - 1] = j - 1;
}

// Allocates its own workspace; out has one entry per row.
std::vector<std::optional<std::size_t>> hungarian(std::size_t n, std::size_t m, std::span<const double> cost) {
  AssignmentWork w;
  w.reserve(n, m);
  std::vector<std::optional<std::size_t>> out(n);
  hungarian(n, m, cost, w, out);
  return out;
}

namespace {

// Cost given to pairs outside the gate, so the solver still sees a full matrix; step drops any
// match that lands on it.
constexpr double kForbidden = 1e6;
// A confirmed track goes after this many misses in a row, and presence falls by one part in this
// many per miss.
constexpr std::uint32_t kMissesToRemove = 21;

}  // namespace

// Buffers are allocated here so that step does not grow them.
BlobTracker::BlobTracker()
    : cost_(kMaxTracks * kMaxDetections),
      cost_t_(kMaxTracks * kMaxDetections),
      assign_(kMaxTracks),
      match_(kMaxTracks),
      taken_(kMaxDetections) {
  tracks_.reserve(kMaxTracks);
  work_.reserve(kMaxTracks, kMaxTracks);
}

void BlobTracker::step(std::span<const Detection> detections) noexcept {
  const std::size_t nd = std::min(detections.size(), kMaxDetections);
  const std::size_t nt = tracks_.size();
  std::fill(taken_.begin(), taken_.end(), std::uint8_t{0});
  std::fill(match_.begin(), match_.end(), std::nullopt);

  if (nt > 0 && nd > 0) {
    // One pan unit of 0.3, one octave and a dissimilarity of 0.3 each cost 1.
    for (std::size_t t = 0; t < nt; ++t) {
      const Track& tr = tracks_[t];
      // Prediction one window ahead: position plus velocity.
      const double pp = static_cast<double>(tr.pan) + tr.pan_velocity;
      const double pl = static_cast<double>(tr.log_centroid) + tr.log_centroid_velocity;
      for (std::size_t d = 0; d < nd; ++d) {
        const Detection& det = detections[d];
        double dot = 0.0;
        for (std::size_t g = 0; g < 12; ++g) dot += static_cast<double>(tr.signature[g]) * det.signature[g];
        // Example: pan off by 0.15 (0.5), centroid twice as high (ln 2, so 1) and dot 0.94 (0.2)
        // give 1.7, which is inside the gate of 4.
        double c = std::abs(pp - det.pan) / 0.3 + std::abs(pl - det.log_centroid) / std::numbers::ln2 +
                   std::max(1.0 - dot, 0.0) / 0.3;
        // Written as a negated test so a NaN cost is also forbidden.
        if (!(c <= 4.0)) c = kForbidden;
        cost_[t * nd + d] = c;
      }
    }
    // The solver needs rows no more than columns, so with fewer detections the transposed matrix
    // is solved with detections as rows and the result is turned back into match_.
    if (nd >= nt) {
      hungarian(nt, nd, std::span<const double>(cost_.data(), nt * nd), work_, std::span(assign_.data(), nt));
      for (std::size_t t = 0; t < nt; ++t) match_[t] = assign_[t];
    } else {
      for (std::size_t t = 0; t < nt; ++t)
        for (std::size_t d = 0; d < nd; ++d) cost_t_[d * nt + t] = cost_[t * nd + d];
      hungarian(nd, nt, std::span<const double>(cost_t_.data(), nd * nt), work_, std::span(assign_.data(), nd));
      for (std::size_t d = 0; d < nd; ++d)
        if (assign_[d]) match_[*assign_[d]] = d;
    }
    // When no full assignment avoids forbidden pairs, the solver still picks some; those matches
    // are cleared here.
    for (std::size_t t = 0; t < nt; ++t)
      if (match_[t] && cost_[t * nd + *match_[t]] >= kForbidden) match_[t].reset();
  }

  for (std::size_t t = 0; t < nt; ++t) {
    Track& tr = tracks_[t];
    if (match_[t]) {
      // Alpha-beta filter, alpha 0.5, beta 0.1.
      const Detection& d = detections[*match_[t]];
      taken_[*match_[t]] = 1;
      const float pp = tr.pan + tr.pan_velocity, pl = tr.log_centroid + tr.log_centroid_velocity;
      // Example: predicted pan 0.2 and detected 0.4 give error 0.2, so pan becomes 0.3 and
      // velocity rises by 0.02.
      const float ep = d.pan - pp, el = d.log_centroid - pl;
      tr.pan = pp + 0.5f * ep;
      tr.pan_velocity += 0.1f * ep;
      tr.log_centroid = pl + 0.5f * el;
      tr.log_centroid_velocity += 0.1f * el;
      float len = 0.0f;
      for (std::size_t g = 0; g < 12; ++g) {
        tr.signature[g] = 0.7f * tr.signature[g] + 0.3f * d.signature[g];
        len += tr.signature[g] * tr.signature[g];
      }
      // The 1e-12 floor avoids dividing by zero when the blended signature is all zeros.
      len = std::max(std::sqrt(len), 1e-12f);
      for (float& v : tr.signature) v /= len;
      ++tr.hits;
      tr.misses = 0;
      // Tracks start with one hit, so confirmation needs three more matches; once set, it is never
      // cleared.
      if (tr.hits > 3) tr.confirmed = true;
      tr.last = d;
    } else {
      // Coast with a halving velocity.
      tr.pan += tr.pan_velocity;
      // A coasting drift of 0.1 adds 0.1, 0.05, 0.025 and so on, less than 0.2 in all.
      tr.pan_velocity *= 0.5f;
      tr.log_centroid += tr.log_centroid_velocity;
      tr.log_centroid_velocity *= 0.5f;
      ++tr.misses;
    }
  }
  // An unconfirmed track is dropped at its first miss. Tracks born below are added after this, so
  // they get one window before they can be pruned.
  std::erase_if(tracks_, [](const Track& tr) {
    return tr.confirmed ? tr.misses >= kMissesToRemove : tr.misses > 0;
  });

  for (std::size_t d = 0; d < nd && tracks_.size() < kMaxTracks; ++d) {
    if (taken_[d]) continue;
    const Detection& det = detections[d];
    Track tr;
    tr.identity = next_id_;
    tr.pan = det.pan;
    tr.log_centroid = det.log_centroid;
    tr.signature = det.signature;
    tr.hits = 1;
    tr.last = det;
    tracks_.push_back(tr);
    // Identities wrap back to 1, so 0 is never handed out after a wrap.
    next_id_ = next_id_ == std::numeric_limits<std::uint32_t>::max() ? 1 : next_id_ + 1;
  }
}

namespace {

float clamp01(float x) noexcept { return std::clamp(x, 0.0f, 1.0f); }

}  // namespace

// Publishes confirmed tracks only, sorted from loudest to quietest and cut to kMaxPublishedBlobs.
void BlobTracker::blobs(std::vector<policy::SoundstageBlob>& out) const noexcept {
  out.clear();
  for (const Track& tr : tracks_) {
    if (!tr.confirmed) continue;
    policy::SoundstageBlob b;
    b.track_id = tr.identity;
    b.pan = std::clamp(tr.pan, -1.0f, 1.0f);
    // Distance past the loudspeaker base, capped at 1: pan -1.4 gives 0.4.
    b.outside = clamp01(std::abs(tr.pan) - 1.0f);
    b.freq_centroid_hz = std::clamp(std::exp(tr.log_centroid), 20.0f, 16000.0f);
    b.freq_lo_hz = tr.last.freq_lo_hz;
    b.freq_hi_hz = tr.last.freq_hi_hz;
    b.pan_width = tr.last.pan_width;
    b.diffuse = tr.last.diffuse;
    b.energy_db = tr.last.energy_db;
    // 1 on a hit, then down by 1/21 per miss: 7 misses give 2/3.
    b.presence = 1.0f - static_cast<float>(tr.misses) / static_cast<float>(kMissesToRemove);
    // A central, direct source inside the base with energy at 4-16 kHz, a
    // standing-out 7-10 kHz region and a high centroid reads as elevated.
    const float a = clamp01(1.0f - std::abs(b.pan)) * clamp01(1.0f - b.diffuse) * clamp01(1.0f - b.outside);
    // The weights 0.5, 0.3 and 0.2 add to 1. The last term maps 20 Hz to 0 and 16 kHz to 1, since
    // 16000 / 20 = 800.
    b.elevation_tendency =
        clamp01(0.5f * a * clamp01((tr.last.upper_share_db + 40.0f) / 20.0f) +
                0.3f * clamp01(tr.last.mid_high_excess_db / 6.0f) * clamp01((tr.last.mid_high_share_db + 40.0f) / 20.0f) +
                0.2f * clamp01(std::log(b.freq_centroid_hz / 20.0f) / std::log(800.0f)));
    out.push_back(b);
  }
  // Insertion sort, loudest first.
  for (std::size_t i = 1; i < out.size(); ++i) {  // stable: equal levels keep track order
    const policy::SoundstageBlob b = out[i];
    std::size_t k = i;
    while (k > 0 && out[k - 1].energy_db < b.energy_db) {
      out[k] = out[k - 1];
      --k;
    }
    out[k] = b;
  }
  // Cutting after the sort keeps the loudest blobs.
  if (out.size() > kMaxPublishedBlobs) out.resize(kMaxPublishedBlobs);
}

}  // namespace mirel::dsp
