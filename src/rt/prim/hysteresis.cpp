#include "rt/prim/hysteresis.hpp"
#include "rt/prim/block.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "policy/numeric.hpp"
#include "rt/prim/level.hpp"

namespace mirel::rt::prim {

using policy::clamp_or;

namespace {
constexpr double kAlpha = 1e-4;    // inter-domain coupling
constexpr double kInvA = 2.0;      // 1/a, a = 0.5
constexpr double kC = 0.5;         // reversible share
}  // namespace

void Hysteresis::langevin(double xe, double& l, double& slope) noexcept {
  if (std::fabs(xe) < 0.001) {
    l = xe / 3.0 - xe * xe * xe / 45.0;
    slope = 1.0 / 3.0 - xe * xe / 15.0;
    return;
  }
  const double coth = 1.0 / std::tanh(xe);
  l = coth - 1.0 / xe;
  slope = 1.0 / (xe * xe) + 1.0 - coth * coth;
}

double Hysteresis::step(ChannelState& s, double h, double k) noexcept {
  const double m = s.m;
  const double xe = kInvA * (h + kAlpha * m);
  double l, lp;
  langevin(xe, l, lp);
  const double dh = h - s.h_prev;
  const double delta = dh >= 0.0 ? k : -k;
  const double diff = l - m;
  const double den = delta - kAlpha * diff;
  double irr = diff / den;
  if (std::fabs(den) < 1e-12 || irr < 0.0) irr = 0.0;
  const double slope = kC * (2.0 * lp) + (1.0 - kC) * irr;
  double mn = m + dh * slope / std::fmax(1.0 - kAlpha * slope, 0.1);
  // The magnetisation never overshoots the anhysteretic value.
  if (diff > 0.0) {
    mn = std::fmin(mn, std::fmax(l, m));
  } else if (diff < 0.0) {
    mn = std::fmax(mn, std::fmin(l, m));
  }
  // A non-finite field (NaN or infinite input) must not leave the channel
  // stuck: NaN magnetisation restarts from 0.
  mn = clamp_or(mn, -2.0, 2.0, 0.0);
  s.m = mn;
  s.h_prev = h;
  return mn;
}

PrepareResult Hysteresis::prepare(const SectionCtx& ctx) {
  if (ctx.channels == 0) return Err(PrepareError::unsupported_channels(0));
  state_.assign(ctx.channels, ChannelState{});

  // Entry d: run the reference sine driven at d dB for two periods from a
  // demagnetised state and restore the AC RMS of the second period to 0.1.
  // The sine values are the same for every entry: evaluate them once.
  table_.assign(kTableSize, 1.0);
  constexpr int kPeriod = 8192;
  std::vector<double> wave(2 * kPeriod);
  for (int j = 0; j < 2 * kPeriod; ++j)
    wave[j] = std::sin(2.0 * std::numbers::pi * static_cast<double>(j) / kPeriod);
  // Entries are independent runs of the model; stepping a few of them side
  // by side lets their dependency chains overlap (same values, less time).
  constexpr std::size_t kLanes = 4;
  for (std::size_t d0 = 0; d0 < kTableSize; d0 += kLanes) {
    const std::size_t lanes = std::min(kLanes, kTableSize - d0);
    double amp[kLanes] = {}, sum[kLanes] = {}, sum2[kLanes] = {};
    ChannelState st[kLanes];
    for (std::size_t l = 0; l < lanes; ++l)
      amp[l] = kReferencePeak * std::pow(10.0, static_cast<double>(d0 + l) / 20.0);
    for (int j = 0; j < 2 * kPeriod; ++j) {
      for (std::size_t l = 0; l < lanes; ++l) {
        const double m = step(st[l], amp[l] * wave[j], k_);
        if (j >= kPeriod) {
          sum[l] += m;
          sum2[l] += m * m;
        }
      }
    }
    for (std::size_t l = 0; l < lanes; ++l) {
      const double mean = sum[l] / kPeriod;
      const double var = std::fmax(sum2[l] / kPeriod - mean * mean, 0.0);
      table_[d0 + l] = var > 0.0 ? kReferenceRms / std::sqrt(var) : 1.0;
    }
  }

  channels_ = ctx.channels;
  update_targets();
  drive_current_ = drive_target_;
  comp_current_ = comp_target_;
  drive_coeff_ = glide_coefficient(static_cast<double>(ctx.rate));
  comp_coeff_ = drive_coeff_;
  return NodeReport{};
}

double Hysteresis::compensation_at(double drive_db) const noexcept {
  return table_lookup(table_, clamp_or(drive_db, kMinDriveDb, kMaxDriveDb, 0.0));
}

void Hysteresis::update_targets() noexcept {
  drive_target_ = std::pow(10.0, drive_db_ / 20.0);
  comp_target_ = compensation_at(drive_db_);
}

void Hysteresis::process(const ProcessCtx& ctx, BlockIo& io) noexcept {
  if (has_param_ != 0) {
    if (auto v = ctx.params.value(param_)) drive_db_ = clamp_or(*v, kMinDriveDb, kMaxDriveDb, 0.0);
  }
  update_targets();

  const double* in = io.inputs[kMainBus];
  double* out = io.outputs[kMainBus];
  if (in == nullptr || out == nullptr) return pass_main_through(io);
  if (io.channels != channels_) {
    // Not prepared for this shape (no state to run): pass the block through.
    return pass_main_through(io);
  }
  const std::size_t ch = channels_;
  const std::size_t frames = static_cast<std::size_t>(io.frames);
  const double k = k_;
  double drive = drive_current_, comp = comp_current_;
  ChannelState* st = state_.data();
  for (std::size_t f = 0; f < frames; ++f) {
    drive = glide_step(drive, drive_target_, drive_coeff_);
    comp = glide_step(comp, comp_target_, comp_coeff_);
    const std::size_t base = f * ch;
    for (std::size_t c = 0; c < ch; ++c) out[base + c] = comp * step(st[c], drive * in[base + c], k);
  }
  drive_current_ = drive;
  comp_current_ = comp;
}

void Hysteresis::reset() noexcept {
  for (auto& s : state_) s = ChannelState{};
  update_targets();
  drive_current_ = drive_target_;
  comp_current_ = comp_target_;
}

bool Hysteresis::transfer_state_from(Node& other) noexcept {
  const auto* o = node_cast<Hysteresis>(other);
  if (o == nullptr || o->channels_ != channels_ || o->state_.size() != state_.size()) return false;
  std::copy(o->state_.begin(), o->state_.end(), state_.begin());
  drive_current_ = o->drive_current_;
  comp_current_ = o->comp_current_;
  update_targets();
  return true;
}

}  // namespace mirel::rt::prim
