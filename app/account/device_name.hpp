#pragma once
// This device's name as the account shows it, and the user's own name.

#include <string>
#include <string_view>

#include "app/commands/dispatcher.hpp"
#include "app/shell/app_handle.hpp"

namespace kestrune::app::account {

inline constexpr std::string_view kUnknownUser = "Unknown";
inline constexpr std::string_view kFallbackUserName = "Kestrune";

bool is_default_device_name(std::string_view name);
// The chosen name, else the machine's, else the user's (the settings lock taken, never the Account lock).
std::string device_name(const shell::AppHandle& app);
std::string device_user_name();

// The synchronous page command "device_user_name".
void register_device_name_commands(commands::Registry& registry);

}  // namespace kestrune::app::account
