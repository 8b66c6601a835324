#pragma once
// Small commands around a connection and the application's own files: a
// peer's pinned keys forgotten, the local address toward the internet, and
// the log folder named or opened.

#include <string>
#include <string_view>

#include "app/commands/dispatcher.hpp"
#include "app/shell/app_handle.hpp"
#include "kestrune-core/connection/local_addresses.hpp"

namespace kestrune::app::commands {

inline constexpr std::string_view kLogDirUnavailableText = "log directory unavailable";

// The local IPv4 address a route toward `target` would leave from, as text;
// "" when there is none. Connecting a UDP socket picks the route and sends nothing.
std::string local_ip_text(const core::connection::SocketAddress& target = core::connection::ProbeTargets{}.v4);

void register_local_commands(Registry& registry, const shell::AppHandle& app);

}  // namespace kestrune::app::commands
