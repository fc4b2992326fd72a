// Measurement sweeps, the connection's telemetry stream and the soundstage
// snapshot.
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "daemon/proto/params.hpp"
#include "daemon/server/methods.hpp"
#include "daemon/server/params.hpp"

namespace mirel::daemon::server {

namespace {

// Bands of the spectrum part of a telemetry frame.
constexpr int kSpectrumBands = 256;
constexpr float kMaxHz = 60.0f;

// A rate as a person writes it: the shortest digits that give the same
// single-precision value, never in exponent form ("0", "-5", "0.25").
std::string rate_text(float hz) {
  if (std::isnan(hz)) return "NaN";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, hz, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

Result<float, RpcError> clamp_hz(float hz) {
  if (!std::isfinite(hz) || !(hz > 0.0f)) {
    return Err(RpcError(ErrorCode::invalid_params).with_detail("hz は正の有限値: " + rate_text(hz)));
  }
  return hz > kMaxHz ? kMaxHz : hz;
}

ConnectionState::Clock::duration frame_interval(float hz) {
  using D = ConnectionState::Clock::duration;
  const float seconds = 1.0f / hz;  // single precision, as the rate is kept
  const double ticks = static_cast<double>(seconds) * static_cast<double>(D::period::den) / static_cast<double>(D::period::num);
  // The largest tick count a double can hold below the type's maximum.
  constexpr double kLimit = 9.2e18;
  if (!(ticks < kLimit)) return D::max();
  return D(static_cast<D::rep>(ticks));
}

}  // namespace mirel::daemon::server

namespace mirel::daemon::server::methods {

MethodResult telemetry_subscribe(Call& call) {
  auto req = parse_params<proto::Subscribe>(call.params);
  if (!req) return Err(std::move(req).error());
  auto hz = clamp_hz(req->hz);
  if (!hz) return Err(std::move(hz).error());
  auto& c = call.connection;
  c.interval = frame_interval(*hz);
  c.next_due = ConnectionState::Clock::now();
  c.spectrum = req->spectrum;
  c.soundstage = req->soundstage;
  c.soundstage_slots = req->soundstage && req->soundstage_slots;
  Json out = Json::object();
  out["hz"] = static_cast<double>(*hz);
  out["spectrum"] = c.spectrum;
  out["soundstage"] = c.soundstage;
  out["soundstage_slots"] = c.soundstage_slots;
  out["bands"] = kSpectrumBands;
  return out;
}

MethodResult telemetry_unsubscribe(Call& call) {
  auto& c = call.connection;
  c.interval.reset();
  c.spectrum = false;
  c.soundstage = false;
  c.soundstage_slots = false;
  return Json::object();
}

MethodResult measure_stimulus(Call& call) { return not_yet_available(call); }
MethodResult measure_play(Call& call) { return not_yet_available(call); }
MethodResult measure_stop(Call& call) { return not_yet_available(call); }
MethodResult measure_status(Call& call) { return not_yet_available(call); }
MethodResult soundstage_snapshot(Call& call) { return not_yet_available(call); }

}  // namespace mirel::daemon::server::methods
