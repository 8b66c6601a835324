#pragma once
// Opening the application's windows by label: every window loads the one
// page, starts with the bridge and its role script, and is created hidden
// unless asked otherwise (the page shows it once it has drawn).

#include <string>
#include <string_view>

#include "app/shell/app_handle.hpp"
#include "common/result.hpp"

namespace kestrune::app::shell {

struct WindowRequest {
  std::string label;
  // "index.html" with the window's query, if any ("index.html?session=7").
  std::string url = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  // One of the role scripts (role_globals.hpp), or empty.
  std::string role_script;
  bool visible = false;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool center = true;
  bool transparent = false;
  bool focusable = true;
  bool resizable = true;
};

// A window that floats over the desktop and never takes the focus: no frame,
// above the others, out of the taskbar, see-through, placed by its owner.
inline WindowRequest floating_overlay(WindowRequest r) {
  r.visible = false;
  r.decorations = false;
  r.always_on_top = true;
  r.skip_taskbar = true;
  r.center = false;
  r.transparent = true;
  r.focusable = false;
  return r;
}

Result<std::shared_ptr<platform::webview::Window>, std::string> open_window(const AppHandle& app,
                                                                            const WindowRequest& request);

// The window "main" from the context's window table.
Result<std::shared_ptr<platform::webview::Window>, std::string> open_main_window(const AppHandle& app);

}  // namespace kestrune::app::shell
