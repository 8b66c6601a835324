#pragma once
// The desktop's top-level windows as the agent's window tasks see them: the
// listing, top of the stacking order first, and bringing one to the front.
// Every call stands alone (on X11 its own connection), so it can run on any
// thread of the blocking pool.
//
// X11 serves it for real under an EWMH window manager and without one;
// platform/sim/desktop_windows.hpp scripts windows and answers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace kestrune::platform::desktop_windows {

// An X11 window id.
using WindowHandle = std::uint64_t;

// Root coordinates, right and bottom exclusive.
struct WindowRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

struct DesktopWindow {
  WindowHandle handle = 0;
  // UTF-8 as the window names itself, never empty; not checked further.
  std::string title;
  std::optional<std::uint32_t> pid;
  // The image of the owning process when it could be read.
  std::optional<std::string> image_path;
  bool focused = false;
  std::optional<WindowRect> rect;
};

enum class Activation : unsigned char { Activated, Closed, Refused };

class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;
  // The windows that count (shown or minimised, with a title), top first,
  // at most `limit`; an error when the desktop's windows cannot be read.
  virtual Result<std::vector<DesktopWindow>, std::string> list(std::size_t limit) = 0;
  // Restores the window when minimised and makes it the active one.
  virtual Activation activate(WindowHandle window) = 0;
};

// The X server named by DISPLAY.
DesktopWindows& os_desktop_windows();
std::unique_ptr<DesktopWindows> x11_desktop_windows(std::string display_name);

}  // namespace kestrune::platform::desktop_windows
