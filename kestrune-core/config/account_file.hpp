#pragma once
// account.json: the signed-in account, read strictly; every key may be missing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.hpp"
#include "kestrune-core/config/relay_access.hpp"
#include "kestrune-core/config/stored_file.hpp"
#include "kestrune-core/crypto/local_seal.hpp"
#include "kestrune-core/json/bind.hpp"

namespace kestrune::core::config {

inline constexpr std::string_view kAccountFileName = "account.json";

struct User {
  std::string id;
  std::string email;
  std::optional<std::string> name;
  bool password = true;  // a missing flag reads as true
  friend bool operator==(const User&, const User&) = default;
};

KR_JSON_RECORD(User, "struct User", json::field("id", &User::id, json::kDefault),
               json::field("email", &User::email, json::kDefault), json::field("name", &User::name),
               json::field("password", &User::password, json::kDefault))

}  // namespace kestrune::core::config

namespace kestrune::core::json {
template <>
struct Codec<config::User> : config::ObjectRecord<config::User> {};
}  // namespace kestrune::core::json

namespace kestrune::core::config {

// The default value is the signed-out record.
struct AccountFile {
  std::string server;
  std::optional<std::string> token;
  std::optional<User> user;
  std::optional<std::string> device_id;
  bool allow_agent = false;
  bool allow_shell = false;
  std::optional<RelayAccess> relay;
  bool guest = false;
  std::optional<std::string> vault_key;
  std::optional<std::int64_t> alert_seen;

  // Strict read of the file's bytes.
  static json::Result<AccountFile> read(std::string_view bytes);
  // Pretty, two-space indent; `vault_key` and `alert_seen` only when set.
  std::string to_text() const;

  friend bool operator==(const AccountFile&, const AccountFile&) = default;
};

KR_JSON_RECORD(AccountFile, "struct AccountFile", json::field("server", &AccountFile::server, json::kDefault),
               json::field("token", &AccountFile::token), json::field("user", &AccountFile::user),
               json::field("device_id", &AccountFile::device_id),
               json::field("allow_agent", &AccountFile::allow_agent, json::kDefault),
               json::field("allow_shell", &AccountFile::allow_shell, json::kDefault),
               json::field("relay", &AccountFile::relay), json::field("guest", &AccountFile::guest, json::kDefault),
               json::field("vault_key", &AccountFile::vault_key, json::kOmitDefault),
               json::field("alert_seen", &AccountFile::alert_seen, json::kOmitDefault))

// The start-up load: a missing, unreadable or bad file is the signed-out record.
// Values are returned as the file holds them (protected ones still sealed).
AccountFile load_account_file(const std::filesystem::path& path);
// Written 0600 in a 0700 folder, never through a symbolic link: the file
// holds the session token and the vault key. The record is written as given.
Result<void, std::error_code> save_account_file(const std::filesystem::path& path, const AccountFile& account);

// The secrets of the record (the token, the relay key and the vault key) are
// kept in the file as kProtectedPrefix and the sealed text, with the value's
// name bound in; a value without the prefix is an older file's plain value.
inline constexpr std::string_view kProtectedPrefix = "enc:";
inline constexpr std::string_view kTokenSecret = "token";
inline constexpr std::string_view kRelayKeySecret = "relay.key";
inline constexpr std::string_view kVaultKeySecret = "vault_key";

// The record as the file is to hold it: every secret sealed with `seal`;
// without a seal the secrets are left out (the token and vault key none, the
// relay grant none, since it cannot stand without its key).
AccountFile protect_account_secrets(const AccountFile& plain, const crypto::LocalSeal* seal);
// Whether the record holds any protected value (reading it needs the key).
bool has_protected_secrets(const AccountFile& stored);
// The record with its protected values opened. A value that does not open
// (no seal, another key, damage) counts as absent and its name is added to
// `unopened`; plain values are kept as they are.
AccountFile open_account_secrets(const AccountFile& stored, const crypto::LocalSeal* seal,
                                 std::vector<std::string>* unopened = nullptr);

}  // namespace kestrune::core::config

namespace kestrune::core::json {
template <>
struct Codec<config::AccountFile> : config::ObjectRecord<config::AccountFile> {};
}  // namespace kestrune::core::json
