#pragma once
// The viewer's terminal commands: the page of a terminal window opens, types
// into, resizes, acknowledges and closes the remote terminals of a session
// through them. A session is a play session or a terminal-only session; both
// take their ids from one counter. Lock order: the play session table, then
// the terminal-only table, then the client's own lock.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.hpp"
#include "app/shell/app_handle.hpp"
#include "app/state/app_state.hpp"
#include "app/terminal_session/table.hpp"
#include "common/result.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"
#include "kestrune-core/terminal/client.hpp"

namespace kestrune::app::remote_terminal {

inline constexpr std::string_view kNoTerminal = "This computer has no remote terminal.";
inline constexpr std::string_view kViewOnly = "The host allows viewing only.";
inline constexpr std::string_view kNotConnected = "the session is not connected";
inline constexpr std::string_view kTooMany = "This session has 4 terminals open.";
inline constexpr std::string_view kBadBase64 = "the data is not valid Base64 (the padded standard alphabet)";

// The session's client, or the text the page is answered.
Result<std::shared_ptr<core::terminal::TerminalClient>, std::string> client_for(const state::AppState& state,
                                                                               std::uint64_t id);

// A terminal message of a play session's host; dropped when the session is gone.
void on_message(const state::AppState& state, std::uint64_t id, core::service::wire::DataMsg message);

void register_terminal_commands(commands::Registry& registry, const shell::AppHandle& app);

}  // namespace kestrune::app::remote_terminal
