// The user's description of the low-pass filter every resampling stage of a
// session is designed from. A plain value: no range is checked here; every
// check happens when a stage is designed (dsp/resample.hpp), so a stored or
// received design may hold values no stage accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "dsp/firdesign.hpp"

namespace mirel::dsp {

// A frequency: plain Hz, or a fraction of the reference rate's Nyquist
// frequency plus an offset, so one design follows the source when the entry
// rate changes.
struct FreqSpec {
  struct Hz {
    double hz = 0.0;
    bool operator==(const Hz&) const = default;
  };
  struct OfNyquist {
    double of_nyquist = 0.0;
    double plus_hz = 0.0;
    bool operator==(const OfNyquist&) const = default;
  };

  std::variant<Hz, OfNyquist> form{Hz{}};

  static FreqSpec hz(double v) { return FreqSpec{Hz{v}}; }
  static FreqSpec of_nyquist(double fraction, double plus_hz) {
    return FreqSpec{OfNyquist{fraction, plus_hz}};
  }

  // The frequency in Hz for reference rate r: of_nyquist * r / 2 + plus_hz.
  double resolve(std::uint32_t r) const noexcept;

  bool operator==(const FreqSpec&) const = default;
};

// Extra shaping of the entry stage's pass band.
struct ResampleShape {
  // The pass band starts at cutoff_hz instead of 0.
  struct HighPass {
    double cutoff_hz = 0.0;
    double transition_hz = 0.0;
    bool operator==(const HighPass&) const = default;
  };
  // The pass band is split into 0..low_hz and high_hz..cutoff.
  struct BandStop {
    double low_hz = 0.0;
    double high_hz = 0.0;
    double transition_hz = 0.0;
    bool operator==(const BandStop&) const = default;
  };

  std::variant<HighPass, BandStop> form{HighPass{}};

  bool operator==(const ResampleShape&) const = default;
};

// Tap count: solved from the transition width and stopband depth, or fixed.
struct TapsChoice {
  struct Auto {
    bool operator==(const Auto&) const = default;
  };
  struct Fixed {
    std::uint64_t taps = 0;
    bool operator==(const Fixed&) const = default;
  };

  std::variant<Auto, Fixed> form{Auto{}};

  static TapsChoice automatic() { return TapsChoice{Auto{}}; }
  static TapsChoice fixed(std::uint64_t n) { return TapsChoice{Fixed{n}}; }
  bool is_auto() const noexcept { return std::holds_alternative<Auto>(form); }

  bool operator==(const TapsChoice&) const = default;
};

enum class ResampleWindow : std::uint8_t { kaiser, hann, hamming, blackman, blackman_harris, gaussian };

// The FIR window for a design's window name and stopband depth in dB: the
// Kaiser beta and the Gaussian width follow the attenuation.
FirWindow to_fir(ResampleWindow window, double stopband_db) noexcept;

struct ResampleDesign {
  FreqSpec pass_hz = FreqSpec::hz(20000.0);
  std::optional<FreqSpec> stop_hz;       // none: the mirror of the pass edge
  std::optional<ResampleShape> shape;    // honoured by entry stages only
  double stopband_db = 120.0;
  ResampleWindow window = ResampleWindow::kaiser;
  FirPhase phase = FirPhase::linear;
  TapsChoice taps;

  // Every member exactly at its default (a plain 20000 Hz pass edge; an
  // of_nyquist edge or any fixed tap count is never default).
  bool is_default() const noexcept;

  bool operator==(const ResampleDesign&) const = default;
};

}  // namespace mirel::dsp
