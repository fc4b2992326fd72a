// Blob extraction: smoothing, threshold, regions, valley splits and the
// detections of one window.
#include <algorithm>
#include <array>
#include <cmath>

#include "dsp/spatial.hpp"

namespace mirel::dsp {

namespace {

// Band t spans 20*800^(t/48) .. 20*800^((t+1)/48) Hz.
struct BandTable {
  std::array<float, kSpatialBands> lo{}, hi{}, centre{}, log_centre{};
  BandTable() {
    for (std::size_t t = 0; t < kSpatialBands; ++t) {
      const double l20 = std::log(20.0), l800 = std::log(800.0);
      lo[t] = static_cast<float>(std::exp(l20 + l800 * static_cast<double>(t) / 48.0));
      hi[t] = static_cast<float>(std::exp(l20 + l800 * static_cast<double>(t + 1) / 48.0));
      log_centre[t] = static_cast<float>(l20 + l800 * (static_cast<double>(t) + 0.5) / 48.0);
      centre[t] = static_cast<float>(std::exp(static_cast<double>(log_centre[t])));
    }
  }
};

const BandTable& bands() {
  static const BandTable t;
  return t;
}

// Power of a piece inside [f1, f2]: each band counts with the share of its
// width in Hz that lies inside.
float window_power(const BlobField::Segment& s, float f1, float f2) noexcept {
  const BandTable& b = bands();
  float p = 0.0f;
  for (std::size_t t = 0; t < kSpatialBands; ++t) {
    const float overlap = std::max(std::min(b.hi[t], f2) - std::max(b.lo[t], f1), 0.0f);
    p += s.band_power[t] * overlap / (b.hi[t] - b.lo[t]);
  }
  return p;
}

Detection describe(const BlobField::Segment& s, float decay) noexcept {
  const BandTable& b = bands();
  const float w = s.weight;
  Detection d;
  d.freq_lo_hz = 20.0f;
  d.freq_hi_hz = 16000.0f;
  bool have_lo = false, have_hi = false;
  float run = 0.0f, log_sum = 0.0f;
  for (std::size_t t = 0; t < kSpatialBands; ++t) {
    run += s.band_direct[t];
    if (!have_lo && run >= 0.1f * w) {
      d.freq_lo_hz = b.centre[t];
      have_lo = true;
    }
    if (!have_hi && run >= 0.9f * w) {
      d.freq_hi_hz = b.centre[t];
      have_hi = true;
    }
    log_sum += b.log_centre[t] * s.band_direct[t];
  }
  d.log_centroid = log_sum / w;

  float len = 0.0f;
  for (std::size_t g = 0; g < 12; ++g) {
    d.signature[g] = s.band_direct[4 * g] + s.band_direct[4 * g + 1] + s.band_direct[4 * g + 2] + s.band_direct[4 * g + 3];
    len += d.signature[g] * d.signature[g];
  }
  len = std::max(std::sqrt(len), 1e-12f);
  for (float& v : d.signature) v /= len;

  d.pan = s.pan_moment / w;
  d.pan_width = std::sqrt(std::max(s.pan_square / w - d.pan * d.pan, 0.0f));
  d.diffuse = std::clamp(s.diffuse / s.total, 0.0f, 1.0f);
  // The decayed power sum times (1 - decay) is the average power per window.
  d.energy_db = 10.0f * std::log10(std::max(s.power * (1.0f - decay), 1e-12f));

  float all = 0.0f;
  for (float p : s.band_power) all += p;
  const float total = std::max(all, 1e-30f);
  const float upper = window_power(s, 4000.0f, 16000.0f);
  const float mid = window_power(s, 7000.0f, 10000.0f);
  const float below = window_power(s, 3000.0f, 5000.0f);
  const float above = window_power(s, 10000.0f, 13000.0f);
  // A density 40 dB below the mean density over 20 Hz .. 16 kHz.
  const float floor = total / 15980.0f * 0.0001f;
  d.upper_share_db = 10.0f * std::log10(std::max(upper / total, 1e-30f));
  d.mid_high_share_db = 10.0f * std::log10(std::max(mid / total, 1e-30f));
  const float l1 = 10.0f * std::log10(std::max({below / 2000.0f, floor, 1e-30f}));
  const float l2 = 10.0f * std::log10(std::max({mid / 3000.0f, floor, 1e-30f}));
  const float l3 = 10.0f * std::log10(std::max({above / 3000.0f, floor, 1e-30f}));
  // 0.71333903: where the 7-10 kHz window's centre lies between the centres
  // of the other two on a log axis; positive when 7-10 kHz stands out.
  d.mid_high_excess_db = l2 - (l1 + 0.71333903f * (l3 - l1));
  d.score = w;
  return d;
}

// Appends a detection to a list that keeps at most its capacity: when full,
// the lightest (the later one among equals) gives way. Only the 24 heaviest
// can survive filtering and sorting, so a list longer than 24 loses nothing.
void keep_heaviest(std::vector<Detection>& out, const Detection& d) noexcept {
  if (out.size() < out.capacity()) {
    out.push_back(d);
    return;
  }
  std::size_t low = 0;
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i].score <= out[low].score) low = i;
  if (d.score <= out[low].score) return;
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(low));
  out.push_back(d);
}

}  // namespace

void BlobField::extract(float decay, std::vector<Detection>& out) noexcept {
  out.clear();
  constexpr std::size_t C = kSpatialCells;
  const std::size_t r1 = kernel1.size() / 2, r2 = kernel2.size() / 2;
  // Along position, then along bands; positions and bands outside the map
  // contribute nothing. Each output sums its taps in kernel order.
  for (std::size_t b = 0; b < kSpatialBands; ++b) {
    const float* row = direct.data() + b * C;
    float* dst = pos_smoothed.data() + b * C;
    std::fill(dst, dst + C, 0.0f);
    for (std::size_t k = 0; k < kernel1.size(); ++k) {
      // dst[x] += kernel[k] * row[x + k - r1] for the x that read inside the row.
      const std::size_t x0 = k < r1 ? r1 - k : 0;
      const std::size_t x1 = k > r1 ? C - (k - r1) : C;
      const float kk = kernel1[k];
      for (std::size_t x = x0; x < x1; ++x) dst[x] += kk * row[x + k - r1];
    }
  }
  for (std::size_t b = 0; b < kSpatialBands; ++b) {
    float* dst = smoothed.data() + b * C;
    std::fill(dst, dst + C, 0.0f);
    for (std::size_t k = 0; k < kernel2.size(); ++k) {
      const std::ptrdiff_t bb = static_cast<std::ptrdiff_t>(b + k) - static_cast<std::ptrdiff_t>(r2);
      if (bb < 0 || bb >= static_cast<std::ptrdiff_t>(kSpatialBands)) continue;
      const float* src = pos_smoothed.data() + static_cast<std::size_t>(bb) * C;
      const float kk = kernel2[k];
      for (std::size_t x = 0; x < C; ++x) dst[x] += kk * src[x];
    }
  }

  float peak = 0.0f;
  for (float v : smoothed) peak = std::max(peak, v);
  const float threshold = std::max(0.126f * peak, 0.01f);
  if (!(peak > threshold)) return;
  std::fill(visited.begin(), visited.end(), std::uint8_t{0});

  float total_score = 0.0f;
  for (std::size_t start = 0; start < kSpatialFieldSize; ++start) {
    if (visited[start] || !(smoothed[start] > threshold)) continue;
    region.clear();
    stack.clear();
    stack.push_back(static_cast<std::uint16_t>(start));
    visited[start] = 1;
    auto try_push = [&](std::size_t n) {
      if (!visited[n] && smoothed[n] > threshold) {
        visited[n] = 1;
        stack.push_back(static_cast<std::uint16_t>(n));
      }
    };
    while (!stack.empty()) {
      const std::size_t c = stack.back();
      stack.pop_back();
      region.push_back(static_cast<std::uint16_t>(c));
      const std::size_t b = c / C, x = c % C;
      if (x != 0) try_push(c - 1);
      if (x != C - 1) try_push(c + 1);
      if (b != 0) try_push(c - C);
      if (b != kSpatialBands - 1) try_push(c + C);
    }

    profile.fill(0.0f);
    std::size_t p_lo = C, p_hi = 0;
    for (std::uint16_t c : region) {
      const std::size_t x = c % C;
      profile[x] += smoothed[c];
      p_lo = std::min(p_lo, x);
      p_hi = std::max(p_hi, x);
    }
    float top = 0.0f;
    for (std::size_t p = p_lo; p <= p_hi; ++p) top = std::max(top, profile[p]);
    const float peak_floor = 0.1f * top;

    // Cut the region at deep valleys of its position profile.
    splits.clear();
    bool have_ref = false;
    std::size_t ref = 0;
    for (std::size_t p = p_lo; p <= p_hi; ++p) {
      const float v = profile[p];
      const float left = p == p_lo ? 0.0f : profile[p - 1];
      const float right = p == p_hi ? 0.0f : profile[p + 1];
      if (!(v >= peak_floor && v > left && v >= right)) continue;
      if (!have_ref) {
        have_ref = true;
        ref = p;
        continue;
      }
      std::size_t valley = ref + 1;
      for (std::size_t q = ref + 1; q < p; ++q)
        if (profile[q] < profile[valley]) valley = q;
      if (valley < p && profile[valley] < 0.6f * std::min(profile[ref], v)) {
        splits.push_back(static_cast<std::uint16_t>(valley));
        ref = p;
      } else if (v > profile[ref]) {
        ref = p;
      }
    }

    segments.assign(splits.size() + 1, Segment{});
    for (std::uint16_t c : region) {
      const std::size_t x = c % C, t = c / C;
      std::size_t seg = 0;
      while (seg < splits.size() && splits[seg] < x) ++seg;
      Segment& s = segments[seg];
      const float d = direct[c], q = cell_centre_pan(x);
      s.band_direct[t] += d;
      s.band_power[t] += linear[c];
      s.weight += d;
      s.pan_moment += d * q;
      s.pan_square += d * q * q;
      s.total += total[c];
      s.diffuse += diffuse[c];
      s.power += linear[c];
    }
    for (const Segment& s : segments) {
      if (s.weight > 1e-12f && s.total > 1e-12f) {
        const Detection d = describe(s, decay);
        total_score += d.score;
        keep_heaviest(out, d);
      }
    }
  }

  std::erase_if(out, [&](const Detection& d) { return !(d.score >= 0.02f * total_score); });
  // Insertion sort: stable, and free of the temporary buffer a library
  // stable sort may allocate.
  for (std::size_t i = 1; i < out.size(); ++i) {
    const Detection d = out[i];
    std::size_t k = i;
    while (k > 0 && out[k - 1].score < d.score) {
      out[k] = out[k - 1];
      --k;
    }
    out[k] = d;
  }
  if (out.size() > kMaxDetections) out.resize(kMaxDetections);
}

}  // namespace mirel::dsp
