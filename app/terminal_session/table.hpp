#pragma once
// The process-wide table of terminal-only sessions: a shell on another
// computer with no screen stream, in a standalone terminal window. Each entry
// counts its launches; only the task of the current launch may change what
// the user sees, store a client or clear the entry at its end. Lock order:
// the play session table, then this table, then a client's own lock. Events
// go out after this table's lock is released.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/app_handle.hpp"
#include "app/state/app_state.hpp"
#include "common/result.hpp"
#include "kestrune-core/json/bind.hpp"
#include "kestrune-core/runtime/executor.hpp"
#include "kestrune-core/runtime/oneshot.hpp"
#include "kestrune-core/terminal/client.hpp"

namespace kestrune::app::terminal_session {

inline constexpr std::string_view kLogTarget = "kestrune_app::terminal_session";
inline constexpr std::string_view kSessionEvent = "terminal-session";
inline constexpr std::string_view kOpenScreenEvent = "open-screen";

inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStatePassword = "password";
inline constexpr std::string_view kStateConnected = "connected";
inline constexpr std::string_view kStateClosed = "closed";

inline constexpr std::string_view kNotConnectedKey = "terminalOnly.notConnected";
inline constexpr std::string_view kViewOnlyKey = "terminalOnly.viewOnly";
inline constexpr std::string_view kNoTargetKey = "err.noTarget";

// The lookup's answer when no entry has the id (the viewer side then says
// the session is not connected).
inline constexpr std::string_view kNoSuchSession = "no such session";

// One record, one writer: the page and the event both get this form.
struct TerminalSessionState {
  std::string state{kStateConnecting};
  std::string error;
  std::string transport;
  bool view_only = false;
  bool no_screen = false;
  friend bool operator==(const TerminalSessionState&, const TerminalSessionState&) = default;
};
KR_JSON_RECORD(TerminalSessionState, "struct TerminalSessionState",
               core::json::field("state", &TerminalSessionState::state),
               core::json::field("error", &TerminalSessionState::error),
               core::json::field("transport", &TerminalSessionState::transport),
               core::json::field("viewOnly", &TerminalSessionState::view_only),
               core::json::field("noScreen", &TerminalSessionState::no_screen))

// A state with no transport and both flags false.
TerminalSessionState plain_state(std::string_view state, std::string error = {});
// Compact JSON with the five keys in their order.
std::string state_text(const TerminalSessionState& s);

using ClientRef = std::shared_ptr<core::terminal::TerminalClient>;

struct TerminalOnlyEntry {
  std::optional<core::runtime::OneshotSender<bool>> stop;
  std::string target;
  std::string name;
  TerminalSessionState last_state;
  ClientRef client;
  std::uint64_t generation = 0;
};

// One launch's task: its final state, or none when it was stopped or superseded.
using Runner = std::function<core::runtime::Task<std::optional<TerminalSessionState>>(
    shell::AppHandle app, std::uint64_t id, std::uint64_t generation, std::string target,
    std::optional<std::string> password, core::runtime::OneshotReceiver<bool> stop)>;
// The task launches start; none puts back the real connection task. For tests.
void set_runner(Runner runner);

// Inserts a fresh entry (state "connecting", generation 0). No event.
void insert(std::uint64_t id, std::string target, std::string name);
bool contains(std::uint64_t id);
// The entry's target and name.
std::optional<std::pair<std::string, std::string>> target_of(std::uint64_t id);
// A copy of the last state, taken under the lock.
std::optional<TerminalSessionState> state_of(std::uint64_t id);

void launch(const shell::AppHandle& app, std::uint64_t id, std::optional<std::string> password);
void emit_state(const shell::AppHandle& app, std::uint64_t id, std::uint64_t generation, TerminalSessionState state);
bool attach_client(std::uint64_t id, std::uint64_t generation, ClientRef client);
void finish(std::uint64_t id, std::uint64_t generation);
// Fires the stop and reports "closed" at once; the entry stays.
void stop(const shell::AppHandle& app, std::uint64_t id);

// The entry's client, or why there is none ("no such session" when no entry has the id).
Result<ClientRef, std::string> client_for(const state::AppState& state, std::uint64_t id);
// Removes the entry, closing its terminals and stopping its task. No event.
void forget(const shell::AppHandle& app, std::uint64_t id);

}  // namespace kestrune::app::terminal_session
