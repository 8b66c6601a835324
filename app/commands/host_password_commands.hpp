#pragma once
// The page's view of the host's one-time password: read it, or replace it on
// demand.

#include "app/commands/dispatcher.hpp"

namespace kestrune::app::commands {

void register_host_password_commands(Registry& registry);

}  // namespace kestrune::app::commands
