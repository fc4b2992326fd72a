#include "daemon/engine/host.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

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
  return host::emit("update_check");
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

std::mutex& stdout_mutex() {
  static std::mutex m;
  return m;
}

std::atomic<int> g_output_fd{-1};

// The whole buffer, repeating short and interrupted writes.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void set_output_fd(int fd) { g_output_fd.store(fd); }

bool write_stdout_line(std::string_view line) {
  std::string bytes(line);
  bytes.push_back('\n');
  std::lock_guard lk(stdout_mutex());
  const int fd = g_output_fd.load();
  // Nothing is buffered in between: each write goes straight to the pipe.
  return write_all(fd < 0 ? STDOUT_FILENO : fd, bytes);
}

bool emit(std::string_view op) {
  Json o = Json::object();
  o["op"] = std::string(op);
  auto text = policy::write_compact(o);
  if (!text) return false;
  return write_stdout_line("@@host " + *text);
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
  if (!host::emit("update_install")) {
    set_resume(false);
    return kInstallNoHost;
  }
  revision.fetch_add(1);
  return kInstallSent;
}

}  // namespace mirel::daemon::engine
