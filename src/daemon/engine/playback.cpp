/*
 * Converts the playback state between its JSON forms: typed readers for the settings and the
 * playback.* request records, a writer that emits only the members that are set, and the file form
 * Stored, which keeps chain elements by name only. start_params writes stored settings out as
 * reply JSON and reads them back as proto::StartParams, then checks the precision and the buffer
 * limits. read_at_start_up loads the file from the workspace root. A file that is not UTF-8 or
 * does not parse is moved aside and reported, and the initial state is used.
 */
#include "daemon/engine/playback.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "daemon/engine/limits.hpp"
#include "daemon/server/text.hpp"
#include "policy/precision.hpp"
#include "daemon/workspace/atomic.hpp"
#include "daemon/workspace/workspace.hpp"

namespace mirel::daemon::engine::playback {

namespace fs = std::filesystem;
using policy::optional;
using policy::required;

// Every member is optional, so an empty object gives all-unset settings. Without a document the
// reader's default options apply; with one, a repeated member is refused.
Result<Settings, ReadError> Settings::read(const Json& v, const policy::Document* doc) {
  Settings s;
  policy::RecordOptions opts;
  if (doc) {
    opts.repeated = policy::Repeated::refuse;
    opts.doc = doc;
  }
  auto r = policy::read_record(v, "struct Settings",
                               {optional("input", s.input), optional("output", s.output),
                                optional("exit_rate_hz", s.exit_rate_hz),
                                optional("convert_pcm_family", s.convert_pcm_family), optional("sdm", s.sdm),
                                optional("partition", s.partition), optional("precision", s.precision),
                                optional("resample", s.resample)},
                               opts);
  if (!r) return Err(std::move(r).error());
  return s;
}

Result<void, ReadError> read_into(const Json& v, Settings& out) { return policy::read_into_record(v, out); }

namespace {

// One body serves both forms: Json sorts keys for replies, and OrderedJson keeps insertion order
// for the file, so the assignments below follow member order.
template <class J>
J settings_json(const Settings& s) {
  J o = J::object();
  if (s.input) o["input"] = *s.input;
  // An empty output means unset, so an explicitly empty string is never written.
  if (!s.output.empty()) o["output"] = s.output;
  if (s.exit_rate_hz) o["exit_rate_hz"] = *s.exit_rate_hz;
  if (s.convert_pcm_family) o["convert_pcm_family"] = *s.convert_pcm_family;
  if (s.sdm) {
    J sdm = J::object();
    sdm["order"] = s.sdm->order;
    sdm["obg"] = s.sdm->obg ? J(*s.sdm->obg) : J(nullptr);  // the writer shows a non-finite value as null
    sdm["rate"] = s.sdm->rate;
    // Unset optional members of sdm are written as null rather than left out, so all four keys are
    // always present.
    sdm["convert_family"] = s.sdm->convert_family ? J(*s.sdm->convert_family) : J(nullptr);
    o["sdm"] = std::move(sdm);
  }
  if (s.partition) o["partition"] = *s.partition;
  if (s.precision) o["precision"] = *s.precision;
  if (s.resample) o["resample"] = *s.resample;
  return o;
}

}  // namespace

Json to_json(const Settings& s) { return settings_json<Json>(s); }
OrderedJson to_ordered_json(const Settings& s) { return settings_json<OrderedJson>(s); }

// Only names survive: a chain of {name "x", id 3} and {no name, id 7} stores ["x"].
Stored Stored::from(const State& s) {
  Stored out;
  out.settings = s.settings;
  for (const auto& item : s.chain)
    if (item.name) out.chain.push_back(*item.name);
  out.resume = s.resume;
  return out;
}

// Ids stay empty here; Engine::resolve_item fills them later from the workspace's names.
State Stored::to_state() const {
  State s;
  s.settings = settings;
  for (const auto& name : chain) s.chain.push_back(ChainItem{name, std::nullopt});
  s.resume = resume;
  return s;
}

namespace {

// None of the three members may be null.
template <class T>
auto not_null(T& target) {
  // The lambda holds target by reference, so it must run while that object lives; parse's reader
  // uses it only on members of its local Stored, before returning it.
  return [&target](const Json& v) -> Result<void, ReadError> {
    if (v.is_null()) return Err(policy::invalid_type(v, std::is_same_v<T, bool> ? "a boolean" : "a sequence"));
    return policy::read_into(v, target);
  };
}

}  // namespace

Result<Stored, std::string> Stored::parse(std::string_view text) {
  // Repeated keys are refused where the file's three members are read (one
  // of them given twice, or a key given twice anywhere inside "settings");
  // top-level members this reader ignores may hold anything.
  return policy::read_stored<Stored>(text, {}, [](const Json& v, const policy::Document& doc) -> Result<Stored, ReadError> {
    Stored s;
    auto settings = [&](const Json& x) -> Result<void, ReadError> {
      // A null settings member is a type error, not an absent one.
      if (x.is_null()) return Err(policy::invalid_type(x, "struct Settings"));
      // repeat_within checks keys at any depth inside this value. Settings::read, given the
      // document, also refuses its own members when they are given twice.
      if (auto repeated = doc.repeat_within(x)) return Err(std::move(*repeated));
      auto r = Settings::read(x, &doc);
      if (!r) return Err(std::move(r).error());
      s.settings = std::move(r).value();
      return {};
    };
    policy::RecordOptions opts;
    // Skipping unknown members is what lets extra top-level keys hold any value.
    opts.unknown = policy::Unknown::skip;
    opts.repeated = policy::Repeated::refuse;
    opts.doc = &doc;
    auto r = policy::read_record(v, "struct Stored",
                                 {optional("settings", settings), optional("chain", not_null(s.chain)),
                                  optional("resume", not_null(s.resume))},
                                 opts);
    if (!r) return Err(std::move(r).error());
    return s;
  });
}

// Writing can fail, and its error text is passed up unchanged.
Result<std::string, std::string> Stored::text() const {
  OrderedJson o = OrderedJson::object();
  o["settings"] = to_ordered_json(settings);
  if (!chain.empty()) o["chain"] = chain;
  if (resume) o["resume"] = true;
  return policy::write_pretty(o);
}

Json to_json(const View& v) {
  Json o = Json::object();
  o["chain"] = graph::write_sources(v.chain);
  o["chain_missing"] = v.chain_missing;
  o["muted"] = v.muted;
  o["persisted"] = v.persisted;
  o["settings"] = to_json(v.settings);
  return o;
}

// Each member is optional; set_playback leaves the chain or the settings unchanged when that
// member is absent.
Result<SetParams, ReadError> SetParams::read(const Json& v) {
  SetParams p;
  auto r = policy::read_record(v, "struct SetParams",
                               {optional("settings", p.settings), optional("chain", p.chain),
                                optional("fade_ms", p.fade_ms)});
  if (!r) return Err(std::move(r).error());
  return p;
}

Result<StartArgs, ReadError> StartArgs::read(const Json& v) {
  StartArgs a;
  auto r = policy::read_record(v, "struct StartArgs", {optional("rate_hz", a.rate_hz)});
  if (!r) return Err(std::move(r).error());
  return a;
}

Result<MuteArgs, ReadError> MuteArgs::read(const Json& v) {
  MuteArgs a;
  // Unlike the other records, muted is required here.
  auto r = policy::read_record(v, "struct MuteArgs", {required("muted", a.muted)});
  if (!r) return Err(std::move(r).error());
  return a;
}

Result<proto::StartParams, proto::RpcError> start_params(const Settings& settings,
                                                         std::optional<std::uint32_t> rate_hz) {
  // Every refusal is invalid_params, with the reason appended to one fixed detail text.
  const auto unusable = [](const std::string& why) {
    return proto::RpcError(proto::ErrorCode::invalid_params)
        .with_detail("保存した接続設定を開始の引数にできない: " + why);
  };
  // The settings pass through their reply JSON and StartParams::read, so they meet the same checks
  // as a start request's arguments; members not present keep StartParams' defaults.
  Json args = to_json(settings);
  // A sigma-delta exit runs at its DSD rate: a stored PCM exit rate must not
  // be passed along with it.
  if (args.contains("sdm")) args.erase("exit_rate_hz");
  // A given rate fixes the start rate and stops it from following the input.
  if (rate_hz) {
    args["rate_hz"] = *rate_hz;
    args["follow_input_rate"] = false;
  }
  auto read = proto::StartParams::read(args);
  if (!read) return Err(unusable(read.error().text));
  // The start parameters know only these precisions.
  if (!policy::parse_precision(read->precision)) {
    // The allowed precision names are listed in the error text.
    const auto names = policy::precision_names();
    const std::vector<std::string_view> allowed(names.begin(), names.end());
    return Err(unusable(policy::unknown_variant(read->precision, allowed).text));
  }
  // A partition and ring size that buffer_refusal rejects come back with its reason.
  if (auto why = buffer_refusal(read->partition, read->ring_ms)) return Err(unusable(*why));
  return std::move(read).value();
}

State read_at_start_up(workspace::Workspace& ws) {
  const fs::path file = ws.root() / kFileName;
  // A file that is missing or cannot be read at all gives the initial
  // state silently.
  auto text = workspace::read_file(file);
  if (!text) return State{};
  // A file that is not text is as unreadable as one that does not parse:
  // left in place, the next change of the settings would write over it.
  auto stored = server::is_utf8(*text) ? Stored::parse(*text)
                                       : Result<Stored, std::string>(Err(std::string(workspace::kNotUtf8)));
  if (stored) return stored->to_state();
  // An earlier unreadable copy is kept too: this one takes the next free name.
  auto aside = workspace::move_aside(file, kUnreadableStem, ws.ops());
  // The report names the moved copy only when the move succeeded; either way the initial state is
  // used.
  ws.fail(workspace::display(file) + " を読めない（" + stored.error() + "）。" +
          (aside ? workspace::display(*aside) + " へ退けて、" : std::string()) + "既定から始める");
  return State{};
}

}  // namespace mirel::daemon::engine::playback
