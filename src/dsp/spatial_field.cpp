// The soundstage field: per-bin position estimate and accumulation into the
// band x position map.
#include <algorithm>
#include <cmath>

#include "dsp/spatial.hpp"

namespace mirel::dsp {

BlobField::BlobField()
    : direct(kSpatialFieldSize, 0.0f),
      total(kSpatialFieldSize, 0.0f),
      diffuse(kSpatialFieldSize, 0.0f),
      linear(kSpatialFieldSize, 0.0f),
      window_power(kSpatialFieldSize, 0.0f),
      window_direct(kSpatialFieldSize, 0.0f),
      kernel1(gaussian_kernel(1.0f)),
      kernel2(gaussian_kernel(2.0f)),
      pos_smoothed(kSpatialFieldSize, 0.0f),
      smoothed(kSpatialFieldSize, 0.0f),
      visited(kSpatialFieldSize, 0) {
  touched.reserve(kSpatialFieldSize);
  stack.reserve(kSpatialFieldSize);
  region.reserve(kSpatialFieldSize);
  splits.reserve(kSpatialCells / 2);  // more peaks than this cannot fit in 128 cells
  segments.reserve(kSpatialCells / 2 + 1);
}

void BlobField::decay(float factor) noexcept {
  for (std::size_t i = 0; i < kSpatialFieldSize; ++i) {
    direct[i] *= factor;
    total[i] *= factor;
    diffuse[i] *= factor;
    linear[i] *= factor;
  }
}

void BlobField::enter(std::size_t index, float power, float directness) noexcept {
  if (window_power[index] == 0.0f) touched.push_back(static_cast<std::uint16_t>(index));
  window_power[index] += power;
  window_direct[index] += power * directness;
  linear[index] += power;
}

// Compression (power^0.3) keeps a loud source from flattening quieter ones
// in the map; the window's directness share splits it into direct and diffuse.
void BlobField::compress() noexcept {
  for (std::uint16_t i : touched) {
    const float p = window_power[i];
    if (p > 0.0f) {
      const float e = std::pow(p, 0.3f);
      const float r = std::clamp(window_direct[i] / p, 0.0f, 1.0f);
      direct[i] += e * r;
      total[i] += e;
      diffuse[i] += e * (1.0f - r);
    }
    window_power[i] = 0.0f;
    window_direct[i] = 0.0f;
  }
  touched.clear();
}

namespace {

constexpr float kPi = 3.14159265358979323846f;
// -85 dB of the window's bin power (scaled by 2^-20).
const float kLevelFloor = std::pow(10.0f, -8.5f);
// cos(pi/4): a deviation below pi/4 is a cosine above this.
const float kCosQuarterPi = std::cos(3.14159265358979323846f / 4.0f);

struct Coherence {
  PairStats::Local local;
  float coherence = 0.0f;
  float cos_phase = 1.0f;  // cos of the cross spectrum's phase (1 when it is 0)
};

// Coherence at bin j corrected for the bias b that smoothing leaves in the
// magnitude-squared coherence of unrelated signals.
Coherence coherence_of(const PairStats& ps, std::size_t j, float bias) noexcept {
  Coherence c;
  c.local = ps.local(j);
  const float pl = c.local.left, pr = c.local.right;
  const float c2 = std::norm(c.local.cross);
  if (bias < 1.0f && pl * pr > 1e-30f) {
    const float msc = std::min(c2 / (pl * pr), 1.0f);
    c.coherence = std::sqrt(std::min(std::max((msc - bias) / (1.0f - bias), 0.0f), 1.0f));
  }
  if (c2 > 0.0f) c.cos_phase = std::clamp(c.local.cross.real() / std::sqrt(c2), -1.0f, 1.0f);
  return c;
}

// The phase's distance from the expected polarity (0 or pi), 0 .. pi. Its
// cosine is +-cos(phase), so scores need no trigonometry; the angle itself is
// only wanted for the few bins heard beyond a loudspeaker.
float deviation_of(const Coherence& c, bool negative) noexcept {
  return std::acos(negative ? -c.cos_phase : c.cos_phase);
}

}  // namespace

// Each bin's power goes to the cell of the position it is heard from, split
// into direct and diffuse by how coherent the channels are there.
void SpatialStreamAnalyzer::enter_field() noexcept {
  field_.decay(field_decay_);
  const float ar = static_cast<float>(analysis_rate_);
  const float tan30 = std::tan(kPi / 6.0f);
  const bool have_hyps = !hyps_.empty();
  const float main_bias = std::min(bin_corr_ * main_var_, 1.0f);

  for (std::size_t j = 1; j <= kSpatialWindow / 2 - 1; ++j) {
    const std::uint8_t band = band_map_[j];
    if (band == kNoBand) continue;
    const cf32 xl = spec_l_[j], xr = spec_r_[j];
    // Level 10 log10(max(p, 1e-12)) dB; the field takes 10^(level/10) = p.
    const float power = std::max((std::norm(xl) + std::norm(xr)) * (1.0f / 1048576.0f), 1e-12f);
    if (power < kLevelFloor) continue;

    // The best-fitting lag hypothesis, preferring earlier (stronger) ones.
    struct Choice {
      Coherence c;
      float cos_dev = 1.0f, score = 0.0f;
      bool negative = false;
      std::size_t hyp = 0;
    } hyp;
    if (have_hyps) {
      for (std::size_t h = 0; h < hyps_.size(); ++h) {
        const std::size_t s = hyp_slots_[h];
        const float bias = std::min(bin_corr_ * slot_var_[s], 1.0f);
        Choice cand;
        cand.c = coherence_of(slots_[s].stats, j, bias);
        cand.negative = hyps_[h].negative;
        cand.cos_dev = cand.negative ? -cand.c.cos_phase : cand.c.cos_phase;
        cand.score = cand.c.coherence * cand.cos_dev;
        cand.hyp = h;
        if (h == 0 || cand.score > hyp.score + 0.05f) hyp = cand;
      }
    }
    // The unaligned pair takes whichever polarity its phase is nearer.
    Choice un;
    un.c = coherence_of(main_, j, main_bias);
    un.negative = un.c.cos_phase < 0.0f;
    un.cos_dev = std::abs(un.c.cos_phase);
    un.score = un.c.coherence * un.cos_dev;

    const bool use_hyp = have_hyps && un.score <= hyp.score + 0.05f;
    const Choice& ch = use_hyp ? hyp : un;
    const bool near_polarity = ch.cos_dev > kCosQuarterPi;

    float pan = 0.0f, directness = 0.0f;
    const float pl = ch.c.local.left, pr = ch.c.local.right;
    const float sum = pl + pr;
    if (sum > 1e-30f) {
      const float g = ch.c.coherence;
      const float lambda = std::max((sum - std::sqrt((pl - pr) * (pl - pr) + 4.0f * g * g * pl * pr)) / 2.0f, 0.0f);
      directness = std::clamp(1.0f - 2.0f * lambda / sum, 0.0f, 1.0f);
      const float gl = std::sqrt(std::max(pl - lambda, 0.0f));
      const float gr = std::sqrt(std::max(pr - lambda, 0.0f));
      // Tangent law of a +-30 degree loudspeaker pair.
      const float level_pan = gl + gr <= 1e-20f ? 0.0f : std::atan(tan30 * (gr - gl) / (gl + gr)) / (kPi / 6.0f);

      const bool outside = g >= 0.5f && near_polarity && ch.negative &&
                           2.0f * gl * gr / std::max(gl * gl + gr * gr, 1e-30f) >= 0.2f;
      if (outside) {
        // Out-of-phase and coherent: heard beyond a loudspeaker. Level and
        // time differences of the unaligned pair pick the side.
        const PairStats::Local side = main_.local(j);
        const float el = side.left, er = side.right;
        float lag = 0.0f;
        if (use_hyp) {
          const LagHypothesis& chosen = hyps_[ch.hyp];
          const LagHypothesis* neg = nullptr;
          for (const LagHypothesis& h : hyps_)
            if (h.negative && (neg == nullptr || h.strength >= neg->strength)) neg = &h;
          lag = neg != nullptr && neg->strength * 0.7f > chosen.strength ? neg->fractional_lag : chosen.fractional_lag;
        }
        const float t = lag / ar;
        const bool balanced = std::abs(el - er) <= 0.04f * (el + er);
        const bool timed = std::abs(t) >= 0.00005f;
        const bool left = ((balanced || timed) && t < 0.0f) || (!balanced && !timed && el > er);
        const float anti = std::clamp(-2.0f * ch.c.local.cross.real() / std::max(pl + pr, 1e-30f), 0.0f, 1.0f);
        const float close = std::clamp(1.0f - deviation_of(ch.c, ch.negative) / (kPi / 2.0f), 0.0f, 1.0f);
        const float depth = std::clamp(0.6f * anti + 0.4f * close, 0.0f, 1.0f) * 0.9f + 0.1f;
        pan = left ? -(1.0f + depth) : 1.0f + depth;
      } else {
        float time_pan = 0.0f;
        if (use_hyp && g >= 0.5f && near_polarity && !ch.negative)
          time_pan = std::clamp(hyps_[ch.hyp].fractional_lag / ar / 0.0011f, -1.0f, 1.0f);
        // A diffuse bin is drawn towards the centre.
        pan = directness * std::clamp(level_pan + time_pan, -1.0f, 1.0f);
      }
    }

    if (!std::isfinite(pan)) pan = 0.0f;
    int x = static_cast<int>(std::floor((pan + 2.0f) * 0.25f * 128.0f));
    x = std::abs(pan) <= 1.0f ? std::clamp(x, 32, 95) : std::clamp(x, 0, 127);
    const std::size_t index = std::size_t{band} * kSpatialCells + static_cast<std::size_t>(x);
    field_.enter(index, power, directness);
  }
  field_.compress();
}

}  // namespace mirel::dsp
