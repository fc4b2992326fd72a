// The engine-side playback state: how the user last asked to play (a sparse
// set of start settings), the chain of saved graphs that plays in slot "a",
// and whether the next start-up restarts playback. Also the records of the
// "playback.*" methods and the file "playback.json" that keeps the state
// between runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/graph/graph.hpp"
#include "daemon/proto/params.hpp"
#include "daemon/proto/rpc.hpp"
#include "policy/jsonio.hpp"
#include "policy/result.hpp"

namespace mirel::daemon::workspace {
class Workspace;
}  // namespace mirel::daemon::workspace

namespace mirel::daemon::engine::playback {

using policy::Json;
using policy::OrderedJson;
using policy::ReadError;

inline constexpr std::string_view kFileName = "playback.json";
// An unreadable "playback.json" is moved aside to "playback.unreadable.json",
// or "playback.unreadable-2.json" and on when earlier copies are there.
inline constexpr std::string_view kUnreadableStem = "playback.unreadable";

// The start settings worth keeping; every member left unset keeps that start
// parameter at its default. Values are only type-checked here: the start
// refuses what it cannot use.
struct Settings {
  std::optional<std::string> input;
  std::string output;  // empty: not set
  std::optional<std::uint32_t> exit_rate_hz;
  std::optional<bool> convert_pcm_family;
  std::optional<proto::SdmParams> sdm;
  std::optional<std::uint32_t> partition;
  std::optional<std::string> precision;
  std::optional<std::string> resample;

  // Object (the eight members, null as absent except for "output") or array
  // of up to eight in member order. With the document the value came from,
  // a member given twice is refused.
  static Result<Settings, ReadError> read(const Json& v, const policy::Document* doc = nullptr);
  friend bool operator==(const Settings&, const Settings&) = default;
};

// Only the members that are set; "sdm" with all four of its members. The
// reply form sorts keys; the file form keeps the member order above.
Json to_json(const Settings& s);
OrderedJson to_ordered_json(const Settings& s);

// One element of the remembered chain: the saved graph's logical name and
// its library id, either of which may be missing.
struct ChainItem {
  std::optional<std::string> name;
  std::optional<std::uint32_t> id;
  friend bool operator==(const ChainItem&, const ChainItem&) = default;
};

struct State {
  Settings settings;
  std::vector<ChainItem> chain;  // signal order
  bool resume = false;
  friend bool operator==(const State&, const State&) = default;
};

// The content of "playback.json".
struct Stored {
  Settings settings;
  std::vector<std::string> chain;  // logical names
  bool resume = false;

  // Chain elements without a name (graphs not saved in the workspace) are
  // left out.
  static Stored from(const State& s);
  // Each name becomes a chain element with that name and no id.
  State to_state() const;

  // Object or array of up to three; extra top-level members ignored
  // (whatever they hold), none of the three null, one of them given twice
  // or a key repeated inside "settings" refused, only white space after it.
  static Result<Stored, std::string> parse(std::string_view text);
  // Pretty text: "settings" always, "chain" only when not empty, "resume"
  // only when true.
  Result<std::string, std::string> text() const;
  friend bool operator==(const Stored&, const Stored&) = default;
};

// The result of "playback.get" and "playback.set".
struct View {
  Settings settings;
  std::vector<graph::SourceRef> chain;     // resolved elements
  std::vector<std::string> chain_missing;  // unresolved: name or ""
  bool muted = false;
  bool persisted = false;
};
// {"chain", "chain_missing", "muted", "persisted", "settings"}.
Json to_json(const View& v);

// "playback.set".
struct SetParams {
  std::optional<Settings> settings;
  std::optional<std::vector<graph::SourceRef>> chain;
  std::optional<double> fade_ms;
  static Result<SetParams, ReadError> read(const Json& v);
};

// "playback.start".
struct StartArgs {
  std::optional<std::uint32_t> rate_hz;
  static Result<StartArgs, ReadError> read(const Json& v);
};

// "playback.mute".
struct MuteArgs {
  bool muted = false;
  static Result<MuteArgs, ReadError> read(const Json& v);
};

Result<void, ReadError> read_into(const Json& v, Settings& out);

// The start parameters of playback started from stored settings: the
// settings as written in replies, without "exit_rate_hz" when "sdm" is set,
// with "rate_hz" and "follow_input_rate" false when a rate is given; the
// rest take their defaults. Settings the start parameters cannot take (an
// unknown precision, a partition beyond the largest a session is built
// with, too) are -32602 "保存した接続設定を開始の引数にできない: {why}".
Result<proto::StartParams, proto::RpcError> start_params(const Settings& settings,
                                                         std::optional<std::uint32_t> rate_hz);

// Start-up: the state kept in "playback.json" of the workspace root. A file
// that is missing or cannot be read gives the initial state silently; one
// that is not UTF-8 or does not parse is moved aside to
// "playback.unreadable.json" (or the first free "playback.unreadable-N.json"
// when earlier copies are there) and reported through `Workspace::fail`, and
// the initial state is used.
State read_at_start_up(workspace::Workspace& ws);

}  // namespace mirel::daemon::engine::playback
