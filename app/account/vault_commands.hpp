#pragma once
// The page's vault commands (unlock and reset) and the account's data store
// commands (the same versioned values the vault keeps its records in).

#include "app/commands/dispatcher.hpp"
#include "app/shell/app_handle.hpp"

namespace kestrune::app::account {

// account_vault_unlock and account_vault_reset, then the data store's.
void register_vault_commands(commands::Registry& registry, const shell::AppHandle& app);
// account_data_all, account_data_get and account_data_put.
void register_data_commands(commands::Registry& registry, const shell::AppHandle& app);

}  // namespace kestrune::app::account
