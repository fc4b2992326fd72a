// Sigma-delta output: the noise transfer function (NTF) of a 1-bit modulator
// at a DSD rate, its offline validation with a reference modulator, and the
// fixed rate changes in front of it (PCM -> DSD interpolation, conversion
// between the 44.1 kHz and 48 kHz rate families).
//
// Everything here is pure and deterministic (no global state, fixed seeds):
// the same arguments give the same results bit for bit. Refusals are
// one-byte codes of the "sdm." family.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dsp/check_codes.hpp"
#include "dsp/resample.hpp"
#include "policy/result.hpp"
#include "rt/sdm.hpp"

namespace mirel::dsp {

// ---- DSD rate index ----
// One byte 0..7: 0..3 are 2822400 x 2^k ("dsd64".."dsd512"), 4..7 are
// 3072000 x 2^k (the same names with "fs48").
inline constexpr std::uint8_t kDsdRateCount = 8;

// The rate of an index; 0 for an index outside 0..7.
std::uint32_t dsd_rate(std::uint8_t index) noexcept;
// "dsd64", "dsd128fs48", ...; empty for an index outside 0..7.
std::string_view dsd_rate_name(std::uint8_t index) noexcept;
// The index of a name (exact, case-sensitive) or of a rate in Hz.
std::optional<std::uint8_t> dsd_rate_index(std::string_view name) noexcept;
std::optional<std::uint8_t> dsd_rate_index_of(std::uint32_t rate_hz) noexcept;
// True for indexes 4..7 (the 48 kHz family).
inline constexpr bool dsd_rate_is_fs48(std::uint8_t index) noexcept { return index >= 4 && index < 8; }

// ---- "sdm." codes ----
enum class SdmReject : std::uint8_t {
  order_out_of_range = 0,
  obg_out_of_range = 1,
  obg_unreachable = 2,
  pole_outside_unit_circle = 3,
  msa_too_low = 4,
  attenuation_too_large = 5,
  rate_family_unsupported = 6,
  interpolation_design_failed = 7,
  family_conversion_failed = 8,
  exit_rate_fixed = 9,
  none = 255,  // accepted (reports only)
};

inline constexpr std::size_t kSdmCodeCount = 10;

// The "sdm." family: ten codes, indexed by SdmReject.
const CheckCodeFamily& sdm_codes() noexcept;

// ---- NTF design ----
inline constexpr unsigned kSdmMinOrder = 2;
inline constexpr unsigned kSdmMaxOrder = 8;
inline constexpr double kSdmMinObg = 1.2;
inline constexpr double kSdmMaxObg = 1.5;

// NTF(z) = N(z) / D(z) = (1 + n_1 z^-1 + ... ) / (1 + d_1 z^-1 + ...).
struct Ntf {
  std::vector<double> den;                  // d_1..d_N
  std::vector<double> num;                  // n_1..n_N
  std::vector<std::complex<double>> poles;  // Butterworth high-pass order
  std::vector<std::complex<double>> zeros;  // Chebyshev-node order
  unsigned order = 0;
  double obg = 0.0;     // achieved largest |NTF| on the unit circle
  double cutoff = 0.0;  // Butterworth cutoff, cycles per sample

  // Second-order sections [a1, a2] of D (1 + a1 z^-1 + a2 z^-2): a conjugate
  // pair gives [-2 Re p, |p|^2], a real pole [-Re p, 0]; in pole order.
  std::vector<std::array<double, 2>> pole_sections() const;
  // c_k = d_k - n_k, computed as a telescoping sum for precision: the loop
  // filter (c_1 z^-1 + ... + c_N z^-N) / D(z) on past quantisation errors.
  std::vector<double> feedback_coeffs() const;
};

Result<Ntf, SdmReject> design(unsigned order, std::uint8_t rate_index, double obg);

std::vector<std::complex<double>> butterworth_hp_poles(unsigned order, double cutoff);
// Real parts of the coefficients after the leading 1 of the monic polynomial
// with these roots (multiplied in list order).
std::vector<double> poly_from_roots(std::span<const std::complex<double>> roots);
// Coefficients (highest power first) of q(z) x (z - root).
std::vector<std::complex<double>> mul_by_root(std::span<const std::complex<double>> q,
                                              std::complex<double> root);

// Largest |NTF| over 4097 points from DC to Nyquist for the given roots.
double ntf_peak_gain(std::span<const std::complex<double>> zeros,
                     std::span<const std::complex<double>> poles);

// ---- validation ----

// Clamp level of the loop filter for an order: 2 for orders up to 3, then
// 3, 4, 5, 6 for orders 4..7, and 8 for order 8.
double sdm_clamp_level(unsigned order) noexcept;

// The runtime modulator's settings for a design: its feedback coefficients
// and pole sections, the clamp level of its order and the input gain of an
// attenuation in dB (10^(dB/20)).
rt::SdmConfig runtime_config(const Ntf& ntf, double attenuation_db);

// The offline 1-bit loop. One step with input x (already scaled):
//   y = filter();  q = (x - y > 0) ? +1 : -1;  push_error(q - (x - y)).
// step() does exactly that. A loop output |y| > 10000 sets the sticky
// unstable flag, tested before any clamping.
class ReferenceModulator {
 public:
  static constexpr std::size_t kMaxCoeffs = 8;
  static constexpr std::size_t kMaxSections = 5;

  ReferenceModulator(const Ntf& ntf, std::optional<double> clamp);

  double filter() noexcept;
  void push_error(double e) noexcept;
  // One full step; returns the output bit as +1 or -1.
  int step(double x) noexcept;

  bool unstable() const noexcept { return unstable_; }
  std::uint64_t clamp_count() const noexcept { return clamps_; }

 private:
  std::array<double, kMaxCoeffs> c_{};
  std::array<double, kMaxCoeffs> e_{};
  std::array<std::array<double, 2>, kMaxSections> a_{};
  std::array<std::array<double, 2>, kMaxSections> s_{};
  std::size_t ncoeffs_ = 0;
  std::size_t nsections_ = 0;
  double clamp_ = 0.0;
  bool has_clamp_ = false;
  bool unstable_ = false;
  std::uint64_t clamps_ = 0;
};

inline constexpr std::uint64_t kMsaWindowSamples = 1000000;
inline constexpr std::uint64_t kNoiseWindowSamples = 262144;
inline constexpr std::uint64_t kSettleSamples = 16384;
inline constexpr std::uint64_t kIdleLevels = 13;
inline constexpr double kMsaCeiling = 0.995;

// Stimulus kinds of the stability search.
enum class MsaStimulus : std::uint8_t { tone_1k = 0, tone_50 = 1, multitone = 2 };

// The stimulus of a stability search, peak 1 (length samples at the rate).
std::vector<double> msa_stimulus(MsaStimulus kind, std::uint32_t rate, std::uint64_t length);

// Largest amplitude in 0..0.995 (12 halvings) for which the unclamped loop
// stays stable over the whole stimulus.
double max_stable_amplitude(const Ntf& ntf, std::uint8_t rate_index, MsaStimulus kind,
                            std::uint64_t length);

struct SdmSpectrum {
  std::vector<double> power;  // one-sided power per bin (a sine of amplitude a on a bin shows a^2/2)
  double enbw = 0.0;          // equivalent noise bandwidth, bins
  double bin_hz = 0.0;        // bin width
};

// Periodic-Hann power spectrum of 262144 samples; empty when the transform
// cannot be made or the length differs.
SdmSpectrum spectrum_of(std::span<const double> x, std::uint32_t rate);

struct NoiseFigures {
  double snr_db = 0.0;          // in-band SNR of the ~1 kHz tone
  double out_of_band_db = 0.0;  // total noise above 20 kHz
  double imd_band_db = 0.0;     // noise between 100 and 400 kHz
  double clip_fraction = 0.0;   // share of clamped samples
};

NoiseFigures measure_noise(const Ntf& ntf, std::uint8_t rate_index, double amplitude);

struct SdmReport {
  std::uint64_t msa_window_samples = kMsaWindowSamples;
  std::uint64_t noise_window_samples = kNoiseWindowSamples;
  std::uint64_t settle_samples = kSettleSamples;
  std::uint64_t idle_levels = kIdleLevels;
  std::uint64_t order = 0;
  double obg_requested = 0.0;
  double obg_measured = 0.0;
  double max_pole_radius = 0.0;
  double inband_ntf_db = 0.0;
  double msa = 0.0;
  double msa_dbfs = 0.0;
  double attenuation_db = 0.0;
  double effective_snr_db = 0.0;
  double out_of_band_dbfs = 0.0;
  double imd_band_dbfs = 0.0;
  double idle_tone_dbfs = 0.0;
  double idle_tone_hz = 0.0;
  double idle_tone_level = 0.0;
  double clip_fraction = 0.0;
  double settle_us = 0.0;
  SdmReject reject = SdmReject::none;
  std::uint8_t rate_index = 0;
  bool accepted = false;
};

// Designs and measures; never fails (a refusal is inside the report, with
// NaN in every measured figure).
SdmReport validate(unsigned order, std::uint8_t rate_index, double obg);

// ---- fixed rate changes of the sigma-delta path ----

// The rational conversion between rate families: L = to / g, M = from / g.
struct FamilyConversion {
  StageKernel kernel;           // designed at the intermediate rate
  std::uint64_t up = 0;         // L
  std::uint64_t down = 0;       // M
  std::uint32_t intermediate_hz = 0;  // from x L
};

// PCM at `rate` up to the DSD rate of the index (default design, gain =
// factor). rate_family_unsupported when the rate does not divide the DSD
// rate; interpolation_design_failed when the stage design refuses.
Result<StageKernel, SdmReject> interpolation_design(std::uint8_t rate_index, std::uint32_t rate);

// family_conversion_failed for a zero rate, a power-of-two ratio (same
// family), an intermediate rate of 2^32 or more, rates not both above
// 40 kHz, or a refused stage design.
Result<FamilyConversion, SdmReject> family_conversion(std::uint32_t from, std::uint32_t to);

}  // namespace mirel::dsp
