#include <utility>

#include "app/play/stop.hpp"
#include "app/session_windows/commands.hpp"
#include "app/session_windows/registry.hpp"
#include "app/session_windows/video.hpp"
#include "app/state/app_state.hpp"

namespace kestrune::app::session_windows {

// GCC 12 misreads the coroutine frame's sized delete in longer coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

core::runtime::Task<> close_session_task(shell::AppHandle app, std::string label, std::uint64_t id) {
  // Every step runs whatever the one before it gave: the closing mark is
  // always removed and the lock always released.
  auto ops = co_await window_ops_lock().acquire();
  if (!detached_remove(id)) {
    // Reattached after the close request: the session goes on.
    (void)closing_remove(id);
    co_return;
  }
  auto st = app.states ? app.states->try_get<state::AppState>() : nullptr;
  if (auto main = live_window(app, shell::kMainLabel); main && st) (void)co_await move_video(app, st, id, main);
  if (st) co_await play::stop_play(app, st, id);
  if (app.bridge) (void)app.bridge->emit("play-ended", core::json::Value(id));
  if (auto own = live_window(app, label)) (void)own->destroy();
  (void)closing_remove(id);

  const bool quit_on_close = st && ((st->no_tray && st->no_tray->load()) || (st->tray_missing && st->tray_missing->load()));
  if (!has_session_windows() && quit_on_close && app.shell) {
    if (auto main = live_window(app, shell::kMainLabel)) {
      auto visible = main->is_visible();
      // A failed question ends nothing.
      if (visible && !*visible) app.shell->exit(0);
    }
  }
}

#pragma GCC diagnostic pop

}  // namespace kestrune::app::session_windows
