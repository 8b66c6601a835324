#pragma once
// The account status as the page reads it, and the user's display name.

#include <string>
#include <string_view>

#include "app/commands/records.hpp"
#include "app/shell/app_handle.hpp"
#include "common/result.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::account {

using commands::AccountError;
using commands::AccountStatus;

inline constexpr std::string_view kMePath = "/v1/me";

// The server is asked first; only an accepted, readable user is stored.
core::runtime::Task<Result<AccountStatus, AccountError>> set_name(shell::AppHandle app, std::string name);

}  // namespace kestrune::app::account
