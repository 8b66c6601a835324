#pragma once
// The terminal host's hooks as the host session hands them over: the policy
// bound to the registry and the session, a login shell started through the
// media job, and the session's terminal access notice.

#include <cstdint>
#include <memory>

#include "app/host/session_registry.hpp"
#include "app/host/terminal_notice.hpp"
#include "app/shell/app_handle.hpp"
#include "kestrune-core/terminal/host.hpp"

namespace kestrune::app::remote_terminal {

// The shell start of the hooks: default_shell() on a terminal of the size,
// forked on the media job's spawning thread.
core::terminal::SpawnResult spawn_default_shell(std::uint16_t cols, std::uint16_t rows,
                                                std::shared_ptr<core::runtime::Notify> wake);

core::terminal::TerminalHostHooks host_hooks(const shell::AppHandle& app, std::shared_ptr<host::SessionRegistry> registry,
                                             std::uint64_t sid, host::TerminalNotice notice);

}  // namespace kestrune::app::remote_terminal
