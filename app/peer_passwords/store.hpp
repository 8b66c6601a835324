#pragma once
// Saved peer passwords: peer_passwords.json in the config folder, one entry
// per host, the password sealed with this user's local key, every
// read-modify-write under one process-wide lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "kestrune-core/fs/paths.hpp"

namespace kestrune::app::commands {
class Registry;
}

namespace kestrune::app::peer_passwords {

inline constexpr std::string_view kLogTarget = "kestrune_app::peer_passwords";
inline constexpr std::string_view kFileName = "peer_passwords.json";
inline constexpr std::string_view kDamagedSuffix = ".bad";
inline constexpr std::size_t kMaxPasswordScalars = 256;
inline constexpr std::string_view kNoDeviceText = "no device";
inline constexpr std::string_view kRefusedSavedLog =
    "peer passwords: the host refused the saved password; saved the new one";
inline constexpr std::string_view kCannotSaveLog = "peer passwords: cannot save the new password";
inline constexpr std::string_view kCannotDeleteLog = "peer passwords: cannot delete the file";
inline constexpr std::string_view kMovedAsideLog = "peer passwords: the file is not valid JSON; moved it aside";
inline constexpr std::string_view kKeyUnreadableLog =
    "peer passwords: the protection key cannot be read; saved passwords are unreadable";
inline constexpr std::string_view kUnopenedLog =
    "peer passwords: a saved password does not open with this device's key; it is kept as it is and not used";
inline constexpr std::string_view kCannotSyncText =
    "The saved passwords on this device cannot be read, so the vault was not synchronised.";
// The longest host identifier kept: a host name of 253 characters with a
// trailing dot and ":65535"; device ids, link ids and addresses are shorter.
inline constexpr std::size_t kMaxIdBytes = 260;
inline constexpr std::string_view kIdTooLongText = "The id is too long.";
// The associated data of a sealed password.
inline constexpr std::string_view kSealName = "peer_passwords.p";

// A host's entry: the password, or none for a removal marker; `t` the time of
// the last change in milliseconds since 1970 (0 before it). `sealed` holds a
// sealed text that does not open here (another key sealed it, or the key is
// gone): the entry has no password, is not a removal marker, and the text
// goes back to the file as it was.
struct SavedPassword {
  std::optional<std::string> p;
  std::uint64_t t = 0;
  std::optional<std::string> sealed;
  friend bool operator==(const SavedPassword&, const SavedPassword&) = default;
};
using Store = std::map<std::string, SavedPassword>;  // byte order of the keys
using Entry = SavedPassword;

// White_Space removed: nine ASCII digits are the key; else the trimmed identifier.
std::string store_key(std::string_view id);
std::filesystem::path store_path(const core::fs::EnvLookup& env = core::fs::process_env);
// Held by every read of the store and across every read-modify-write.
std::mutex& store_lock();

// "The password is longer than 256 characters."
std::string too_long_text();

class PasswordFile {
 public:
  using NowMs = std::function<std::uint64_t()>;
  PasswordFile(std::filesystem::path path, std::filesystem::path key_path, NowMs now_ms = {});

  const std::filesystem::path& path() const { return path_; }
  // The file's clock (the wall clock unless one was given).
  std::uint64_t now_ms() const { return now_ms_(); }

  // Without the lock: a missing, unreadable or malformed file is an empty
  // store. A password that does not open is no password (see SavedPassword).
  Store read_store() const;
  Result<void, std::string> write_store(const Store& store) const;
  // For a sync, without the lock (the caller holds it): unlike read_store, a
  // file that exists but cannot be read, or a sealed password that does not
  // open here, refuses with kCannotSyncText, so that no marker or sealed text
  // travels in place of a password. A file that is not JSON is moved aside to
  // a free ".bad" name and counts as empty; a missing file is empty.
  Result<Store, std::string> read_for_sync() const;

  Store load() const;
  std::optional<std::string> get(std::string_view id) const;
  // An empty or absent password removes (leaving a removal marker). An id
  // whose store key is longer than kMaxIdBytes is refused.
  Result<void, std::string> set(std::string_view id, std::optional<std::string> password) const;
  void save_after_refusal(std::string_view id, std::string_view password) const;
  void delete_store() const;
  // The keys that hold a password, in byte order.
  std::vector<std::string> ids() const;
  // The password of `from` saved under `to`, `from` left with a removal
  // marker; false when there was nothing to move.
  Result<bool, std::string> move(std::string_view from, std::string_view to) const;

 private:
  std::filesystem::path path_;
  std::filesystem::path key_path_;
  NowMs now_ms_;
};

// peer_password_ids, _set, _remove and _move; `vault_sync` runs after each change.
void register_commands(commands::Registry& registry, std::shared_ptr<const PasswordFile> file,
                       std::function<void()> vault_sync = {});

}  // namespace kestrune::app::peer_passwords
