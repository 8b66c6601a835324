#pragma once
// The glass's side of the X display: finding the window to read and reading
// its pixels (MIT-SHM where the server offers it, else XGetImage). X headers
// stay in the .cpp file.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/e2e/pattern_layout.hpp"

namespace kestrune::tools::e2e {

using WindowId = unsigned long;

class WindowGrabber {
 public:
  // Nothing when the display cannot be reached (`display` empty: DISPLAY).
  static std::unique_ptr<WindowGrabber> open(const std::string& display = {});
  ~WindowGrabber();
  WindowGrabber(const WindowGrabber&) = delete;
  WindowGrabber& operator=(const WindowGrabber&) = delete;

  // The display's name as the connection knows it.
  std::string display_name() const;
  bool exists(WindowId window);
  // Of the mapped windows named `name` (WM_NAME or _NET_WM_NAME), anywhere in
  // the tree: the largest mapped descendant of one, or the window itself when
  // it has none; the largest such when several match. 0 when there is none.
  WindowId find_named(std::string_view name);
  // The part of the window that is on the screen, as it is now; valid until
  // the next grab. None when the window is gone or not mapped.
  std::optional<PixelView> grab(WindowId window);

 private:
  struct State;
  explicit WindowGrabber(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestrune::tools::e2e
