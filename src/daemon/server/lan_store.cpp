/*
 * Loads, writes and serves the LAN identity record. The `lan_store` functions turn a `LanFile`
 * into JSON text and back, and make fresh identities. `LanStore::open_from` decides between memory
 * only and a file path, then reads the file or falls back to a fresh identity. It rewrites the
 * file only when a legacy "devices" member has to be dropped. `save` reports its failures to the
 * log instead of returning them, and the accessors copy each value out under the record's lock.
 */
#include "daemon/server/lan_store.hpp"

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "daemon/server/auth.hpp"
#include "daemon/server/stderr_log.hpp"
#include "daemon/server/text.hpp"
#include "daemon/workspace/env.hpp"

namespace mirel::daemon::server {

namespace fs = std::filesystem;
using policy::Json;
using policy::OrderedJson;
using policy::ReadError;

namespace lan_store {

LanFile fresh() {
  LanFile f;
  if (auto token = auth::Token::generate()) {
    // The identity is the first 16 characters of the generated token's value.
    f.mirel_id = token->value.substr(0, 16);
  } else {
    // Without random bytes the start time still tells two computers apart
    // in most cases, and is never empty.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    char buf[17];
    // Sixteen zero-padded hex digits, and the 17-byte buffer leaves room for the terminator: 255
    // seconds gives "00000000000000ff". A clock before the epoch is clamped to 0.
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(secs < 0 ? 0 : secs));
    f.mirel_id = buf;
  }
  return f;
}

Result<std::string, std::string> text(const LanFile& file) {
  OrderedJson j = OrderedJson::object();
  j["version"] = file.version;
  j["mirel_id"] = file.mirel_id;
  // Port and name are written only when set, so an unset one reads back as absent.
  if (file.port) j["port"] = *file.port;
  if (file.name) j["name"] = *file.name;
  return policy::write_pretty(j);
}

Result<LanFile, std::string> parse(std::string_view text) {
  // Of the older format's "devices" (the fifth element of the array form)
  // only its presence counts: whatever it holds costs no memory.
  policy::ParseOptions parse_options{policy::DuplicateKeys::keep_last};
  // The older member is skipped by key in the object form and by position in the array form.
  parse_options.skip_key = [](std::string_view key) { return key == "devices"; };
  parse_options.skip_index = [](std::size_t index) { return index == 4; };
  auto read = policy::read_stored<LanFile>(
      text, parse_options, [](const Json& v, const policy::Document& doc) -> Result<LanFile, ReadError> {
        LanFile f;
        f.version = 0;
        auto port = [&](const Json& p) -> Result<void, ReadError> {
          // An explicit null port clears the port, the same as leaving it out.
          if (p.is_null()) {
            f.port.reset();
            return {};
          }
          auto n = policy::read_u32(p);
          if (!n) return Err(std::move(n).error());
          // `read_u32` accepts up to 4294967295, so anything above 65535 (for example 70000) is
          // refused here as not a u16.
          if (*n > 0xFFFF) return Err(policy::invalid_value(p, "u16"));
          f.port = static_cast<std::uint16_t>(*n);
          return {};
        };
        // Only the member's presence is recorded; its value is never read.
        auto devices = [&](const Json&) -> Result<void, ReadError> {
          f.devices = true;
          return {};
        };
        policy::RecordOptions options;
        // Members the record does not name are skipped rather than failing the read.
        options.unknown = policy::Unknown::skip;
        options.repeated = policy::Repeated::refuse;
        options.doc = &doc;
        auto ok = policy::read_record(v, "struct File",
                                      {policy::required("version", f.version), policy::required("mirel_id", f.mirel_id),
                                       policy::optional("port", port), policy::optional("name", f.name),
                                       policy::optional("devices", devices)},
                                      options);
        if (!ok) return Err(std::move(ok).error());
        return f;
      });
  if (!read) return Err(std::move(read).error());
  // A well-formed record of another version still fails: version 2 gives "unsupported version 2".
  if (read->version != 1) return Err("unsupported version " + std::to_string(read->version));
  if (read->mirel_id.empty()) return Err(std::string("empty mirel_id"));
  return std::move(read).value();
}

std::optional<fs::path> folder(const char* home) {
  // A null or empty home gives no folder, which makes the store memory only.
  if (!home || !*home) return std::nullopt;
  return fs::path(home) / "Library" / "Application Support" / "Orvek Mirel";
}

}  // namespace lan_store

namespace {

// The whole file as text; none when it cannot be read (anything but a
// regular file included: opening never waits) or is not UTF-8.
std::optional<std::string> read_text(const fs::path& p) {
  auto t = workspace::read_file(p);
  if (!t || !is_utf8(*t)) return std::nullopt;
  return std::move(t).value();
}

}  // namespace

LanStore::LanStore(std::optional<fs::path> path, LanFile file, const workspace::FileOps& ops)
    : path_(std::move(path)), file_(std::move(file)), ops_(&ops) {}

std::unique_ptr<LanStore> LanStore::open(const workspace::FileOps& ops) {
  // The workspace variable is checked first; HOME only locates the folder.
  return open_from(std::getenv(std::string(workspace::kHomeVariable).c_str()), std::getenv("HOME"), ops);
}

std::unique_ptr<LanStore> LanStore::memory_only() {
  return std::make_unique<LanStore>(std::nullopt, lan_store::fresh());
}

std::unique_ptr<LanStore> LanStore::open_from(const char* mirel_home, const char* home,
                                              const workspace::FileOps& ops) {
  // A workspace chosen by the environment (tests, a second instance) must not
  // take over the identity of the user's everyday daemon.
  if (mirel_home && *mirel_home) return std::make_unique<LanStore>(std::nullopt, lan_store::fresh(), ops);
  const auto dir = lan_store::folder(home);
  if (!dir) return std::make_unique<LanStore>(std::nullopt, lan_store::fresh(), ops);
  fs::path path = *dir / kLanStoreFileName;

  LanFile record;
  // A file that cannot be read, a missing one included, falls back silently; only text that reads
  // but does not parse is logged.
  if (const auto t = read_text(path)) {
    if (auto parsed = lan_store::parse(*t)) {
      record = std::move(parsed).value();
    } else {
      log_line("LAN の口の控えを読めない（Remote には別の Mac に見える）: " + workspace::display(path));
      record = lan_store::fresh();
    }
  } else {
    record = lan_store::fresh();
  }

  auto store = std::make_unique<LanStore>(std::move(path), std::move(record), ops);
  bool legacy = false;
  {
    // The flag is cleared under the lock, and the lock is released at the end of this block.
    auto lk = store->lock();
    legacy = std::exchange(lk->devices, false);
  }
  if (legacy) {
    // The save then runs with the lock taken again, as `save` requires, so the rewritten file
    // lacks "devices".
    auto lk = store->lock();
    store->save(*lk);
  }
  return store;
}

void LanStore::save(const LanFile& file) const {
  // A memory-only store has no path, so nothing is written.
  if (!path_) return;
  const std::string prefix =
      "LAN の口の控えを書けない（再起動すると Remote から別の Mac に見えうる）: " + workspace::display(*path_) + ": ";
  const auto bytes = lan_store::text(file);
  if (!bytes) {
    log_line(prefix + bytes.error());
    return;
  }
  // The parent folders are created first, and a failure there skips the write.
  std::error_code ec = workspace::create_dir_all(path_->parent_path(), *ops_);
  if (!ec) {
    workspace::WriteOptions options;
    options.tmp_extension = "json.tmp";
    // The file is readable and writable only by its owner.
    options.mode = 0600;
    options.private_file = true;
    // A folder that could not be flushed is logged but does not count as a failed write.
    options.folder_unflushed = [&](const std::error_code& e) { log_line(prefix + workspace::error_text(e)); };
    ec = workspace::write_atomic(*path_, *bytes, *ops_, options);
  }
  if (ec) log_line(prefix + workspace::error_text(ec));
}

// Each accessor takes the lock just long enough to copy one member.
std::string LanStore::mirel_id() { return lock()->mirel_id; }

std::optional<std::string> LanStore::name() { return lock()->name; }

std::optional<std::uint16_t> LanStore::port() { return lock()->port; }

}  // namespace mirel::daemon::server
