/*
 * Scales every channel by a gain in dB that glides toward its target once per frame. The
 * constructor and prepare set current and target equal, so nothing glides at the start. process
 * rereads the optional parameter each block. transfer_state_from lets a replacement node glide on
 * from the level its predecessor had reached.
 */
#include "rt/prim/gain.hpp"

#include <cmath>

#include "policy/numeric.hpp"
#include "rt/prim/block.hpp"
#include "rt/prim/level.hpp"

namespace mirel::rt::prim {

double clamp_gain_db(double db) noexcept { return policy::clamp_or(db, kGainMinDb, kGainMaxDb, 0.0); }

// −6 dB gives 0.501, −60 dB gives 0.001 and 24 dB gives about 15.85.
double db_to_linear(double db) noexcept { return std::pow(10.0, db / 20.0); }

Gain::Gain(double gain_db, bool has_param, ParamId id) noexcept
    : has_param_(has_param ? 1u : 0u), param_id_(id), gain_db_(clamp_gain_db(gain_db)) {
  current_ = target_ = db_to_linear(gain_db_);
}

PrepareResult Gain::prepare(const SectionCtx& ctx) {
  if (ctx.channels == 0) return Err(PrepareError::unsupported_channels(0));
  channels_ = ctx.channels;
  current_ = target_ = db_to_linear(gain_db_);
  coefficient_ = glide_coefficient(static_cast<double>(ctx.rate));
  return NodeReport{};
}

void Gain::process(const ProcessCtx& ctx, BlockIo& io) noexcept {
  const double* in = io.inputs[kMainBus];
  double* out = io.outputs[kMainBus];
  if (in == nullptr || out == nullptr) {
    pass_main_through(io);
    return;
  }

  if (has_param_ != 0) {
    // When the slot is missing, the last gain_db_ is kept, so the level holds instead of
    // resetting.
    if (const ParamSlot* slot = ctx.params.find(param_id_)) gain_db_ = clamp_gain_db(slot->value);
  }
  target_ = db_to_linear(gain_db_);

  const std::size_t frames = static_cast<std::size_t>(io.frames);
  const std::size_t ch = io.channels;
  // A settled glide uses the target as is, so 0 dB multiplies by exactly 1.
  if (glide_settled(current_, target_)) {
    current_ = target_;
    const double gain = current_;
    for (std::size_t i = 0, n = frames * ch; i < n; ++i) out[i] = in[i] * gain;
    return;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    // All channels in a frame share one glide value, so they stay matched in level.
    current_ = glide_step(current_, target_, coefficient_);
    const double gain = current_;
    const std::size_t base = f * ch;
    for (std::size_t c = 0; c < ch; ++c) out[base + c] = in[base + c] * gain;
  }
}

void Gain::reset() noexcept { current_ = target_ = db_to_linear(gain_db_); }

bool Gain::transfer_state_from(Node& other) noexcept {
  const Gain* o = node_cast<Gain>(other);
  if (o == nullptr) return false;
  current_ = o->current_;
  // The target comes from this node's own gain_db_, so the inherited current_ glides to the new
  // setting instead of jumping.
  target_ = db_to_linear(gain_db_);
  return true;
}

}  // namespace mirel::rt::prim
