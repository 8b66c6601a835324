/*
 * Shows, hides and focuses the main window and passes events to the bridge; the window calls are
 * handed to the main thread through run_on_main.
 */
#include "app/shell/app_handle.hpp"

namespace kestrune::app::shell {

void show_main_window(const AppHandle& app) {
  // Captures the shell pointer by value, so the closure does not depend on the caller's handle.
  auto run = [shell = app.shell] {
    auto w = shell->window(kMainLabel);
    if (!w) return;
    (void)w->show();
    (void)w->unminimize();
    (void)w->set_focus();
  };
  app.shell->run_on_main(run);
}

void toggle_main_window(const AppHandle& app) {
  auto run = [shell = app.shell] {
    auto w = shell->window(kMainLabel);
    if (!w) return;
    auto visible = w->is_visible();
    // A failed visibility query counts as hidden, so the click shows the window.
    if (visible && *visible) {
      (void)w->hide();
      return;
    }
    (void)w->show();
    (void)w->unminimize();
    (void)w->set_focus();
  };
  app.shell->run_on_main(run);
}

void emit_all(const AppHandle& app, std::string_view event, const core::json::Value& payload) {
  if (app.bridge) (void)app.bridge->emit(event, payload);
}

}  // namespace kestrune::app::shell
