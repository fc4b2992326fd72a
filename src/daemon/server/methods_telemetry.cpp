// Measurement sweeps, the connection's telemetry stream and the soundstage
// snapshot.
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "daemon/engine/engine.hpp"
#include "daemon/engine/frame.hpp"
#include "daemon/proto/params.hpp"
#include "daemon/proto/reply.hpp"
#include "daemon/server/methods.hpp"
#include "daemon/server/params.hpp"

namespace mirel::daemon::server {

namespace {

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
  out["bands"] = engine::kSpectrumBands;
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

namespace {

// One soundstage source as the snapshot lists it; non-finite figures are
// written as null.
Json blob_json(const policy::SoundstageBlob& b) {
  Json o = Json::object();
  o["track_id"] = b.track_id;
  o["pan"] = b.pan;
  o["outside"] = b.outside;
  o["freq_centroid_hz"] = b.freq_centroid_hz;
  o["freq_lo_hz"] = b.freq_lo_hz;
  o["freq_hi_hz"] = b.freq_hi_hz;
  o["pan_width"] = b.pan_width;
  o["diffuse"] = b.diffuse;
  o["energy_db"] = b.energy_db;
  o["presence"] = b.presence;
  o["elevation_tendency"] = b.elevation_tendency;
  return o;
}

Json blob_list(const std::vector<policy::SoundstageBlob>& blobs) {
  Json list = Json::array();
  for (std::size_t i = 0; i < blobs.size() && i < engine::kMaxBlobsPerSet; ++i) list.push_back(blob_json(blobs[i]));
  return list;
}

}  // namespace

MethodResult measure_stimulus(Call& call) {
  auto plan = call.engine->room_sweep();
  if (!plan) return Err(std::move(plan).error());
  return proto::to_json(*plan);
}

MethodResult measure_play(Call& call) {
  auto req = parse_params<proto::MeasurePlay>(call.params);
  if (!req) return Err(std::move(req).error());
  auto state = call.engine->play_room_sweep(req->through_graph);
  if (!state) return Err(std::move(state).error());
  return proto::to_json(*state);
}

MethodResult measure_stop(Call& call) {
  auto done = call.engine->stop_room_sweep();
  if (!done) return Err(std::move(done).error());
  return Json::object();
}

MethodResult measure_status(Call& call) {
  auto state = call.engine->room_sweep_status();
  if (!state) return Err(std::move(state).error());
  return proto::to_json(*state);
}

// Counts as interest in the soundstage like a frame does, but leaves the
// connection's frame sequence where it is.
MethodResult soundstage_snapshot(Call& call) {
  const auto& c = call.connection;
  const engine::Engine::SoundstageAsk ask{c.soundstage && c.soundstage_slots};
  const auto frame = call.engine->frame(c.seq, false, ask);
  Json out = Json::object();
  out["windows"] = 0;
  out["input"] = Json::array();
  out["output"] = Json::array();
  if (frame.soundstage) {
    out["windows"] = frame.soundstage->analyses;
    out["input"] = blob_list(frame.soundstage->set1);
    out["output"] = blob_list(frame.soundstage->set2);
  }
  return out;
}

}  // namespace mirel::daemon::server::methods
