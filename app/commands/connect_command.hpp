#pragma once
// The page's reachability test: one session to the target, how it was
// reached and who answered, then the session is let go.

#include "app/commands/dispatcher.hpp"
#include "app/shell/app_handle.hpp"

namespace kestrune::app::commands {

inline constexpr std::string_view kConnectOnlineKey = "err.online";

void register_connect_command(Registry& registry, const shell::AppHandle& app);

}  // namespace kestrune::app::commands
