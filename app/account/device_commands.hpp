#pragma once
// The pages' commands on the account's devices: the lists (which feed the
// host key cache), removal, renaming and the agent permission of a device.

#include <string_view>

#include "app/commands/dispatcher.hpp"
#include "app/shell/app_handle.hpp"

namespace kestrune::app::account {

inline constexpr std::string_view kAccountDevicesPath = "/v1/devices";
inline constexpr std::string_view kAccountSharedDevicesPath = "/v1/orgs/devices";
inline constexpr std::string_view kBadDeviceIdText = "This is not a device of the account.";

// A server device id as it may stand in a path: 1 to 64 ASCII letters, digits, "-" or "_".
bool is_account_device_id(std::string_view id);

void register_device_commands(commands::Registry& registry, const shell::AppHandle& app);

}  // namespace kestrune::app::account
