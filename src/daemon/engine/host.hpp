// The link to the host app (sidecar mode): the update state that the host
// app reports and clients see as "update" in the status reply, and the
// "@@host" lines on standard output that ask the host app to check for or
// install an update. The host app's own lines are read by the host-link
// thread of the server.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "policy/guarded.hpp"
#include "policy/jsonio.hpp"
#include "policy/result.hpp"

namespace mirel::daemon::engine {

// The host app's last availability report.
struct UpdateState {
  enum class Kind : std::uint8_t { disabled, up_to_date, available };
  Kind kind = Kind::disabled;
  std::string current;               // up_to_date, available
  std::string version;               // available
  std::optional<std::string> notes;  // available

  // Tagged by "state" ("disabled", "up_to_date", "available"), other members
  // ignored; or an array [tag, current, version, notes].
  static Result<UpdateState, policy::ReadError> read(const policy::Json& v);
  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};
// {"state"} / {"current", "state"} / {"current", "notes", "state", "version"}.
policy::Json to_json(const UpdateState& s);

// The update state as clients see it.
struct UpdateView {
  std::optional<UpdateState> status;
  bool checking = false;
  bool installing = false;
  std::optional<std::string> error;
  friend bool operator==(const UpdateView&, const UpdateView&) = default;
};
// {"checking", "error", "installing", "status"} (null when absent).
policy::Json to_json(const UpdateView& v);

// One line from the host app.
struct FromHost {
  std::optional<UpdateState> update;
  std::optional<bool> update_checking;
  std::optional<std::string> update_error;

  // One JSON value (object or array of up to three, null as absent, other or
  // repeated members refused) with only white space after it.
  static Result<FromHost, std::string> parse(std::string_view line);
  bool any() const { return update || update_checking || update_error; }
};

class Host {
 public:
  // Never held while another lock is taken.
  Guarded<UpdateView> state;
  // Set once by main in sidecar mode, before the host-link thread starts.
  std::atomic<bool> attached{false};

  // "update.check": marks a check under way (clearing the last error) and
  // asks the host app; false without a host app or when the line could not
  // be written.
  bool request_check();

  // Applies one line from the host app. Returns whether any member was
  // present and, through `install_failed`, whether an install under way was
  // ended by an error. A poisoned lock drops the line (returns false).
  bool apply(const FromHost& line, bool& install_failed);

  // The "update" member of the status reply: none when no host app is
  // attached or the lock is poisoned.
  std::optional<policy::Json> status_json();
};

namespace host {

// What a line on standard output says. Every line the daemon writes there
// is one of these (the connection URL once, then the requests to the host
// app), and each says the same thing however often it is repeated.
enum class Line : std::uint8_t { url, update_check, update_install };

// "@@host {"op":"…"}" and a line feed on standard output for
// `Line::update_check` or `Line::update_install` (see `write_stdout_line`);
// false when it was not written (a closed pipe included).
bool emit(Line op);

// Writes `text` (a line of kind `kind`) and a line feed to standard output,
// in order with every other line written this way, so that a host-link line
// never mixes with another. Never waits for a host app that does not read:
// a line that cannot go out at once waits for the writer thread. A line
// whose kind already waits is not queued again, since the one waiting says
// the same: so at most one line of each kind waits, in the order first
// asked, and no line is ever dropped. True when the line was written or
// waits (its own or the same one already waiting); false on a write error,
// after which the host app is taken as gone and every later line fails too.
bool write_stdout_line(Line kind, std::string_view text);

// Where standard-output lines go: a file descriptor (tests pass a pipe);
// -1 restores standard output. Lines still waiting go to the new one.
void set_output_fd(int fd);

}  // namespace host

}  // namespace mirel::daemon::engine
