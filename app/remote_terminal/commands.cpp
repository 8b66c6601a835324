/*
 * Connects the page's terminal commands and the host's terminal messages to the TerminalClient of
 * a session. Each command looks its client up by session id, first among the play sessions and
 * then among the terminal-only ones, and calls it once the lookup has released the table. Opening,
 * typing and resizing go through client_for, which checks the session's flags and gives a reason
 * for a refusal. Acknowledging and closing go through any_client, which ignores the flags, so open
 * terminals can still be drained and closed after a session turns view-only.
 */
#include "app/remote_terminal/commands.hpp"

#include <utility>

#include "app/play/play_session.hpp"
#include "app/remote_terminal/window.hpp"
#include "common/base64.hpp"

namespace kestrune::app::remote_terminal {

namespace rows = commands::rows;
using ClientRef = std::shared_ptr<core::terminal::TerminalClient>;

namespace {

// The client of either kind of session with no flag looked at; none when no session has the id.
ClientRef any_client(const state::AppState& state, std::uint64_t id) {
  // A play session that has no client yet answers null here; the terminal-only table is searched
  // only when no play session has the id.
  return state.sessions->with([&](const state::ViewerSessions& table) -> ClientRef {
    if (auto it = table.find(id); it != table.end() && it->second) return it->second->terminal_client;
    auto other = terminal_session::client_for(state, id);
    return other ? std::move(other).value() : nullptr;
  });
}

}  // namespace

// The checks run from the lasting reason to the passing one, so a host without terminals is
// reported as such even while no client exists. The terminal-only lookup runs inside the play
// table's lock, which fixes the order of the two locks.
Result<ClientRef, std::string> client_for(const state::AppState& state, std::uint64_t id) {
  return state.sessions->with([&](const state::ViewerSessions& table) -> Result<ClientRef, std::string> {
    if (auto it = table.find(id); it != table.end() && it->second) {
      const play::PlaySession& s = *it->second;
      if (!s.host_has_terminal) return err(std::string(kNoTerminal));
      if (s.view_only()) return err(std::string(kViewOnly));
      if (!s.terminal_client) return err(std::string(kNotConnected));
      return s.terminal_client;
    }
    auto other = terminal_session::client_for(state, id);
    // The page gets the same text for an unknown id as for a play session without a client; other
    // errors pass through unchanged.
    if (!other && other.error() == terminal_session::kNoSuchSession) return err(std::string(kNotConnected));
    return other;
  });
}

// Looks only at play sessions and calls the client with the table's lock held, so the client must
// not reach back for that table.
void on_message(const state::AppState& state, std::uint64_t id, core::service::wire::DataMsg message) {
  state.sessions->with([&](const state::ViewerSessions& table) {
    if (auto it = table.find(id); it != table.end() && it->second && it->second->terminal_client) {
      it->second->terminal_client->on_message(std::move(message));
    }
  });
}

void register_terminal_commands(commands::Registry& registry, const shell::AppHandle& app) {
  registry.set<rows::terminal_open>([](std::shared_ptr<state::AppState> st, std::uint64_t id, std::uint16_t cols,
                                       std::uint16_t rows_) -> commands::Answer<rows::terminal_open> {
    // The shared pointer keeps the client alive for the call, even if the session leaves its table
    // in the meantime.
    auto client = client_for(*st, id);
    if (!client) return err(client.error());
    auto term = (*client)->open(cols, rows_);
    if (!term) return err(std::string(kTooMany));
    return commands::Reply::of(*term);
  });
  registry.set<rows::terminal_input>([](std::shared_ptr<state::AppState> st, std::uint64_t id, std::uint32_t term,
                                        std::string data) -> commands::Answer<rows::terminal_input> {
    Bytes bytes;
    // Decoded before the lookup, so malformed data is reported as such even for an unknown
    // session.
    if (!from_base64(data, bytes)) return err(std::string(kBadBase64));
    auto client = client_for(*st, id);
    if (!client) return err(client.error());
    // What does not fit the client's queue is not reported: the page sends a large paste in pieces.
    (void)(*client)->input(term, bytes);
    return commands::Reply::null();
  });
  registry.set<rows::terminal_resize>([](std::shared_ptr<state::AppState> st, std::uint64_t id, std::uint32_t term,
                                         std::uint16_t cols, std::uint16_t rows_)
                                          -> commands::Answer<rows::terminal_resize> {
    auto client = client_for(*st, id);
    if (!client) return err(client.error());
    (*client)->resize(term, cols, rows_);
    return commands::Reply::null();
  });
  registry.set<rows::terminal_consumed>([](std::shared_ptr<state::AppState> st, std::uint64_t id, std::uint32_t term,
                                           std::uint64_t n) -> commands::Answer<rows::terminal_consumed> {
    // An unknown session is answered with null like a known one, so a late acknowledgement from a
    // closing page is no error.
    if (auto client = any_client(*st, id)) client->consumed(term, n);
    return commands::Reply::null();
  });
  registry.set<rows::terminal_close>([](std::shared_ptr<state::AppState> st, std::uint64_t id,
                                        std::uint32_t term) -> commands::Answer<rows::terminal_close> {
    if (auto client = any_client(*st, id)) client->close(term);
    return commands::Reply::null();
  });
  register_window_commands(registry, app);
}

}  // namespace kestrune::app::remote_terminal
