// FIR design library under the resampling stages: windows with their
// parameters, a windowed-sinc design for one or more pass bands with optional
// minimum-phase conversion, and the measurements of a kernel's response.
//
// Everything here is pure and runs off the audio threads; nothing is cached
// between calls.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "policy/result.hpp"

namespace mirel::dsp {

// Phase of a designed kernel.
enum class FirPhase : std::uint8_t { linear, minimum };

// Largest kernel any design accepts (2^20 taps).
inline constexpr std::uint64_t kMaxTaps = std::uint64_t{1} << 20;

// A window and its parameter. Kaiser carries beta; Gaussian carries sigma,
// relative to half the kernel length. The other windows ignore `param`.
struct FirWindow {
  enum class Kind : std::uint8_t { Hann, Hamming, Blackman, BlackmanHarris, Kaiser, Gaussian };

  Kind kind = Kind::Hann;
  double param = 0.0;

  static constexpr FirWindow hann() { return {Kind::Hann, 0.0}; }
  static constexpr FirWindow hamming() { return {Kind::Hamming, 0.0}; }
  static constexpr FirWindow blackman() { return {Kind::Blackman, 0.0}; }
  static constexpr FirWindow blackman_harris() { return {Kind::BlackmanHarris, 0.0}; }
  static constexpr FirWindow kaiser(double beta) { return {Kind::Kaiser, beta}; }
  static constexpr FirWindow gaussian(double sigma) { return {Kind::Gaussian, sigma}; }

  // Transition width of the window's FIR in units of sample rate per tap:
  // taps ~= D * rate / width.
  double transition_coefficient() const noexcept;

  // Window value at tap n of a kernel of n_taps (1 for every tap when
  // n_taps == 1). For Kaiser, i0_beta must be kaiser_i0(beta); when that is
  // infinite (beta beyond about 713) the window is formed from the scaled
  // function instead, so it stays within 0..1.
  double at(std::uint64_t n, std::uint64_t n_taps, double i0_beta) const noexcept;

  bool operator==(const FirWindow&) const = default;
};

// Zeroth-order modified Bessel function of the first kind, accurate to a
// few units in the last place for every argument: the power series summed
// until it converges for |y| <= 50, the asymptotic expansion above. It
// overflows to infinity near |y| = 713, as I0 itself leaves double range.
double kaiser_i0(double y) noexcept;

// e^-|y| I0(y): finite and positive for every finite y.
double kaiser_i0_scaled(double y) noexcept;

// A pass band (lo, hi) in Hz.
using Band = std::pair<double, double>;

enum class FirDesignError : std::uint8_t {
  taps_out_of_range,      // N outside 1..2^20
  design_failed,          // a bad window parameter or bad bands
  minimum_phase_failed,   // the cepstral conversion could not run
};

// Windowed-sinc design of n_taps taps at `rate` for the given pass bands
// (lowest first), normalised to unit magnitude at bands_reference_hz(bands),
// converted to minimum phase (and normalised again) when asked.
Result<std::vector<double>, FirDesignError> design_bands(std::uint32_t rate, std::uint64_t n_taps,
                                                         std::span<const Band> bands,
                                                         FirWindow window, FirPhase phase);

// |sum h[n] e^(-j 2 pi f n / rate)|, with compensated summation.
double gain_at(std::span<const double> taps, double rate, double f) noexcept;

// Midpoint of the first band when its lower edge is above 0, else 0 (DC).
double bands_reference_hz(std::span<const Band> bands) noexcept;

// Compensated (Neumaier) sum: accurate for the long kernels whose gain is
// normalised and checked to 1e-9.
double accurate_sum(std::span<const double> x) noexcept;

struct MinimumPhaseFailed {};

// Real-cepstrum conversion to a minimum-phase kernel of the same length and
// (down to 160 dB below the peak) the same magnitude response. A single tap
// and all-zero taps come back unchanged.
Result<std::vector<double>, MinimumPhaseFailed> to_minimum_phase(std::span<const double> taps);

// FFT length the minimum-phase conversion uses for n taps: the next power of
// two >= 128n, clamped to 2^17..2^23.
std::size_t minimum_phase_fft_size(std::size_t n) noexcept;

}  // namespace mirel::dsp
