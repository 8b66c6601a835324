/*
 * Starts and retries terminal-only sessions, reports their state and registers the commands that
 * expose this to the pages. A start checks the request, draws an id, records the session under it,
 * opens its window and launches the connection; the later commands find the session by that id.
 * Errors are translated texts or the account's refusal, handed back as the command's error.
 */
#include "app/terminal_session/commands.hpp"

#include <utility>

#include "app/account/account.hpp"
#include "app/i18n/tr.hpp"
#include "app/play/play_session.hpp"
#include "app/remote_terminal/window.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/text/text.hpp"

namespace kestrune::app::terminal_session {

namespace rows = commands::rows;
using core::runtime::Task;

Result<std::uint64_t, std::string> start(const shell::AppHandle& app, std::string_view target, std::string_view name,
                                         std::optional<std::string> password) {
  // The guest check runs first, so a refused account learns nothing about the target and uses up
  // no id. Where no Account is managed, the check is skipped.
  if (app.states) {
    if (auto account = app.states->try_get<account::Account>()) {
      if (auto refused = account->refuse_guest_connect(); !refused) return err(std::move(refused).error());
    }
  }
  const std::string trimmed(core::text::trim(target));
  if (trimmed.empty()) return err(i18n::tr_owned(kNoTargetKey));
  std::shared_ptr<state::AppState> st = app.states ? app.states->try_get<state::AppState>() : nullptr;
  if (!st) return err(i18n::tr_owned(kNotConnectedKey));
  // Drawn from the play sessions' numbering, after the last check that can fail.
  const std::uint64_t id = play::next_play_id(*st);
  std::string shown(core::text::trim(name));
  // The window and the table need a name to show: for target " host1 " and a blank name, both get
  // "host1".
  if (shown.empty()) shown = trimmed;
  // The entry must exist before the window opens and the launch begins, since retry, state_json
  // and open_screen all treat an unknown id as no session.
  insert(id, trimmed, shown);
  remote_terminal::open_window(app, id, shown, true);
  launch(app, id, std::move(password));
  return id;
}

Result<void, std::string> retry(const shell::AppHandle& app, std::uint64_t id, std::optional<std::string> password) {
  // A retry keeps the id, target and window of the first start; only the password is new.
  if (!contains(id)) return err(i18n::tr_owned(kNotConnectedKey));
  launch(app, id, std::move(password));
  return {};
}

// An unknown id gives the JSON text null instead of an error, so a page may ask about a session
// that is gone.
std::string state_json(std::uint64_t id) {
  auto s = state_of(id);
  return s ? state_text(*s) : std::string("null");
}

Result<void, std::string> open_screen(const shell::AppHandle& app, std::uint64_t id) {
  auto found = target_of(id);
  if (!found) return err(i18n::tr_owned(kNotConnectedKey));
  // The id is looked up before this, so an unknown session does not bring the main window up.
  shell::show_main_window(app);
  core::json::Value payload = core::json::Value::object();
  payload.set("id", core::json::Value(found->first));
  payload.set("name", core::json::Value(found->second));
  shell::emit_all(app, kOpenScreenEvent, payload);
  return {};
}

void register_terminal_session_commands(commands::Registry& registry, const shell::AppHandle& app) {
  registry.set<rows::terminal_session_start>(
      [app](commands::AppHandle, std::string target, std::string name,
            std::optional<std::string> password) -> Task<commands::Answer<rows::terminal_session_start>> {
        // The coroutine owns target and name by value, which keeps them alive while start reads
        // them through string views.
        auto id = start(app, target, name, std::move(password));
        if (!id) co_return err(std::move(id).error());
        co_return commands::Reply::of(*id);
      });
  registry.set<rows::terminal_session_retry>(
      [app](commands::AppHandle, std::uint64_t id,
            std::optional<std::string> password) -> Task<commands::Answer<rows::terminal_session_retry>> {
        auto done = retry(app, id, std::move(password));
        if (!done) co_return err(std::move(done).error());
        co_return commands::Reply::null();
      });
  registry.set<rows::terminal_session_stop>(
      [app](commands::AppHandle, std::uint64_t id) -> commands::Answer<rows::terminal_session_stop> {
        stop(app, id);
        return commands::Reply::null();
      });
  registry.set<rows::terminal_session_state>(
      [](std::uint64_t id) -> commands::Answer<rows::terminal_session_state> {
        // state_json already returns JSON text, so it becomes the reply as it is, without the
        // encoding Reply::of gives the id above.
        return commands::Reply{state_json(id)};
      });
  registry.set<rows::terminal_session_open_screen>(
      [app](commands::AppHandle, std::uint64_t id) -> commands::Answer<rows::terminal_session_open_screen> {
        auto done = open_screen(app, id);
        if (!done) return err(std::move(done).error());
        return commands::Reply::null();
      });
}

}  // namespace kestrune::app::terminal_session
