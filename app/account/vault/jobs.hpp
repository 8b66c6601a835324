#pragma once
// The key record's work as jobs on the blocking pool (a derivation of 600000
// rounds must never hold an asynchronous worker or the main thread), and the
// two unlock errors.

#include <optional>
#include <string>

#include "app/account/vault/records.hpp"
#include "app/commands/records.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::account::vault {

// The passwords are wiped once the job is done with them.
core::runtime::Task<core::json::Value> wrap_key_job(std::string password, VaultKey key);
core::runtime::Task<Result<VaultKey, UnwrapError>> unwrap_key_job(std::string password, core::json::Value record);
core::runtime::Task<std::optional<core::json::Value>> rewrap_key_job(std::string current, std::string next,
                                                                     core::json::Value record);

// 409 "vault.stale" and 403 "vault.wrong", with no detail beyond the message.
commands::AccountError stale_error();
commands::AccountError wrong_error();

}  // namespace kestrune::app::account::vault
