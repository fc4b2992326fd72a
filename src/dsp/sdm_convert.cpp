// The fixed rate changes in front of a sigma-delta modulator: PCM up to the
// DSD rate, and the rational conversion between rate families.
#include <cstdint>
#include <algorithm>
#include <numeric>

#include "dsp/sdm.hpp"

namespace mirel::dsp {

namespace {

bool is_pow2(std::uint64_t v) noexcept { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

Result<StageKernel, SdmReject> interpolation_design(std::uint8_t rate_index, std::uint32_t rate) {
  const std::uint32_t dsd = dsd_rate(rate_index);
  // A 48 kHz-family input has no whole ratio to a 44.1 kHz-family DSD rate
  // (and the reverse).
  if (rate == 0 || dsd == 0 || dsd % rate != 0) return Err(SdmReject::rate_family_unsupported);
  const StageSpec spec{dsd / rate, rate, rate, dsd};
  auto k = design_stage(ResampleDesign{}, spec, kDsdInterpolate);
  if (!k) return Err(SdmReject::interpolation_design_failed);
  return std::move(k).value();
}

Result<FamilyConversion, SdmReject> family_conversion(std::uint32_t from, std::uint32_t to) {
  if (from == 0 || to == 0) return Err(SdmReject::family_conversion_failed);
  const std::uint64_t g = std::gcd(std::uint64_t{from}, std::uint64_t{to});
  const std::uint64_t up = to / g;
  const std::uint64_t down = from / g;
  // Same family (or equal rates): not a family conversion.
  if (is_pow2(up) && is_pow2(down)) return Err(SdmReject::family_conversion_failed);
  const std::uint64_t intermediate = std::uint64_t{from} * up;  // < 2^64: both factors < 2^32
  if (intermediate >= (std::uint64_t{1} << 32)) return Err(SdmReject::family_conversion_failed);
  const double stop = static_cast<double>(std::min(from, to)) - 20000.0;
  if (!(stop > 20000.0)) return Err(SdmReject::family_conversion_failed);

  ResampleDesign d;
  d.pass_hz = FreqSpec::hz(20000.0);
  d.stop_hz = FreqSpec::hz(stop);
  const StageSpec spec{up, from, from, static_cast<std::uint32_t>(intermediate)};
  auto k = design_stage(d, spec, kFamilyConversion);
  if (!k) return Err(SdmReject::family_conversion_failed);
  FamilyConversion fc;
  fc.kernel = std::move(k).value();
  fc.up = up;
  fc.down = down;
  fc.intermediate_hz = static_cast<std::uint32_t>(intermediate);
  return fc;
}

}  // namespace mirel::dsp
