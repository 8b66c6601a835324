#pragma once
// The host's base stream settings from the settings page: checked, then
// stored whole for the streams started afterwards.

#include "app/commands/dispatcher.hpp"

namespace kestrune::app::commands {

void register_stream_settings_commands(Registry& registry);

}  // namespace kestrune::app::commands
