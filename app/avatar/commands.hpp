#pragma once
// The page's command for this device's own picture.

#include <optional>

#include "app/avatar/avatar.hpp"
#include "app/commands/dispatcher.hpp"

namespace kestrune::app::avatar {

// self_avatar: the data URL as a JSON string, null when there is no picture
// or the work failed. Sources: the system's when none (tests give their own).
void register_commands(commands::Registry& registry, std::optional<Sources> sources = std::nullopt);

}  // namespace kestrune::app::avatar
