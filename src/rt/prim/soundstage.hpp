// Soundstage extender: a short-time spectral processor that finds, per
// frequency bin, the dominant direction of the stereo signal (the principal
// component of the L/R covariance), pushes sources that already lean to one
// side further out and renders those that should sit beyond the loudspeakers
// with a regularised crosstalk-cancelling filter from a spherical-head model.
// Ambience (the residual) and centred sources are left alone. Not linear and
// time-invariant; delays the signal by one analysis window.
#pragma once

#include <complex>
#include <cstdint>
#include <string_view>
#include <vector>

#include "rt/fft.hpp"
#include "rt/node.hpp"

namespace mirel::rt::prim {

class SoundstageExtender final : public Node {
 public:
  static constexpr std::string_view kName = "soundstage_extender";
  using Complex = std::complex<double>;

  // Per-bin table made in prepare.
  struct BinRecord {
    Complex c[2][2]{};        // crosstalk-cancellation matrix (speakers x ears); 0 when unused
    double freq_hz = 0.0;
    double low_weight = 0.0;  // W: 0 below 120 Hz, 1 above 200 Hz
    double band_weight = 0.0; // B: 1 from 400 Hz to 5 kHz, 0 below 200 Hz and above 9 kHz
  };

  // The resolved values, unchanged.
  SoundstageExtender(double amount, double outside_deg, double push_from, double speaker_angle_deg,
                     double xtc_beta) noexcept;

  std::string_view name() const noexcept override { return kName; }
  PrepareResult prepare(const SectionCtx& ctx) override;
  void process(const ProcessCtx& ctx, BlockIo& io) noexcept override;
  void reset() noexcept override;
  bool is_lti() const noexcept override { return false; }
  bool transfer_state_from(Node& other) noexcept override;
  void* as_any() noexcept override { return this; }
  const void* as_any() const noexcept override { return this; }

  // Prepared geometry (0 until prepared for two channels).
  bool active() const noexcept { return active_; }
  std::size_t frame_size() const noexcept { return n_; }
  std::size_t hop() const noexcept { return hop_; }
  std::size_t used_bins() const noexcept { return used_; }
  const std::vector<BinRecord>& bin_table() const noexcept { return bins_; }

  // Frame size for a rate: the smallest power of two >= round(rate*1024/48000),
  // at least 64.
  static std::uint64_t frame_size_for(std::uint32_t rate) noexcept;
  // Response of the spherical-head model at angular frequency omega for a
  // source at angle_deg from the ear (0 = facing the ear).
  static Complex head_response(double angle_deg, double omega) noexcept;

 private:
  void run_frame() noexcept;
  void repan_bin(std::size_t i, Complex& l, Complex& r) noexcept;

  AlignedBuffer<double> window_;
  std::vector<BinRecord> bins_;
  AlignedBuffer<Complex> spec_l_, spec_r_;
  AlignedBuffer<double> scratch_;
  RealFft<double> fft_;
  std::vector<double> hist_l_, hist_r_, acc_l_, acc_r_, out_l_, out_r_;
  std::vector<double> pow_l_, pow_r_;
  std::vector<Complex> cross_;
  double amount_, outside_deg_, push_from_, speaker_angle_deg_, xtc_beta_;
  double tan_speaker_ = 0.0;
  std::size_t n_ = 0, hop_ = 0, used_ = 0;
  double smooth_ = 0.0;
  std::size_t pos_ = 0;
  bool active_ = false;
};

}  // namespace mirel::rt::prim
