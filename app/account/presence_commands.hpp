#pragma once
// The page's commands about the account's other devices and connected agents:
// waking a device, asking which are online, listing or revoking agents, and
// the organisation and scripts pages' calls passed through to the server.

#include "app/commands/dispatcher.hpp"
#include "app/inventory/wake_send.hpp"
#include "app/shell/app_handle.hpp"

namespace kestrune::app::account {

// The text of a wake command's id that may go into its path: hexadecimal digits and "-".
std::string wake_id_path(std::string_view id);
// 1 to 64 ASCII letters, digits, "-" or "_".
bool is_valid_agent_id(std::string_view id);

// account_wake_device (sending through `send`) and account_presence.
void register_wake_presence_commands(commands::Registry& registry, const shell::AppHandle& app,
                                     wake::SendDeps send = wake::system_send_deps());
// account_agents, account_agent_activity and account_revoke_agent.
void register_agent_list_commands(commands::Registry& registry, const shell::AppHandle& app);
// account_org_call and account_scripts_call, over the pass-through allow-lists.
void register_pass_through_commands(commands::Registry& registry, const shell::AppHandle& app);
// All of the above, with the system's sender: what the application registers.
void register_device_extra_commands(commands::Registry& registry, const shell::AppHandle& app);

}  // namespace kestrune::app::account
