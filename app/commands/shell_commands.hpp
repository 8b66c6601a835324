#pragma once
// The command dispatcher as the shell's bridge calls it: every row of the
// table, with the bodies built so far registered.

#include "app/shell/app_handle.hpp"
#include "app/shell/bridge.hpp"

namespace kestrune::app::commands {

shell::Dispatcher make_shell_dispatcher(const shell::AppHandle& app);

}  // namespace kestrune::app::commands
