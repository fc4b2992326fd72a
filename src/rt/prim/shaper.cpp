/*
 * Runs the waveshaper and signal gain nodes. The waveshaper's prepare fills a compensation table
 * by measuring the curve's output RMS on a sampled sine at each drive. Every block it sets drive
 * and compensation targets from the drive in dB, live or fixed, and glides both per frame with a
 * 10 ms one-pole. Once they settle, a plain loop shapes every sample. Signal gain builds a
 * dB-linear attenuation table and looks up one gain per frame from the auxiliary control bus.
 */
#include "rt/prim/shaper.hpp"
#include "rt/prim/block.hpp"

#include <cmath>
#include <cstring>
#include <numbers>

#include "policy/numeric.hpp"
#include "rt/prim/level.hpp"

namespace mirel::rt::prim {

using policy::clamp_or;

namespace {

// Asymmetric doubles the argument and halves the result, so the slope at 0 is 1 from both sides
// while the negative half saturates at −0.5.
template <ShaperKind S>
inline double curve(double z) noexcept {
  if constexpr (S == ShaperKind::Asymmetric) {
    return z < 0.0 ? 0.5 * std::tanh(2.0 * z) : std::tanh(z);
  } else {
    return std::tanh(z);
  }
}

// Steady state: drive and compensation have reached their targets.
template <ShaperKind S>
void shape_steady(const double* in, double* out, std::size_t n, double drive, double comp) noexcept {
  // n counts samples, not frames: with drive and gain fixed, the channel layout does not matter.
  for (std::size_t i = 0; i < n; ++i) out[i] = comp * curve<S>(drive * in[i]);
}

// Gliding: both values take one step per frame, shared by the frame's channels.
template <ShaperKind S>
void shape_gliding(const double* in, double* out, std::size_t frames, std::size_t ch, double& drive,
                   double drive_target, double drive_coeff, double& comp, double comp_target,
                   double comp_coeff) noexcept {
  // The working copies are written back so the next block resumes the glide where this one
  // stopped.
  double d = drive, g = comp;
  for (std::size_t f = 0; f < frames; ++f) {
    d = glide_step(d, drive_target, drive_coeff);
    g = glide_step(g, comp_target, comp_coeff);
    const std::size_t base = f * ch;
    for (std::size_t c = 0; c < ch; ++c) out[base + c] = g * curve<S>(d * in[base + c]);
  }
  drive = d;
  comp = g;
}

}  // namespace

double shaper_curve(ShaperKind shape, double z) noexcept {
  return shape == ShaperKind::Asymmetric ? curve<ShaperKind::Asymmetric>(z) : curve<ShaperKind::Tanh>(z);
}

// ---------------------------------------------------------------- Waveshaper

PrepareResult Waveshaper::prepare(const SectionCtx& ctx) {
  if (ctx.channels == 0) return Err(PrepareError::unsupported_channels(0));

  // Entry i restores the AC RMS of the reference sine, driven at
  // -12 + 0.5*i dB, to 0.1 after the curve (DC excluded).
  // The sine values are the same for every entry: evaluate them once.
  table_.assign(kTableSize, 1.0);
  // Points at j + 0.5 sample one full sine period evenly. Subtracting the mean below removes the
  // DC that the asymmetric curve produces.
  constexpr int kPoints = 4096;
  std::vector<double> wave(kPoints);
  for (int j = 0; j < kPoints; ++j)
    wave[j] = std::sin((static_cast<double>(j) + 0.5) * (2.0 * std::numbers::pi) / kPoints);
  for (std::size_t i = 0; i < kTableSize; ++i) {
    // Entry i is drive −12 + 0.5·i dB. Entry 24 is 0 dB: there the reference sine peaks at 0.1414,
    // tanh is nearly linear, and the gain comes out close to 1.
    const double d = kMinDriveDb + 0.5 * static_cast<double>(i);
    const double b = std::pow(10.0, d / 20.0);
    const double amp = b * kReferencePeak;
    double sum = 0.0, sum2 = 0.0;
    for (int j = 0; j < kPoints; ++j) {
      const double y = shaper_curve(shape_, amp * wave[j]);
      sum += y;
      sum2 += y * y;
    }
    const double mean = sum / kPoints;
    // fmax stops rounding from giving a negative variance; a silent result leaves the gain at 1.
    const double var = std::fmax(sum2 / kPoints - mean * mean, 0.0);
    table_[i] = var > 0.0 ? kReferenceRms / std::sqrt(var) : 1.0;
  }

  channels_ = ctx.channels;
  update_targets();
  // The current values start at their targets so the first block does not glide up from 1.
  drive_current_ = drive_target_;
  comp_current_ = comp_target_;
  // At 48 kHz the coefficient is 1 − e^(−1/480) ≈ 0.00208 per frame.
  drive_coeff_ = glide_coefficient(static_cast<double>(ctx.rate));
  comp_coeff_ = drive_coeff_;
  return NodeReport{};
}

double Waveshaper::compensation_at(double drive_db) const noexcept {
  // The position is twice the dB above −12, held to [0, 120]: −12 dB → 0, 0 dB → 24, 48 dB → 120.
  const double p = clamp_or((drive_db - kMinDriveDb) * 2.0, 0.0, double(kTableSize - 1), -2.0 * kMinDriveDb);
  return table_lookup(table_, p);
}

void Waveshaper::update_targets() noexcept {
  drive_target_ = std::pow(10.0, drive_db_ / 20.0);
  comp_target_ = compensation_at(drive_db_);
}

void Waveshaper::process(const ProcessCtx& ctx, BlockIo& io) noexcept {
  if (has_param_ != 0) {
    if (auto v = ctx.params.value(param_)) drive_db_ = clamp_or(*v, kMinDriveDb, kMaxDriveDb, 0.0);
  }
  // Targets follow the drive on every block, so a changed drive starts a new glide from the
  // current values.
  update_targets();

  const double* in = io.inputs[kMainBus];
  double* out = io.outputs[kMainBus];
  if (in == nullptr || out == nullptr) return pass_main_through(io);
  const std::size_t ch = io.channels;
  const std::size_t frames = static_cast<std::size_t>(io.frames);

  const bool settled = glide_settled(drive_current_, drive_target_) && glide_settled(comp_current_, comp_target_);
  if (settled) {
    if (shape_ == ShaperKind::Asymmetric)
      shape_steady<ShaperKind::Asymmetric>(in, out, frames * ch, drive_current_, comp_current_);
    else
      shape_steady<ShaperKind::Tanh>(in, out, frames * ch, drive_current_, comp_current_);
    return;
  }
  if (shape_ == ShaperKind::Asymmetric)
    shape_gliding<ShaperKind::Asymmetric>(in, out, frames, ch, drive_current_, drive_target_, drive_coeff_,
                                          comp_current_, comp_target_, comp_coeff_);
  else
    shape_gliding<ShaperKind::Tanh>(in, out, frames, ch, drive_current_, drive_target_, drive_coeff_,
                                    comp_current_, comp_target_, comp_coeff_);
}

void Waveshaper::reset() noexcept {
  update_targets();
  drive_current_ = drive_target_;
  comp_current_ = comp_target_;
}

bool Waveshaper::transfer_state_from(Node& other) noexcept {
  const auto* o = node_cast<Waveshaper>(other);
  if (o == nullptr) return false;
  drive_current_ = o->drive_current_;
  comp_current_ = o->comp_current_;
  // Only the current values are taken; the targets come from this node's own drive, so a changed
  // drive glides on from where the old node stood.
  update_targets();
  return true;
}

// ---------------------------------------------------------------- SignalGain

PrepareResult SignalGain::prepare(const SectionCtx& ctx) {
  if (ctx.channels == 0) return Err(PrepareError::unsupported_channels(0));
  // Linear in dB from 0 (entry 0) to -depth_db (entry 256).
  table_.assign(kTableSize, 1.0);
  // Entry i attenuates by depth·i/256 dB: with depth 12, entry 128 is −6 dB, a gain of about
  // 0.501.
  for (std::size_t i = 0; i < kTableSize; ++i)
    table_[i] = std::pow(10.0, -depth_db_ * (static_cast<double>(i) / 256.0) / 20.0);
  channels_ = ctx.channels;
  return NodeReport{};
}

double SignalGain::gain_for(double level) const noexcept {
  // Negative or NaN control counts as 0: the signal is left alone.
  const double c = level > 0.0 ? level : 0.0;
  // The position runs from 0 at the reference peak to 256 at twice it. A control of 0.212 (1.5 ×
  // reference) gives position 128, half the depth in dB. Anything at or below the reference gives
  // gain 1.
  return table_lookup(table_, clamp_or(c / kReferencePeak - 1.0, 0.0, 1.0, 0.0) * 256.0);
}

void SignalGain::process(const ProcessCtx&, BlockIo& io) noexcept {
  const double* in = io.inputs[kMainBus];
  double* out = io.outputs[kMainBus];
  if (in == nullptr || out == nullptr) return pass_main_through(io);
  const double* aux = io.inputs[kAuxBus];
  if (table_.empty() || aux == nullptr) {
    // No table or no control signal: nothing to pull down.
    return pass_main_through(io);
  }
  const std::size_t ch = io.channels;
  const std::size_t frames = static_cast<std::size_t>(io.frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t base = f * ch;
    // One gain per frame, taken from the largest positive control channel, keeps the channels'
    // balance; negative control counts as 0.
    double c = 0.0;
    for (std::size_t k = 0; k < ch; ++k)
      if (aux[base + k] > c) c = aux[base + k];
    const double gain = gain_for(c);
    for (std::size_t k = 0; k < ch; ++k) out[base + k] = in[base + k] * gain;
  }
}

}  // namespace mirel::rt::prim
