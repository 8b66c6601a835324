/*
 * Puts small messages on a session's data queue and turns the outcome into a command answer. A
 * sending coroutine first copies the sender out of a shared table, then hands it to queue_on, so
 * the wait for room runs on a sender of its own. A failed look-up and a closed queue each end in
 * an error text, while success carries no value. Most of the viewer's calls share to_session;
 * host_send_chat and privacy_set do their own look-ups. The registered handlers wrap these results
 * for the page, and the clipboard pair runs straight through without a coroutine.
 */
#include "app/session_cmds/chat_commands.hpp"

#include <optional>
#include <utility>

#include "app/clipboard/os.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/session_cmds/answers.hpp"
#include "app/i18n/tr.hpp"
#include "app/play/play_session.hpp"
#include "app/session_cmds/stream_controls.hpp"
#include "app/state/app_state.hpp"
#include "app/viewer/session_lookup.hpp"

namespace kestrune::app::session_cmds {

namespace rows = commands::rows;
namespace wire = core::service::wire;
using commands::Answer;
using commands::Reply;
using core::runtime::Task;
using StatePtr = std::shared_ptr<state::AppState>;
using DataSender = core::runtime::Sender<wire::DataMsg>;

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Queues one message on a clone of the sender, waiting for room; false when
// the receiving end is gone. Every value a coroutine here is given is a
// named local first: GCC 12 destroys some temporaries of a co_await's
// expression twice.
Task<bool> queue_on(DataSender tx, wire::DataMsg message) {
  // An empty sender counts as a receiving end that is gone, so callers have one failure to handle
  // instead of two.
  if (!tx) co_return false;
  const bool sent = co_await tx.send(std::move(message));
  co_return sent;
}

// Through session_by_id; `closed` is the answer when the hold task has ended.
Task<Result<void, std::string>> to_session(StatePtr state, std::uint64_t id, wire::DataMsg message,
                                           std::string closed) {
  // A failed look-up passes on its own error text; `closed` is used only once a sender was found
  // and the queue refused the message.
  auto tx = viewer::session_by_id(*state, id);
  if (!tx) co_return kestrune::err(std::move(tx).error());
  DataSender sender = std::move(*tx);
  const bool sent = co_await queue_on(std::move(sender), std::move(message));
  if (!sent) co_return kestrune::err(std::move(closed));
  co_return Result<void, std::string>{};
}


}  // namespace

Task<Result<void, std::string>> send_chat(StatePtr state, std::uint64_t id, std::string text) {
  wire::DataMsg message{wire::Chat{std::move(text)}};
  std::string closed = i18n::tr_owned(kMessageKey);
  auto done = co_await to_session(std::move(state), id, std::move(message), std::move(closed));
  co_return done;
}

// The peer label and the sender come from two tables under two separate locks, so a session may
// leave one of them between the look-ups.
Task<Result<void, std::string>> host_send_chat(StatePtr state, std::uint64_t sid, std::string text) {
  // Each table's lock for its own look-up only, never across the wait below.
  auto peer = state->kick_table->with([&](const auto& map) -> std::optional<std::string> {
    // The label is returned by value, so it stays usable after the lock is released, even if the
    // session's row is erased during the wait below.
    auto it = map.find(sid);
    if (it == map.end()) return std::nullopt;
    return it->second.peer;
  });
  auto tx = state->sender_table->with([&](const auto& map) -> std::optional<host::OutboundSender> {
    auto it = map.find(sid);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
  // Missing from either table gives the same answer: without a sender nothing can be queued, and
  // without a label the line could not be logged.
  if (!peer || !tx) co_return kestrune::err(std::string(kNotConnected));
  DataSender sender = std::move(*tx);
  // `text` is copied into the message, because the chat log takes the original after the send has
  // succeeded.
  wire::DataMsg message{wire::Chat{text}};
  const bool sent = co_await queue_on(std::move(sender), std::move(message));
  if (!sent) co_return kestrune::err(i18n::tr_owned(kMessageKey));
  (void)state->chat_log->append_chat(std::move(*peer), std::move(text), 1);
  co_return Result<void, std::string>{};
}

// Turns the numeric direction into a boolean: host_send_chat appends with direction 1, so its line
// "hi" to peer "A" becomes ["A", "hi", true], and another direction gives false. An empty log
// gives an empty array.
core::json::Value chat_log_json(const host::ChatLog& log) {
  core::json::Value::Array out;
  for (auto& e : log.entries()) {
    out.push_back(core::json::Value::Array{core::json::Value(std::move(e.peer)), core::json::Value(std::move(e.text)),
                                           core::json::Value(e.direction == 1)});
  }
  return core::json::Value(std::move(out));
}

Task<Result<void, std::string>> reverse_play(StatePtr state, std::uint64_t id, std::string my_id) {
  wire::DataMsg message{wire::ReverseRequest{std::move(my_id)}};
  // The closed-queue answer is the fixed kChannelClosed text, where send_chat looks its text up
  // through i18n.
  std::string closed(kChannelClosed);
  auto done = co_await to_session(std::move(state), id, std::move(message), std::move(closed));
  co_return done;
}

Task<Result<void, std::string>> privacy_set(StatePtr state, std::uint64_t id, bool on) {
  // Its own look-up of the session table, with the outcome of session_by_id.
  auto tx = state->sessions->with([&](const state::ViewerSessions& sessions) -> std::optional<DataSender> {
    auto it = sessions.find(id);
    // A row whose session pointer is null is treated like an unknown id, which also keeps the next
    // line from dereferencing it.
    if (it == sessions.end() || !it->second) return std::nullopt;
    // Hands out a copy of the sender, so the session table is not locked while the message waits
    // for room.
    return it->second->data_queue;
  });
  if (!tx) co_return kestrune::err(i18n::tr_owned(viewer::kSessionKey));
  DataSender sender = std::move(*tx);
  wire::DataMsg message{wire::Privacy{on}};
  const bool sent = co_await queue_on(std::move(sender), std::move(message));
  if (!sent) co_return kestrune::err(std::string(kChannelClosed));
  co_return Result<void, std::string>{};
}

Task<Result<void, std::string>> send_clipboard(StatePtr state, std::uint64_t id, std::string text) {
  wire::DataMsg message{wire::Clipboard{std::move(text)}};
  std::string closed = i18n::tr_owned(kClipboardKey);
  auto done = co_await to_session(std::move(state), id, std::move(message), std::move(closed));
  co_return done;
}

Result<std::string, std::string> read_clipboard_text() {
  return clipboard::with_access([](platform::clipboard::ClipboardAccess& a) { return a.get_text(); });
}

Result<void, std::string> write_clipboard_text(std::string text) {
  // `text` is captured by reference and lives in this call's frame, so the callback has to run
  // before with_access returns.
  auto done = clipboard::with_access([&](platform::clipboard::ClipboardAccess& a) { return a.set_text(text); });
  // Only the error is carried over; a successful outcome is reduced to the empty result.
  if (!done) return kestrune::err(std::move(done).error());
  return Result<void, std::string>{};
}

// Each sending handler moves its arguments into a free coroutine, whose frame then owns the state
// pointer and the text for as long as the command waits. null_or_error maps success to a null
// reply and keeps the error text otherwise.
void register_chat_commands(commands::Registry& registry) {
  registry.set<rows::send_chat>([](StatePtr st, std::uint64_t id, std::string text) {
    return null_or_error<rows::send_chat>(send_chat(std::move(st), id, std::move(text)));
  });
  registry.set<rows::host_send_chat>([](StatePtr st, std::uint64_t sid, std::string text) {
    return null_or_error<rows::host_send_chat>(host_send_chat(std::move(st), sid, std::move(text)));
  });
  // This lambda is itself a coroutine, but it captures nothing: its frame holds its own `st`, so
  // it does not depend on the closure staying alive. A capture added here would be reached through
  // the closure object instead.
  registry.set<rows::chat_log>([](StatePtr st) -> Task<Answer<rows::chat_log>> {
    co_return Reply{chat_log_json(*st->chat_log).to_text()};
  });
  registry.set<rows::reverse_play>([](StatePtr st, std::uint64_t id, std::string my_id) {
    return null_or_error<rows::reverse_play>(reverse_play(std::move(st), id, std::move(my_id)));
  });
  registry.set<rows::privacy_set>([](StatePtr st, std::uint64_t id, bool on) {
    return null_or_error<rows::privacy_set>(privacy_set(std::move(st), id, on));
  });
  registry.set<rows::send_clipboard>([](StatePtr st, std::uint64_t id, std::string text) {
    return null_or_error<rows::send_clipboard>(send_clipboard(std::move(st), id, std::move(text)));
  });
  registry.set<rows::read_clipboard_text>([]() -> Answer<rows::read_clipboard_text> {
    auto text = read_clipboard_text();
    if (!text) return kestrune::err(std::move(text).error());
    // The text goes out as a JSON string, so quotes and line breaks in it are escaped instead of
    // breaking the reply.
    return Reply{core::json::Value(std::move(*text)).to_text()};
  });
  registry.set<rows::write_clipboard_text>([](std::string text) -> Answer<rows::write_clipboard_text> {
    auto done = write_clipboard_text(std::move(text));
    if (!done) return kestrune::err(std::move(done).error());
    return Reply::null();
  });
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::session_cmds
