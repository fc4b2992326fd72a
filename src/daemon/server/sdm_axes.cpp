/*
 * Answers the two SDM methods. sdm_dry_run designs and measures one modulator setting
 * synchronously and returns every refusal as part of the reply. sdm_axes answers a per-rate map
 * from a shared cache that one detached thread per rate fills order by order. The cache's lock
 * guards both the set of started rates and the measured cells, and measuring runs outside it. The
 * measure and spawn steps are injected through the cache, so the flow can run without real
 * threads.
 */
#include "daemon/server/sdm_axes.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/server/stderr_log.hpp"

namespace mirel::daemon::server {

using policy::json_number;

using policy::optional;
using policy::read_record;
using policy::required;

namespace {

constexpr std::string_view kUnknownRate = "知らない DSD レート";

// Returns an empty string for none; callers that need a null use code_or_null instead.
std::string code_name(dsp::SdmReject r) {
  if (r == dsp::SdmReject::none) return {};
  return std::string(dsp::sdm_codes().name(static_cast<std::uint8_t>(r)));
}

Json code_or_null(dsp::SdmReject r) {
  return r == dsp::SdmReject::none ? Json(nullptr) : Json(code_name(r));
}

Json message_or_null(dsp::SdmReject r) {
  return r == dsp::SdmReject::none ? Json(nullptr)
                                   : Json(std::string(dsp::sdm_codes().ja(static_cast<std::uint8_t>(r))));
}

// An order beyond the modulator's type still reads as out of range, never as
// a smaller order that happens to be valid.
unsigned clamp_order(std::uint64_t order) {
  // Where unsigned is 32 bits, an order of 4294967296 becomes 4294967295 rather than wrapping to
  // 0.
  return order > std::numeric_limits<unsigned>::max() ? std::numeric_limits<unsigned>::max()
                                                      : static_cast<unsigned>(order);
}

bool spawn_detached(std::function<void()> body) {
  // A failed thread creation throws std::system_error. It becomes false here, so the caller can
  // unmark the rate.
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// The body of one rate's measuring thread: each order measured without the
// lock, then stored under it. A lock left broken by an earlier holder keeps
// the report out of the cache.
void measure_rate(const std::shared_ptr<SdmAxesCache>& cache, const SdmAxesCache::Measure& measure,
                  std::string rate, std::uint8_t index) {
  try {
    for (unsigned order : kAxesOrders) {
      dsp::SdmReport report = measure(order, index, kAxesObg);
      // The lock is taken once per order, so a request arriving between two orders already sees
      // the earlier cells.
      auto lock = cache->state.lock();
      if (lock.poisoned()) continue;
      lock->cells.insert_or_assign(std::make_pair(rate, order), std::move(report));
    }
  } catch (const std::exception& e) {
    log_line(std::string("⚠️ SDM の特性測定が止まった（") + rate + "）: " + e.what());
  } catch (...) {
    log_line("⚠️ SDM の特性測定が止まった（" + rate + "）");
  }
}

}  // namespace

std::optional<std::uint8_t> dsd44_rate_index(std::string_view name) noexcept {
  const auto i = dsp::dsd_rate_index(name);
  // Unknown names are refused, and so are names the DSP layer knows but classes as fs48.
  if (!i || dsp::dsd_rate_is_fs48(*i)) return std::nullopt;
  return i;
}

Result<ValidateSdm, ReadError> ValidateSdm::read(const Json& v) {
  ValidateSdm r;
  // read_record fills `r` member by member, and finish_record returns either the filled record or
  // the read error.
  auto ok = read_record(v, "struct ValidateSdm",
                        {required("order", r.order), optional("obg", r.obg), required("rate", r.rate),
                         optional("internal_hz", r.internal_hz)});
  return policy::finish_record(std::move(ok), std::move(r));
}

Result<SdmAxesParams, ReadError> SdmAxesParams::read(const Json& v) {
  SdmAxesParams r;
  auto ok = read_record(v, "struct SdmAxesParams", {required("rate", r.rate)});
  return policy::finish_record(std::move(ok), std::move(r));
}

Json sdm_dry_run(const ValidateSdm& p) {
  // An unknown rate answers before any design is made, with only the rejection code for an
  // unsupported rate family.
  const auto index = dsd44_rate_index(p.rate);
  if (!index)
    return Json{{"accepted", false},
                {"message", std::string(kUnknownRate) + ": " + p.rate},
                {"reject_code", code_name(dsp::SdmReject::rate_family_unsupported)}};

  const std::uint32_t internal = p.internal_hz.value_or(kSdmDefaultInternalHz);
  const double obg = p.obg.value_or(kAxesObg);
  Json design{{"obg", json_number(obg)}, {"order", p.order}};

  // The interpolation kernel is checked first. A refusal there skips the modulator measurement, so
  // that reply carries no figures.
  if (auto kernel = dsp::interpolation_design(*index, internal); !kernel)
    return Json{{"accepted", false},
                {"design", std::move(design)},
                {"internal_hz", internal},
                {"message", message_or_null(kernel.error())},
                {"rate", p.rate},
                {"reject_code", code_or_null(kernel.error())}};

  const dsp::SdmReport r = dsp::validate(clamp_order(p.order), *index, obg);
  // dop_pcm_hz divides the DSD rate by 16 in integers before converting it to double, so any
  // remainder is dropped.
  return Json{{"accepted", r.accepted},
              {"attenuation_db", json_number(r.attenuation_db)},
              {"dac_analog_floor_db", kDacAnalogFloorDb},
              {"design", std::move(design)},
              {"dop_pcm_hz", static_cast<double>(dsp::dsd_rate(*index) / 16)},
              {"effective_snr_db", json_number(r.effective_snr_db)},
              {"idle_tone_dbfs", json_number(r.idle_tone_dbfs)},
              {"idle_tone_hz", json_number(r.idle_tone_hz)},
              {"imd_band_dbfs", json_number(r.imd_band_dbfs)},
              {"internal_hz", internal},
              {"message", message_or_null(r.reject)},
              {"msa_dbfs", json_number(r.msa_dbfs)},
              {"msa_window_samples", r.msa_window_samples},
              {"obg_measured", json_number(r.obg_measured)},
              {"out_of_band_dbfs", json_number(r.out_of_band_dbfs)},
              {"rate", p.rate},
              {"reject_code", code_or_null(r.reject)},
              {"settle_us", json_number(r.settle_us)}};
}

// ---- feasibility map ----

SdmAxesCache::SdmAxesCache() : SdmAxesCache(dsp::validate, spawn_detached) {}

SdmAxesCache::SdmAxesCache(Measure measure, Spawn spawn) : measure_(std::move(measure)), spawn_(std::move(spawn)) {}

std::shared_ptr<SdmAxesCache> sdm_axes_cache() {
  // A function-local static, so it is made once on first use, even with concurrent callers, and
  // the same instance is shared by every later caller.
  static const std::shared_ptr<SdmAxesCache> cache = std::make_shared<SdmAxesCache>();
  return cache;
}

Json sdm_axes(std::string_view rate, const std::shared_ptr<SdmAxesCache>& cache) {
  const std::string name(rate);
  const auto index = dsd44_rate_index(rate);
  // An unknown name returns before the cache is touched, which is why the null cache passed by the
  // one-argument overload is never dereferenced.
  if (!index) return Json{{"cells", Json::array()}, {"measuring", false}, {"message", kUnknownRate}, {"rate", name}};

  // A broken lock still answers with what it holds.
  auto lock = cache->state.lock();
  // `running` stays true when the rate was started by an earlier request, even if that thread has
  // since ended.
  bool running = true;
  if (lock->started.insert(name).second) {
    // Started under the lock, so concurrent first requests start one thread.
    auto body = [cache, measure = cache->measure_, name, i = *index] { measure_rate(cache, measure, name, i); };
    // The lambda holds its own copy of the shared_ptr, so the cache stays alive while the thread
    // runs.
    if (!cache->spawn_(std::move(body))) {
      lock->started.erase(name);
      running = false;
    }
  }

  Json cells = Json::array();
  // Cells follow kAxesOrders, and only stored ones appear, so a partial reply may list only orders
  // 3 and 4.
  for (unsigned order : kAxesOrders) {
    const auto it = lock->cells.find({name, order});
    if (it == lock->cells.end()) continue;
    const dsp::SdmReport& r = it->second;
    cells.push_back(Json{{"accepted", r.accepted},
                         {"attenuation_db", json_number(r.attenuation_db)},
                         {"effective_snr_db", json_number(r.effective_snr_db)},
                         {"idle_tone_dbfs", json_number(r.idle_tone_dbfs)},
                         {"imd_band_dbfs", json_number(r.imd_band_dbfs)},
                         {"order", order},
                         {"reject_code", code_or_null(r.reject)}});
  }
  // With 2 of 4 cells stored and a thread started, measuring is true. After a failed spawn it is
  // false, even with no cells stored.
  const bool measuring = running && cells.size() < kAxesOrders.size();
  return Json{{"cells", std::move(cells)},
              {"dac_analog_floor_db", kDacAnalogFloorDb},
              {"measuring", measuring},
              {"rate", name}};
}

Json sdm_axes(std::string_view rate) {
  if (!dsd44_rate_index(rate)) return sdm_axes(rate, nullptr);
  return sdm_axes(rate, sdm_axes_cache());
}

}  // namespace mirel::daemon::server
