/*
 * Reads a ResampleDesign from parsed JSON or text and writes it back. read_resample_design gives
 * policy::read_record one lambda per member. Each lambda parses its value with read_freq,
 * read_shape, read_taps or read_name and stores it in the one local design, so members left out
 * keep ResampleDesign's defaults. Writing goes through design_json, which is templated on the JSON
 * type so one body yields both the key-sorted Json and the declaration-ordered OrderedJson;
 * non-finite numbers become null.
 */
#include "dsp/resample_design_json.hpp"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

namespace mirel::dsp {

using policy::Json;
using policy::OrderedJson;
using policy::ReadError;

namespace {

// Reading casts a name's index straight to ResampleWindow or FirPhase, and writing indexes these
// tables by the enum value, so each table's order must follow its enum's.
constexpr std::array<std::string_view, 6> kWindowNames{"kaiser", "hann", "hamming",
                                                       "blackman", "blackman_harris", "gaussian"};
constexpr std::array<std::string_view, 2> kPhaseNames{"linear", "minimum"};
// Index 0 selects HighPass or Auto; any other index from read_name selects the second form.
constexpr std::array<std::string_view, 2> kShapeNames{"high_pass", "band_stop"};
constexpr std::array<std::string_view, 2> kTapsNames{"auto", "fixed"};

constexpr std::string_view kShapeExpected = "internally tagged enum ResampleShape";
constexpr std::string_view kTapsExpected = "internally tagged enum TapsChoice";

ReadError freq_mismatch(const Json& v) { return ReadError{std::string(kFreqSpecMismatch), &v, false}; }

Result<FreqSpec, ReadError> read_freq(const Json& v) {
  // A bare number is a plain Hz value.
  if (v.is_number()) return FreqSpec::hz(policy::read_f64(v).value());
  const Json* fraction = nullptr;
  const Json* plus = nullptr;
  if (v.is_object()) {
    // Other members of the object are ignored.
    auto f = v.find("of_nyquist");
    auto p = v.find("plus_hz");
    if (f != v.end()) fraction = &*f;
    if (p != v.end()) plus = &*p;
  } else if (v.is_array() && v.size() == 2) {
    fraction = &v[0];
    plus = &v[1];
  }
  if (fraction == nullptr || plus == nullptr || !fraction->is_number() || !plus->is_number())
    return Err(freq_mismatch(v));
  return FreqSpec::of_nyquist(policy::read_f64(*fraction).value(), policy::read_f64(*plus).value());
}

// The tag of an internally tagged value: the "type" member of an object, or
// the first element of the array form. Unlike window and phase, a tag is
// only ever a plain string.
Result<std::size_t, ReadError> read_tag(const Json& v, std::span<const std::string_view> names,
                                        std::string_view expected) {
  const Json* tag = nullptr;
  if (v.is_object()) {
    auto t = v.find("type");
    if (t == v.end()) return Err(policy::missing_field("type", &v));
    tag = &*t;
  } else if (v.is_array()) {
    // An empty array has no tag and is reported as length 0 against the expected shape.
    if (v.empty()) return Err(policy::invalid_length(0, expected, &v));
    tag = &v[0];
  } else {
    return Err(policy::invalid_type(v, expected));
  }
  // A non-string tag is refused here, before read_name looks it up.
  if (!tag->is_string()) return Err(policy::invalid_type(*tag, expected));
  return policy::read_name(*tag, names);
}

Result<ResampleShape, ReadError> read_shape(const Json& v) {
  auto tag = read_tag(v, kShapeNames, kShapeExpected);
  if (!tag) return Err(std::move(tag).error());
  policy::RecordOptions opts;
  // Members beside the variant's own fields are skipped here, while the design's top level refuses
  // them.
  opts.unknown = policy::Unknown::skip;
  opts.tag = "type";
  if (*tag == 0) {
    ResampleShape::HighPass hp;
    auto r = policy::read_record(v, "struct variant ResampleShape::HighPass",
                                 {policy::required("cutoff_hz", hp.cutoff_hz),
                                  policy::required("transition_hz", hp.transition_hz)},
                                 opts);
    if (!r) return Err(std::move(r).error());
    return ResampleShape{hp};
  }
  ResampleShape::BandStop bs;
  auto r = policy::read_record(v, "struct variant ResampleShape::BandStop",
                               {policy::required("low_hz", bs.low_hz), policy::required("high_hz", bs.high_hz),
                                policy::required("transition_hz", bs.transition_hz)},
                               opts);
  if (!r) return Err(std::move(r).error());
  return ResampleShape{bs};
}

Result<TapsChoice, ReadError> read_taps(const Json& v) {
  auto tag = read_tag(v, kTapsNames, kTapsExpected);
  if (!tag) return Err(std::move(tag).error());
  policy::RecordOptions opts;
  opts.unknown = policy::Unknown::skip;
  opts.tag = "type";
  if (*tag == 0) {
    // Auto has no fields, yet it still goes through read_record with the same options as Fixed.
    auto r = policy::read_record(v, "unit variant TapsChoice::Auto", {}, opts);
    if (!r) return Err(std::move(r).error());
    return TapsChoice::automatic();
  }
  std::uint64_t n = 0;
  auto r = policy::read_record(v, "struct variant TapsChoice::Fixed", {policy::required("taps", n)}, opts);
  if (!r) return Err(std::move(r).error());
  return TapsChoice::fixed(n);
}

template <class J>
J number_or_null(double x) {
  // JSON has no NaN or infinity, so these are written as null.
  return std::isfinite(x) ? J(x) : J(nullptr);
}

template <class J>
J freq_json(const FreqSpec& f) {
  // A Hz value is written as a bare number and an of_nyquist value as an object; both are forms
  // that read_freq accepts.
  if (const auto* h = std::get_if<FreqSpec::Hz>(&f.form)) return number_or_null<J>(h->hz);
  const auto& o = std::get<FreqSpec::OfNyquist>(f.form);
  J out = J::object();
  out["of_nyquist"] = number_or_null<J>(o.of_nyquist);
  out["plus_hz"] = number_or_null<J>(o.plus_hz);
  return out;
}

template <class J>
J shape_json(const std::optional<ResampleShape>& s) {
  // An absent shape is written as null, which the reader's shape lambda turns back into no shape.
  if (!s) return J(nullptr);
  J out = J::object();
  if (const auto* hp = std::get_if<ResampleShape::HighPass>(&s->form)) {
    out["type"] = "high_pass";
    out["cutoff_hz"] = number_or_null<J>(hp->cutoff_hz);
    out["transition_hz"] = number_or_null<J>(hp->transition_hz);
  } else {
    const auto& bs = std::get<ResampleShape::BandStop>(s->form);
    out["type"] = "band_stop";
    out["low_hz"] = number_or_null<J>(bs.low_hz);
    out["high_hz"] = number_or_null<J>(bs.high_hz);
    out["transition_hz"] = number_or_null<J>(bs.transition_hz);
  }
  return out;
}

template <class J>
J taps_json(const TapsChoice& t) {
  J out = J::object();
  if (const auto* f = std::get_if<TapsChoice::Fixed>(&t.form)) {
    out["type"] = "fixed";
    // The fixed count is written as an integer, matching the uint64 that read_taps reads.
    out["taps"] = f->taps;
  } else {
    out["type"] = "auto";
  }
  return out;
}

// Declaration order; J decides whether it survives (OrderedJson) or keys are
// sorted (Json).
template <class J>
J design_json(const ResampleDesign& d) {
  J out = J::object();
  out["pass_hz"] = freq_json<J>(d.pass_hz);
  // A missing stop edge is written as null; reading null resets stop_hz, so the value comes back
  // the same.
  out["stop_hz"] = d.stop_hz ? freq_json<J>(*d.stop_hz) : J(nullptr);
  out["shape"] = shape_json<J>(d.shape);
  out["stopband_db"] = number_or_null<J>(d.stopband_db);
  out["window"] = std::string(kWindowNames[static_cast<std::size_t>(d.window)]);
  out["phase"] = std::string(kPhaseNames[static_cast<std::size_t>(d.phase)]);
  out["taps"] = taps_json<J>(d.taps);
  return out;
}

}  // namespace

Result<ResampleDesign, ReadError> read_resample_design(const Json& v, const policy::Document* doc) {
  ResampleDesign d;
  // Each lambda assigns into d only after its value has parsed; on any failure the whole read
  // returns the error and d is dropped.
  auto pass = [&](const Json& x) -> Result<void, ReadError> {
    auto f = read_freq(x);
    if (!f) return Err(std::move(f).error());
    d.pass_hz = *f;
    return {};
  };
  auto stop = [&](const Json& x) -> Result<void, ReadError> {
    // An explicit null clears the stop edge, the same result as leaving the member out.
    if (x.is_null()) {
      d.stop_hz.reset();
      return {};
    }
    auto f = read_freq(x);
    if (!f) return Err(std::move(f).error());
    d.stop_hz = *f;
    return {};
  };
  auto shape = [&](const Json& x) -> Result<void, ReadError> {
    if (x.is_null()) {
      d.shape.reset();
      return {};
    }
    auto s = read_shape(x);
    if (!s) return Err(std::move(s).error());
    d.shape = *s;
    return {};
  };
  auto window = [&](const Json& x) -> Result<void, ReadError> {
    auto i = policy::read_name(x, kWindowNames);
    if (!i) return Err(std::move(i).error());
    d.window = static_cast<ResampleWindow>(*i);
    return {};
  };
  auto phase = [&](const Json& x) -> Result<void, ReadError> {
    auto i = policy::read_name(x, kPhaseNames);
    if (!i) return Err(std::move(i).error());
    d.phase = static_cast<FirPhase>(*i);
    return {};
  };
  auto taps = [&](const Json& x) -> Result<void, ReadError> {
    auto t = read_taps(x);
    if (!t) return Err(std::move(t).error());
    d.taps = *t;
    return {};
  };
  policy::RecordOptions opts;
  opts.unknown = policy::Unknown::refuse;
  opts.repeated = policy::Repeated::refuse;
  opts.doc = doc;
  // stopband_db is bound straight to d's field, so it is the only member without a lambda of its
  // own.
  auto r = policy::read_record(v, "struct ResampleDesign",
                               {policy::optional("pass_hz", pass), policy::optional("stop_hz", stop),
                                policy::optional("shape", shape), policy::optional("stopband_db", d.stopband_db),
                                policy::optional("window", window), policy::optional("phase", phase),
                                policy::optional("taps", taps)},
                               opts);
  if (!r) return Err(std::move(r).error());
  return d;
}

Result<ResampleDesign, std::string> parse_resample_design(std::string_view text) {
  policy::ParseOptions opts;
  opts.duplicates = policy::DuplicateKeys::refuse;
  // The Document is not passed on; duplicate keys are caught by the parse options instead.
  return policy::read_text<ResampleDesign>(text, opts, [](const Json& v, const policy::Document&) {
    return read_resample_design(v);
  });
}

Json resample_design_to_json(const ResampleDesign& d) { return design_json<Json>(d); }

// Used by write_resample_design, so files keep declaration order.
OrderedJson resample_design_to_ordered_json(const ResampleDesign& d) { return design_json<OrderedJson>(d); }

Result<std::string, std::string> write_resample_design(const ResampleDesign& d) {
  return policy::write_pretty(resample_design_to_ordered_json(d));
}

}  // namespace mirel::dsp
