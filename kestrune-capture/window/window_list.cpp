/*
 * Reduces the system's top-level windows to those worth offering for capture, keeping their order
 * and repairing each kept title to valid UTF-8.
 */
#include "kestrune-core/text/text.hpp"
#include "kestrune-capture/window/window_capture.hpp"

namespace kestrune::capture::window {

std::vector<WindowEntry> list_windows(platform::capture::WindowSystem& windows) {
  std::vector<WindowEntry> out;
  for (const auto& f : windows.top_level_windows()) {
    if (!f.viewable || f.override_redirect || f.has_owner || f.tool_window) continue;
    // A size that cannot be read does not keep a window out.
    if (f.rect && (f.rect->right <= f.rect->left || f.rect->bottom <= f.rect->top)) continue;
    if (!f.title || f.title->empty()) continue;
    std::string title = core::text::to_valid_utf8(*f.title);
    // A title of blanks alone passes the empty() test above and is dropped only here.
    if (core::text::trim(title).empty()) continue;
    out.push_back({f.window, std::move(title)});
  }
  return out;
}

}  // namespace kestrune::capture::window
