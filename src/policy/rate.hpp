// Sample rates the system accepts, grouped into three rate families, with the
// per-family internal processing rate (16 x base) and highest exit rate
// (32 x base). These tables are the only place those numbers live.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace mirel::policy {

using Family = std::uint8_t;

// Indexed by family: 0 = 44.1 kHz, 1 = 48 kHz, 2 = 32 kHz.
inline constexpr std::array<std::uint32_t, 3> kBaseRate{44100, 48000, 32000};
inline constexpr std::array<std::uint32_t, 3> kInternalRate{705600, 768000, 512000};
inline constexpr std::array<std::uint32_t, 3> kHighestExitRate{1411200, 1536000, 1024000};

// The eighteen accepted rates, ascending.
inline constexpr std::array<std::uint32_t, 18> kRates{
    32000,  44100,  48000,  64000,   88200,   96000,   128000,  176400,  192000,
    256000, 352800, 384000, 512000,  705600,  768000,  1024000, 1411200, 1536000};

class SampleRate {
 public:
  // Present exactly when hz is one of the eighteen rates.
  static std::optional<SampleRate> make(std::uint32_t hz) noexcept;

  std::uint32_t hz() const noexcept { return hz_; }
  Family family() const noexcept;
  std::uint32_t internal_rate() const noexcept { return kInternalRate[family()]; }
  std::uint32_t highest_exit_rate() const noexcept { return kHighestExitRate[family()]; }

  friend bool operator==(SampleRate a, SampleRate b) noexcept { return a.hz_ == b.hz_; }

 private:
  explicit constexpr SampleRate(std::uint32_t hz) : hz_(hz) {}
  std::uint32_t hz_;
};

// Family of a raw rate, none when the rate is not one of the eighteen.
std::optional<Family> family_of(std::uint32_t hz) noexcept;
inline std::uint32_t internal_rate(Family f) { return kInternalRate.at(f); }
inline std::uint32_t highest_exit_rate(Family f) { return kHighestExitRate.at(f); }

}  // namespace mirel::policy
