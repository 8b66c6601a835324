#pragma once
// The account password's change on the account server, the vault key
// carried along sealed under the new password so the vault still opens.

#include <string>
#include <string_view>

#include "app/account/request.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/shell/app_handle.hpp"

namespace kestrune::app::account {

inline constexpr std::string_view kPasswordPath = "/v1/me/password";
inline constexpr std::string_view kPasswordChangedLog = "account: password changed";

// Both passwords are wiped before it returns.
core::runtime::Task<Result<void, AccountError>> change_password(shell::AppHandle app, std::string current,
                                                                std::string next);

void register_password_commands(commands::Registry& registry, const shell::AppHandle& app);

}  // namespace kestrune::app::account
