/*
 * Turns a window description into a webview configuration and has the application shell create the
 * window. Both functions copy the settings one by one, add the bridge script as the init script
 * and pass the shell's result back, so a failure reaches the caller as an error string.
 */
#include "app/shell/windows.hpp"

namespace kestrune::app::shell {

namespace wv = platform::webview;

// A new WindowRequest field has no effect until it is copied here.
Result<std::shared_ptr<wv::Window>, std::string> open_window(const AppHandle& app, const WindowRequest& r) {
  wv::WindowConfig c;
  c.label = r.label;
  c.url = r.url;
  c.title = r.title;
  c.width = r.width;
  c.height = r.height;
  c.min_width = r.min_width;
  c.min_height = r.min_height;
  c.center = r.center;
  c.visible = r.visible;
  c.decorations = r.decorations;
  c.always_on_top = r.always_on_top;
  c.skip_taskbar = r.skip_taskbar;
  c.transparent = r.transparent;
  c.focusable = r.focusable;
  c.resizable = r.resizable;
  c.init_script = bridge_script(app.bridge->key(), r.label, r.role_script);
  return app.shell->open_window(c);
}

Result<std::shared_ptr<wv::Window>, std::string> open_main_window(const AppHandle& app) {
  // Takes the first table entry whatever its label, so the table must not be empty.
  const WindowSpec& m = app.context->config.windows.front();
  wv::WindowConfig c;
  c.label = m.label;
  c.url = m.url;
  c.title = m.title;
  c.width = m.width;
  c.height = m.height;
  c.min_width = m.min_width;
  c.min_height = m.min_height;
  c.center = m.center;
  c.visible = m.visible;
  c.decorations = m.decorations;
  c.shadow = m.shadow;
  c.resizable = m.resizable;
  c.drag_drop = m.drag_drop_enabled;
  c.zoom_hotkeys = m.zoom_hotkeys_enabled;
  c.always_on_top = m.always_on_top;
  c.skip_taskbar = m.skip_taskbar;
  c.init_script = bridge_script(app.bridge->key(), m.label, "");
  return app.shell->open_window(c);
}

}  // namespace kestrune::app::shell
