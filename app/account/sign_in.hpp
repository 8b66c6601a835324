#pragma once
// Signing in with a password (and a login code when the server asks for
// one), creating an account, and signing out. The sign-in answer becomes the
// stored session in finish_sign_in, which single sign-on ends in as well.

#include <string>
#include <string_view>

#include "app/commands/records.hpp"
#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::account {

using commands::AccountError;
using commands::AccountStatus;

inline constexpr std::string_view kLoginPath = "/v1/auth/login";
inline constexpr std::string_view kLoginCodePath = "/v1/auth/login/mfa";
inline constexpr std::string_view kSignupPath = "/v1/auth/signup";
inline constexpr std::string_view kLogoutPath = "/v1/auth/logout";
inline constexpr std::string_view kNoSessionTokenText = "The account server sent no session token.";
inline constexpr std::string_view kSignedInLog = "account: signed in";
inline constexpr std::string_view kCannotRegisterYetLog = "account: cannot register this device yet";
inline constexpr std::string_view kSignedOutLog = "account: signed out";

// Stores the session of a sign-in answer, registers this device and starts
// the link; "account" is emitted once. `base` is the server the sign-in used.
core::runtime::Task<Result<AccountStatus, AccountError>> finish_sign_in(shell::AppHandle app, std::string base,
                                                                       core::json::Value answer);

// The commands; each wipes the password it was given once it is handed to the vault.
core::runtime::Task<Result<AccountStatus, AccountError>> login(shell::AppHandle app, std::string server,
                                                              std::string email, std::string password);
core::runtime::Task<Result<AccountStatus, AccountError>> login_code(shell::AppHandle app, std::string server,
                                                                   std::string mfa_token, std::string code,
                                                                   std::string password);
core::runtime::Task<Result<AccountStatus, AccountError>> signup(shell::AppHandle app, std::string server,
                                                               std::string email, std::string password,
                                                               std::string name);
// Never fails: the server is told when it can be, the device signs out anyway.
core::runtime::Task<AccountStatus> logout(shell::AppHandle app);

}  // namespace kestrune::app::account
