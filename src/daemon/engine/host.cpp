#include "daemon/engine/host.hpp"

#include <unistd.h>

#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "daemon/engine/engine.hpp"

namespace mirel::daemon::engine {

using policy::Json;
using policy::ReadError;

namespace {
constexpr std::string_view kStateNames[] = {"disabled", "up_to_date", "available"};
}  // namespace

Result<UpdateState, ReadError> UpdateState::read(const Json& v) {
  const Json* tag = nullptr;
  if (v.is_object()) {
    auto it = v.find("state");
    if (it == v.end()) return Err(policy::missing_field("state", &v));
    tag = &*it;
  } else if (v.is_array()) {
    if (v.empty()) return Err(policy::invalid_length(0, "internally tagged enum UpdateState", &v));
    tag = &v[0];
  } else {
    return Err(policy::invalid_type(v, "internally tagged enum UpdateState"));
  }
  auto kind = policy::read_name(*tag, kStateNames);
  if (!kind) return Err(std::move(kind).error());
  UpdateState s;
  s.kind = static_cast<Kind>(*kind);
  policy::RecordOptions opts;
  opts.unknown = policy::Unknown::skip;
  opts.tag = "state";
  Result<void, ReadError> r;
  switch (s.kind) {
    case Kind::disabled:
      r = policy::read_record(v, "struct variant UpdateState::Disabled", {}, opts);
      break;
    case Kind::up_to_date:
      r = policy::read_record(v, "struct variant UpdateState::UpToDate", {policy::required("current", s.current)},
                              opts);
      break;
    case Kind::available:
      r = policy::read_record(v, "struct variant UpdateState::Available",
                              {policy::required("current", s.current), policy::required("version", s.version),
                               policy::optional("notes", s.notes)},
                              opts);
      break;
  }
  if (!r) return Err(std::move(r).error());
  return s;
}

Json to_json(const UpdateState& s) {
  Json o = Json::object();
  o["state"] = std::string(kStateNames[static_cast<std::size_t>(s.kind)]);
  if (s.kind != UpdateState::Kind::disabled) o["current"] = s.current;
  if (s.kind == UpdateState::Kind::available) {
    o["version"] = s.version;
    o["notes"] = s.notes ? Json(*s.notes) : Json(nullptr);
  }
  return o;
}

Json to_json(const UpdateView& v) {
  Json o = Json::object();
  o["checking"] = v.checking;
  o["error"] = v.error ? Json(*v.error) : Json(nullptr);
  o["installing"] = v.installing;
  o["status"] = v.status ? to_json(*v.status) : Json(nullptr);
  return o;
}

namespace {

Result<void, ReadError> read_into(const Json& v, UpdateState& out) {
  auto r = UpdateState::read(v);
  if (!r) return Err(std::move(r).error());
  out = std::move(r).value();
  return {};
}

}  // namespace

Result<FromHost, std::string> FromHost::parse(std::string_view line) {
  return policy::read_text<FromHost>(line, {}, [](const Json& v, const policy::Document& doc) -> Result<FromHost, ReadError> {
    FromHost f;
    auto update = [&](const Json& x) -> Result<void, ReadError> {
      if (x.is_null()) return {};
      UpdateState s;
      auto r = read_into(x, s);
      if (!r) return r;
      f.update = std::move(s);
      return {};
    };
    policy::RecordOptions opts;
    opts.repeated = policy::Repeated::refuse;
    opts.doc = &doc;
    auto r = policy::read_record(v, "struct FromHost",
                                 {policy::optional("update", update),
                                  policy::optional("update_checking", f.update_checking),
                                  policy::optional("update_error", f.update_error)},
                                 opts);
    if (!r) return Err(std::move(r).error());
    return f;
  });
}

bool Host::request_check() {
  if (!attached.load()) return false;
  {
    auto lk = state.lock();
    if (!lk.poisoned()) {
      lk->checking = true;
      lk->error.reset();
    }
  }
  return host::emit(host::Line::update_check);
}

bool Host::apply(const FromHost& line, bool& install_failed) {
  install_failed = false;
  auto lk = state.lock();
  if (lk.poisoned()) return false;
  if (line.update_checking) lk->checking = *line.update_checking;
  if (line.update) {
    lk->status = *line.update;
    lk->checking = false;
    lk->error.reset();
  }
  if (line.update_error) {
    lk->checking = false;
    lk->error = *line.update_error;
    install_failed = lk->installing;
    lk->installing = false;
  }
  return line.any();
}

std::optional<Json> Host::status_json() {
  if (!attached.load()) return std::nullopt;
  auto lk = state.lock();
  if (lk.poisoned()) return std::nullopt;
  return to_json(*lk);
}

namespace host {

namespace {

// Writes what it can of `bytes` and drops that from the front; false on a
// write error. `wait` waits for room when the descriptor was made
// non-blocking by someone else; without it, that ends the attempt.
bool write_out(int fd, std::string_view& bytes, bool wait) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!wait) return true;
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether `size` bytes go out at once without waiting: a pipe with room
// takes up to PIPE_BUF bytes whole, so that much never blocks.
bool room_for(int fd, std::size_t size) {
  if (size > PIPE_BUF) return false;
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

// A line waiting for the host app to read: the bytes still to write.
struct Waiting {
  Line kind;
  std::string bytes;
};

// Lines on their way to standard output. A line goes out at once when the
// pipe has room and nothing waits before it; otherwise it waits, and the
// writer thread writes the waiting lines in order, blocking in the write
// for a host app that does not read so that nobody else does. The host app
// acts on a line only once it has read all of it, line feed included, so a
// line counts as waiting until its last byte is written, also while the
// writer thread is writing it.
struct Output {
  std::mutex m;
  std::condition_variable queued;  // the writer thread has work
  std::deque<Waiting> lines;       // oldest first, at most one of each kind; the front may be being written
  bool failed = false;             // a write failed: the host app is gone
  bool writer = false;             // the writer thread runs
  int fd = -1;                     // -1: standard output

  int target() const { return fd < 0 ? STDOUT_FILENO : fd; }

  bool waits(Line kind) const {
    for (const auto& w : lines)
      if (w.kind == kind) return true;
    return false;
  }

  void write_on() {
    std::unique_lock lk(m);
    for (;;) {
      queued.wait(lk, [&] { return !lines.empty(); });
      // Stays in place while it is written: only this thread pops.
      std::string_view rest = lines.front().bytes;
      const int to = target();
      const bool skip = failed;
      lk.unlock();
      const bool wrote = skip || write_out(to, rest, true);
      lk.lock();
      // A pipe that failed once stays failed: the lines behind it go nowhere.
      if (!wrote) failed = true;
      lines.pop_front();
    }
  }
};

Output& output() {
  // Never destroyed: the writer thread may be blocked in a write at exit.
  static Output& o = *new Output;
  return o;
}

}  // namespace

void set_output_fd(int fd) {
  Output& o = output();
  std::lock_guard lk(o.m);
  o.fd = fd;
  // A new pipe has not failed.
  if (o.lines.empty()) o.failed = false;
}

bool write_stdout_line(Line kind, std::string_view text) {
  Output& o = output();
  std::unique_lock lk(o.m);
  if (o.failed) return false;
  // The same line waits already and goes out in its turn.
  if (o.waits(kind)) return true;
  std::string bytes(text);
  bytes.push_back('\n');
  std::string_view rest = bytes;
  if (o.lines.empty() && room_for(o.target(), rest.size())) {
    // The usual case: the host app reads, and the line is out at once.
    if (!write_out(o.target(), rest, false)) {
      o.failed = true;
      return false;
    }
    if (rest.empty()) return true;
  }
  if (!o.writer) {
    try {
      std::thread([&o] {
        ::pthread_setname_np(::pthread_self(), "mirel-stdout");
        o.write_on();
      }).detach();
      o.writer = true;
    } catch (const std::system_error&) {
      // Without the thread the line is written here, as it always was.
      const bool wrote = write_out(o.target(), rest, true);
      if (!wrote) o.failed = true;
      return wrote;
    }
  }
  o.lines.push_back(Waiting{kind, std::string(rest)});
  o.queued.notify_one();
  return true;
}

bool emit(Line op) {
  Json o = Json::object();
  o["op"] = op == Line::update_install ? "update_install" : "update_check";
  auto text = policy::write_compact(o);
  if (!text) return false;
  return write_stdout_line(op, "@@host " + *text);
}

}  // namespace host

int Engine::request_update_install() {
  if (!host.attached.load()) return kInstallNoHost;
  {
    auto lk = host.state.lock();
    if (lk.poisoned()) return kInstallNoHost;
    if (lk->installing) return kInstallBusy;
    if (!lk->status || lk->status->kind != UpdateState::Kind::available) return kInstallNoUpdate;
  }
  bool playing = false;
  {
    auto held = lock();
    playing = held && session_of(*held).ok();
  }
  set_resume(playing);
  {
    auto lk = host.state.lock();
    if (!lk.poisoned()) {
      // Two requests may both have passed the first test; only the first to
      // get here sends a line.
      if (lk->installing) return kInstallBusy;
      lk->installing = true;
      lk->error.reset();
    }
  }
  if (!host::emit(host::Line::update_install)) {
    // Nothing reached the host app, so no install is under way: the mark
    // comes off again, or every later request would be refused as one
    // already under way.
    {
      auto lk = host.state.lock();
      if (!lk.poisoned()) lk->installing = false;
    }
    set_resume(false);
    return kInstallNoHost;
  }
  revision.fetch_add(1);
  return kInstallSent;
}

}  // namespace mirel::daemon::engine
