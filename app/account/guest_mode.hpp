#pragma once
// Guest mode: using an account server without an account, and the default
// password peers must give to a guest device.

#include <string>
#include <string_view>

#include "app/commands/records.hpp"
#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::account {

using commands::AccountError;
using commands::AccountStatus;

inline constexpr std::string_view kSignOutFirstText = "You are signed in. Sign out first.";
inline constexpr std::string_view kGuestModeOffText = "Guest mode is off.";
inline constexpr std::string_view kGuestModeOnLog = "account: guest mode on";
inline constexpr std::string_view kGuestModeOffLog = "account: guest mode off";
inline constexpr std::string_view kGuestPasswordChangedLog = "account: guest default password changed";

core::runtime::Task<Result<AccountStatus, AccountError>> guest_start(shell::AppHandle app, std::string server);
core::runtime::Task<AccountStatus> guest_leave(shell::AppHandle app);
// The password is wiped before the answer.
core::runtime::Task<Result<void, AccountError>> guest_set_password(shell::AppHandle app, std::string password);

}  // namespace kestrune::app::account
