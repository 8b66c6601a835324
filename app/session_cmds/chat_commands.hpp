#pragma once
// Messages the two users of a session exchange outside the picture: chat in
// both directions with the host's chat log, the viewer's reverse play and
// privacy requests, and clipboard text, both pushed to the host and read and
// written on this machine's own clipboard.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/host/session_tables.hpp"
#include "common/result.hpp"
#include "kestrune-core/json/value.hpp"
#include "kestrune-core/runtime/executor.hpp"

namespace kestrune::app::commands {
class Registry;
}
namespace kestrune::app::state {
struct AppState;
}

namespace kestrune::app::session_cmds {

inline constexpr std::string_view kMessageKey = "err.message";
inline constexpr std::string_view kClipboardKey = "err.clipboard";
inline constexpr std::string_view kNotConnected = "the device is not connected";

// Viewer side: a Chat for the host on the play session's data queue, waiting
// for room. "err.session" for an unknown id, "err.message" when the hold task
// has ended. Nothing is logged here: the page keeps the viewer's history.
core::runtime::Task<Result<void, std::string>> send_chat(std::shared_ptr<state::AppState> state, std::uint64_t id,
                                                         std::string text);

// Host side: a Chat for one incoming session, its sender from the sender
// table and its peer label from the kick table. The line enters the chat log
// (as sent by the host's user) only once it is queued.
core::runtime::Task<Result<void, std::string>> host_send_chat(std::shared_ptr<state::AppState> state,
                                                              std::uint64_t sid, std::string text);

// The log as [peer, text, sent] arrays, oldest first.
core::json::Value chat_log_json(const host::ChatLog& log);

// ReverseRequest carrying the page's own id, through session_by_id.
core::runtime::Task<Result<void, std::string>> reverse_play(std::shared_ptr<state::AppState> state, std::uint64_t id,
                                                            std::string my_id);
// Privacy on or off; the host decides and answers with a Privacy of its own.
core::runtime::Task<Result<void, std::string>> privacy_set(std::shared_ptr<state::AppState> state, std::uint64_t id,
                                                           bool on);

// The text for the host's clipboard; "err.clipboard" when the hold task has ended.
core::runtime::Task<Result<void, std::string>> send_clipboard(std::shared_ptr<state::AppState> state,
                                                              std::uint64_t id, std::string text);

// This machine's clipboard text, one operation under the process's clipboard
// lock. They block for the clipboard's bounded time: the page's calls run
// them on the main thread, other callers on threads of their own.
Result<std::string, std::string> read_clipboard_text();
Result<void, std::string> write_clipboard_text(std::string text);

void register_chat_commands(commands::Registry& registry);

}  // namespace kestrune::app::session_cmds
