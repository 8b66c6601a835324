#pragma once
// The vault's open, reset and sync against the account server. A flow notes
// the session token at its start and keys (or locks) only that session.

#include <string>
#include <string_view>

#include "app/account/vault/server.hpp"
#include "kestrune-core/runtime/async_mutex.hpp"

namespace kestrune::app::account::vault {

inline constexpr std::string_view kTarget = "kestrune_app::account::vault";
inline constexpr std::string_view kOpenedLog = "account: the password vault is open";
inline constexpr std::string_view kCreatedLog = "account: a new password vault";
inline constexpr std::string_view kReplacedLog = "account: a new password vault replaced the old one";
inline constexpr std::string_view kLockedLog = "account: the vault key of this app is old; the vault is locked";
inline constexpr std::string_view kCannotSyncLog = "account: cannot sync the password vault";
inline constexpr std::string_view kTaskFatal = "the vault task does not panic";

inline constexpr int kOpenAttempts = 2;
inline constexpr int kSyncAttempts = 3;

// Every sync of the process holds it from its first step to its last.
core::runtime::AsyncMutex& sync_lock();

// The password is wiped before these return.
core::runtime::Task<Result<void, AccountError>> open(shell::AppHandle app, std::string password, bool verified);
core::runtime::Task<Result<void, AccountError>> reset(shell::AppHandle app, std::string password);
core::runtime::Task<Result<void, AccountError>> sync(shell::AppHandle app);

// Background bodies: a failure is logged, a flow whose session ended is not.
core::runtime::Task<void> sync_task(shell::AppHandle app);
core::runtime::Task<void> open_after_sign_in(shell::AppHandle app, std::string password);
// Starts sync_task only while a vault key is held and the device is signed in.
void spawn_sync(const shell::AppHandle& app);
// The account hooks of the vault: the link's sync and the open after a sign-in.
void install(const shell::AppHandle& app);

}  // namespace kestrune::app::account::vault
