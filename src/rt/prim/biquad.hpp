// The linear filter nodes of the main bus: one state-variable biquad, a
// cascade of them run as one node (built when a section stacks adjacent
// biquads), and the one-pole DC blocker. Interleaved 64-bit samples of any
// channel count; each channel has its own state, all share the coefficients.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "rt/node.hpp"
#include "rt/prim/svf.hpp"

namespace mirel::rt::prim {

class Biquad final : public Node {
 public:
  static constexpr std::string_view kName = "biquad";
  static constexpr std::string_view kUnstableText = "Biquad の係数が不安定（g・k は正の有限値）";

  explicit Biquad(const BiquadCoeffs& coeffs) noexcept : coeffs_(coeffs) {}

  std::string_view name() const noexcept override { return kName; }
  PrepareResult prepare(const SectionCtx& ctx) override;
  void process(const ProcessCtx& ctx, BlockIo& io) noexcept override;
  void reset() noexcept override;
  bool transfer_state_from(Node& other) noexcept override;
  void* as_any() noexcept override { return this; }
  const void* as_any() const noexcept override { return this; }

  // The coefficient set as received (what stacking collects).
  const BiquadCoeffs& coeffs() const noexcept { return coeffs_; }
  // a1, a2, a3 and the mix, derived at prepare (a's are 0 before).
  const SvfCoeffs& prepared() const noexcept { return svf_; }
  std::span<const double> ic1() const noexcept { return ic1_; }
  std::span<const double> ic2() const noexcept { return ic2_; }
  std::uint16_t channels() const noexcept { return channels_; }

 private:
  std::vector<double> ic1_;
  std::vector<double> ic2_;
  BiquadCoeffs coeffs_;
  SvfCoeffs svf_{0.0, 0.0, 0.0, 1.0, 0.0, 0.0};
  std::uint16_t channels_ = 0;
};

class BiquadCascade final : public Node {
 public:
  static constexpr std::string_view kName = "biquad_cascade";

  // Stages in signal order (stacking passes two or more; none copies the
  // input to the output).
  explicit BiquadCascade(std::vector<BiquadCoeffs> stages) : stages_(std::move(stages)) {}

  std::string_view name() const noexcept override { return kName; }
  PrepareResult prepare(const SectionCtx& ctx) override;
  void process(const ProcessCtx& ctx, BlockIo& io) noexcept override;
  void reset() noexcept override;
  bool transfer_state_from(Node& other) noexcept override;
  void* as_any() noexcept override { return this; }
  const void* as_any() const noexcept override { return this; }

  std::span<const BiquadCoeffs> stages() const noexcept { return stages_; }
  std::span<const SvfCoeffs> prepared() const noexcept { return prepared_; }
  // One (ic1, ic2) pair per channel and stage, channel-major.
  std::span<const SvfState> states() const noexcept { return states_; }
  std::uint16_t channels() const noexcept { return channels_; }

 private:
  std::vector<BiquadCoeffs> stages_;
  std::vector<SvfCoeffs> prepared_;
  std::vector<SvfState> states_;
  std::uint16_t channels_ = 0;
};

class DcBlocker final : public Node {
 public:
  static constexpr std::string_view kName = "dc_blocker";
  static constexpr std::string_view kUnstableText = "DC Blocker の係数が不安定（g は正の有限値）";

  // g = tan(pi * cutoff / rate) for the rate the node will run at.
  explicit DcBlocker(double g) noexcept : g_(g) {}

  std::string_view name() const noexcept override { return kName; }
  PrepareResult prepare(const SectionCtx& ctx) override;
  void process(const ProcessCtx& ctx, BlockIo& io) noexcept override;
  void reset() noexcept override;
  bool transfer_state_from(Node& other) noexcept override;
  void* as_any() noexcept override { return this; }
  const void* as_any() const noexcept override { return this; }

  double g() const noexcept { return g_; }
  // G = g / (1 + g), derived at prepare (0 before).
  double big_g() const noexcept { return big_g_; }
  std::span<const double> state() const noexcept { return state_; }
  std::uint16_t channels() const noexcept { return channels_; }

 private:
  std::vector<double> state_;
  double g_ = 0.0;
  double big_g_ = 0.0;
  std::uint16_t channels_ = 0;
};

}  // namespace mirel::rt::prim
