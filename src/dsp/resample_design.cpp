/*
 * Turns the plain values of a ResampleDesign into what stage design uses: a frequency in Hz for a
 * reference rate, an FIR window for a window name and stopband depth, and a test for the
 * all-default design.
 */
#include "dsp/resample_design.hpp"

#include <algorithm>
#include <cmath>

#include "policy/numeric.hpp"

namespace mirel::dsp {

double FreqSpec::resolve(std::uint32_t r) const noexcept {
  if (const auto* h = std::get_if<Hz>(&form)) return h->hz;
  const auto& o = std::get<OfNyquist>(form);
  // Example: of_nyquist 0.9 and plus_hz 0 at r = 48000 give 0.9 × 24000 = 21600 Hz.
  return o.of_nyquist * static_cast<double>(r) / 2.0 + o.plus_hz;
}

FirWindow to_fir(ResampleWindow window, double stopband_db) noexcept {
  const double a = stopband_db;
  switch (window) {
    case ResampleWindow::kaiser: {
      double beta = 0.0;
      // At 120 dB beta is 0.1102 × 111.3 ≈ 12.27; below 21 dB, or for a NaN depth, beta stays 0.
      if (a > 50.0) {
        beta = 0.1102 * (a - 8.7);
      } else if (a >= 21.0) {
        beta = 0.5842 * std::pow(a - 21.0, 0.4) + 0.07886 * (a - 21.0);
      }
      return FirWindow::kaiser(beta);
    }
    case ResampleWindow::gaussian: {
      // A NaN depth counts as 1 dB, which gives the widest window.
      const double depth = std::isnan(a) ? 1.0 : std::max(a, 1.0);
      const double sigma = std::sqrt(4.342944819032518 / depth);
      return FirWindow::gaussian(policy::clamp_or(sigma, 0.05, 0.5, 0.5));
    }
    case ResampleWindow::hann: return FirWindow::hann();
    case ResampleWindow::hamming: return FirWindow::hamming();
    case ResampleWindow::blackman: return FirWindow::blackman();
    case ResampleWindow::blackman_harris: return FirWindow::blackman_harris();
  }
  // Reached only by a window byte outside the enumerators.
  return FirWindow::hann();
}

bool ResampleDesign::is_default() const noexcept {
  const auto* pass = std::get_if<FreqSpec::Hz>(&pass_hz.form);
  return pass != nullptr && pass->hz == 20000.0 && !stop_hz && !shape && stopband_db == 120.0 &&
         window == ResampleWindow::kaiser && phase == FirPhase::linear && taps.is_auto();
}

}  // namespace mirel::dsp
