// The LAN identity file: the identity by which the companion app recognises
// this computer, the LAN listener's last port and the user-set display name.
// Kept in memory behind one lock and, unless memory only, in
// "remote-devices.json" in the per-user application-data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/workspace/atomic.hpp"
#include "policy/guarded.hpp"
#include "policy/jsonio.hpp"
#include "policy/result.hpp"

namespace mirel::daemon::server {

inline constexpr std::string_view kLanStoreFileName = "remote-devices.json";

// The record and the file's content, in the file's member order.
struct LanFile {
  std::uint32_t version = 1;
  std::string mirel_id;
  std::optional<std::uint16_t> port;
  std::optional<std::string> name;
  // Whether the file has "devices", a member of an older format: its value
  // is never kept (only checked as text), and it is never written back.
  bool devices = false;
};

namespace lan_store {

// Version 1, a new identity, nothing else.
LanFile fresh();

// The file's text: pretty, two-space indent, "version", "mirel_id", then
// "port" and "name" when set; no line break at the end. Fails only for text
// that is not UTF-8.
Result<std::string, std::string> text(const LanFile& file);

// Reads the file's text (object or array form). The failure is the reader's
// message; a record that is read but unusable (version other than 1, empty
// identity) fails with a text saying so.
Result<LanFile, std::string> parse(std::string_view text);

// "{home}/Library/Application Support/Orvek Mirel"; none without a home.
std::optional<std::filesystem::path> folder(const char* home);

}  // namespace lan_store

class LanStore {
 public:
  using Lock = Guarded<LanFile>::Lock;

  // Memory only without a path.
  LanStore(std::optional<std::filesystem::path> path, LanFile file,
           const workspace::FileOps& ops = workspace::FileOps::system());

  // Opens the store as the daemon does at start-up, from the environment
  // (ORVEK_MIREL_HOME, HOME).
  static std::unique_ptr<LanStore> open(const workspace::FileOps& ops = workspace::FileOps::system());
  // The same from given values (null: unset). A non-empty `mirel_home` makes
  // the store memory only; so does a missing or empty `home`. An unusable
  // file is reported and replaced by a fresh identity; a legacy "devices"
  // member is dropped with a save.
  static std::unique_ptr<LanStore> open_from(const char* mirel_home, const char* home,
                                             const workspace::FileOps& ops = workspace::FileOps::system());
  // A fresh identity kept in memory only: for a daemon that must leave the
  // stored file to the one that owns the workspace.
  static std::unique_ptr<LanStore> memory_only();

  const std::optional<std::filesystem::path>& path() const { return path_; }

  // The record's lock; a lock a failed holder left behind is used anyway.
  Lock lock() { return file_.lock(); }

  // Writes `file` over the stored file (nothing when memory only). Call it
  // with the record's lock held, so that saves never overlap. A failure is
  // reported and leaves the file as it was.
  void save(const LanFile& file) const;

  std::string mirel_id();
  std::optional<std::string> name();
  std::optional<std::uint16_t> port();

 private:
  std::optional<std::filesystem::path> path_;
  Guarded<LanFile> file_;
  const workspace::FileOps* ops_;
};

}  // namespace mirel::daemon::server
