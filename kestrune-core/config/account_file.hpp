#pragma once
// account.json: the signed-in account, read strictly; every key may be missing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.hpp"
#include "kestrune-core/config/relay_access.hpp"
#include "kestrune-core/config/stored_file.hpp"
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
  // Pretty, two-space indent, every key written (none as null).
  std::string to_text() const;

  friend bool operator==(const AccountFile&, const AccountFile&) = default;
};

KR_JSON_RECORD(AccountFile, "struct AccountFile", json::field("server", &AccountFile::server, json::kDefault),
               json::field("token", &AccountFile::token), json::field("user", &AccountFile::user),
               json::field("device_id", &AccountFile::device_id),
               json::field("allow_agent", &AccountFile::allow_agent, json::kDefault),
               json::field("allow_shell", &AccountFile::allow_shell, json::kDefault),
               json::field("relay", &AccountFile::relay), json::field("guest", &AccountFile::guest, json::kDefault),
               json::field("vault_key", &AccountFile::vault_key), json::field("alert_seen", &AccountFile::alert_seen))

// The start-up load: a missing, unreadable or bad file is the signed-out record.
AccountFile load_account_file(const std::filesystem::path& path);
// Written 0600 in a 0700 folder: the file holds the session token and the vault key.
Result<void, std::error_code> save_account_file(const std::filesystem::path& path, const AccountFile& account);

}  // namespace kestrune::core::config

namespace kestrune::core::json {
template <>
struct Codec<config::AccountFile> : config::ObjectRecord<config::AccountFile> {};
}  // namespace kestrune::core::json
