/*
 * Opens, raises and cleans up after the terminal window of a session. The label made from the
 * session id ties it together: open_window uses it to find a window that is already up, so a
 * session has one at most. When the window is gone, window_closed decides by the play session
 * table whether to close terminals or end the session.
 */
#include "app/remote_terminal/window.hpp"

#include <utility>

#include "app/i18n/tr.hpp"
#include "app/play/play_session.hpp"
#include "app/remote_terminal/commands.hpp"
#include "app/session_windows/registry.hpp"
#include "app/shell/role_globals.hpp"
#include "app/shell/windows.hpp"
#include "app/state/app_state.hpp"
#include "kestrune-core/log/log.hpp"

namespace kestrune::app::remote_terminal {

std::string terminal_window_label(std::uint64_t id) { return "terminal-" + std::to_string(id); }

void open_window(const shell::AppHandle& app, std::uint64_t id, std::string peer, bool standalone) {
  if (!app.shell) return;
  // Lookup and creation share one main-thread task, so a second request for the same id finds the
  // first one's window instead of building another.
  app.shell->run_on_main([app, id, peer = std::move(peer), standalone] {
    const std::string label = terminal_window_label(id);
    if (auto live = session_windows::live_window(app, label)) {
      (void)live->unminimize();
      (void)live->show();
      (void)live->set_focus();
      return;
    }
    shell::WindowRequest request;
    request.label = label;
    request.url = "index.html";
    request.title = std::string(i18n::tr("title.terminal")) + " — " + peer;
    request.width = kWindowWidth;
    request.height = kWindowHeight;
    request.min_width = kWindowMinWidth;
    request.min_height = kWindowMinHeight;
    // The role script writes the peer with JSON escaping.
    request.role_script = shell::terminal_script(id, peer, standalone);
    auto opened = shell::open_window(app, request);
    if (!opened) {
      core::log::warn(kWindowTarget, kWindowFailed, {{"e", opened.error()}});
      return;
    }
    (void)(*opened)->set_focus();
  });
}

void window_closed(const shell::AppHandle& app, std::uint64_t id) {
  auto st = app.states ? app.states->try_get<state::AppState>() : nullptr;
  if (!st) return;
  // Closed outside the table's lock; the play session itself goes on.
  std::shared_ptr<core::terminal::TerminalClient> client;
  // True for a play session even without a client, so that its id never reaches
  // terminal_session::forget below.
  const bool play = st->sessions->with([&](const state::ViewerSessions& table) {
    auto it = table.find(id);
    if (it == table.end() || !it->second) return false;
    client = it->second->terminal_client;
    return true;
  });
  if (play) {
    if (client) client->close_all();
    return;
  }
  terminal_session::forget(app, id);
}

void register_window_commands(commands::Registry& registry, const shell::AppHandle& app) {
  registry.set<commands::rows::open_terminal_window>(
      [app](commands::AppHandle, std::uint64_t id,
            std::string peer) -> core::runtime::Task<commands::Answer<commands::rows::open_terminal_window>> {
        // The page is answered null even when no window could be built.
        open_window(app, id, std::move(peer), false);
        co_return commands::Reply::null();
      });
}

}  // namespace kestrune::app::remote_terminal
