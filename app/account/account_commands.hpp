#pragma once
// The page's account commands: sign-in and sign-out, guest mode, the agent
// permissions, the user's name, the status and machine access.

#include "app/commands/dispatcher.hpp"
#include "app/shell/app_handle.hpp"

namespace kestrune::app::account {

// The bodies work on `app`, the running application.
void register_account_commands(commands::Registry& registry, const shell::AppHandle& app);

}  // namespace kestrune::app::account
