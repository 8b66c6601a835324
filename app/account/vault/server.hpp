#pragma once
// The vault's two records and the password check on the account server,
// through the signed-in request (its errors returned unchanged).

#include <cstdint>
#include <optional>
#include <string>

#include "app/account/request.hpp"

namespace kestrune::app::account::vault {

inline constexpr std::string_view kKeyRecordName = "vault_key";
inline constexpr std::string_view kItemsRecordName = "vault_items";
inline constexpr std::string_view kPasswordCheckPath = "/v1/me/password/check";
inline constexpr std::string_view kDataPath = "/v1/data/";

// A stored value and its version (0 when the answer gives none that fits).
struct VaultRecord {
  core::json::Value value;
  std::int64_t version = 0;
};

// True when the server takes the password as the account's; 403 is false.
core::runtime::Task<Result<bool, AccountError>> check_password(shell::AppHandle app, std::string password);
// None on 404.
core::runtime::Task<Result<std::optional<VaultRecord>, AccountError>> get_record(shell::AppHandle app,
                                                                                  std::string name);
// 409 is the conflict; the answer is not read.
core::runtime::Task<Result<void, AccountError>> put_record(shell::AppHandle app, std::string name,
                                                           core::json::Value value,
                                                           std::optional<std::int64_t> base_version);

// What a GET answer gives: "value" unchanged (null when missing), "version"
// as a signed 64-bit integer or 0.
VaultRecord read_record_answer(const core::json::Value& answer);

}  // namespace kestrune::app::account::vault
