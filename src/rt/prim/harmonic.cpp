#include "rt/prim/harmonic.hpp"
#include "rt/prim/block.hpp"

#include "policy/numeric.hpp"
#include "rt/prim/level.hpp"

namespace mirel::rt::prim {

PrepareResult HarmonicShaper::prepare(const SectionCtx& ctx) {
  if (ctx.channels == 0) return Err(PrepareError::unsupported_channels(0));
  channels_ = ctx.channels;
  return NodeReport{};
}

double HarmonicShaper::shape(double x) const noexcept {
  // Normalised to the reference peak, so a reference sine is n = cos(theta)
  // and each term below is cos(k*theta) (T2 and T4 without their constants).
  const double n = policy::clamp_keep_nan(x / kReferencePeak, -2.0, 2.0);
  const double n2 = n * n;
  double sum = 0.0;
  if (h2_pct_ > 0.0) sum += (h2_pct_ / 100.0) * (2.0 * n2);
  if (h3_pct_ > 0.0) sum += (h3_pct_ / 100.0) * (4.0 * n2 * n - 3.0 * n);
  if (h4_pct_ > 0.0) sum += (h4_pct_ / 100.0) * (8.0 * n2 * n2 - 8.0 * n2);
  if (h5_pct_ > 0.0) sum += (h5_pct_ / 100.0) * (16.0 * n2 * n2 * n - 20.0 * n2 * n + 5.0 * n);
  return x + kReferencePeak * sum;
}

void HarmonicShaper::process(const ProcessCtx&, BlockIo& io) noexcept {
  const double* in = io.inputs[kMainBus];
  double* out = io.outputs[kMainBus];
  if (in == nullptr || out == nullptr) return pass_main_through(io);
  const std::size_t n = io.samples();
  for (std::size_t i = 0; i < n; ++i) out[i] = shape(in[i]);
}

}  // namespace mirel::rt::prim
