// The device file named by MIREL_SIM_DEVICES, and the built-in device set.
//
// {"devices": [{
//    "name": "Sim Output",            required
//    "uid": "...",
//    "input": [2], "output": [1, 1],  channels per stream
//    "rates": [44100, [8000, 192000]] single rates or [min, max] ranges
//    "rate": 48000,
//    "buffer": 512, "buffer_range": [16, 8192], "frame_pattern": [512, 480],
//    "format": "f32" | "i16" | "i24" | "i32",
//    "physical_format": "i24",       same choices; absent: as "format"
//    "drift_ppm": 0,
//    "rate_write": {"mode": "accept" | "refuse" | "settle_elsewhere" | "never_settle",
//                   "delay_ms": 0, "settle_hz": 44100},
//    "source": {"kind": "silence" | "sine" | "noise" | "wav" | "ramp",
//               "hz": 1000, "amplitude": 0.1, "seed": 1, "path": "...", "loop": false},
//    "sink": {"kind": "discard" | "wav", "path": "..."},
//    "default_output": true, "default_input": false }]}
//
// Members outside this list are refused, so a misspelt one is not silently
// ignored.
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "hal/sim.hpp"
#include "plugin/server.hpp"

namespace mirel::platform::hal::sim {

namespace {

using nlohmann::json;

// Error value thrown by the parsing helpers below. parse_devices_json catches it and copies its
// text into LoadResult::error, so the first problem found ends the whole parse.
struct Bad {
  std::string what;
};

// Refuses anything that is not an object, and any member whose key is not in keys. device() runs
// this before reading any value, so a misspelt member is reported even when a known member next to
// it also has the wrong type.
void only(const json& o, const std::string& where, std::initializer_list<const char*> keys) {
  if (!o.is_object()) throw Bad{where + ": expected an object"};
  std::set<std::string> allowed(keys.begin(), keys.end());
  for (auto it = o.begin(); it != o.end(); ++it)
    if (!allowed.count(it.key())) throw Bad{where + ": unknown member \"" + it.key() + "\""};
}

// Accepts integers and floats alike and returns the value as a double.
double number(const json& v, const std::string& where) {
  if (!v.is_number()) throw Bad{where + ": expected a number"};
  return v.get<double>();
}

// Only JSON whole numbers pass: 512.0 is a float in JSON and is refused. The value must lie in
// 0..4294967295, so -1 and 4294967296 both fail with "out of range".
UInt32 count(const json& v, const std::string& where) {
  if (!v.is_number_integer() && !v.is_number_unsigned()) throw Bad{where + ": expected a whole number"};
  const auto n = v.get<long long>();
  if (n < 0 || n > 0xFFFFFFFFll) throw Bad{where + ": out of range"};
  return static_cast<UInt32>(n);
}

std::string text(const json& v, const std::string& where) {
  if (!v.is_string()) throw Bad{where + ": expected a string"};
  return v.get<std::string>();
}

bool flag(const json& v, const std::string& where) {
  if (!v.is_boolean()) throw Bad{where + ": expected true or false"};
  return v.get<bool>();
}

// Each element goes through count(), and an error names the element's index, e.g. "devices[0] (Sim
// Output).output[1]: expected a whole number".
std::vector<UInt32> counts(const json& v, const std::string& where) {
  if (!v.is_array()) throw Bad{where + ": expected an array"};
  std::vector<UInt32> out;
  for (std::size_t i = 0; i < v.size(); ++i) out.push_back(count(v[i], where + "[" + std::to_string(i) + "]"));
  return out;
}

// Maps the four format names to SampleFormat; any other string is refused, and so is a value that
// is not a string.
SampleFormat sample_format(const json& v, const std::string& where) {
  const std::string f = text(v, where);
  if (f == "f32") return SampleFormat::f32;
  if (f == "i16") return SampleFormat::i16;
  if (f == "i24") return SampleFormat::i24;
  if (f == "i32") return SampleFormat::i32;
  throw Bad{where + ": one of f32, i16, i24, i32"};
}

// Builds one DeviceSpec from one device object. A member that is absent keeps DeviceSpec's
// default. Apart from member types, this only checks the [min, max] shapes, the rate_write delay
// and the WAV source path. Empty stream lists, rates outside their ranges and similar problems are
// refused later by System::check, when the device is installed.
DeviceSpec device(const json& o, const std::string& where) {
  only(o, where,
       {"name", "uid", "input", "output", "rates", "rate", "buffer", "buffer_range", "frame_pattern", "format",
        "physical_format", "drift_ppm", "rate_write", "source", "sink", "default_output", "default_input"});
  DeviceSpec d;
  // The name is read first so that every later message can carry it in `at`, e.g. "devices[1]
  // (Mic).rate: expected a number".
  if (!o.contains("name")) throw Bad{where + ": missing \"name\""};
  d.name = text(o["name"], where + ".name");
  const std::string at = where + " (" + d.name + ")";
  if (o.contains("uid")) d.uid = text(o["uid"], at + ".uid");
  if (o.contains("input")) d.input_streams = counts(o["input"], at + ".input");
  if (o.contains("output")) d.output_streams = counts(o["output"], at + ".output");
  // A plain number N becomes the range {N, N}, and a two-element array becomes {min, max}. The
  // order of min and max is not checked here.
  if (o.contains("rates")) {
    const json& r = o["rates"];
    if (!r.is_array()) throw Bad{at + ".rates: expected an array"};
    for (std::size_t i = 0; i < r.size(); ++i) {
      const std::string w = at + ".rates[" + std::to_string(i) + "]";
      if (r[i].is_array()) {
        if (r[i].size() != 2) throw Bad{w + ": a range is [min, max]"};
        d.rates.push_back({number(r[i][0], w), number(r[i][1], w)});
      } else {
        const double hz = number(r[i], w);
        d.rates.push_back({hz, hz});
      }
    }
  }
  // Without "rate", the current rate is the minimum of the first entry. For example, "rates":
  // [[8000, 192000], 44100] gives 8000.
  if (o.contains("rate")) d.rate = number(o["rate"], at + ".rate");
  else if (!d.rates.empty()) d.rate = d.rates.front().mMinimum;
  if (o.contains("buffer")) d.buffer_frames = count(o["buffer"], at + ".buffer");
  // The bounds go through number(), so fractional values are accepted here. System::check rounds
  // them inward later.
  if (o.contains("buffer_range")) {
    const json& r = o["buffer_range"];
    if (!r.is_array() || r.size() != 2) throw Bad{at + ".buffer_range: expected [min, max]"};
    d.buffer_range = {number(r[0], at + ".buffer_range"), number(r[1], at + ".buffer_range")};
  }
  if (o.contains("frame_pattern")) d.frame_pattern = counts(o["frame_pattern"], at + ".frame_pattern");
  if (o.contains("format")) d.format = sample_format(o["format"], at + ".format");
  if (o.contains("physical_format")) d.physical_format = sample_format(o["physical_format"], at + ".physical_format");
  if (o.contains("drift_ppm")) d.drift_ppm = number(o["drift_ppm"], at + ".drift_ppm");
  // An absent "mode" keeps the default kind of RateWrite, and the other rate_write members can
  // still be set on their own.
  if (o.contains("rate_write")) {
    const json& w = o["rate_write"];
    const std::string ww = at + ".rate_write";
    only(w, ww, {"mode", "delay_ms", "settle_hz"});
    if (w.contains("mode")) {
      const std::string m = text(w["mode"], ww + ".mode");
      if (m == "accept") d.rate_write.kind = RateWrite::Kind::accept;
      else if (m == "refuse") d.rate_write.kind = RateWrite::Kind::refuse;
      else if (m == "settle_elsewhere") d.rate_write.kind = RateWrite::Kind::settle_elsewhere;
      else if (m == "never_settle") d.rate_write.kind = RateWrite::Kind::never_settle;
      else throw Bad{ww + ".mode: one of accept, refuse, settle_elsewhere, never_settle"};
    }
    if (w.contains("delay_ms")) {
      const double ms = number(w["delay_ms"], ww + ".delay_ms");
      // The delay must lie between 0 and 3.6e6 ms (one hour). It is stored in nanoseconds, so 250
      // ms becomes 250000000 ns.
      if (!(ms >= 0.0 && ms <= 3.6e6)) throw Bad{ww + ".delay_ms: out of range"};
      d.rate_write.delay = std::chrono::nanoseconds(static_cast<std::int64_t>(ms * 1e6));
    }
    if (w.contains("settle_hz")) d.rate_write.settle_hz = number(w["settle_hz"], ww + ".settle_hz");
  }
  if (o.contains("source")) {
    const json& s = o["source"];
    const std::string sw = at + ".source";
    only(s, sw, {"kind", "hz", "amplitude", "seed", "path", "loop"});
    // A source object without "kind" gives silence. Any "hz" or "amplitude" it holds is still
    // stored.
    const std::string k = s.contains("kind") ? text(s["kind"], sw + ".kind") : "silence";
    if (k == "silence") d.source.kind = Source::Kind::silence;
    else if (k == "sine") d.source.kind = Source::Kind::sine;
    else if (k == "noise") d.source.kind = Source::Kind::noise;
    else if (k == "wav") d.source.kind = Source::Kind::wav;
    else if (k == "ramp") d.source.kind = Source::Kind::ramp;
    else throw Bad{sw + ".kind: one of silence, sine, noise, wav, ramp"};
    if (s.contains("hz")) d.source.hz = number(s["hz"], sw + ".hz");
    if (s.contains("amplitude")) d.source.amplitude = number(s["amplitude"], sw + ".amplitude");
    if (s.contains("seed")) d.source.seed = count(s["seed"], sw + ".seed");
    if (s.contains("path")) d.source.path = text(s["path"], sw + ".path");
    if (s.contains("loop")) d.source.loop = flag(s["loop"], sw + ".loop");
    // Only a WAV source needs a path here. The file itself is read when the device is created, and
    // a read failure is reported then.
    if (d.source.kind == Source::Kind::wav && d.source.path.empty()) throw Bad{sw + ": a WAV source needs \"path\""};
  }
  if (o.contains("sink")) {
    const json& s = o["sink"];
    const std::string sw = at + ".sink";
    only(s, sw, {"kind", "path"});
    // A sink without "kind" discards. A WAV sink that has no path passes here and is refused by
    // System::check.
    const std::string k = s.contains("kind") ? text(s["kind"], sw + ".kind") : "discard";
    if (k == "discard") d.sink.kind = Sink::Kind::discard;
    else if (k == "wav") d.sink.kind = Sink::Kind::wav;
    else throw Bad{sw + ".kind: one of discard, wav"};
    if (s.contains("path")) d.sink.path = text(s["path"], sw + ".path");
  }
  if (o.contains("default_output")) d.default_output = flag(o["default_output"], at + ".default_output");
  if (o.contains("default_input")) d.default_input = flag(o["default_input"], at + ".default_input");
  return d;
}

}  // namespace

// Parses with exceptions turned off, so malformed text yields a discarded value and only the fixed
// message. On any Bad, the devices read so far are dropped, so a result holds either devices or an
// error, never both.
LoadResult parse_devices_json(const std::string& text_in) {
  LoadResult r;
  json doc = json::parse(text_in, nullptr, false);
  if (doc.is_discarded()) {
    r.error = "not valid JSON";
    return r;
  }
  try {
    only(doc, "file", {"devices"});
    // "devices" is required and must be an array. An empty array gives no devices and no error.
    if (!doc.contains("devices") || !doc["devices"].is_array()) throw Bad{"file: \"devices\" must be an array"};
    const json& list = doc["devices"];
    for (std::size_t i = 0; i < list.size(); ++i) r.devices.push_back(device(list[i], "devices[" + std::to_string(i) + "]"));
  } catch (const Bad& b) {
    r.devices.clear();
    r.error = b.what;
  }
  return r;
}

// Reads the whole file as bytes and then parses it. A parse error is prefixed with the path, and
// an unreadable file gives "cannot read <path>".
LoadResult load_devices_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return LoadResult{{}, "cannot read " + path};
  std::ostringstream ss;
  ss << in.rdbuf();
  LoadResult r = parse_devices_json(ss.str());
  if (!r.error.empty()) r.error = path + ": " + r.error;
  return r;
}

// Two fixed stereo devices: an output at 48000 Hz and an input that plays a 1000 Hz sine at
// amplitude 0.1, both with 512-frame buffers. When plugin::builtin_device yields a device, it goes
// first. Installation picks the defaults in list order, so a flagged plug-in device is preferred
// over these two.
std::vector<DeviceSpec> builtin_devices() {
  DeviceSpec out;
  out.name = "Sim Output";
  out.output_streams = {2};
  // discrete_rates turns each listed rate into a single-point range {hz, hz}.
  out.rates = discrete_rates({44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000});
  out.rate = 48000;
  out.buffer_frames = 512;
  out.default_output = true;
  DeviceSpec in;
  in.name = "Sim Input";
  in.input_streams = {2};
  in.rates = discrete_rates({44100, 48000, 88200, 96000, 176400, 192000});
  in.rate = 48000;
  in.buffer_frames = 512;
  in.source = Source::sine(1000.0, 0.1);
  in.default_input = true;
  std::vector<DeviceSpec> all;
  if (auto loop = plugin::builtin_device()) all.push_back(std::move(*loop));
  all.push_back(out);
  all.push_back(in);
  return all;
}

}  // namespace mirel::platform::hal::sim
