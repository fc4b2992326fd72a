// What the sigma-delta output can do, asked before playing that way: one
// modulator configuration designed and measured on request, and a small
// feasibility map per DSD rate (orders 3 to 6 at out-of-band gain 1.5)
// measured once per process by a background thread and answered from a
// process-wide cache as far as it has got.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "dsp/sdm.hpp"
#include "policy/guarded.hpp"
#include "policy/jsonio.hpp"
#include "policy/result.hpp"

namespace mirel::daemon::server {

using Json = policy::Json;
using policy::ReadError;

// The orders of the feasibility map, in reply order, and their gain.
inline constexpr std::array<unsigned, 4> kAxesOrders{3, 4, 5, 6};
inline constexpr double kAxesObg = 1.5;
// An analog noise floor reported beside the figures.
inline constexpr double kDacAnalogFloorDb = 120.0;
// The PCM rate feeding the modulator's interpolator when none is asked.
inline constexpr std::uint32_t kSdmDefaultInternalHz = 705600;

// The index (0..3) of "dsd64", "dsd128", "dsd256" or "dsd512", exactly.
std::optional<std::uint8_t> dsd44_rate_index(std::string_view name) noexcept;

// "sdm.validate"
struct ValidateSdm {
  std::uint64_t order = 0;
  std::optional<double> obg;                  // none: 1.5
  std::string rate;                           // a DSD rate name
  std::optional<std::uint32_t> internal_hz;   // none: 705600

  static Result<ValidateSdm, ReadError> read(const Json& v);
};

// "sdm.axes"
struct SdmAxesParams {
  std::string rate;

  static Result<SdmAxesParams, ReadError> read(const Json& v);
};

// One modulator configuration, interpolation first, then the full check.
// Every refusal is part of the reply; figures not measured are null.
Json sdm_dry_run(const ValidateSdm& p);

// The measured cells of every DSD rate and which rates have a measuring
// thread. Shared between request handlers and the measuring threads; one
// mutex guards both members, never held while a report is computed.
class SdmAxesCache {
 public:
  // Measures one cell (order, DSD rate index, out-of-band gain).
  using Measure = std::function<dsp::SdmReport(unsigned, std::uint8_t, double)>;
  // Starts `body` on a detached thread; false when no thread could start.
  using Spawn = std::function<bool(std::function<void()> body)>;

  struct State {
    std::set<std::string> started;
    std::map<std::pair<std::string, unsigned>, dsp::SdmReport> cells;
  };

  // The real measurement (dsp::validate) on a std::thread.
  SdmAxesCache();
  SdmAxesCache(Measure measure, Spawn spawn);

  Guarded<State> state;

 private:
  friend Json sdm_axes(std::string_view, const std::shared_ptr<SdmAxesCache>&);
  Measure measure_;
  Spawn spawn_;
};

// The process-wide cache, made on first use and never cleared.
std::shared_ptr<SdmAxesCache> sdm_axes_cache();

// The feasibility map of one DSD rate as measured so far. The first request
// for a known rate starts its one measuring thread and answers at once; an
// unknown name answers an empty map and touches no cache. When no thread can
// be started the rate is unmarked again, so a later request retries.
Json sdm_axes(std::string_view rate, const std::shared_ptr<SdmAxesCache>& cache);
// The same on the process-wide cache (made only for a known rate).
Json sdm_axes(std::string_view rate);

}  // namespace mirel::daemon::server
