#pragma once
// The page's game controller commands: the list, the order, emulation,
// rumble levels and disabled set, a rumble test, and the device locks that
// bind a controller to one session shown in a pane.

#include <cstdint>
#include <functional>
#include <string_view>

#include "app/commands/dispatcher.hpp"
#include "app/controllers/controllers.hpp"

namespace kestrune::app::controllers {

// Where the commands find the pad hub; the process's own unless a test gives another.
using HubSource = std::function<const ControllerHub*()>;

// "off" 0, "weak" 1, "strong" 3 (exact); any other text 2.
std::uint8_t rumble_level_of_text(std::string_view text);

void register_controller_commands(commands::Registry& registry, HubSource source = &hub);

}  // namespace kestrune::app::controllers
