#pragma once
// The commands that start, retry, stop, query and hand over a terminal-only
// session. Their ids come from the counter play sessions use, so a terminal
// window's id names one session of either kind.

#include <cstdint>
#include <optional>
#include <string>

#include "app/commands/dispatcher.hpp"
#include "app/shell/app_handle.hpp"
#include "app/terminal_session/table.hpp"
#include "common/result.hpp"
#include "kestrune-core/json/value.hpp"

namespace kestrune::app::terminal_session {

// The bodies, as the registered commands run them.
Result<std::uint64_t, std::string> start(const shell::AppHandle& app, std::string_view target, std::string_view name,
                                         std::optional<std::string> password);
Result<void, std::string> retry(const shell::AppHandle& app, std::uint64_t id, std::optional<std::string> password);
// The state's JSON text, or "null" for an unknown id.
std::string state_json(std::uint64_t id);
Result<void, std::string> open_screen(const shell::AppHandle& app, std::uint64_t id);

void register_terminal_session_commands(commands::Registry& registry, const shell::AppHandle& app);

}  // namespace kestrune::app::terminal_session
